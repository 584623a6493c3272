// The installation owner record (installation.json): who installed the
// toolkit and how it updates, its validation, its locked and durable storage,
// the implicit record of a standalone install, and the owner fields of the
// uninstall hand-off.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/release/install_owner.hpp"

namespace qm {

// The Windows installer mode; set for windows-nsis only.
enum class InstallMode : std::uint8_t { Desktop = 0, Cli = 1 };

// How an owner's installation is updated.
enum class OwnerUpdateMechanism : std::uint8_t { CliTrayTransaction = 0, AppOwnedUpdater = 1, HomebrewCask = 2 };

// Homebrew metadata of a macos-homebrew installation.
struct HomebrewInstallation {
  std::string prefix;
  std::string brew_executable;
  std::string binary_link;
  std::string tap;
  std::string cask;
  friend bool operator==(const HomebrewInstallation&, const HomebrewInstallation&) = default;
  static const record::Table<HomebrewInstallation>& table();
};

// An earlier installation that the current one replaced.
struct PreviousInstallation {
  InstallOwner owner = InstallOwner::Standalone;
  std::string executable_path;
  std::string install_root;
  std::optional<std::string> path_entry;
  friend bool operator==(const PreviousInstallation&, const PreviousInstallation&) = default;
  static const record::Table<PreviousInstallation>& table();
};

// The installation owner record; members in the order they are written.
struct InstallationRecord {
  std::uint64_t schema = 1;
  InstallOwner owner = InstallOwner::Standalone;
  std::optional<InstallMode> mode;
  std::string channel;
  std::string version;
  std::string build_sha;
  std::string executable_path;
  std::string install_root;
  std::optional<std::string> last_successful_update;
  std::optional<OwnerUpdateMechanism> update_mechanism;
  std::optional<HomebrewInstallation> homebrew;
  std::vector<std::string> path_profiles;
  std::optional<PreviousInstallation> previous_installation;
  static const record::Table<InstallationRecord>& table();
};

// Field-by-field equality; paths compare component by component.
[[nodiscard]] bool same_installation_record(const InstallationRecord& a, const InstallationRecord& b);

// The error of every installation-ownership operation.
struct InstallOwnershipError {
  enum class Kind : std::uint8_t {
    ReadFailed,
    WriteFailed,
    Corrupt,
    UnsupportedSchema,
    UnknownOwner,
    WindowsNsisWithoutMode,
    UnexpectedWindowsMode,
    UnexpectedUpdateMechanism,
    MissingUpdateMechanism,
    MissingHomebrewMetadata,
    UnexpectedHomebrewMetadata,
    SecretShapedData,
  };
  Kind kind = Kind::Corrupt;
  IoError io;                                     // ReadFailed, WriteFailed
  std::uint64_t found_schema = 0;                 // UnsupportedSchema
  std::string owner_text;                         // UnknownOwner
  InstallOwner owner = InstallOwner::Standalone;  // the owner-naming kinds

