// Advisory locks on a sibling lock file, held for a read-modify-write cycle
// of a record file so that processes that update the same file at the same
// time lose no update. The record file itself is never locked or changed.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qm {

// An exclusive `flock` held on an open lock file; released when destroyed.
// Locks taken through separate `FileLock` values exclude each other, also
// within one process, so a holder must not lock the same file again.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating it with mode 0600 when missing, and its parent
  // directory) the file `lock_path` and waits for an exclusive lock on it.
  [[nodiscard]] static IoResult<FileLock> acquire(const std::string& lock_path);

  // Opens the existing directory `dir` read-only and waits for an exclusive
  // lock on it; such a lock stays valid while files inside are renamed.
  [[nodiscard]] static IoResult<FileLock> acquire_directory(const std::string& dir);

  [[nodiscard]] bool held() const { return m_fd >= 0; }
  // Releases the lock now.
  void release();

 private:
  explicit FileLock(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// The lock file that guards updates of `path`: `path` with ".lock" appended.
[[nodiscard]] std::string lock_path_for(std::string_view path);

// Waits for the lock that guards updates of the record file `path`.
[[nodiscard]] IoResult<FileLock> lock_record_file(std::string_view path);

}  // namespace qm
