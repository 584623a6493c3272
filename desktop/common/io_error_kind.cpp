/*
 * Translates errno values to fixed kind names through a single stateless switch. The returned
 * views refer to string literals, so they stay valid for the whole process.
 */
#include "desktop/common/io_error_kind.hpp"

#include <cerrno>

namespace qm::tray {

std::string_view io_error_kind_name(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    // Both permission errors share one name, so the errno cannot be recovered from it.
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EFBIG:
      return "FileTooLarge";
    case EXDEV:
      return "CrossesDevices";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EMLINK:
      return "TooManyLinks";
    case ENOMEM:
      return "OutOfMemory";
    // On Linux EWOULDBLOCK equals EAGAIN and lands here; a separate label for it would be a
    // duplicate case.
    case EAGAIN:
      return "WouldBlock";
    case ETIMEDOUT:
      return "TimedOut";
    case EPIPE:
      return "BrokenPipe";
    case ENOSYS:
      return "Unsupported";
    // Zero and unlisted values such as EIO end here.
    default:
      return "Uncategorized";
  }
}

}  // namespace qm::tray
