// The pieces of an environment change's safety copy: which paths may be
// copied, how one path is copied into the snapshot directory and put back
// from it, a tree copy that keeps permission bits and links, and the mark of
// a kept snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qm {

// What a snapshotted path is.
enum class SnapshotPathKind : std::uint8_t {
  profile_directory = 0,  // an environment profile directory, S/envs/N
  owned_file = 1,         // an environment-owned file
};

// One path recorded in a snapshot.
struct SurfaceSnapshotEntry {
  std::string path;                 // the live surface, as the caller passed it
  std::optional<std::string> copy;  // <dir>/value.<n>; absent when the path did not exist
  SnapshotPathKind kind = SnapshotPathKind::owned_file;
  bool parent_existed = false;  // the parent could be reached at snapshot time
  // For an owned file that was a symbolic link: the link's target as read.
  // The copy holds the content the link led to; a restore puts the link back
  // and writes that content through it.
  std::optional<std::string> link_target;

  friend bool operator==(const SurfaceSnapshotEntry&, const SurfaceSnapshotEntry&) = default;
};

// The snapshot of every surface an environment change may rewrite.
struct EnvironmentSurfaceSnapshot {
  std::string dir;                            // <state>/.tx.<pid>.<n>
  std::string state_dir;                      // the state directory when it was taken
  std::vector<std::string> owned_files;       // the standard file surfaces
  std::vector<SurfaceSnapshotEntry> entries;  // in capture order, paths unique
  std::uint32_t next_copy_index = 0;          // the last number used for a copy name

  friend bool operator==(const EnvironmentSurfaceSnapshot&, const EnvironmentSurfaceSnapshot&) = default;
};

// Whether `path` is exactly the profile directory of a valid environment
// name under `state_dir`/envs.
[[nodiscard]] bool is_environment_profile_path(std::string_view path, std::string_view state_dir);

// Whether `path` is one of `owned_files` or an attachment record
// `state_dir`/attachments/<name>.json.
[[nodiscard]] bool is_owned_attachment_file(std::string_view path, const std::vector<std::string>& owned_files,
                                            std::string_view state_dir);

// Whether `stem` obeys the attachment name rule.
[[nodiscard]] bool is_attachment_record_name(std::string_view stem);

// Whether `entry` passes the ownership rule of its kind for `snapshot`.
[[nodiscard]] bool is_owned_snapshot_entry(const EnvironmentSurfaceSnapshot& snapshot,
                                           const SurfaceSnapshotEntry& entry);

// Snapshot copies are made under one lock of the process, which the removal
// of a command's unarmed snapshots, when a signal ends it, takes for good:
// the removal waits for a copy under way, so that it finds all of it, and no
// copy is made after it (a maker waits for the process's end instead).
[[nodiscard]] std::unique_lock<std::mutex> lock_snapshot_making();
[[nodiscard]] std::unique_lock<std::mutex> end_snapshot_making();

// Checks that `path` is owned for `kind`, copies it into the snapshot
// directory as value.<n> (unless recorded already) and records it; the error
// text otherwise.
[[nodiscard]] std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot,
                                                                         std::string_view path, SnapshotPathKind kind);

// How a regular owned file is kept in the snapshot.
enum class SnapshotKeep : std::uint8_t {
  copy,  // its bytes are copied
  // A second name of the file (a copy where none can be made): for a file
  // that is only ever replaced by a rename while the snapshot lives, as a
  // commit replaces its targets, so that the name goes on holding the
  // content; a file of megabytes then costs no copy.
  link_when_renamed_over,
};

// As above, keeping a regular owned file as `keep` says.
[[nodiscard]] std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot,
                                                                         std::string_view path, SnapshotPathKind kind,
                                                                         SnapshotKeep keep);

// While an object of this type exists, every snapshot of an owned file named
// in `paths` keeps it as `SnapshotKeep::link_when_renamed_over`, whichever
// keep its caller asked for: a command whose own commit replaces those files
// by renames (as setup's does with a tool file of megabytes) takes the
// snapshot of all surfaces without copying them. Scopes nest; their paths add
// up.
class SnapshotRenamedOverFiles {
 public:
  explicit SnapshotRenamedOverFiles(std::vector<std::string> paths);
  ~SnapshotRenamedOverFiles();
  SnapshotRenamedOverFiles(const SnapshotRenamedOverFiles&) = delete;
  SnapshotRenamedOverFiles& operator=(const SnapshotRenamedOverFiles&) = delete;

 private:
  std::size_t m_count = 0;
};

// Puts one recorded surface back without ever leaving it missing: a file
// comes back through the atomic writer (through its link when it was one), a
// directory tree is built beside the path, the current one moved aside and
// the new one renamed in. A surface that did not exist is removed. The error
// text on failure.
[[nodiscard]] std::expected<void, std::string> restore_environment_path(const SurfaceSnapshotEntry& entry);

// Copies `source` to `destination` recursively: directories and files keep
// their permission bits, symbolic links are copied as links.
[[nodiscard]] IoResult<void> copy_tree_preserving_modes(const std::string& source, const std::string& destination);

// Writes "restore failed\n" to `snapshot_dir`/PRESERVED with mode 0600.
[[nodiscard]] IoResult<void> mark_snapshot_preserved(const std::string& snapshot_dir);

// Removes the PRESERVED marker of `snapshot_dir`; errors are ignored.
void clear_snapshot_preserved(const std::string& snapshot_dir);

// Removes `path` and everything below it without following links; errors are ignored.
void remove_tree_quietly(const std::string& path);

}  // namespace qm
