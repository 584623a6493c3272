// Advisory locks on sibling lock files.
#include "core/base/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (m_fd >= 0) {
    // Closing the descriptor drops the lock.
    ::close(m_fd);
    m_fd = -1;
  }
}

IoResult<FileLock> FileLock::acquire(const std::string& lock_path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  int fd = ::open(lock_path.c_str(), kFlags, 0600);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // The parent directory, or one of its ancestors, is missing (or not a
    // directory, which creating it reports): made only then, so that the
    // common case costs no look at it.
    const std::string parent = parent_path(lock_path);
    if (!parent.empty()) {
      QM_TRY(create_directories(parent, 0777));
      fd = ::open(lock_path.c_str(), kFlags, 0600);
    }
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open the lock file " + lock_path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not lock " + lock_path));
  }
  return FileLock(fd);
}

IoResult<FileLock> FileLock::acquire_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open the directory " + dir));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not lock " + dir));
  }
  return FileLock(fd);
}

std::string lock_path_for(std::string_view path) { return std::string(path) + ".lock"; }

IoResult<FileLock> lock_record_file(std::string_view path) { return FileLock::acquire(lock_path_for(path)); }

}  // namespace qm
