// The uninstall hand-off (handoff.json) that the tray writes for the uninstall
// finalizer, the uninstall transaction lock as the finalizer reads it, and the
// checks both programs run before anything is removed: where the files lie,
// who owns them, which values are accepted and how every path fits its owner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/install_owner.hpp"

namespace qm::uninstall_handoff {

// An earlier command-line installation to remove as well.
struct PreviousCliTarget {
  InstallOwner owner = InstallOwner::Standalone;
  std::string executable;
  std::string install_root;
};

// The Homebrew owner's metadata.
struct HomebrewTarget {
  std::string brew_executable;
  std::string prefix;
  std::string binary_link;
  std::string tap;
  std::string cask;
};

// The parsed hand-off; fields in the order of the file's keys.
struct FinalizerHandoff {
  std::uint64_t schema = 2;
  std::string transaction_id;
  std::string plan_digest;
  InstallOwner owner = InstallOwner::Standalone;
  std::string install_root;
  std::string current_cli;
  std::vector<PreviousCliTarget> previous_cli;
  std::optional<std::string> registered_uninstaller;
  std::optional<HomebrewTarget> homebrew;
  std::optional<std::string> appimage;
  std::string state_root;
  std::string transaction_lock;
  std::uint32_t expected_tray_pid = 0;
  std::string tray_executable;
  std::vector<std::string> native_paths;
  bool cli_cleanup_complete = false;
  std::vector<std::string> accepted_cli_remnants;
};

// The uninstall transaction lock: {"schema","pid","transaction_id"}.
struct TransactionLock {
  std::uint64_t schema = 0;
  std::uint32_t pid = 0;
  std::string transaction_id;
};

// Success or the refusal's whole-sentence text.
using Check = std::expected<void, std::string>;

// The application identifier that names the tray's own data directories.
inline constexpr std::string_view kApplicationIdentifier = "com.quillmesh.tray";

// The temporary directory: `TMPDIR` when set, else "/tmp".
[[nodiscard]] std::string temporary_directory();

// The operating-system description of `errno_value`: "<text> (os error N)".
[[nodiscard]] std::string os_error_text(int errno_value);

// Parses hand-off bytes: an object (unknown keys ignored, duplicates refused)
// or the positional array form. Every failure is the one JSON message.
[[nodiscard]] std::expected<FinalizerHandoff, std::string> parse_handoff(std::string_view bytes);
// The hand-off as the tray writes it: one compact JSON object, 17 keys in order, mode of
// the caller's choosing. Fails for a path that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_handoff(const FinalizerHandoff& handoff);
// Parses lock bytes; every failure is "the uninstall transaction lock is invalid".
[[nodiscard]] std::expected<TransactionLock, std::string> parse_transaction_lock(std::string_view bytes);
// The compact lock text {"schema":2,"pid":N,"transaction_id":"..."}.
[[nodiscard]] std::string serialize_transaction_lock(const TransactionLock& lock);

// Component-wise path comparisons: equal, and `path` lying under `root`.
[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b);
[[nodiscard]] bool path_under(std::string_view path, std::string_view root);
// True when either path lies under the other.
[[nodiscard]] bool paths_overlap(std::string_view a, std::string_view b);
// `base` joined with the components of `rest`.
[[nodiscard]] std::string join_components(std::string_view base, std::string_view rest);

// The safe-path rule: absolute, not the root alone, no ".." component.
[[nodiscard]] Check require_safe_uninstall_path(std::string_view path);
// The native application-data ownership rule (safe path, then a component
// naming the tray application, or one of its crash reports).
[[nodiscard]] Check check_native_data_path(std::string_view path);
// The lock lies directly in the temporary directory as quillmesh-uninstall-*.lock.
[[nodiscard]] Check check_transaction_lock_path(std::string_view path);
// How every path of the hand-off fits its owner; without `tray_known` (the
// command-line program's check, before the tray added its facts) the rules on
// the tray's program and AppImage are left out.
[[nodiscard]] Check check_owner_layout(const FinalizerHandoff& handoff, bool tray_known = true);
[[nodiscard]] Check check_previous_cli_target(const PreviousCliTarget& target, std::string_view state_root);
[[nodiscard]] Check check_homebrew_identity(const HomebrewTarget& homebrew);

// Where the hand-off file may lie: handoff.json in a private directory
// quillmesh-uninstall-* under the temporary directory, both owned by this
// user, the directory writable by nobody else, the file a regular file.
[[nodiscard]] Check validate_handoff_path(std::string_view path);
// Every content rule, in order; the first failure is returned. The tray runs
// the same checks before it stages the finalizer.
[[nodiscard]] Check validate_handoff_content(const FinalizerHandoff& handoff);
// The rules on what the command-line program puts in the hand-off (identity,
// owner paths and layout, the lock's path), and on what the tray adds (its
// process, program, data directories and AppImage). Each side checks its own
// part before it changes anything, so a hand-off the finalizer would refuse
// stops the removal while everything is still in place.
[[nodiscard]] Check validate_handoff_cli_part(const FinalizerHandoff& handoff);
[[nodiscard]] Check validate_handoff_tray_part(const FinalizerHandoff& handoff);
// Reads the hand-off file whole and parses it.
[[nodiscard]] std::expected<FinalizerHandoff, std::string> read_handoff(std::string_view path);
// Reads the lock named by the hand-off (a regular file owned by this user, not
// followed through a link) and matches it against the hand-off.
[[nodiscard]] std::expected<TransactionLock, std::string> read_transaction_lock(const FinalizerHandoff& handoff);

}  // namespace qm::uninstall_handoff
