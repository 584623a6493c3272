// Batched forms of the atomic writer, for a caller that publishes several
// files in one directory and syncs that directory once for all of them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs/atomic_file.hpp"

namespace qm {

// As `create_file_exclusive`, except that the directory is neither synced nor
// swept for stale temporary files: the file's content is synced before it is
// linked into place, but its name is durable only after the caller's
// `sync_directory` of the parent. Fails with EEXIST when `path` exists.
[[nodiscard]] IoResult<void> create_file_exclusive_unsynced(const std::string& path, std::string_view bytes,
                                                            const AtomicWriteOptions& options = {});

// One file of a write_files_atomic() batch: `bytes`, or, when `pieces` is
// not empty, the bytes of its pieces one after the other.
struct AtomicWrite {
  std::string path;
  std::string_view bytes;
  AtomicWriteOptions options;
  std::span<const std::string_view> pieces = {};
};

// Writes each file of `writes` as write_file_atomic() does, each with its own
// result: every file's content is synced before it is renamed into place, and
// each parent directory is synced once after the renames into it. A file that
// fails leaves its target as it was and does not stop the others.
[[nodiscard]] std::vector<IoResult<void>> write_files_atomic(std::span<const AtomicWrite> writes);

}  // namespace qm
