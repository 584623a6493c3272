#include "core/tray_install/staging_sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/tray_install/interrupted_install.hpp"

namespace qm {

namespace {

// Whether the folder's lock is free (its install ended) or, without a lock
// file, the folder is old enough to be left from a killed earlier install.
bool staging_is_abandoned(const std::string& dir, const struct stat& dir_stat) {
  const std::string lock = join_path(dir, kTrayStagingLockName);
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    const auto age = std::chrono::seconds(std::time(nullptr) - dir_stat.st_mtime);
    return age >= kUnlockedStagingAge;
  }
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

TrayStagingHold::~TrayStagingHold() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<TrayStagingHold> TrayStagingHold::take(const std::string& staging) {
  const std::string lock = join_path(staging, kTrayStagingLockName);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return TrayStagingHold(fd);
}

std::vector<std::string> sweep_abandoned_tray_staging(const std::string& temp_dir, const std::string& keep) {
  std::vector<std::string> removed;
  DirectoryListing listing(temp_dir);
  while (auto name = listing.next_name()) {
    if (!is_tray_staging_name(*name)) continue;
    const std::string dir = join_path(temp_dir, *name);
    if (dir == keep) continue;
    struct stat st {};
    // A shared temporary folder may hold other accounts' folders and links of
    // the same names: only this account's own folders are looked into.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!staging_is_abandoned(dir, st)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) removed.push_back(dir);
  }
  return removed;
}

}  // namespace qm
