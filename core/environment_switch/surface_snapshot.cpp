// Taking, sweeping, restoring and discarding environment surface snapshots.
#include "core/environment_switch/surface_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/atomic_file_batch.hpp"
#include "core/base/fs/background_removal.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/clients/edit/change_writes.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/kept_file_modes.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/restart.hpp"

namespace qm {

namespace {

// Numbers every attempt to create a snapshot directory in this process.
std::atomic<std::uint32_t> g_snapshot_counter{0};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The process id of a `.tx.<pid>...` name, when it is one.
std::optional<pid_t> snapshot_owner(std::string_view name) {
  if (!name.starts_with(".tx.")) return std::nullopt;
  std::string_view rest = name.substr(4);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (error != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether the process `pid` that took the snapshot directory `dir` is gone:
// no process has that pid, or the one that has it started at another time
// than the directory's PROCESS file says (a snapshot without one is judged
// by its pid alone).
bool snapshot_writer_gone(const std::string& dir, pid_t pid) {
  if (pid <= 0) return false;
  // Only a pid that names a live process needs the start time looked at.
  if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::optional<unsigned long long> started;
  if (auto text = read_file(join_path(dir, kSnapshotProcessName), 256)) started = recorded_start(*text, pid);
  return writer_gone(pid, started);
}

std::expected<std::string, std::string> create_snapshot_dir(const std::string& state_dir) {
  const std::unique_lock making = lock_snapshot_making();
  while (true) {
    const std::uint32_t n = g_snapshot_counter.fetch_add(1);
    const std::string dir = join_path(state_dir, fmt::format(".tx.{}.{}", ::getpid(), n));
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string("could not snapshot"));
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
      ::rmdir(dir.c_str());
      return std::unexpected(std::string("could not snapshot"));
    }
    // Which process took it, beyond the pid in its name: a pid is reused
    // once its process is gone. Not synced: after a power loss its process
    // is gone anyway.
    if (const std::string identity = process_identity_line(::getpid()); !identity.empty()) {
      const std::string path = join_path(dir, kSnapshotProcessName);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        (void)write_all_to_fd(fd, identity + "\n", path);
        ::close(fd);
      }
    }
    return dir;
  }
}

// Removes a snapshot this process made and no longer needs, under the lock
// of snapshot making: the removal by a command that a signal ends never
// meets this one half done.
void remove_snapshot_dir(const std::string& dir) {
  const std::unique_lock making = lock_snapshot_making();
  remove_tree_quietly(dir);
}

std::expected<void, std::string> capture_surfaces(EnvironmentSurfaceSnapshot& snapshot,
                                                  const std::optional<std::string>& target_profile,
                                                  const std::optional<std::string>& attachment) {
  for (const auto& path : snapshot.owned_files) {
    if (auto captured = snapshot_environment_path(snapshot, path, SnapshotPathKind::owned_file); !captured) {
      return captured;
    }
  }
  const std::string& state = snapshot.state_dir;
  auto pointer = load_active_environment_pointer();
  if (!pointer) return std::unexpected(std::string("invalid active pointer"));
  std::optional<std::string> current_profile;
  if (*pointer) {
    current_profile = environment_profile_dir(state, **pointer);
    if (!current_profile) return std::unexpected(std::string("invalid active profile"));
  } else {
    current_profile =
        environment_profile_dir(state, legacy_profile_name(read_json_string(join_path(state, "manifest.json"), "url")));
    if (!current_profile) return std::unexpected(std::string("invalid legacy profile"));
  }
  if (auto captured = snapshot_environment_path(snapshot, *current_profile, SnapshotPathKind::profile_directory);
      !captured) {
    return captured;
  }
  if (target_profile) {
    auto profile =
        is_valid_environment_name(*target_profile) ? environment_profile_dir(state, *target_profile) : std::nullopt;
    if (!profile) return std::unexpected(std::string("invalid profile"));
    if (auto captured = snapshot_environment_path(snapshot, *profile, SnapshotPathKind::profile_directory); !captured) {
      return captured;
    }
  }
  if (attachment) {
    auto record = attachment_record_path(state, *attachment);
    if (!record) return std::unexpected(std::string("invalid attachment"));
    if (auto captured = snapshot_environment_path(snapshot, *record, SnapshotPathKind::owned_file); !captured) {
      return captured;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> standard_surface_paths(const std::string& state_dir) {
  const std::string home = home_dir();
  const std::vector<ClientFiles> clients = client_file_map();
  std::vector<std::string> paths = {
      join_path(state_dir, "manifest.json"),
      join_path(state_dir, "oauth.json"),
      join_path(state_dir, "active"),
  };
  for (const ClientFiles& client : clients) {
    paths.push_back(client.config_path);
    paths.push_back(client.guidance_path);
    if (client.name == "hermes") paths.push_back(join_path(hermes_home_dir(), ".env"));
  }
  return paths;
}

std::string legacy_profile_name(std::string_view url) {
  if (url.empty() || url == production_mcp_url()) return "production";
  if (url == staging_mcp_url()) return "staging";
  return "legacy";
}

void sweep_stale_snapshots(const std::string& state_dir) {
  std::vector<std::string> dead;
  {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(state_dir.c_str()));
    if (!dir) return;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (!name.starts_with(".tx.") || !json::is_valid_utf8(name)) continue;
      const std::string path = join_path(state_dir, name);
      if (!is_directory(path)) continue;
      const auto owner = snapshot_owner(name);
      if (!owner || !snapshot_writer_gone(path, *owner)) continue;
      dead.push_back(path);
    }
  }
  // A change that was cut off is put back before anything reads the files.
  for (const std::string& path : dead) (void)recover_dead_snapshot(path);
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::optional<std::string> text_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// What a snapshot's journal describes: the snapshot, the switch it belongs
// to, the command that took it and the size each copy had when it armed.
struct DescribedSnapshot {
  EnvironmentSurfaceSnapshot snapshot;
  std::optional<SwitchStateHandle> switch_state;
  std::string command;
  std::vector<std::optional<std::int64_t>> copy_sizes;  // one per entry
  // Its change notes what it writes (a journal of an older writer does not).
  bool notes_writes = false;
};

// The snapshot a journal describes; nothing when it cannot be read.
std::optional<DescribedSnapshot> read_snapshot_journal(const std::string& dir) {
  auto text = read_file(join_path(dir, kSnapshotJournalName), std::size_t{16} << 20);
  if (!text) return std::nullopt;
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& journal = parsed->as_object();
  DescribedSnapshot described;
  EnvironmentSurfaceSnapshot& snapshot = described.snapshot;
  snapshot.dir = dir;
  const auto state = text_member(journal, "state_dir");
  const json::Value* owned = journal.find("owned_files");
  const json::Value* entries = journal.find("entries");
  if (!state || owned == nullptr || !owned->is_array() || entries == nullptr || !entries->is_array()) {
    return std::nullopt;
  }
  snapshot.state_dir = *state;
  for (const json::Value& file : owned->as_array()) {
    if (!file.is_string()) return std::nullopt;
    snapshot.owned_files.emplace_back(file.as_string());
  }
  for (const json::Value& item : entries->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const json::Object& object = item.as_object();
    const auto path = text_member(object, "path");
    const json::Value* kind = object.find("kind");
    const json::Value* parent = object.find("parent_existed");
    if (!path || kind == nullptr || !kind->is_string() || parent == nullptr || !parent->is_bool()) {
      return std::nullopt;
    }
    SurfaceSnapshotEntry entry;
    entry.path = *path;
    entry.copy = text_member(object, "copy");
    // A copy lies in the snapshot's own directory, by its own name.
    if (entry.copy && !same_path_lexically(parent_path(*entry.copy), dir)) return std::nullopt;
    entry.kind = kind->as_string() == "profile" ? SnapshotPathKind::profile_directory : SnapshotPathKind::owned_file;
    entry.parent_existed = parent->as_bool();
    entry.link_target = text_member(object, "link_target");
    std::optional<std::int64_t> size;
    if (const json::Value* recorded = object.find("size"); recorded != nullptr && entry.copy) {
      size = recorded->to_i64();
      if (!size) return std::nullopt;
    }
    described.copy_sizes.push_back(size);
    snapshot.entries.push_back(std::move(entry));
  }
  if (const json::Value* sw = journal.find("switch"); sw != nullptr && sw->is_object()) {
    const json::Object& object = sw->as_object();
    described.switch_state = SwitchStateHandle{.target = text_member(object, "target").value_or(""),
                                               .previous = text_member(object, "previous").value_or(""),
                                               .started_at = text_member(object, "started_at").value_or("")};
  }
  described.command = text_member(journal, "command").value_or("");
  if (const json::Value* schema = journal.find("schema"); schema != nullptr) {
    described.notes_writes = schema->to_i64().value_or(1) >= 2;
  }
  return described;
}

}  // namespace

bool write_snapshot_journal(const EnvironmentSurfaceSnapshot& snapshot,
                            const std::optional<SwitchStateHandle>& switch_state) {
  if (snapshot.dir.empty()) return false;
  json::Array owned;
  for (const std::string& file : snapshot.owned_files) owned.push_back(json::Value(file));
  json::Array entries;
  for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
    json::Object item;
    item["path"] = json::Value(entry.path);
    item["copy"] = optional_text(entry.copy);
    item["kind"] = json::Value(entry.kind == SnapshotPathKind::profile_directory ? "profile" : "file");
    item["parent_existed"] = json::Value(entry.parent_existed);
    item["link_target"] = optional_text(entry.link_target);
    // A copy a power loss cut short is told by its size.
    struct stat st {};
    if (entry.copy && entry.kind == SnapshotPathKind::owned_file && ::lstat(entry.copy->c_str(), &st) == 0) {
      item["size"] = json::Value(static_cast<long long>(st.st_size));
    }
    entries.push_back(json::Value(std::move(item)));
  }
  json::Object journal;
  // 2: the change notes what it writes in its journal of written files.
  journal["schema"] = json::Value(2);
  journal["command"] = json::Value(own_command());
  journal["state_dir"] = json::Value(snapshot.state_dir);
  journal["owned_files"] = json::Value(std::move(owned));
  journal["entries"] = json::Value(std::move(entries));
  if (switch_state) {
    json::Object sw;
    sw["target"] = json::Value(switch_state->target);
    sw["previous"] = json::Value(switch_state->previous);
    sw["started_at"] = json::Value(switch_state->started_at);
    journal["switch"] = json::Value(std::move(sw));
  } else {
    journal["switch"] = json::Value(nullptr);
  }
  // Its content is synced before its name is linked in; the name (and the
  // snapshot folder's) is durable with the next sync on the file system,
  // which the change's first staged file makes before any target is renamed.
  const std::string path = join_path(snapshot.dir, kSnapshotJournalName);
  const std::string text = json::write_compact(json::Value(std::move(journal))) + "\n";
  const AtomicWriteOptions options{.mode = 0600, .create_parent = false};
  if (create_file_exclusive_unsynced(path, text, options)) return true;
  return write_file_atomic(path, text, options).has_value();
}

void remove_snapshot_journal(const EnvironmentSurfaceSnapshot& snapshot) {
  if (!snapshot.dir.empty()) (void)::unlink(join_path(snapshot.dir, kSnapshotJournalName).c_str());
}

namespace {

// What the recovery makes of one surface of a gone process's snapshot.
enum class SurfaceFate : std::uint8_t {
  untouched,  // it holds what it held when the snapshot was taken
  restore,    // it holds what the change wrote (or a record the change rewrote): put it back
  left,       // a tool file that another program changed since the change wrote it: kept
};

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the regular files `a` and `b` (links followed) hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) {
    return false;
  }
  if (same_inode(sa, sb)) return true;
  if (sa.st_size != sb.st_size) return false;
  return file_sha256(a) == file_sha256(b);
}

