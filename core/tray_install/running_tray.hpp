// The running processes of the managed tray executable: their ids (found by
// the program they run, never by a mention on a command line), the wait for
// their exit, the detached start of the tray, and a compact view of the
// running installed tray for other commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A running installed tray: the operating-system word, its managed
// executable, what a relaunch starts (the bundle on macOS, else the
// executable) and its process ids (never empty).
struct RunningTray {
  std::string os;
  std::string executable;
  std::string launch_target;
  std::vector<std::string> pids;
  friend bool operator==(const RunningTray&, const RunningTray&) = default;
};

// QM_TRAY_OS when set to non-empty UTF-8, else "linux".
[[nodiscard]] std::string tray_target_os();

// The ids (decimal, ascending) of the processes of the managed tray for `os`:
// on "linux" only with an installer-owned provenance, and only processes that
// run the managed executable (see next_tray_process); empty when none runs or
// it cannot be told.
[[nodiscard]] std::vector<std::string> find_running_tray_pids(std::string_view os);

// True once no managed tray process runs, checked every `poll` until
// `timeout` has passed on the monotonic clock, then once more.
[[nodiscard]] bool wait_for_tray_exit_within(std::chrono::steady_clock::duration timeout,
                                             std::chrono::steady_clock::duration poll);

// The wait of the tray commands: 20 seconds, checked every 200 ms.
[[nodiscard]] bool wait_for_tray_exit();

// The pause between the quit checks: QM_TRAY_QUIT_POLL seconds, 0.2 when
// unset or unparsable, one second for zero, a negative or an endless value.
[[nodiscard]] std::chrono::nanoseconds tray_quit_poll_interval();

// True once no managed tray of `os` runs: QM_TRAY_QUIT_TRIES checks (25)
// every `tray_quit_poll_interval`, then one more.
[[nodiscard]] bool await_tray_exit(std::string_view os);

// Asks the managed tray that `pids` were found running to quit, as
// `stop_tray_processes` does. False for no pids or when a tray still runs.
[[nodiscard]] bool request_tray_quit(std::string_view os, const std::vector<std::string>& pids);

// The ids (decimal, ascending) of the processes that run `executable` (see
// next_tray_process), whatever a provenance says; empty for an empty path.
[[nodiscard]] std::vector<std::string> find_tray_pids_of(std::string_view os, const std::string& executable);

// Asks each process running `executable` to quit (SIGTERM, never SIGKILL):
// the tray programs first, an AppImage runtime once its program is gone; waits
// QM_TRAY_QUIT_TRIES checks `tray_quit_poll_interval` apart. The ids of those
// still running afterwards; empty once none runs.
[[nodiscard]] std::vector<std::string> stop_tray_processes(std::string_view os, const std::string& executable);

// Starts the tray without waiting: on "macos" the bundle through `open` (with
// the first argument), elsewhere the executable (false when the current user
// may not execute it).
[[nodiscard]] bool launch_detached(std::string_view os, const std::string& path, const std::vector<std::string>& args);

// The running installed tray of tray_target_os(), or nothing when none runs
// or the word is neither "linux" nor "macos".
[[nodiscard]] std::optional<RunningTray> locate_running_installed_tray();

}  // namespace qm
