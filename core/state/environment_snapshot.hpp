// The pieces of an environment switch's safety copy: which paths may be
// copied, how one path is copied into the snapshot directory, a tree copy
// that keeps permission bits and links, and the mark of a kept snapshot.
#pragma once

#include <cstdint>
#include <expected>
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
struct SnapshotEntry {
  std::string path;                        // as the caller passed it
  std::optional<std::string> backup_path;  // absent when the path did not exist
  SnapshotPathKind kind = SnapshotPathKind::owned_file;
  bool parent_existed = false;  // the parent could be reached at snapshot time

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// The switch's snapshot of every surface it may rewrite.
struct EnvironmentSurfaceSnapshot {
  std::string snapshot_dir;
  std::string state_dir;
  std::vector<std::string> owned_files;  // files registered as environment-owned
  std::vector<SnapshotEntry> entries;    // in the order recorded
  std::uint64_t counter = 0;             // names the copies 1, 2, ...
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

// Checks that `path` is owned for `kind`, copies it into the snapshot
// directory (unless recorded already) and records it; the error text otherwise.
[[nodiscard]] std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot,
                                                                         std::string_view path, SnapshotPathKind kind);

// Copies `source` to `destination` recursively: directories and files keep
// their permission bits, symbolic links are copied as links.
[[nodiscard]] IoResult<void> copy_tree_preserving_modes(const std::string& source, const std::string& destination);

// Writes "restore failed\n" to `snapshot_dir`/PRESERVED with mode 0600.
[[nodiscard]] IoResult<void> mark_snapshot_preserved(const std::string& snapshot_dir);

}  // namespace qm
