// OAuth session record and credential states.
#include "core/auth/oauth_session.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// These compare plain ASCII ranges, so the result does not depend on the locale as that of
// std::isalpha does.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text as the platform parser reads it, an optional
// leading "+" included; the whole text must be used.
std::optional<double> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is taken off first. A lone "+" becomes
  // empty and is refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // "12x" stops before the end of the text and "1e999" is out of range; both give nothing. "inf"
  // and "nan" do parse, which is why session_expires_at checks for a finite value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view credential_outcome_code(CredentialState kind) {
  switch (kind) {
    case CredentialState::signed_out:
      return "signed_out";
    case CredentialState::expired_refreshable:
      return "expired_refreshable";
    case CredentialState::wrong_environment:
      return "wrong_environment";
    case CredentialState::refresh_failed:
      return "refresh_failed";
    case CredentialState::invalid_grant:
      return "invalid_grant";
    case CredentialState::transport:
      return "transport";
    case CredentialState::lock_timeout:
      return "lock_timeout";
    // Only the four token-variable states end here.
    default:
      return "";
  }
}

std::string wrong_environment_message(const std::optional<std::string>& name) {
  // The session is not another environment's when the active one's manifest
  // is damaged: that file is named, with the sign-in that writes it again.
  if (name) {
    if (const auto damaged = damaged_environment_manifest(*name)) return damaged->text() + ".";
  }
  return "OAuth session belongs to a different environment; run 'quillmesh env use " + name.value_or("<name>") + "'.";
}

// Callers print the result as it is, since each text brings its own line feed. A refused refresh
// with a detail gives two "error: " lines, the reason and then the advice.
std::string session_error_message(const SessionCredentialState& state) {
  switch (state.kind) {
    case CredentialState::signed_out:
      return "error: no OAuth session available for the skill registry.\n";
    case CredentialState::expired_refreshable:
      return "error: OAuth session expired but is refreshable; retry an attended Check Again or authenticated "
             "command.\n";
    case CredentialState::wrong_environment:
      return "error: " + wrong_environment_message(state.environment) + "\n";
    case CredentialState::refresh_failed: {
      std::string text;
      // A refused request names its reason first, so the user learns which
      // URL was refused and why.
      if (!state.detail.empty()) text = "error: " + state.detail + "\n";
      return text + "error: OAuth refresh failed; try Check Again or run 'quillmesh login'.\n";
    }
    case CredentialState::invalid_grant:
      return "error: OAuth session was revoked; run 'quillmesh login' to sign in again.\n";
    case CredentialState::transport:
      return "error: could not refresh the OAuth session because the network is unavailable; try again when "
             "online.\n";
    case CredentialState::lock_timeout:
      return "error: OAuth refresh is waiting for another process; try again.\n";
    case CredentialState::token_env_unset:
      return "error: token environment variable '" + state.variable + "' is not set.\n";
    case CredentialState::token_env_empty:
      return "error: token environment variable '" + state.variable + "' is empty.\n";
    case CredentialState::token_env_not_unicode:
      return "error: token environment variable '" + state.variable + "' is not Unicode.\n";
    case CredentialState::token_env_invalid_name:
      return "error: token environment variable '" + state.variable + "' has an invalid name.\n";
  }
  // Each enumerator returns in the switch, so only a value outside the enumeration gets here.
  return "error: no OAuth session available for the skill registry.\n";
}

std::string credential_failure_cause(const SessionCredentialState& state) {
  switch (state.kind) {
    case CredentialState::refresh_failed:
      // This differs from session_error_message in leaving out the advice to try again or sign in,
      // since the caller adds its own line after the cause.
      return state.detail.empty() ? "error: OAuth refresh failed.\n" : "error: " + state.detail + "\n";
    case CredentialState::expired_refreshable:
    case CredentialState::invalid_grant:
    case CredentialState::transport:
    case CredentialState::lock_timeout:
      return session_error_message(state);
    // The signed-out, wrong-environment and token-variable states did not come from a refresh and
    // add no cause.
    default:
      return "";
  }
}

std::string oauth_session_path() {
  const std::string state = state_dir_or_current();
  // The path is worked out afresh on each call, so it follows a change of the active pointer. The
  // dereference relies on the active name being one that environment_oauth_path accepts.
  if (const auto active = read_active_environment_name()) return *environment_oauth_path(state, *active);
  return join_path(state, "oauth.json");
}

