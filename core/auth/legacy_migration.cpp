// Legacy migration and profile preparation.
#include "core/auth/legacy_migration.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/version.hpp"
#include "core/environments/dry_run.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// stat follows symbolic links, so a link to a regular file counts. A failed stat, for a missing
// path or an unreachable one, reads as false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file is an error here too, so prepare_profile_manifest calls this only after
// is_regular_file has found the file.
std::expected<void, std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::string_view manifest_program_version() { return kQuillmeshVersion; }

std::string legacy_migration_target(std::string_view legacy_url) {
  // The URLs are compared as text with no normalizing, so the production URL with an extra "/" at
  // its end goes to "legacy".
  if (legacy_url == production_mcp_url()) return "production";
  if (legacy_url == staging_mcp_url()) return "staging";
  return "legacy";
}

bool migrate_legacy_state(std::string& out, std::string& err, bool announce) {
  // The active pointer marks the migration as done. Once it exists, a call only checks that it
  // loads and leaves the legacy files alone.
  if (is_regular_file(active_pointer_path())) {
    auto pointer = load_active_environment_pointer();
    if (!pointer) {
      push_error_line(err, pointer.error());
      return false;
    }
    return true;
  }
  // This comes after the pointer check, so a dry run still reports an invalid pointer, but it
  // creates no directory and no profile.
  if (is_dry_run()) return true;

  const std::string state = state_dir_or_current();
  if (!is_directory(state)) {
    // The mode given at creation is subject to the umask; the chmod sets exactly 0700. A state
    // directory that is already there keeps its mode.
    if (!create_directories(state, 0700) || ::chmod(state.c_str(), 0700) != 0) return false;
  }
  if (!create_directories(join_path(state, "envs"))) return false;

  std::string legacy_url = read_json_string(legacy_manifest_path(), "url");
  if (legacy_url.empty()) legacy_url = production_mcp_url();
  const std::string target = legacy_migration_target(legacy_url);

  // The dereference relies on `target` being one of the three fixed names that
  // legacy_migration_target returns. The legacy file is copied, not moved.
  if (!copy_file_atomically(legacy_manifest_path(), *environment_manifest_path(state, target))) return false;

  const std::string legacy_session = join_path(state, "oauth.json");
  if (is_regular_file(legacy_session)) {
    // A session goes along only if it belongs to the manifest's server. A mismatch is a warning
    // and not a failure: the profile is still migrated, without a session.
    if (read_json_string(legacy_session, "url") == legacy_url) {
      if (!copy_file_atomically(legacy_session, *environment_oauth_path(state, target))) return false;
    } else {
      push_warn_line(err,
                     "legacy OAuth session origin does not match its manifest; session was not migrated into "
                     "profile '" +
                         target + "'.");
    }
  }
  // The pointer is written last. A failure in an earlier step leaves no pointer, so the next call
  // runs the whole migration again.
  if (!write_active_pointer(target)) return false;
  if (announce) push_quiet_detail_line(out, "migrated legacy bridge state into environment profile '" + target + "'.");
  return true;
}

std::expected<void, std::string> prepare_profile_manifest(std::string_view name, std::string_view mcp_url,
                                                          const std::vector<std::string>& client_keys,
                                                          std::string& /*out*/, std::string& err) {
  const std::string state = state_dir_or_current();
  const auto manifest_path = environment_manifest_path(state, name);
  const auto session_path = environment_oauth_path(state, name);
  if (!manifest_path || !session_path) return std::unexpected(std::string("invalid profile"));

  // A missing manifest counts as a mismatch, so a session found without one is removed below as
  // well.
  const bool manifest_matches = is_regular_file(*manifest_path) && read_json_string(*manifest_path, "url") == mcp_url;
  if (manifest_matches) {
    if (is_regular_file(*session_path) && read_json_string(*session_path, "url") != mcp_url) {
      QM_TRY(remove_file(*session_path));
      push_warn_line(err, "removed OAuth state whose origin did not match profile '" + std::string(name) + "'.");
    }
    return {};
  }
  // The session goes before the new manifest is written. If that write fails, the old manifest
  // stands without a session, and a token of the old origin never sits beside the new URL. The
  // next call still sees the mismatch and finishes the work.
  if (is_regular_file(*session_path)) {
    QM_TRY(remove_file(*session_path));
    push_warn_line(err, "profile '" + std::string(name) + "' origin changed; removed the old-origin OAuth session.");
  }
  // The workspace starts empty instead of being taken from the old origin. As "pending-oauth" is
  // not "browser-oauth", store_browser_login cannot take its session-only path for this profile
  // and rewrites both manifests at the next sign-in.
  json::Object manifest{
      {"schema", 1},
      {"url", std::string(mcp_url)},
      {"workspace", ""},
      {"clients", canonical_client_list(client_keys)},
      {"auth", "pending-oauth"},
      {"environment", std::string(name)},
      {"skill_version", std::string(manifest_program_version())},
      {"updated_at", utc_now_text()},
  };
  if (auto written = write_json_atomic(*manifest_path, manifest); !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

}  // namespace qm
