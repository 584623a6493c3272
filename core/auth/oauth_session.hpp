// The OAuth session record (`oauth.json` of an environment profile, or the
// legacy one in the state directory), its lenient readers, the reasons why no
// usable credential exists with their messages, and the clock texts that
// session writers record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// Why no usable bearer credential could be produced.
enum class CredentialState : std::uint8_t {
  signed_out,
  expired_refreshable,
  wrong_environment,
  refresh_failed,
  invalid_grant,
  transport,
  lock_timeout,
  token_env_unset,
  token_env_empty,
  token_env_not_unicode,
  token_env_invalid_name,
};

// A credential state with the data some states carry.
struct SessionCredentialState {
  CredentialState kind = CredentialState::signed_out;
  // `wrong_environment`: the active environment, when there is one.
  std::optional<std::string> environment;
  // The token-variable states: the variable name.
  std::string variable;
  // `refresh_failed`: why a request was refused before it was sent (for
  // example plain http to a remote host), or empty.
  std::string detail;

  [[nodiscard]] static SessionCredentialState of(CredentialState kind) { return {kind, std::nullopt, {}, {}}; }
  [[nodiscard]] static SessionCredentialState wrong_env(std::optional<std::string> name) {
    return {CredentialState::wrong_environment, std::move(name), {}, {}};
  }
  [[nodiscard]] static SessionCredentialState token_env(CredentialState kind, std::string name) {
    return {kind, std::nullopt, std::move(name), {}};
  }
  friend bool operator==(const SessionCredentialState&, const SessionCredentialState&) = default;
};

// The snake-case outcome code of a state ("signed_out", ...); empty for the
// token-variable states.
[[nodiscard]] std::string_view credential_outcome_code(CredentialState kind);

// The complete error text of `state`: "error: ", the sentence, a line feed.
[[nodiscard]] std::string session_error_message(const SessionCredentialState& state);

// Why a refresh gave no credential, ahead of a caller's fixed line: the refused
// request's reason or the service's answer for `refresh_failed`, the state's
// message for the other refresh states, else empty (the fixed line says it all).
// Each line is "error: ..." and a line feed.
[[nodiscard]] std::string credential_failure_cause(const SessionCredentialState& state);

// "OAuth session belongs to a different environment; run 'quillmesh env use
// <name>'." with the literal "<name>" when there is no name.
[[nodiscard]] std::string wrong_environment_message(const std::optional<std::string>& name);

// `envs/<active>/oauth.json` in the state directory with an active
// environment, else the legacy `oauth.json` there. The file need not exist.
[[nodiscard]] std::string oauth_session_path();

// The legacy session file `oauth.json` in the state directory.
[[nodiscard]] std::string legacy_oauth_session_path();

// A copy of the string member `key` of `object`; empty when missing or not a string.
[[nodiscard]] std::string json_string_member(const json::Object& object, std::string_view key);

// `expires_at` of a session: a finite number, or a string holding a decimal
// floating-point number; 0 (always expired) for anything else.
[[nodiscard]] double session_expires_at(const json::Object& session);

// The issuer of an MCP URL: trailing "/" removed, then a final "/mcp" removed.
[[nodiscard]] std::string issuer_of_mcp_url(std::string_view url);

// `text` without its trailing "/" characters.
[[nodiscard]] std::string_view trim_trailing_slashes(std::string_view text);

// The token-variable name rule: an ASCII letter or "_", then ASCII letters,
// digits or "_".
[[nodiscard]] bool is_valid_token_variable_name(std::string_view name);

// The real-time clock in seconds since the epoch with the fraction; 0 before it.
[[nodiscard]] double unix_now_seconds();

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ; the epoch before it.
[[nodiscard]] std::string utc_now_text();

// The seconds `unix_seconds` as YYYY-MM-DDTHH:MM:SSZ.
[[nodiscard]] std::string utc_text(std::int64_t unix_seconds);

// The margin before expiry within which an access token is no longer handed out.
inline constexpr double kAccessTokenMarginSeconds = 60.0;

// Whether a session's access token may be handed out at `now`: not empty, and
// `expires_at` strictly later than `now` plus the margin.
[[nodiscard]] bool access_token_usable(const json::Object& session, double now);

// The active environment's session file, when it is there but unusable
// (`damaged_record_reason`).
[[nodiscard]] std::optional<DamagedRecord> damaged_session_file();

// The string member `key` of a session file's text that is not whole JSON
// (a file cut short or overwritten in part): the first `"key": "..."` whose
// value is a whole, valid JSON string, decoded; nothing when its value was
// cut off, so that the start of a token is never taken for a token.
[[nodiscard]] std::optional<std::string> salvage_session_string(std::string_view text, std::string_view key);

// How the session file compares with one remembered earlier.
enum class SessionChange : std::uint8_t { same, changed, unreadable };

// Whether the session at `path` is the same as the remembered family id (or,
// without one, the access token), another one, or not a JSON object at all.
[[nodiscard]] SessionChange oauth_session_changed(std::string_view family_id, std::string_view access_token,
                                                  const std::string& path);

}  // namespace qm