std::string legacy_oauth_session_path() { return join_path(state_dir_or_current(), "oauth.json"); }

std::string json_string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

double session_expires_at(const json::Object& session) {
  const json::Value* value = session.find("expires_at");
  // An expiry of 0 can never pass access_token_usable, which needs more than `now` plus 60
  // seconds. A missing or malformed expiry therefore makes the token count as expired instead of
  // valid without limit.
  if (!value) return 0;
  std::optional<double> parsed;
  // A JSON value is a number or a string, so at most one of these two lines sets `parsed`. The
  // number 1700000000 and the string "1700000000" give the same time.
  if (const auto n = value->if_number()) parsed = parse_decimal(n->text);
  if (const auto s = value->if_string()) parsed = parse_decimal(*s);
  if (!parsed || !std::isfinite(*parsed)) return 0;
  return *parsed;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string issuer_of_mcp_url(std::string_view url) {
  // The slashes go first so that the suffix can match: "host/mcp//" becomes "host/mcp" and then
  // "host". A URL without the suffix only loses its trailing slashes.
  std::string_view issuer = trim_trailing_slashes(url);
  if (issuer.size() >= 4 && issuer.ends_with("/mcp")) issuer.remove_suffix(4);
  return std::string(issuer);
}

bool is_valid_token_variable_name(std::string_view name) {
  // The first character is checked apart because the loop below also lets digits through: "_A1"
  // passes and "1A" does not.
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

double unix_now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  // The nanoseconds become the fraction: 500000000 of them add 0.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string utc_text(std::int64_t unix_seconds) {
  // A negative time is written as the epoch, 1970-01-01T00:00:00Z.
  const std::time_t t = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. For 86400 seconds they are 70 and 0 with day 2,
  // which gives 1970-01-02T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The cast drops the fraction, so the text never runs ahead of the clock.
std::string utc_now_text() { return utc_text(static_cast<std::int64_t>(unix_now_seconds())); }

// With `now` at 1000, a token that expires at 1060 is refused and one that expires at 1061 is
// handed out. The margin leaves a token time to be used before it runs out.
bool access_token_usable(const json::Object& session, double now) {
  return !json_string_member(session, "access_token").empty() &&
         session_expires_at(session) > now + kAccessTokenMarginSeconds;
}

SessionChange oauth_session_changed(std::string_view family_id, std::string_view access_token,
                                    const std::string& path) {
  const auto session = read_json_object(path);
  if (!session) return SessionChange::unreadable;
  bool same = false;
  // With a remembered family id the access token is not looked at, so a new token in the same
  // family still counts as the same session. A file that has lost its `family_id` counts as
  // changed.
  if (!family_id.empty()) {
    const json::Value* family = session->find("family_id");
    same = family && family->is_string() && family->as_string() == family_id;
  } else {
    same = json_string_member(*session, "access_token") == access_token;
  }
  return same ? SessionChange::same : SessionChange::changed;
}

std::optional<DamagedRecord> damaged_session_file() {
  return damaged_record(oauth_session_path(), "the session file",
                        "run 'quillmesh logout' to remove it, then 'quillmesh login' to sign in again");
}

std::optional<std::string> salvage_session_string(std::string_view text, std::string_view key) {
  // The quotes are part of the search, so looking for "token" does not stop inside "access_token".
  const std::string quoted = fmt::format("\"{}\"", key);
  const auto skip_space = [&](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
  };
  // An occurrence that is not followed by a colon and an opening quote, such as the same word used
  // as a value, is passed over and the search goes on.
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::size_t pos = skip_space(at + quoted.size());
    if (pos >= text.size() || text[pos] != ':') continue;
    pos = skip_space(pos + 1);
    if (pos >= text.size() || text[pos] != '"') continue;
    // The scan for the closing quote steps over a backslash together with the character after it,
    // so an escaped quote does not end the value. That step can go one past the end of the text,
    // which the check below counts as cut off.
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;  // cut off inside the value
    // The slice includes both quotes, which makes it a complete JSON string that the parser checks
    // and decodes. If it is invalid the search ends with nothing and does not try a later
    // occurrence.
    const auto value = json::parse(text.substr(pos, end + 1 - pos));
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  }
  return std::nullopt;
}

}  // namespace qm