// Whether the trees `a` and `b` are alike: the same names, kinds, permission
// bits, bytes and link targets (a profile directory is a few small records).
bool same_tree(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  const bool has_a = ::lstat(a.c_str(), &sa) == 0;
  const bool has_b = ::lstat(b.c_str(), &sb) == 0;
  if (!has_a || !has_b) return has_a == has_b;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISLNK(sa.st_mode)) return read_link_text(a).value_or("") == read_link_text(b).value_or("");
  if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) return false;
  if (S_ISREG(sa.st_mode)) return same_bytes(a, b);
  if (!S_ISDIR(sa.st_mode)) return false;
  const auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing) return out;
    while (const dirent* item = ::readdir(listing.get())) {
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> in_a = names(a);
  if (in_a != names(b)) return false;
  return std::all_of(in_a.begin(), in_a.end(),
                     [&](const std::string& name) { return same_tree(join_path(a, name), join_path(b, name)); });
}

bool inside_dir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The names under which the change may have written the surface `entry`:
// its own path and, for a link, the file it leads to.
std::vector<std::string> written_names(const SurfaceSnapshotEntry& entry) {
  std::vector<std::string> names{entry.path};
  if (entry.link_target) {
    names.push_back(entry.link_target->starts_with('/') ? *entry.link_target
                                                        : join_path(parent_path(entry.path), *entry.link_target));
  }
  return names;
}

