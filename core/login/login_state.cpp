// Snapshot and rollback of a sign-in's surfaces.
#include "core/login/login_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/auth/issued_bearers.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environments/environment_naming.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Brackets a sign-in so that a failed one can be undone: snapshot_login_state copies the surfaces
// and state records, note_login_creations works out from that snapshot and the disk what was
// absent, and after a failure remove_login_creations deletes what has appeared since, while
// restore_login_state brings the old contents back. The note must be taken after the snapshot and
// before the run writes anything, because it lists records and folders as they are at that moment.
// Nothing is remembered here between calls; the state travels in the snapshot, the LoginCreations
// and the recovery handle.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The folders above `files` that do not exist yet, deepest first.
std::vector<std::string> missing_directories(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const std::string& file : files) {
    std::string dir = parent_path(file);
    struct stat st {};
    // Climbs until a folder exists: with only /a present, /a/b/c/f gives /a/b/c and then /a/b. An
    // error other than ENOENT also ends the climb, so a folder that merely could not be examined
    // is not noted for removal.
    while (!dir.empty() && dir != "/" && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      if (!contains(out, dir)) out.push_back(dir);
      dir = parent_path(dir);
    }
  }
  // A folder's path is longer than its ancestors'.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string login_profile_for_url(std::string_view mcp_url) {
  if (mcp_url == production_mcp_url()) {
    return "production";
  }
  if (mcp_url == staging_mcp_url()) {
    return "staging";
  }
  return custom_environment_name(state_dir_or_current(), mcp_url);
}

std::vector<std::string> state_record_names(const std::string& state_dir) {
  std::vector<std::string> names;
  DirectoryListing listing(state_dir);
  if (!listing.is_open()) return names;
  const std::string issued_path = issued_bearer_record_path();
  const std::string_view issued = file_name(issued_path);
  while (auto name = listing.next_name()) {
    if (name->starts_with(".") || name->starts_with("pending-revoke-") || !name->ends_with(".json")) continue;
    if (*name == issued) continue;
    // The lstat check leaves out a symbolic link with a record's name, so it is neither copied nor
    // removed as a record.
    if (is_regular_file(join_path(state_dir, *name))) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_login_state(
    std::string_view mcp_url, const std::vector<std::string>& extra_files) {
  std::vector<std::string> files = extra_files;
  const std::string state = state_dir_or_current();
  for (const std::string& name : state_record_names(state)) files.push_back(join_path(state, name));
  auto snapshot = snapshot_environment_surfaces(login_profile_for_url(mcp_url), std::nullopt, files);
  if (!snapshot) {
    // The record of the chosen tools is copied with the rest: one that
    // cannot be opened is named with what to do, as every command names it.
    if (const auto reason = client_choice_unreadable_reason()) {
      return std::unexpected(fmt::format("could not snapshot login state: {} cannot be read ({}); {}",
                                         client_choice_path(), *reason, client_choice_repair_text()));
    }
    // The underlying text may name private paths; the caller reports one fixed line.
    return std::unexpected(std::string("could not snapshot login state"));
  }
  return std::move(*snapshot);
}

LoginCreations note_login_creations(const EnvironmentSurfaceSnapshot& snapshot, const std::vector<std::string>& files) {
  LoginCreations creations;
  creations.state_dir = snapshot.state_dir;
  for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
    // An owned file with neither a copy nor a link target was absent at snapshot time, so a
    // rollback deletes it instead of restoring it.
    if (entry.kind == SnapshotPathKind::owned_file && !entry.copy && !entry.link_target) {
      creations.new_files.push_back(entry.path);
    }
  }
  creations.records_before = state_record_names(snapshot.state_dir);
  creations.missing_dirs = missing_directories(files);
  return creations;
}

void remove_login_creations(const LoginCreations& creations) {
  for (const std::string& path : creations.new_files) {
    // A path that is already gone fails this check, which lets the removal run twice without harm.
    if (is_regular_file(path)) ::unlink(path.c_str());
  }
  for (const std::string& name : state_record_names(creations.state_dir)) {
    // Only names are compared: a record that existed before stays even if rewritten, since its
    // contents are the snapshot's concern. Revocation markers are not in the listing, so one
    // written during the rollback survives.
    if (!contains(creations.records_before, name)) ::unlink(join_path(creations.state_dir, name).c_str());
  }
  // rmdir refuses a folder that is not empty, so files go first and the deepest folders lead; a
  // folder holding anything else stays.
  for (const std::string& dir : creations.missing_dirs) ::rmdir(dir.c_str());
}

std::string restore_login_state(std::string message, SwitchRecoveryHandle handle) {
  auto preserved = take_switch_recovery(std::move(handle));
  // A value here is the path of the snapshot kept after a failed restore; without one the message
  // goes back unchanged.
  if (preserved) {
    message += "\nerror: login rollback failed; recovery snapshot preserved at ";
    message += *preserved;
  }
  return message;
}

}  // namespace qm
