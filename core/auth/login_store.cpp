// Login session storage and the connection manifest.
#include "core/auth/login_store.hpp"

#include <algorithm>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/legacy_migration.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/environments/environment_naming.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// `session` written over the session record at `path`. The bearers the
// record it replaces gave the tools stay known as Quillmesh's: a tool's file
// may hold them still. They were recorded as they were issued; this only
// makes sure of it, so a record that cannot be written does not stop the
// sign-in.
IoResult<void> write_replacing_session(const std::string& path, const json::Object& session) {
  // This must come before the write, which replaces the file that the old fingerprints are read
  // from.
  if (const auto previous = read_json_object(path)) (void)record_session_grants(*previous);
  return write_private_json_file(path, session);
}

}  // namespace

// Turns the session's `harness_grants` object, keyed by tool name, into one IssuedBearer per
// grant. All of them share the session's single `family_id`, which stays empty when the session
// has none.
IoResult<void> record_session_grants(const json::Object& session) {
  std::vector<IssuedBearer> bearers;
  const json::Value* grants = session.find("harness_grants");
  // A session that gave no tool a bearer is a success with nothing to record.
  if (grants == nullptr || !grants->is_object()) return {};
  const std::string family = json_string_member(session, "family_id");
  for (const auto& [name, record] : grants->as_object()) {
    const json::Value* fingerprint = record.is_object() ? record.find("token_fingerprint") : nullptr;
    // A malformed grant or one without a fingerprint is skipped, so it does not keep the other
    // grants from being recorded.
    if (fingerprint == nullptr || !fingerprint->is_string() || fingerprint->as_string().empty()) continue;
    IssuedBearer bearer;
    bearer.token_fingerprint = std::string(fingerprint->as_string());
    bearer.harness = std::string(name.view());
    bearer.family_id = family;
    bearers.push_back(std::move(bearer));
  }
  return record_issued_bearers(bearers);
}

std::expected<std::string, std::string> canonical_mcp_url(std::string_view url) {
  const auto origin = check_server_origin(url);
  if (!origin) {
    // The rule that refused the URL tells the user what to change (https, or
    // plain http only to a loopback host). A URL refused for carrying a
    // secret is not repeated.
    const std::string shown = origin.error() == OriginError::secret ? std::string() : ": " + std::string(url);
    return fail("invalid Quillmesh MCP URL" + shown + " \u2014 " + origin_error_text(origin.error()));
  }
  // issuer_of_mcp_url takes this suffix off again.
  return *origin + "/mcp";
}

// Both files have to agree with the selector. If either differs, store_browser_login falls back to
// the general store, which writes both again.
bool workspace_selector_unchanged(const std::string& manifest_path, std::string_view selector) {
  return read_json_string(manifest_path, "workspace") == selector &&
         read_json_string(connection_manifest_path(), "workspace") == selector;
}

void carry_skill_members(const std::string& manifest_path, json::Object& manifest) {
  const auto source = read_json_object(manifest_path);
  // With no readable source there is nothing to carry, and `manifest` stays as the caller built
  // it.
  if (!source) return;
  for (const auto& [key, value] : *source) {
    // `skill_version` is left out so that the running program's version, which store_login_session
    // has already set, is not replaced by the one in the old file.
    if (key.view().starts_with("skill_") && key != "skill_version") manifest.set(key, value);
  }
}