bool names_entry(const std::vector<std::string>& names, std::string_view path) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return same_path_lexically(name, path); });
}

// Whether an owned file holds what it held when the snapshot was taken.
bool holds_snapshot_copy(const SurfaceSnapshotEntry& entry) {
  struct stat lst {};
  const bool present = ::lstat(entry.path.c_str(), &lst) == 0;
  if (!entry.copy) return !present;
  if (!present) return false;
  if (entry.link_target && (!S_ISLNK(lst.st_mode) || read_link_text(entry.path).value_or("") != *entry.link_target))
    return false;
  struct stat now {};
  struct stat copy {};
  if (::stat(entry.path.c_str(), &now) != 0 || ::stat(entry.copy->c_str(), &copy) != 0) return false;
  // A second name of the very file that is there: the change never replaced it.
  if (same_inode(now, copy)) return true;
  return (now.st_mode & 07777) == (copy.st_mode & 07777) && same_bytes(entry.path, *entry.copy);
}

SurfaceFate judge_surface(const EnvironmentSurfaceSnapshot& snapshot, const SurfaceSnapshotEntry& entry,
                          const ChangeWrites& writes, bool notes_writes) {
  if (entry.kind == SnapshotPathKind::profile_directory) {
    // Quillmesh's own records: put back whole when they differ.
    const bool same = entry.copy ? same_tree(entry.path, *entry.copy) : ::access(entry.path.c_str(), F_OK) != 0;
    return same ? SurfaceFate::untouched : SurfaceFate::restore;
  }
  if (holds_snapshot_copy(entry)) return SurfaceFate::untouched;
  // The state directory holds Quillmesh's records, which only its commands
  // write, each after this recovery: what differs is the change's.
  if (inside_dir(entry.path, snapshot.state_dir)) return SurfaceFate::restore;
  // An older writer noted nothing: no tool file it may have written can be
  // shown to hold its bytes, and none is overwritten.
  if (!notes_writes) return SurfaceFate::left;
  // A tool file goes back only while it holds what the change wrote; one
  // the change never wrote is another program's to change.
  // A write whose staged file is still there was never renamed into place.
  const std::vector<std::string> names = written_names(entry);
  const bool put_in_place = std::any_of(writes.files.begin(), writes.files.end(), [&](const WrittenFile& file) {
    return names_entry(names, file.path) && (file.staged.empty() || ::access(file.staged.c_str(), F_OK) != 0);
  });
  if (!put_in_place) return SurfaceFate::untouched;
  struct stat st {};
  const bool absent = ::stat(entry.path.c_str(), &st) != 0;
  std::optional<Sha256Digest> now;
  for (const WrittenFile& file : writes.files) {
    if (!names_entry(names, file.path)) continue;
    if (!file.digest) {
      if (absent) return SurfaceFate::restore;
      continue;
    }
    if (absent) continue;
    if (!now) now = file_sha256(entry.path);
    if (now && *now == *file.digest) return SurfaceFate::restore;
  }
  return SurfaceFate::left;
}

