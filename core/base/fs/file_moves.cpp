// Moving files without writing their bytes.
#include "core/base/fs/file_moves.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

IoResult<void> link_file(const std::string& existing, const std::string& new_path) {
  // No AT_SYMLINK_FOLLOW: a symbolic link gets a second name of its own.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0) {
    return std::unexpected(IoError::from_errno(errno, "could not link " + existing + " to " + new_path));
  }
  return {};
}

}  // namespace qm
