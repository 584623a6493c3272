/*
 * Swaps a new toolkit program into place so that the target path holds either the old file or the
 * new one at every moment. The new bytes go to a staged file first, a replaced program is copied
 * to a backup, and a single rename activates the staged file. The returned ToolkitActivation is
 * the caller's handle: it goes to one of the discard and undo functions, which finish or reverse
 * the step.
 */
#include "core/install/managed_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/error.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {

namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Copies the bytes and permission bits of `from` into the new file `to`.
std::expected<void, std::string> copy_new_file(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error().message);
  // O_EXCL turns an existing file at `to` into an error instead of overwriting it.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto written = write_all_to_fd(fd, *bytes, to);
  const bool synced = written && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int sync_errno = errno;
  ::close(fd);
  if (!written) return std::unexpected(written.error().message);
  if (!synced) return std::unexpected(errno_text(sync_errno));
  return {};
}

std::string activation_stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Pid 4242 at 1700000000000000000 ns gives "4242.1700000000000000000"; a clock before the epoch
  // counts as 0.
  return std::to_string(::getpid()) + "." + std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace

std::expected<ToolkitActivation, std::string> install_managed_toolkit_copy(const std::string& source,
                                                                           const std::string& staging_dir,
                                                                           const std::string& target) {
  const std::string stamp = activation_stamp();
  const std::string staged = join_path(staging_dir, ".quillmesh.stage." + stamp);
  std::optional<std::string> backup;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    backup = join_path(staging_dir, ".quillmesh.backup." + stamp);
  }
  auto cleanup = [&] {
    ::unlink(staged.c_str());
    if (backup) ::unlink(backup->c_str());
  };
  if (auto copied = copy_new_file(source, staged); !copied) {
    ::unlink(staged.c_str());
    return std::unexpected("could not stage the managed toolkit copy: " + copied.error());
  }
  // open masks the mode with the umask (0755 under 077 gives 0700) and the source may lack execute
  // bits, so the mode is set outright.
  if (::chmod(staged.c_str(), 0755) != 0) {
    const int code = errno;
    cleanup();
    return std::unexpected(errno_text(code));
  }
  // The backup is a copy, not a move, so the old program stays at the target until the rename.
  if (backup) {
    if (auto copied = copy_new_file(target, *backup); !copied) {
      cleanup();
      return std::unexpected("could not back up the managed toolkit copy: " + copied.error());
    }
  }
  if (auto renamed = rename_file(staged, target); !renamed) {
    cleanup();
    return std::unexpected("could not activate the managed toolkit copy: " + errno_text(renamed.error().code));
  }
  return ToolkitActivation{target, backup};
}

std::expected<void, std::string> discard_toolkit_backup(const ToolkitActivation& activation) {
  if (!activation.backup) return {};
  if (::unlink(activation.backup->c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> undo_toolkit_activation(const ToolkitActivation& activation) {
  if (!activation.backup) {
    if (::unlink(activation.target.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    return {};
  }
  // The rename consumes the backup, so discarding the same activation afterwards would fail with
  // ENOENT.
  if (auto renamed = rename_file(*activation.backup, activation.target); !renamed) {
    return std::unexpected(errno_text(renamed.error().code));
  }
  return {};
}

}  // namespace qm