// The record of kept modes after a recovery that left `left` as another
// program changed them: the entries their writes made stay true of them.
void keep_modes_of_left_files(const std::string& state_dir, const ChangeWrites& writes,
                              const std::vector<std::string>& left) {
  std::vector<std::pair<std::string, mode_t>> kept;
  std::vector<std::string> given_back;
  for (const WrittenFile& file : writes.files) {
    if (!names_entry(left, file.path)) continue;
    if (file.kept_mode) kept.emplace_back(file.path, *file.kept_mode);
    if (file.mode_given_back) given_back.push_back(file.path);
  }
  if (kept.empty() && given_back.empty()) return;
  (void)change_kept_file_modes(join_path(state_dir, kKeptFileModeRecordName), kept, given_back);
}

}  // namespace

DeadSnapshotRecovery recover_dead_snapshot(const std::string& dir) {
  DeadSnapshotRecovery out;
  const bool journaled = is_regular_file(join_path(dir, kSnapshotJournalName));
  if (!journaled) {
    // Kept for a person after a restore that failed without a journal, or
    // a snapshot that was never armed (nothing changed) or was discarded.
    if (!is_regular_file(join_path(dir, "PRESERVED"))) remove_tree_quietly(dir);
    return out;
  }
  auto described = read_snapshot_journal(dir);
  if (!described) {
    (void)mark_snapshot_preserved(dir);
    out.refusal = fmt::format(
        "the record of the change in {} cannot be read; the earlier files that could be kept are there: put back what "
        "you need and remove the folder",
        dir);
    return out;
  }
  const EnvironmentSurfaceSnapshot& snapshot = described->snapshot;
  out.command = described->command;
  const ChangeWrites writes = read_change_writes(join_path(dir, kSnapshotWrittenName));
  // Should this process die halfway, the journal stays with the marker, and
  // the next command goes on from where this one ended: a surface that is
  // back already holds what the snapshot holds and needs nothing. The marker
  // found with the journal says that an undo began before: it is finished
  // here, and said.
  out.changed = is_regular_file(join_path(dir, "PRESERVED"));
  (void)mark_snapshot_preserved(dir);
  std::vector<std::string> folders;
  std::vector<std::string> emptied;
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    const SurfaceSnapshotEntry& entry = snapshot.entries[i];
    std::string folder = entry.kind == SnapshotPathKind::owned_file ? parent_path(entry.path) : entry.path;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    if (!is_owned_snapshot_entry(snapshot, entry)) {
      out.refusal =
          fmt::format("{} is not a file the change may put back; the earlier files are kept in {}", entry.path, dir);
      return out;
    }
    const SurfaceFate fate = judge_surface(snapshot, entry, writes, described->notes_writes);
    if (fate == SurfaceFate::untouched) continue;
    out.changed = true;
    if (fate == SurfaceFate::left) {
      out.left.push_back(entry.path);
      continue;
    }
    // A copy that a power loss cut short cannot put the file back.
    if (const auto size = described->copy_sizes[i]; size && entry.copy) {
      struct stat st {};
      if (::lstat(entry.copy->c_str(), &st) != 0 || st.st_size != *size) {
        out.refusal = fmt::format(
            "the earlier copy of {} in {} is incomplete; the earlier files that could be kept are there: put back "
            "what you need and remove the folder",
            entry.path, dir);
        return out;
      }
    }
    if (auto restored = restore_environment_path(entry); !restored) {
      out.refusal = fmt::format("{} could not be put back ({}); the earlier files are kept in {}", entry.path,
                                restored.error(), dir);
      return out;
    }
    if (entry.kind == SnapshotPathKind::owned_file && !entry.copy && !entry.parent_existed) {
      emptied.push_back(parent_path(entry.path));
    }
  }
  // Test hook: a signal here, with the files back and the journal still
  // there, is a recovery cut short.
  interrupt_unarmed_step("recovery");
  keep_modes_of_left_files(snapshot.state_dir, writes, out.left);
  // The folders the change made go again once empty, innermost first; one
  // that a left file keeps stays, recorded as made by client setup.
  for (auto it = writes.folders.rbegin(); it != writes.folders.rend(); ++it) (void)::rmdir(it->c_str());
  for (const std::string& folder : emptied) (void)::rmdir(folder.c_str());
  std::vector<std::string> staying;
  for (const std::string& folder : writes.folders) {
    if (is_directory(folder) && std::find(staying.begin(), staying.end(), folder) == staying.end()) {
      staying.push_back(folder);
    }
  }
  if (!staying.empty()) {
    (void)record_created_folders(staying);
  }
  // What the gone process staged or kept aside beside the files it changed
  // goes before the journal does: once the journal is gone nothing would
  // find them.
  for (const std::string& folder : folders) (void)remove_writer_leftovers(folder);
  if (described->switch_state) {
    finish_switch_state(*described->switch_state, "rolled-back",
                        "the switch was cut off; the next command restored the previous profile.");
  }
  // The journal goes before the copies it names: a removal cut short leaves
  // a folder without one, which the next command removes whole.
  clear_snapshot_preserved(dir);
  (void)::unlink(join_path(dir, kSnapshotJournalName).c_str());
  remove_tree_quietly(dir);
  return out;
}

