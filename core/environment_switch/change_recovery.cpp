// The recovery of interrupted changes at a command's start.
#include "core/environment_switch/change_recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/state/state_dir.hpp"

namespace qm {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The pid an `owner` file of a lock directory names.
std::optional<pid_t> lock_owner(const std::string& lock_dir) {
  auto text = read_file(join_path(lock_dir, "owner"), 64);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether the lock directory `lock_dir` is one a gone process left: its
// owner is gone, or (its owner file already removed) a gone writer's
// temporary file keeps it from going.
bool dead_lock(const std::string& lock_dir) {
  if (const auto owner = lock_owner(lock_dir)) return gone(*owner);
  std::unique_ptr<DIR, CloseDir> dir(::opendir(lock_dir.c_str()));
  if (!dir) return false;
  while (const dirent* item = ::readdir(dir.get())) {
    pid_t pid = 0;
    bool link_allowed = false;
    if (is_writer_leftover(item->d_name, pid, link_allowed) && gone(pid)) return true;
  }
  return false;
}

constexpr std::string_view kLockNames[] = {kToolChoiceLockName, kSessionLockName};

bool is_lock_name(std::string_view name) {
  return std::find(std::begin(kLockNames), std::end(kLockNames), name) != std::end(kLockNames);
}

// What a listing of the state directory found for recovery, newest first.
struct Found {
  std::vector<std::pair<std::int64_t, std::string>> commits;
  std::vector<std::pair<std::int64_t, std::string>> snapshots;
  // Journals of the skills commands' and the workspace selection's changes.
  bool journals = false;
  bool leftovers = false;
};

std::int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether the entry `name` of `state` is something a gone process left;
// adds it to `found`.
bool note_entry(const std::string& state, std::string_view name, Found& found) {
  if (const pid_t writer = commit_journal_writer(name); writer > 0) {
    if (!gone(writer)) return false;
    const std::string path = join_path(state, name);
    found.commits.emplace_back(modified_ns(path), path);
    return true;
  }
  if (const auto owner = snapshot_dir_owner(name)) {
    if (!gone(*owner)) return false;
    const std::string path = join_path(state, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // One kept for a person, with nothing to restore it from, stays.
    const std::string journal = join_path(path, kSnapshotJournalName);
    if (::lstat(journal.c_str(), &st) != 0 && ::lstat(join_path(path, "PRESERVED").c_str(), &st) == 0) return false;
    found.snapshots.emplace_back(modified_ns(journal), path);
    return true;
  }
  if (interrupted_sign_out_left(state, name) || skills::is_interrupted_skill_change(state, name) ||
      is_interrupted_workspace_change(state, name)) {
    found.journals = true;
    return true;
  }
  if (is_lock_name(name)) {
    if (!dead_lock(join_path(state, name))) return false;
    found.leftovers = true;
    return true;
  }
  pid_t pid = 0;
  bool link_allowed = false;
  if (!is_writer_leftover(name, pid, link_allowed) || !gone(pid)) return false;
  found.leftovers = true;
  return true;
}

// Lists `state` once. With `stop_at_first`, ends at the first thing found.
Found list_state(const std::string& state, bool stop_at_first) {
  Found found;
  // Read straight from the descriptor into a buffer on the stack: every
  // command starts with this listing, which a directory stream would make
  // allocate.
  const int fd = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  alignas(struct dirent64) char buffer[4096];
  bool stop = false;
  while (!stop) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !stop;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      // Everything a writer leaves here is hidden.
      if (!name.starts_with('.') || name == "." || name == "..") continue;
      if (note_entry(state, name, found) && stop_at_first) stop = true;
    }
  }
  ::close(fd);
  if (stop) return found;
  const auto newest_first = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::sort(found.commits.begin(), found.commits.end(), newest_first);
  std::sort(found.snapshots.begin(), found.snapshots.end(), newest_first);
  return found;
}

std::string refusal(std::string_view what) {
  return fmt::format(
      "an earlier quillmesh command was cut off while it changed the coding tools' setup, and its change could not "
      "be undone: {}. Nothing else was read or changed; once that is fixed, run 'quillmesh status' to finish undoing "
      "it",
      what);
}

}  // namespace

bool interrupted_change_left(const std::string& state_dir) {
  if (state_dir.empty()) return false;
  const Found found = list_state(state_dir, true);
  return found.leftovers || found.journals || !found.commits.empty() || !found.snapshots.empty();
}

std::optional<std::string> recover_interrupted_changes() {
  const auto resolved = resolve_state_dir();
  if (!resolved || resolved->empty()) return std::nullopt;
  const std::string& state = *resolved;
  const Found seen = list_state(state, false);
  const bool changes = !seen.commits.empty() || !seen.snapshots.empty() || seen.journals;
  if (!changes && !seen.leftovers) return std::nullopt;
  // The writers of the tool choice run one at a time under this lock: what a
  // gone one left is undone before the next one plans from it. A lock its
  // gone holder left is taken over at once. Mere leftovers wait for no one:
  // the command that holds the lock sweeps them as it writes.
  auto lock = lock_tool_choice(state, {}, changes ? 30 : 0);
  if (!lock) {
    if (!changes) return std::nullopt;
    return tool_choice_lock_message(lock.error());
  }
  const Found found = list_state(state, false);
  for (const auto& [when, journal] : found.commits) {
    if (auto undone = undo_interrupted_commit(journal); !undone) return refusal(undone.error().to_string());
  }
  for (const auto& [when, dir] : found.snapshots) {
    if (auto failed = recover_dead_snapshot(dir)) return refusal(*failed);
  }
  // These follow the commits and snapshots: they judge from the files as
  // those put them back.
  if (auto failed = skills::recover_interrupted_skill_changes(state)) return refusal(*failed);
  if (auto failed = recover_interrupted_workspace_changes(state)) return refusal(*failed);
  recover_interrupted_logout(state);
  // What gone writers left beside the tools' files and the records: staged
  // files (which can hold a live bearer) and kept originals.
  remove_surface_leftovers(std::nullopt);
  (void)remove_writer_leftovers(state);
  for (const std::string_view name : kLockNames) {
    const std::string lock_dir = join_path(state, name);
    (void)remove_writer_leftovers(lock_dir);
    // A session lock its gone holder left goes as any waiter takes it over;
    // the tool choice's own goes with this command's hold.
    if (name == kSessionLockName && dead_lock(lock_dir)) {
      if (auto taken = acquire_lock_dir(state, lock_dir, std::chrono::steady_clock::now())) release_lock_dir(*taken);
    }
  }
  return std::nullopt;
}

}  // namespace qm
