// Starting, finding and stopping the desktop tray application: detached
// launches with a reduced desktop environment, the search for running tray
// processes by their exact executable path, the quit wait, default scheme
// handlers, and the parent-lifetime watcher of the tray's long-running children.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/tray_install/spawn.hpp"

namespace qm {

// The tray instance to search, stop or relaunch.
struct TrayProcessTarget {
  std::string platform;     // "linux", "macos" or another value
  std::string match_path;   // the executable as it shows in a process's command line
  std::string launch_path;  // the executable on Linux, the bundle on macOS
  std::vector<std::string> known_pids;
};

// The command for `program` with only the kept desktop variables, HOME and its
// working directory settled, and (as every tray child) a cleared signal mask.
[[nodiscard]] TrayChildSpec filtered_desktop_environment(const std::string& program,
                                                         const std::vector<std::string>& args);

// Starts the program (through setsid when it is on PATH) without waiting;
// output to the null device, standard input inherited; failures ignored.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// `open <bundle> [--args <argument>]`; false when `open` is missing or fails.
[[nodiscard]] bool open_macos_app(const std::string& bundle, const std::optional<std::string>& argument);

// `osascript -e <script>`; true on success.
[[nodiscard]] bool run_osascript(const std::string& script);

// `xdg-mime default <desktop file> <types…>` when there are types and the
// tool exists; the outcome is ignored.
void register_default_mime_handlers(const std::string& desktop_file, const std::vector<std::string>& mime_types);

// The ids (as texts, ascending) of processes whose program path equals
// `target.match_path` exactly: on Linux read from /proc/<pid>/cmdline, so
// paths with regular-expression characters match as they are.
[[nodiscard]] std::vector<std::string> find_tray_process_ids(const TrayProcessTarget& target);

// Signed 32-bit decimal ids above 0; other texts dropped.
[[nodiscard]] std::vector<pid_t> parse_pid_texts(const std::vector<std::string>& texts);

// The ids that the null signal reaches or that fail for a reason other than
// a missing process.
[[nodiscard]] std::vector<pid_t> retain_present_pids(const std::vector<pid_t>& pids);

// True when all `pids` are gone within QM_TRAY_QUIT_TRIES checks
// QM_TRAY_QUIT_POLL seconds apart (25 and 0.2 by default).
[[nodiscard]] bool wait_for_pids_to_exit(const std::vector<pid_t>& pids);

// An unsigned 32-bit count from `name` (optional "+"); 25 when unset or invalid.
[[nodiscard]] std::uint32_t read_tries_env(const char* name);

// Seconds from `name`; 0.2 s when unset, not a number, zero, negative or infinite.
[[nodiscard]] std::chrono::nanoseconds read_poll_interval_env(const char* name);

// Starts the detached "parent-lifetime" thread, which ends the process with
// exit code 0 when the parent process changes.
[[nodiscard]] std::expected<void, std::string> spawn_parent_lifetime_watch();

// The watcher's body for `parent`; never returns.
[[noreturn]] void parent_lifetime_loop(pid_t parent);

// Sleeps on the monotonic clock for `duration`, resuming after interrupts.
void sleep_monotonic(std::chrono::nanoseconds duration);

}  // namespace qm