void remove_own_unarmed_snapshots() {
  // Waits for a copy under way, so that all of it is found, and stops later ones.
  const std::unique_lock making = end_snapshot_making();
  const std::string state = state_dir_or_current();
  const std::string own = fmt::format(".tx.{}.", ::getpid());
  std::vector<std::string> found;
  {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(state.c_str()));
    if (!dir) return;
    while (const dirent* item = ::readdir(dir.get())) {
      const std::string_view name = item->d_name;
      if (name.starts_with(own)) found.push_back(join_path(state, name));
    }
  }
  for (const std::string& path : found) {
    if (!is_directory(path) || is_regular_file(join_path(path, "PRESERVED"))) continue;
    remove_tree_quietly(path);
  }
}

std::vector<std::string> agent_hook_surface_paths() {
  std::vector<std::string> paths;
  for (const ClientFiles& client : client_file_map()) {
    if (client.hooks) paths.push_back(client.hooks->path);
  }
  return paths;
}

void remove_surface_leftovers(const std::optional<std::string>& target_profile,
                              const std::vector<std::string>& extra_files) {
  const std::string state = state_dir_or_current();
  std::vector<std::string> dirs = {state};
  auto add = [&dirs](std::string dir) {
    if (dir.empty()) dir = ".";
    for (const std::string& seen : dirs) {
      if (same_path_lexically(seen, dir)) return;
    }
    dirs.push_back(std::move(dir));
  };
  for (const std::string& path : standard_surface_paths(state)) add(parent_path(path));
  for (const std::string& path : extra_files) add(parent_path(path));
  // The standard files name every tool's files, chosen or not: a commit cut
  // short leaves its staged file (which can hold a live bearer) beside a
  // file no later run of the same tools may write again. So do the hooks.
  for (const std::string& path : agent_hook_surface_paths()) add(parent_path(path));
  if (auto pointer = load_active_environment_pointer(); pointer && *pointer) {
    if (auto profile = environment_profile_dir(state, **pointer)) add(*profile);
  }
  if (target_profile && is_valid_environment_name(*target_profile)) {
    if (auto profile = environment_profile_dir(state, *target_profile)) add(*profile);
  }
  for (const std::string& dir : dirs) (void)remove_writer_leftovers(dir);
}

