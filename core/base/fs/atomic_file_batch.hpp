// Batched forms of the atomic writer, for a caller that publishes several
// files in one directory and syncs that directory once for all of them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/fs/atomic_file.hpp"

namespace qm {

// As `create_file_exclusive`, except that the directory is neither synced nor
// swept for stale temporary files: the file's content is synced before it is
// linked into place, but its name is durable only after the caller's
// `sync_directory` of the parent. Fails with EEXIST when `path` exists.
[[nodiscard]] IoResult<void> create_file_exclusive_unsynced(const std::string& path, std::string_view bytes,
                                                            const AtomicWriteOptions& options = {});

}  // namespace qm
