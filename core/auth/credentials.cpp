// Credential resolution.
#include "core/auth/credentials.hpp"

#include <sys/stat.h>

#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// Follows symbolic links, and any failure of stat counts as absent: a missing file, a dangling
// link or a folder that may not be searched all give false.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

SessionCredentialState state(CredentialState kind) { return SessionCredentialState::of(kind); }

// In these two states the manifest names a variable that holds nothing, so
// resolve_session_credential goes on to try the session and keeps the state for its final answer.
// The other token-variable states end the resolution at once.
bool is_remembered_token_state(const SessionCredentialState& s) {
  return s.kind == CredentialState::token_env_unset || s.kind == CredentialState::token_env_empty;
}

// Copies the legacy session into the profile when the profile has none and
// the legacy one belongs to the environment's URL. The profile file is
// looked at before the lock is taken and again under it, so that the common
// case (a profile session exists) takes no lock at all.
std::expected<void, SessionCredentialState> adopt_legacy_session(const std::string& state_dir,
                                                                 const std::string& profile_session,
                                                                 const std::string& env_url) {
  if (path_exists(profile_session)) return {};
  auto lock = acquire_oauth_session_lock(state_dir);
  // A lock that cannot be had ends the whole resolution with refresh_failed; the legacy session is
  // not read without it.
  if (!lock) return std::unexpected(state(CredentialState::refresh_failed));
  const auto legacy = read_json_object(join_path(state_dir, "oauth.json"));
  if (!path_exists(profile_session)) {
    if (auto adoptable = adoptable_legacy_session(legacy, env_url, issuer_of_mcp_url(env_url))) {
      (void)write_private_json_file(profile_session, *adoptable);
    }
  }
  // Having nothing to adopt is no error: the profile file then stays absent, and the caller's read
  // of it answers signed_out.
  return {};
}

}  // namespace

// The checks run from binding to freshness: the session must exist, match the URL and match the
// issuer before its access token is even looked at. A token that belongs to another environment is
// therefore never returned, however fresh it is.
CredentialResult oauth_session_access_token(const std::string& path, std::string_view expected_url,
                                            bool refresh_forbidden, std::optional<std::chrono::milliseconds> budget) {
  const auto session = read_json_object(path);
  if (!session) return std::unexpected(state(CredentialState::signed_out));
  if (json_string_member(*session, "url") != expected_url) {
    return std::unexpected(SessionCredentialState::wrong_env(read_active_environment_name()));
  }
  // A session without an issuer, or with one that is not a string, is accepted on its URL alone.
  // Trailing slashes are dropped from the stored issuer only, so the issuer derived from the URL
  // has to come without them.
  if (const json::Value* issuer = session->find("issuer"); issuer && issuer->is_string()) {
    if (trim_trailing_slashes(issuer->as_string()) != issuer_of_mcp_url(expected_url)) {
      return std::unexpected(SessionCredentialState::wrong_env(read_active_environment_name()));
    }
  }
  // A usable token is returned as it stands, even when refreshing is forbidden; the flag matters
  // only from here on.
  if (access_token_usable(*session, unix_now_seconds())) return json_string_member(*session, "access_token");
  // A refresh needs all three members. The stored URL already equals expected_url, so it can be
  // empty here only when expected_url is empty too. The signed_out answer lets
  // resolve_session_credential move on to its later choices.
  if (json_string_member(*session, "refresh_token").empty() || json_string_member(*session, "client_id").empty() ||
      json_string_member(*session, "url").empty()) {
    return std::unexpected(state(CredentialState::signed_out));
  }
  // The budget becomes a fixed point on the steady clock, so changes of the wall clock do not
  // stretch it. With 500 ms, the refresh gets a deadline half a second from now; without a budget
  // it gets none.
  std::optional<Clock::time_point> deadline;
  if (budget) deadline = Clock::now() + *budget;
  return refresh_oauth_session(path, refresh_forbidden, deadline);
}

// Resolves the credential again and compares it with the refused one. A different token or an
// error is passed on, and an equal token leads to a refresh only when the session file holds it.
std::optional<CredentialResult> refresh_refused_credential(std::string_view refused_token, bool refresh_forbidden) {
  auto current = resolve_session_credential(refresh_forbidden, std::nullopt);
  if (!current) return current;
  if (*current != refused_token) return current;  // renewed meanwhile
  const std::string path = oauth_session_path();
  const auto session = read_json_object(path);
  // The refused token came from somewhere other than this session, such as a token variable, so
  // refreshing the session would not replace it.
  if (!session || json_string_member(*session, "access_token") != refused_token) return std::nullopt;
  if (json_string_member(*session, "refresh_token").empty() || json_string_member(*session, "client_id").empty()) {
    return CredentialResult(std::unexpected(state(CredentialState::signed_out)));
  }
  // The refused token goes along because the clock alone may still call it usable; the service's
  // refusal is the only sign that it must be replaced.
  return refresh_oauth_session(path, refresh_forbidden, std::nullopt, refused_token);
}

