// Whole-file reads and atomic whole-file writes.
#include "core/base/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "core/base/fs/paths.hpp"

namespace qm {

IoResult<void> write_all_to_fd(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "could not write " + path));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> create_directories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST, "could not create directory " + dir));
  }
  const std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) QM_TRY(create_directories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, "could not create directory " + dir));
  }
  return {};
}

IoResult<void> sync_directory(const std::string& dir) {
  const std::string target = dir.empty() ? "." : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open directory " + target));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot sync directories; that is not a failed write.
  if (rc != 0 && saved != EINVAL && saved != EROFS) {
    return std::unexpected(IoError::from_errno(saved, "could not sync directory " + target));
  }
  return {};
}

IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  const std::string parent = parent_path(path);
  if (options.create_parent && !parent.empty()) QM_TRY(create_directories(parent, options.parent_mode));

  const std::string temp = temp_path_for(path);
  const mode_t mode = options.mode.value_or(0666);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not create " + temp));
  // An existing temporary file keeps its old mode through O_TRUNC; set it.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not set the mode of " + temp));
  }
  if (auto written = write_all_to_fd(fd, bytes, temp); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not sync " + temp));
  }
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno, "could not close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "could not rename " + temp + " to " + path));
  }
  // The new file is in place; a directory that cannot be synced does not undo that.
  (void)sync_directory(parent);
  return {};
}

IoResult<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not read " + path));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(saved, "could not read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qm
