// Starting, finding and stopping the desktop tray application: detached
// launches with a reduced desktop environment, the search for running tray
// processes by what they run, and the quit wait.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_install/spawn.hpp"

namespace qm {

// The tray instance to search, stop or relaunch.
struct TrayProcessTarget {
  std::string platform;     // "linux", "macos" or another value
  std::string match_path;   // the program the tray's processes run
  std::string launch_path;  // the executable on Linux, the bundle on macOS
  std::vector<std::string> known_pids;
};

// Starts the program (through setsid when it is on PATH) without waiting, with
// only the kept desktop variables, HOME and its working directory settled;
// output to the null device, standard input inherited; failures ignored.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// `open <bundle> [--args <argument>]`; false when `open` is missing or fails.
[[nodiscard]] bool open_macos_app(const std::string& bundle, const std::optional<std::string>& argument);

// `osascript -e <script>`; true on success.
[[nodiscard]] bool run_osascript(const std::string& script);

// How a process runs the tray: as its program, or, for an AppImage, as the
// image's runtime or as the program inside the image's mount.
enum class TrayProcessRole : std::uint8_t { program, appimage_runtime, appimage_program };

// One running process of the tray.
struct TrayProcess {
  std::string pid;
  TrayProcessRole role = TrayProcessRole::program;
};

// The processes in /proc (ascending ids) that run `target.match_path`, as
// next_tray_process decides.
[[nodiscard]] std::vector<TrayProcess> find_tray_processes(const TrayProcessTarget& target);

// The ids of find_tray_processes.
[[nodiscard]] std::vector<std::string> find_tray_process_ids(const TrayProcessTarget& target);

// The next process of `search_output` (ids separated by white space, from
// `cursor` on) that runs `expected_executable`. On "linux" by what runs, not
// by the name it was started with: a process of this user whose executable
// (/proc/<pid>/exe, " (deleted)" after a replacement) is the program, or,
// when the program is an AppImage, the image's runtime (its executable is the
// image) and the tray program inside the image's mount (APPIMAGE names the
// image, the program lies in APPDIR). Elsewhere the arguments joined by
// spaces must equal the path or begin with it and a space.
[[nodiscard]] std::optional<TrayProcess> next_tray_process(std::string_view search_output, std::size_t& cursor,
                                                           std::string_view os_name,
                                                           std::string_view expected_executable);

// The id of next_tray_process.
[[nodiscard]] std::optional<std::string> next_tray_pid(std::string_view search_output, std::size_t& cursor,
                                                       std::string_view os_name, std::string_view expected_executable);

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

// Sleeps on the monotonic clock for `duration`, resuming after interrupts.
void sleep_monotonic(std::chrono::nanoseconds duration);

}  // namespace qm