// Exactly one of token and state is set in a returned value. resolve_session_credential relies on
// this: it reads state without a check once token is empty.
std::optional<TokenEnvCredential> token_env_credential(const std::string& manifest_path) {
  static constexpr std::string_view kPrefix = "token-env:";
  const std::string auth = read_json_string(manifest_path, "auth");
  if (!auth.starts_with(kPrefix)) return std::nullopt;
  // With auth set to "token-env:MY_TOKEN", the name is "MY_TOKEN".
  const std::string name = auth.substr(kPrefix.size());
  auto make_state = [&](CredentialState kind) {
    return TokenEnvCredential{std::nullopt, SessionCredentialState::token_env(kind, name)};
  };
  // The name is checked before the environment is asked, so an invalid name is reported as such
  // and never as an unset variable.
  if (!is_valid_token_variable_name(name)) return make_state(CredentialState::token_env_invalid_name);
  const auto value = env_var(name.c_str());
  if (!value) return make_state(CredentialState::token_env_unset);
  if (!json::is_valid_utf8(*value)) return make_state(CredentialState::token_env_not_unicode);
  if (value->empty()) return make_state(CredentialState::token_env_empty);
  return TokenEnvCredential{*value, std::nullopt};
}

std::optional<json::Object> adoptable_legacy_session(const std::optional<json::Object>& object,
                                                     std::string_view mcp_url, std::string_view issuer) {
  if (!object) return std::nullopt;
  const json::Value* url = object->find("url");
  // The URLs must match exactly, with no trimming of slashes. A missing or non-string url cannot
  // be tied to an environment and refuses the session.
  if (!url || !url->is_string() || url->as_string() != mcp_url) return std::nullopt;
  if (const json::Value* stored = object->find("issuer"); stored && stored->is_string()) {
    if (trim_trailing_slashes(stored->as_string()) != issuer) return std::nullopt;
  }
  return object;
}

// With an active environment the order is token variable, then profile session; without one it is
// token variable, legacy session, then QUILLMESH_TOKEN. The first branch returns on every path, so
// the legacy steps below never run for an active environment.
CredentialResult resolve_session_credential(bool refresh_forbidden, std::optional<std::chrono::milliseconds> budget) {
  const std::string state_dir = state_dir_or_current();
  const std::string connection_url = read_json_string(join_path(state_dir, "manifest.json"), "url");
  std::optional<SessionCredentialState> remembered;

  if (const auto active = read_active_environment_name()) {
    const std::string profile_manifest = *environment_manifest_path(state_dir, *active);
    const std::string profile_session = *environment_oauth_path(state_dir, *active);
    const std::string env_url = environment_mcp_url(*active, profile_manifest);
    // The environment's URL, the state directory's manifest and the profile's manifest must all
    // name the same non-empty URL. A half-finished switch, where one of them still names the
    // former service, gives wrong_env instead of a token.
    if (env_url.empty() || env_url != connection_url || env_url != read_json_string(profile_manifest, "url")) {
      return std::unexpected(SessionCredentialState::wrong_env(*active));
    }
    if (auto variable = token_env_credential(profile_manifest)) {
      if (variable->token) return *variable->token;
      if (!is_remembered_token_state(*variable->state)) return std::unexpected(*variable->state);
      remembered = variable->state;
    }
    if (auto adopted = adopt_legacy_session(state_dir, profile_session, env_url); !adopted) {
      return std::unexpected(adopted.error());
    }
    // Every later refresh of this process locks the state directory, as the
    // adoption step and `login` do.
    set_oauth_lock_root_env(state_dir);
    auto result = oauth_session_access_token(profile_session, env_url, refresh_forbidden, budget);
    // Only signed_out gives way to the remembered state, which tells the user which variable to
    // set. A wrong_env or a failed refresh is the more exact reason and is kept.
    if (!result && result.error().kind == CredentialState::signed_out && remembered) {
      return std::unexpected(*remembered);
    }
    return result;
  }

  const std::string legacy_session = join_path(state_dir, "oauth.json");
  const bool legacy_exists = path_exists(legacy_session);
  // A legacy session for another URL stops the resolution before the token variable is considered,
  // so a set variable does not hide the mismatch.
  if (legacy_exists && read_json_string(legacy_session, "url") != connection_url) {
    return std::unexpected(SessionCredentialState::wrong_env(std::nullopt));
  }
  if (auto variable = token_env_credential(join_path(state_dir, "manifest.json"))) {
    if (variable->token) return *variable->token;
    if (!is_remembered_token_state(*variable->state)) return std::unexpected(*variable->state);
    remembered = variable->state;
  }
  if (legacy_exists) {
    auto result = oauth_session_access_token(legacy_session, connection_url, refresh_forbidden, budget);
    // Only signed_out falls through to the choices below; a failed refresh, for example, is
    // returned and not covered up by QUILLMESH_TOKEN.
    if (result || result.error().kind != CredentialState::signed_out) return result;
  }
  // A manifest that names a variable rules out the fallback: with MY_TOKEN named but unset, the
  // answer is token_env_unset even when QUILLMESH_TOKEN has a value.
  if (remembered) return std::unexpected(*remembered);
  if (auto fallback = non_empty_utf8_var("QUILLMESH_TOKEN")) return *fallback;
  return std::unexpected(state(CredentialState::signed_out));
}

}  // namespace qm
