// The one lookup order of the installation owner record (system directory
// first, then the user state directory), the write-or-withdraw of a record
// used for registration and its rollback, and the registration lock.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/base/fs/file_lock.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// installation.json inside `dir`.
[[nodiscard]] std::string owner_record_path(const std::string& dir);

// The effective owner record: the system directory's record when one is
// there (a failing system record is the answer, without falling back), else
// the record in `state_dir`.
[[nodiscard]] InstallOwnershipResult<std::optional<InstallationRecord>> read_installation_record(
    const std::string& state_dir);

// With a record: stores it at `path` (directories 0700, file 0600). Without:
// removes the file; a missing file counts as done. Errors as display text.
[[nodiscard]] std::expected<void, std::string> commit_installation_record(
    const std::string& path, const std::optional<InstallationRecord>& record);

// Creates `dir` and waits for the exclusive lock on its ".register.lock".
[[nodiscard]] std::expected<FileLock, std::string> acquire_register_lock(const std::string& dir);

}  // namespace qm
