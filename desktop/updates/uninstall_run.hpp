// The tray's half of the application uninstall: check that this tray may
// uninstall the installation, stop its background work, let the command-line
// program remove what it owns, judge its result and the transaction lock,
// then stage and start the uninstall finalizer and ask the application to
// exit. Every failure after the single-run check puts the tray back into
// normal operation before it answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uninstall/uninstall_handoff.hpp"
#include "desktop/updates/uninstall_envelope.hpp"

namespace qm::tray::updates {

// The success answer's standard output (115 bytes).
inline constexpr std::string_view kUninstallSuccessStdout =
    "{\"schema\":2,\"ok\":true,\"cli_cleanup_complete\":true,\"app_installed\":true,"
    "\"os_removal\":{\"state\":\"pending_finalizer\"}}\n";

// Exactly 64 ASCII hexadecimal digits, either case.
[[nodiscard]] bool is_valid_plan_digest(std::string_view digest);

// What the ownership checks look at.
struct OwnershipFacts {
  std::optional<std::string> state_dir;
  std::string system_install_dir;
  // The running executable, or the errno of resolving it.
  std::function<std::expected<std::string, int>()> running_executable;
  std::optional<std::string> appimage_env;
  // APPDIR, which the AppImage runtime sets to its mount point.
  std::optional<std::string> appdir_env;
  // Present: a regular file with an execute bit (links followed).
  std::function<bool(const std::string&)> tool_present;
};

// Whether this tray may uninstall the installation: stale trays, unconfirmed
// AppImages and package owners without their system tools are refused.
// The answer is the AppImage that counts as this tray's own, if any.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check_uninstall_ownership(
    const OwnershipFacts& facts);

// `APPIMAGE` counts when it is an absolute path to a regular file named
// Quillmesh*.AppImage (valid UTF-8) that something confirms: the owner
// record's executable, or the running executable lying in the AppImage
// runtime's mount (`appdir`, a ".mount_*" directory).
[[nodiscard]] bool appimage_is_confirmed(const std::optional<std::string>& appimage, std::string_view record_executable,
                                         std::string_view running_executable, const std::optional<std::string>& appdir);

// The finalizer beside the running tray executable, or the refusal.
[[nodiscard]] std::expected<std::string, std::string> locate_uninstall_finalizer(
    const std::expected<std::string, int>& running_executable);

// Reads the transaction lock the command-line program left for this tray
// (`pid`): it must lie directly in `temporary_dir` as quillmesh-uninstall-*,
// be a regular file owned by this user and match `transaction_id`.
[[nodiscard]] std::expected<void, std::string> read_native_uninstall_lock(const std::string& lock_path,
                                                                          std::string_view transaction_id, pid_t pid,
                                                                          const std::string& temporary_dir);

// Checks the lock again and removes it, answering `failure` (joined with the
// problem by "; " when the lock could not be checked or removed).
[[nodiscard]] std::string release_failed_uninstall_transaction(const std::string& failure, const std::string& lock_path,
                                                               std::string_view transaction_id, pid_t pid,
                                                               const std::string& temporary_dir);

// What the tray adds to the accepted hand-off.
struct TrayFacts {
  pid_t pid = 0;
  std::string executable;
  std::vector<std::string> native_paths;
  // The confirmed AppImage of this tray; the run fills it in.
  std::optional<std::string> appimage;
};

// The finalizer's hand-off from the accepted envelope and the tray's facts.
[[nodiscard]] uninstall_handoff::FinalizerHandoff collect_native_uninstall_paths(CliNativeUninstallHandoff handoff,
                                                                                 bool cli_cleanup_complete,
                                                                                 std::vector<std::string> remaining,
                                                                                 const TrayFacts& tray);

// Runs the finalizer's own content checks on `handoff`, then creates the
// private directory quillmesh-uninstall-<uuid> (0700) in `temporary_dir`,
// copies the finalizer (0700) and writes handoff.json (0600) there, checks
// where the hand-off lies as the finalizer will, and starts
// `<dir>/quillmesh-uninstall-finalizer --handoff <dir>/handoff.json` through
// the process runner without waiting. A refusal or failure removes what was
// staged; the answer is the staged directory. `program`, when given, is the
// finalizer's bytes read earlier, used instead of reading `finalizer_path`.
[[nodiscard]] std::expected<std::string, std::string> stage_uninstall_finalizer(
    const std::string& finalizer_path, const uninstall_handoff::FinalizerHandoff& handoff,
    const std::string& temporary_dir, const std::string* program = nullptr);

// The run's effects on the rest of the tray. Every member must be set.
struct UninstallPorts {
  OwnershipFacts ownership;
  TrayFacts tray;
  std::string temporary_dir;
  std::atomic<bool>* in_progress = nullptr;
  // Withdraws diagnostics, stops the relay and live wakes, hides the main window.
  std::function<void()> stop_background;
  // The command-line job; the error is the run's answer.
  std::function<std::expected<CliRunOutput, std::string>(const std::string& digest, bool accept)> run_job;
  std::function<std::expected<void, std::string>()> disable_launch_at_login;
  std::function<void()> clear_web_storage;
  // Clears the hold flags' other half, restarts the relay and shows the main window.
  std::function<void()> resume;
  // Stops the supervisor and the relay and requests the application's exit with code 0.
  std::function<void()> finish;
};

// The whole run: the success `CliRunOutput`, the command-line program's own
// output when it is passed through, or the refusal text.
[[nodiscard]] std::expected<CliRunOutput, std::string> run_app_uninstall(UninstallPorts& ports,
                                                                         const std::string& plan_digest,
                                                                         bool accept_remnants);

}  // namespace qm::tray::updates