std::expected<EnvironmentSurfaceSnapshot, std::string> snapshot_environment_surfaces(
    const std::optional<std::string>& target_profile, const std::optional<std::string>& attachment,
    const std::vector<std::string>& extra_files) {
  const std::string state = state_dir_or_current();
  if (!is_directory(state)) {
    if (!create_directories(state, 0777) || ::chmod(state.c_str(), 0700) != 0) {
      return std::unexpected(std::string("could not snapshot"));
    }
  }
  // What killed runs left (staged files, kept originals, snapshot copies,
  // some with an old credential) goes before anything is copied; only a
  // gone process's names are taken, so a change running beside this one
  // keeps its own.
  sweep_stale_snapshots(state);
  remove_surface_leftovers(target_profile, extra_files);
  auto dir = create_snapshot_dir(state);
  if (!dir) return std::unexpected(std::move(dir).error());

  EnvironmentSurfaceSnapshot snapshot;
  snapshot.dir = std::move(*dir);
  snapshot.state_dir = state;
  snapshot.owned_files = standard_surface_paths(state);
  for (const std::string& path : extra_files) {
    bool seen = false;
    for (const std::string& owned : snapshot.owned_files) seen = seen || same_path_lexically(owned, path);
    if (!seen) snapshot.owned_files.push_back(path);
  }
  if (auto captured = capture_surfaces(snapshot, target_profile, attachment); !captured) {
    remove_snapshot_dir(snapshot.dir);
    return std::unexpected(std::move(captured).error());
  }
  interrupt_unarmed_step("snapshot");
  // The record of the folders client setup made goes back with the files
  // for which it made them, the record of the modes private writes replaced
  // with the files whose modes it keeps, and the record of the chosen tools
  // with the tools' files a sign-in with tools wrote.
  for (const std::string& record :
       {join_path(state, kCreatedFolderRecordName), join_path(state, kKeptFileModeRecordName), client_choice_path()}) {
    snapshot.owned_files.push_back(record);
    if (auto captured = snapshot_environment_path(snapshot, record, SnapshotPathKind::owned_file); !captured) {
      remove_snapshot_dir(snapshot.dir);
      return std::unexpected(std::move(captured).error());
    }
  }
  return snapshot;
}

