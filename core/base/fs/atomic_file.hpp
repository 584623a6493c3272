// Whole-file reads and atomic whole-file writes: a sibling temporary file,
// fsync, rename over the target, fsync of the directory.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qm {

struct AtomicWriteOptions {
  // Mode of the new file; absent means 0666 less the umask.
  std::optional<mode_t> mode;
  // Create the parent directory and its missing ancestors first.
  bool create_parent = true;
  // Mode for directories created on the way (before the umask).
  mode_t parent_mode = 0777;
};

// Writes `bytes` to `path` through `temp_path_for(path)`: the temporary file is
// created or truncated, written whole, synced and renamed over the target;
// then the directory is synced. After a failure the temporary file is left
// where it is.
[[nodiscard]] IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes,
                                               const AtomicWriteOptions& options = {});

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// `path` names the file in the error.
[[nodiscard]] IoResult<void> write_all_to_fd(int fd, std::string_view bytes, const std::string& path);

// Reads the whole file at `path`.
[[nodiscard]] IoResult<std::string> read_file(const std::string& path);

// Creates `dir` and every missing ancestor with `mode` (before the umask);
// succeeds when it exists as a directory already.
[[nodiscard]] IoResult<void> create_directories(const std::string& dir, mode_t mode = 0777);

// Syncs the directory `dir` so that a rename inside it is durable.
[[nodiscard]] IoResult<void> sync_directory(const std::string& dir);

}  // namespace qm
