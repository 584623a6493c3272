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
#include <cstdint>
#include <utility>

#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/state/change_journal.hpp"
#include "core/state/state_dir.hpp"

namespace qm {
namespace {

std::string refusal(std::string_view what) {
  return fmt::format(
      "an earlier quillmesh command was cut off while it changed the coding tools' setup, and its change could not "
      "be undone: {}. Nothing else was read or changed; once that is fixed, run 'quillmesh status' to finish undoing "
      "it",
      what);
}

RecoveredChange recover_commit_journal(const std::string& path) {
  auto undone = undo_interrupted_commit(path);
  if (!undone) return RecoveredChange{.refusal = refusal(undone.error().to_string())};
  return RecoveredChange{.command = std::move(undone->command), .undone = undone->changed, .left = undone->left};
}

RecoveredChange recover_snapshot(const std::string& path) {
  DeadSnapshotRecovery recovered = recover_dead_snapshot(path);
  RecoveredChange out{
      .command = std::move(recovered.command), .undone = recovered.changed, .left = std::move(recovered.left)};
  if (recovered.refusal) out.refusal = refusal(*recovered.refusal);
  return out;
}

// Every kind of journal, in the order they are recovered: the commits of a
// change before the snapshot of the whole change, which puts back what they
// left. Adding a kind is adding its row (see the header).
constexpr ChangeJournalKind kJournalKinds[] = {
    {.prefix = ".commit.", .folder = false, .recover = &recover_commit_journal},
    {.prefix = ".tx.", .folder = true, .recover = &recover_snapshot},
};

// The journals whose module finds and recovers all of its own at once, named
// ".<kind>.<pid>.json" with the writer's identity inside: a skills change,
// a workspace selection and a sign-out. They follow the commits and
// snapshots, since they judge from the files as those put them back, and
// their words join the recovery's own.
struct StateJournalKind {
  bool (*left)(const std::string& state_dir, std::string_view name) = nullptr;
  std::optional<std::string> (*recover)(const std::string& state_dir) = nullptr;
};

std::optional<std::string> recover_logout_journals(const std::string& state_dir) {
  recover_interrupted_logout(state_dir);
  return std::nullopt;
}

constexpr StateJournalKind kStateJournalKinds[] = {
    {.left = &skills::is_interrupted_skill_change, .recover = &skills::recover_interrupted_skill_changes},
    {.left = &is_interrupted_workspace_change, .recover = &recover_interrupted_workspace_changes},
    {.left = &interrupted_sign_out_left, .recover = &recover_logout_journals},
};

constexpr std::string_view kLockNames[] = {kToolChoiceLockName, kSessionLockName};

// The folders of the state directory whose own folders are listed too: one
// per environment and one per workspace.
constexpr std::string_view kFoldersOfFolders[] = {"envs", "workspaces"};

// A file journal's identity line is read from its first bytes at most.
constexpr std::size_t kJournalIdentityBytes = std::size_t{4} << 20;

std::optional<pid_t> decimal_pid(std::string_view text) {
  const std::string_view digits = text.substr(0, text.find('.'));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The start time a journal records for its writer `pid`.
std::optional<unsigned long long> journal_start(const std::string& path, bool folder, pid_t pid) {
  if (folder) {
    auto text = read_file(join_path(path, kSnapshotProcessName), 256);
    return text ? recorded_start(*text, pid) : std::nullopt;
  }
  auto text = read_file(path, kJournalIdentityBytes);
  if (!text) return std::nullopt;
  const auto parsed = json::parse(*text);
  const json::Value* process = parsed && parsed->is_object() ? parsed->find("process") : nullptr;
  if (process == nullptr || !process->is_string()) return std::nullopt;
  return recorded_start(process->as_string(), pid);
}

bool journal_writer_gone(const std::string& path, bool folder, pid_t pid) {
  // Only a pid that names a live process needs its record read.
  if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return writer_gone(pid, journal_start(path, folder, pid));
}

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
// owner is gone (by its pid and the start time its command record keeps),
// or (its owner file already removed) a gone writer's temporary file keeps
// it from going. One without an owner yet may be a live taker's.
bool dead_lock(const std::string& lock_dir) {
  if (const auto owner = lock_owner(lock_dir)) {
    if (*owner == ::getpid()) return false;
    std::optional<unsigned long long> started;
    if (auto command = read_file(join_path(lock_dir, "command"), 4096)) started = recorded_start(*command, *owner);
    return writer_gone(*owner, started);
  }
  const int fd = ::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool dead = false;
  alignas(struct dirent64) char buffer[2048];
  for (ssize_t got = 0; !dead && (got = ::getdents64(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got && !dead;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t pid = 0;
      bool link_allowed = false;
      dead = is_writer_leftover(entry->d_name, pid, link_allowed) && writer_gone(pid, std::nullopt);
    }
  }
  ::close(fd);
  return dead;
}

bool is_lock_name(std::string_view name) {
  return std::find(std::begin(kLockNames), std::end(kLockNames), name) != std::end(kLockNames);
}

struct FoundJournal {
  std::size_t kind = 0;
  std::int64_t modified_ns = 0;
  std::string path;
  pid_t writer = 0;
};

// What a listing of the state directory and its folders found.
struct Found {
  std::vector<FoundJournal> journals;
  // Folders holding a staged file or kept original of a gone writer.
  std::vector<std::string> leftover_dirs;
  bool dead_locks = false;
  // A journal of a kind in `kStateJournalKinds` whose writer is gone.
  bool state_journals = false;
};

std::int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Calls `visit(name, is_dir)` for each entry of the open directory `fd`
// except "." and "..", read straight from the descriptor into a buffer on
// the stack: every command starts with these listings, which a directory
// stream would make allocate.
template <typename Visit>
void list_entries(int fd, Visit visit) {
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      visit(name, is_dir);
    }
  }
}

bool gone_writers_leftover(std::string_view name) {
  pid_t pid = 0;
  bool link_allowed = false;
  return name.find(".qm.") != std::string_view::npos && is_writer_leftover(name, pid, link_allowed) &&
         writer_gone(pid, std::nullopt);
}

// Lists the folder `name` of the open directory `parent_fd` (at `path`) for
// leftovers of gone writers, and its own folders too when `depth` allows.
void list_folder(int parent_fd, std::string_view name, const std::string& path, int depth, Found& found) {
  const int fd = ::openat(parent_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  bool leftover = false;
  std::vector<std::string> folders;
  list_entries(fd, [&](std::string_view entry, bool is_dir) {
    if (is_dir) {
      if (depth > 0 && !entry.starts_with('.')) folders.emplace_back(entry);
      return;
    }
    if (!leftover && gone_writers_leftover(entry)) leftover = true;
  });
  if (leftover) found.leftover_dirs.push_back(path);
  for (const std::string& folder : folders) list_folder(fd, folder, join_path(path, folder), depth - 1, found);
  ::close(fd);
}

// Lists `state` once, and, when that finds the traces of a gone process,
// each of its folders (those of environments and workspaces one level
// deeper).
Found list_state(const std::string& state) {
  Found found;
  const int fd = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  bool leftover = false;
  std::vector<std::string> folders;
  list_entries(fd, [&](std::string_view name, bool is_dir) {
    if (!name.starts_with('.')) {
      if (is_dir) {
        folders.emplace_back(name);
      } else if (!leftover && gone_writers_leftover(name)) {
        leftover = true;
      }
      return;
    }
    // Everything a writer leaves here is hidden.
    if (!is_dir && std::any_of(std::begin(kStateJournalKinds), std::end(kStateJournalKinds),
                               [&](const StateJournalKind& kind) { return kind.left(state, name); })) {
      found.state_journals = true;
      return;
    }
    for (std::size_t kind = 0; kind < std::size(kJournalKinds); ++kind) {
      const ChangeJournalKind& journal = kJournalKinds[kind];
      if (!name.starts_with(journal.prefix) || journal.folder != is_dir) continue;
      const auto pid = decimal_pid(name.substr(journal.prefix.size()));
      if (!pid) return;
      const std::string path = join_path(state, name);
      if (!journal_writer_gone(path, journal.folder, *pid)) return;
      // A snapshot kept for a person, with nothing to restore it from,
      // stays; so does one that names no change (it is only removed).
      const bool journaled = !journal.folder || ::access(join_path(path, kSnapshotJournalName).c_str(), F_OK) == 0;
      if (!journaled && ::access(join_path(path, "PRESERVED").c_str(), F_OK) == 0) return;
      found.journals.push_back(FoundJournal{kind, modified_ns(path), path, *pid});
      return;
    }
    if (is_dir) {
      if (is_lock_name(name) && dead_lock(join_path(state, name))) found.dead_locks = true;
      return;
    }
    if (!leftover && gone_writers_leftover(name)) leftover = true;
  });
  if (leftover) found.leftover_dirs.push_back(state);
  // The folders are looked into only once the state directory shows that a
  // process ended in the middle of its work: the writers of those folders
  // hold a lock, or journal their change, there. Every command pays for this
  // listing; a clean state directory costs one.
  if (!found.journals.empty() || found.state_journals || found.dead_locks || leftover) {
    for (const std::string& folder : folders) {
      const bool deeper =
          std::find(std::begin(kFoldersOfFolders), std::end(kFoldersOfFolders), folder) != std::end(kFoldersOfFolders);
      list_folder(fd, folder, join_path(state, folder), deeper ? 1 : 0, found);
    }
  }
  ::close(fd);
  std::sort(found.journals.begin(), found.journals.end(), [](const FoundJournal& a, const FoundJournal& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.modified_ns > b.modified_ns;
  });
  return found;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Marks the span in which this command undoes an earlier one's change, for
// the line a signal leaves.
struct UndoingEarlierChange {
  UndoingEarlierChange() { note_undoing_earlier_change(true); }
  ~UndoingEarlierChange() { note_undoing_earlier_change(false); }
  UndoingEarlierChange(const UndoingEarlierChange&) = delete;
  UndoingEarlierChange& operator=(const UndoingEarlierChange&) = delete;
};

}  // namespace

std::string repair_command(const std::vector<std::string>& left) {
  // Signed in, setup brings every tool's entry in line with the records.
  if (::access(oauth_session_path().c_str(), F_OK) == 0) {
    const auto chosen = read_client_choice();
    const std::string list = chosen && !chosen->empty() ? canonical_client_list(*chosen) : std::string("none");
    return "quillmesh setup apply --clients " + list;
  }
  // Signed out, setup refuses: a sign-in with the tools of the kept files
  // writes their entries anew, as the tool left the rest of them.
  std::vector<std::string> tools;
  for (const ClientFiles& client : client_file_map()) {
    const std::string folder = parent_path(client.config_path);
    const bool holds = std::any_of(left.begin(), left.end(), [&](const std::string& file) {
      return same_path_lexically(file, client.config_path) || same_path_lexically(file, client.guidance_path) ||
             (client.hooks && same_path_lexically(file, client.hooks->path)) ||
             (!folder.empty() && file.starts_with(folder + "/"));
    });
    if (holds) tools.push_back(client.name);
  }
  if (tools.empty()) return "quillmesh login";
  return "quillmesh login --install-clients " + canonical_client_list(tools);
}

std::string recovered_change_note(const RecoveredChange& change, std::string_view repair) {
  const std::string who = change.command.empty() ? std::string("an interrupted quillmesh command")
                                                 : "the interrupted '" + change.command + "'";
  if (!change.finished.empty()) return change.finished;
  if (!change.undone) return {};
  if (change.left.empty()) return fmt::format("{} was undone: every file it had changed is as it was before", who);
  const bool one = change.left.size() == 1;
  return fmt::format(
      "{} was undone, except in {}, which another program changed since and which {} kept as {}; run '{}' to "
      "bring {} in line with the rest",
      who, listed(change.left), one ? "is" : "are", one ? "it is" : "they are", repair, one ? "it" : "them");
}

ChangeRecoveryReport recover_interrupted_changes() {
  ChangeRecoveryReport report;
  const auto resolved = resolve_state_dir();
  if (!resolved || resolved->empty()) return report;
  const std::string& state = *resolved;
  const Found seen = list_state(state);
  const bool changes = !seen.journals.empty() || seen.state_journals;
  // What gone writers left in the state directory's folders needs no lock:
  // only their names are taken. With a journal to recover they go after it,
  // which may need them.
  const auto sweep = [&seen] {
    for (const std::string& dir : seen.leftover_dirs) (void)remove_writer_leftovers(dir);
  };
  if (!changes) sweep();
  if (!changes && !seen.dead_locks) return report;
  // The writers of the tool choice run one at a time under this lock: what a
  // gone one left is undone before the next one plans from it. A lock its
  // gone holder left is taken over at once. A lock alone waits for no one:
  // its live holder removes it as it ends.
  auto lock = lock_tool_choice(state, {}, changes ? 30 : 0);
  if (!lock) {
    if (!changes) return report;
    report.refusal = tool_choice_lock_message(lock.error());
    return report;
  }
  if (changes) {
    const UndoingEarlierChange undoing;
    const Found found = list_state(state);
    // One command's journals (the commits of a group, its snapshot) make
    // one sentence.
    std::vector<std::pair<pid_t, RecoveredChange>> by_writer;
    // The command that sets a kept file right plans from the records as the
    // recovery left them.
    const auto tell = [&] {
      // A kept tool file may hold the entry the interrupted command wrote,
      // and the records put back may no longer name its tool: the record of
      // the choice names it, so that the command the line names removes or
      // rewrites that entry as Quillmesh's.
      std::vector<std::string> kept_tools;
      for (const auto& [writer, change] : by_writer) {
        for (const ClientFiles& client : client_file_map()) {
          const bool kept = std::any_of(change.left.begin(), change.left.end(), [&](const std::string& file) {
            return same_path_lexically(file, client.config_path);
          });
          if (kept && !contains_key(kept_tools, client.name)) kept_tools.push_back(client.name);
        }
      }
      (void)note_entries_written(kept_tools);
      std::string repair;
      for (const auto& [writer, change] : by_writer) {
        if (!change.left.empty() && repair.empty()) repair = repair_command(change.left);
        if (std::string note = recovered_change_note(change, repair); !note.empty()) {
          report.notes.push_back(std::move(note));
        }
      }
    };
    for (const FoundJournal& journal : found.journals) {
      RecoveredChange recovered = kJournalKinds[journal.kind].recover(journal.path);
      auto same = std::find_if(by_writer.begin(), by_writer.end(), [&](const auto& earlier) {
        return earlier.first == journal.writer && earlier.second.command == recovered.command &&
               earlier.second.finished.empty() && recovered.finished.empty();
      });
      if (same == by_writer.end()) {
        by_writer.emplace_back(journal.writer, recovered);
      } else {
        same->second.undone = same->second.undone || recovered.undone;
        for (std::string& file : recovered.left) {
          if (std::find(same->second.left.begin(), same->second.left.end(), file) == same->second.left.end()) {
            same->second.left.push_back(std::move(file));
          }
        }
      }
      if (recovered.refusal) {
        tell();
        report.refusal = std::move(recovered.refusal);
        return report;
      }
    }
    tell();
    for (const StateJournalKind& kind : kStateJournalKinds) {
      const auto failed = kind.recover(state);
      for (std::string& note : take_recovery_notes()) report.notes.push_back(std::move(note));
      if (failed) {
        report.refusal = refusal(*failed);
        return report;
      }
    }
    // What gone writers left beside the tools' files and the records: staged
    // files (which can hold a live bearer) and kept originals.
    remove_surface_leftovers(std::nullopt);
    (void)remove_writer_leftovers(state);
    sweep();
  }
  for (const std::string_view name : kLockNames) {
    const std::string lock_dir = join_path(state, name);
    (void)remove_writer_leftovers(lock_dir);
    // A session lock its gone holder left goes as any waiter takes it over;
    // the tool choice's own goes with this command's hold.
    if (name == kSessionLockName && dead_lock(lock_dir)) {
      if (auto taken = acquire_lock_dir(state, lock_dir, std::chrono::steady_clock::now())) release_lock_dir(*taken);
    }
  }
  return report;
}

}  // namespace qm