  [[nodiscard]] static InstallOwnershipError of(Kind kind) { return InstallOwnershipError{.kind = kind}; }
  [[nodiscard]] static InstallOwnershipError of(Kind kind, InstallOwner owner) {
    return InstallOwnershipError{.kind = kind, .owner = owner};
  }
};

// The whole-sentence message of `error`; an unknown owner text is redacted.
[[nodiscard]] std::string display_install_ownership_error(const InstallOwnershipError& error);

template <typename T>
using InstallOwnershipResult = std::expected<T, InstallOwnershipError>;

// The owner whose wire text is exactly `text`, or UnknownOwner with the text.
[[nodiscard]] InstallOwnershipResult<InstallOwner> parse_install_owner(std::string_view text);

// Checks `record` against the owner rules in their fixed order; the first
// failing rule is the error. Resolves paths only for the containment test.
[[nodiscard]] InstallOwnershipResult<void> validate_installation_record(const InstallationRecord& record);

// True when `path` is absolute and its last "/"-separated segment is exactly
// "quillmesh-tray".
[[nodiscard]] bool is_tray_executable_path(std::string_view path);

// The owner fields of the uninstall hand-off, each appended at the end of
// `out`; a path that is not UTF-8 makes them fail with Corrupt.
[[nodiscard]] InstallOwnershipResult<void> serialize_owner_field(json::Object& out, InstallOwner owner);
[[nodiscard]] InstallOwnershipResult<void> serialize_homebrew_field(
    json::Object& out, const std::optional<HomebrewInstallation>& homebrew);
[[nodiscard]] InstallOwnershipResult<void> serialize_previous_cli_field(
    json::Object& out, const std::vector<PreviousInstallation>& previous);

// The file form: pretty JSON with two-space indentation and one final "\n";
// Corrupt when a text is not valid UTF-8.
[[nodiscard]] InstallOwnershipResult<std::string> installation_record_file_text(const InstallationRecord& record);

// The system installation state directory: QM_SYSTEM_INSTALLATION_STATE_DIR
// when set and not empty, else "/var/lib/quillmesh".
[[nodiscard]] std::string system_installation_state_dir();

// The size cap of an installation record file.
inline constexpr std::size_t kInstallationRecordMaxBytes = std::size_t{1} << 20;

// Reads `path`: nothing when the file does not exist, else the validated
// record or the first error (ReadFailed also for anything but a regular file,
// a file past `kInstallationRecordMaxBytes` and a dangling link). Takes no
// lock and never rewrites the file.
[[nodiscard]] InstallOwnershipResult<std::optional<InstallationRecord>> load_installation_record(
    const std::string& path);

// The exclusive lock on the directory that holds `path`.
[[nodiscard]] InstallOwnershipResult<FileLock> lock_installation_dir(const std::string& path);

// Validates and writes `record` to `path` durably (exclusive temporary file
// with `file_mode`, fsync, rename, directory fsync); the caller holds the lock.
[[nodiscard]] InstallOwnershipResult<void> write_installation_record(const std::string& path,
                                                                     const InstallationRecord& record,
                                                                     mode_t file_mode);

// Creates the directory (with `dir_mode`; `set_dir_mode` also applies it to an
// existing one), takes the lock, writes, and releases the lock.
[[nodiscard]] InstallOwnershipResult<void> store_installation_record(const std::string& path,
                                                                     const InstallationRecord& record, mode_t dir_mode,
                                                                     mode_t file_mode, bool set_dir_mode);

// Under the lock: writes `replacement` (mode 0600) only when the file still
// holds `expected` (nothing meaning no file); true when it wrote.
[[nodiscard]] InstallOwnershipResult<bool> replace_installation_record_if_unchanged(
    const std::string& path, const std::optional<InstallationRecord>& expected, const InstallationRecord& replacement);

// The implicit standalone record when `<state_dir>/cli/bin/quillmesh` is the
// running program (`running_program`), with resolved paths; an empty
// `build_sha` becomes "unknown". Neither validated nor written.
[[nodiscard]] std::optional<InstallationRecord> infer_standalone_installation(const std::string& state_dir,
                                                                              const std::string& running_program,
                                                                              std::string_view build_sha);

}  // namespace qm

namespace qm::record {
template <>
struct EnumNames<InstallOwner> {
  static constexpr std::array<std::string_view, 7> names{
      "windows-nsis", "macos-app", "macos-homebrew", "linux-deb", "linux-rpm", "linux-appimage", "standalone"};
};
template <>
struct EnumNames<InstallMode> {
  static constexpr std::array<std::string_view, 2> names{"desktop", "cli"};
};
template <>
struct EnumNames<OwnerUpdateMechanism> {
  static constexpr std::array<std::string_view, 3> names{"cli-tray-transaction", "app-owned-updater", "homebrew-cask"};
};
}  // namespace qm::record