std::optional<std::string> restore_surface_snapshot(const EnvironmentSurfaceSnapshot& snapshot,
                                                    const std::optional<TrayProcessTarget>& tray) {
  // The marker goes in first: should this process die halfway, the stale
  // sweep keeps the only copy of what is not back yet.
  (void)mark_snapshot_preserved(snapshot.dir);
  bool restored = true;
  for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
    if (!is_owned_snapshot_entry(snapshot, entry) || !restore_environment_path(entry)) {
      restored = false;
      break;
    }
  }
  if (restored) {
    // Directories the change created for a file disappear again when empty.
    for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
      if (entry.kind == SnapshotPathKind::owned_file && !entry.parent_existed) {
        ::rmdir(parent_path(entry.path).c_str());
      }
    }
    if (tray && !restart_tray_after_environment_switch(*tray)) restored = false;
  }
  if (!restored) {
    (void)mark_snapshot_preserved(snapshot.dir);
    return snapshot.dir;
  }
  clear_snapshot_preserved(snapshot.dir);
  remove_tree_quietly(snapshot.dir);
  return std::nullopt;
}

void discard_surface_snapshot(const EnvironmentSurfaceSnapshot& snapshot) {
  // A copy of megabytes (a second name of a large tool file, whose blocks go
  // with it) is removed on the worker; the sweep of stale snapshots takes a
  // tree its process left unremoved.
  bool large = false;
  for (const SurfaceSnapshotEntry& entry : snapshot.entries) {
    struct stat st {};
    large = large || (entry.copy && ::lstat(entry.copy->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<std::uint64_t>(st.st_size) >= kBackgroundRemovalSize);
  }
  if (!large) {
    remove_snapshot_dir(snapshot.dir);
    return;
  }
  remove_in_background([dir = snapshot.dir] { remove_snapshot_dir(dir); });
}

}  // namespace qm