// Everything that is read from the old manifests is read before the first write, because the
// writes replace those files. The pointer comes last, so a failure before it leaves the previously
// active environment selected, though files written up to then stay changed.
StoreResult store_login_session(const LoginStoreRequest& r) {
  std::string name;
  // An environment given by the caller wins over the URL: a request for "legacy" with the
  // production URL stays in "legacy".
  if (r.environment) {
    name = *r.environment;
  } else if (r.target_url == r.production_url) {
    name = "production";
  } else if (r.target_url == r.staging_url) {
    name = "staging";
  } else {
    name = custom_environment_name(r.state_dir, r.target_url);
  }
  const auto profile_dir = environment_profile_dir(r.state_dir, name);
  if (!profile_dir) return fail("the active environment name is invalid");
  const std::string connection_path = join_path(r.state_dir, "manifest.json");
  const std::string profile_path = join_path(*profile_dir, "manifest.json");

  // Only the stored URL is made canonical; `target_url` is compared as given and has to be in that
  // form to match. A stored URL that is refused makes `same_target` false.
  const auto connection_canonical = canonical_mcp_url(read_json_string(connection_path, "url"));
  const bool same_target = connection_canonical && *connection_canonical == r.target_url;

  // Finds the old value of a member that the request does not set. For a named environment the
  // profile's own value comes first, and the connection manifest fills a gap only when it points
  // at the same server, so one server's workspace is not carried to another. Without a named
  // environment the connection manifest alone is asked.
  auto carried = [&](std::string_view key) {
    if (!r.environment) return read_json_string(connection_path, key);
    std::string value = read_json_string(profile_path, key);
    if (value.empty() && same_target) value = read_json_string(connection_path, key);
    return value;
  };
  // A workspace that is present but empty still counts as given and clears the old selector; only
  // an absent one keeps it.
  const std::string workspace = r.workspace ? *r.workspace : carried("workspace");
  const std::string clients = carried("clients");

  json::Object connection{
      {"schema", 1},        {"url", r.target_url},     {"workspace", workspace},
      {"clients", clients}, {"auth", "browser-oauth"}, {"skill_version", std::string(manifest_program_version())},
  };
  carry_skill_members(connection_path, connection);
  connection.set("environment", name);
  connection.set("updated_at", utc_now_text());
  // Replaces the "browser-oauth" set above: the variable MY_TOKEN is recorded as
  // "token-env:MY_TOKEN". The variable's name is stored, not its value.
  if (r.token_variable) connection.set("auth", "token-env:" + *r.token_variable);
  // The copy is taken once the shared members are complete. The profile's own "skill_" members
  // then go over those of the connection manifest: if both files have `skill_x`, each keeps its
  // own value, and a profile without it gets the connection's.
  json::Object profile = connection;
  carry_skill_members(profile_path, profile);

  if (!create_directories(*profile_dir)) return fail("could not create " + *profile_dir);

  if (r.session) {
    const std::string session_path = join_path(*profile_dir, "oauth.json");
    // The lock lives to the end of this block, so it covers reading the old session and writing
    // the new one, but not the manifest writes. With `lock_held` it stays empty and the caller's
    // lock does that work.
    std::optional<DirLock> lock;
    if (!r.lock_held) {
      auto taken = acquire_oauth_session_lock(r.state_dir);
      if (!taken) return fail("could not store the OAuth session");
      lock = std::move(*taken);
    }
    if (!write_replacing_session(session_path, *r.session)) return fail("could not store the OAuth session");
  }
  if (!write_json_atomic(connection_path, connection)) return fail("could not write the connection manifest");
  if (!write_json_atomic(profile_path, profile)) return fail("could not write the environment manifest");
  // The state directory is made sure of here because the write is told not to create the parent
  // itself.
  if (!create_directories(r.state_dir) ||
      !write_file_atomic(join_path(r.state_dir, "active"), name + "\n", AtomicWriteOptions{.create_parent = false})) {
    return fail("could not save the active environment");
  }
  return {};
}

StoreResult store_browser_login(std::string_view target_url, const json::Object& session,
                                std::string_view workspace_slug, bool lock_held) {
  const std::string state = state_dir_or_current();
  const auto active = read_active_environment_name();
  if (!active) return fail("no active environment is available for the OAuth session");
  const auto profile_dir = environment_profile_dir(state, *active);
  if (!profile_dir) return fail("the active environment name is invalid");
  const std::string profile_path = join_path(*profile_dir, "manifest.json");
  const std::string connection_path = join_path(state, "manifest.json");

  // The session alone is written only if both manifests already say what this login would make
  // them say. After store_token_login `auth` is "token-env:...", so the next browser login takes
  // the general path and sets it back to "browser-oauth". The URLs are compared as plain text, so
  // a different spelling also takes that path.
  const bool session_only = read_json_string(profile_path, "auth") == "browser-oauth" &&
                            read_json_string(connection_path, "auth") == "browser-oauth" &&
                            read_json_string(profile_path, "url") == target_url &&
                            read_json_string(connection_path, "url") == target_url &&
                            workspace_selector_unchanged(profile_path, workspace_slug);
  if (session_only) {
    if (!write_replacing_session(join_path(*profile_dir, "oauth.json"), session)) {
      return fail("could not store the OAuth session");
    }
    return {};
  }
  // Passing the active name keeps the login in that profile even if the URL is the production or
  // staging one.
  return store_login_session(LoginStoreRequest{state, *active, production_mcp_url_as_set(), staging_mcp_url_as_set(),
                                               std::string(target_url), session, std::nullopt,
                                               std::string(workspace_slug), lock_held});
}

// With no environment given, the general store picks the name from the URL. It also writes the
// active pointer, which store_browser_login needs to find a profile for the session that follows.
// As there is no session here, the lock is not taken.
StoreResult store_login_environment(std::string_view target_url, std::string_view workspace_slug) {
  return store_login_session(LoginStoreRequest{state_dir_or_current(), std::nullopt, production_mcp_url_as_set(),
                                               staging_mcp_url_as_set(), std::string(target_url), std::nullopt,
                                               std::nullopt, std::string(workspace_slug), false});
}

// The active environment is kept if there is one; otherwise the URL names it. The absent workspace
// means the old selector is carried over, and a session file already in the profile is not
// touched.
StoreResult store_token_login(std::string_view target_url, std::string_view variable) {
  return store_login_session(LoginStoreRequest{
      state_dir_or_current(), read_active_environment_name(), production_mcp_url_as_set(), staging_mcp_url_as_set(),
      std::string(target_url), std::nullopt, std::string(variable), std::nullopt, false});
}

// Writes neither a manifest nor the active pointer, so the current environment stays selected. The
// profile directory may not exist yet and is created first.
StoreResult store_environment_oauth_session(const std::string& state_dir, std::string_view name,
                                            const json::Object& session) {
  const auto profile_dir = environment_profile_dir(state_dir, name);
  if (!profile_dir) return fail("the target environment name is invalid");
  if (!create_directories(*profile_dir)) return fail("could not create " + *profile_dir);
  if (!write_replacing_session(join_path(*profile_dir, "oauth.json"), session)) {
    return fail("could not store the environment OAuth session");
  }
  return {};
}

}  // namespace qm
