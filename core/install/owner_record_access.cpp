#include "core/install/owner_record_access.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {

std::string owner_record_path(const std::string& dir) { return join_path(dir, "installation.json"); }

InstallOwnershipResult<std::optional<InstallationRecord>> read_installation_record(const std::string& state_dir) {
  auto system = load_installation_record(owner_record_path(system_installation_state_dir()));
  if (!system) return std::unexpected(system.error());
  if (*system) return system;
  return load_installation_record(owner_record_path(state_dir));
}

std::expected<void, std::string> commit_installation_record(const std::string& path,
                                                            const std::optional<InstallationRecord>& record) {
  if (record) {
    auto stored = store_installation_record(path, *record, 0700, 0600, false);
    if (!stored) return std::unexpected(display_install_ownership_error(stored.error()));
    return {};
  }
  if (::unlink(path.c_str()) != 0) {
    const int code = errno;
    if (code != ENOENT)
      return std::unexpected(IoError::from_errno(code, "could not remove " + lossy_utf8(path)).message);
  }
  return {};
}

std::expected<FileLock, std::string> acquire_register_lock(const std::string& dir) {
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().message);
  auto lock = FileLock::acquire(join_path(dir, ".register.lock"));
  if (!lock) return std::unexpected(lock.error().message);
  return std::move(*lock);
}

}  // namespace qm
