// Running a command in a new window of the desktop's terminal emulator, for
// agent sessions the user watches and types into. The terminals are tried in
// a fixed order until one starts. The command itself reaches the terminal
// only as the path of a launcher script in a fresh private directory, each
// argument shell-quoted there, so that a terminal that re-reads its command
// through a shell cannot change what runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::tray::wake {

// A command to run in a terminal window; the caller owns it.
struct TerminalLaunchRequest {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  // Set on the command (not on the terminal), in order.
  std::vector<std::pair<std::string, std::string>> env;
};

struct TerminalLaunchError {
  enum class Kind : std::uint8_t { not_found, other };
  Kind kind = Kind::other;
  std::string message;
};

// The terminal emulators in the order they are tried.
[[nodiscard]] const std::vector<std::string>& terminal_candidates();

// The arguments of terminal `program` before the command, for `dir`.
[[nodiscard]] std::vector<std::string> terminal_arguments(std::string_view program, const std::string& dir);

// Appends the command as the terminal runs it: "env", "PATH=<path>", each
// pair as "NAME=value", the program and its arguments.
void append_terminal_command(std::vector<std::string>& out, const std::string& path,
                             const TerminalLaunchRequest& request);

// `text` in single quotes for a POSIX shell (a quote inside as '\'').
[[nodiscard]] std::string shell_quote(std::string_view text);

// The launcher script for `command` (program first) that removes its own
// directory `dir`, then replaces itself with the command.
[[nodiscard]] std::string terminal_launcher_script(const std::vector<std::string>& command, const std::string& dir);

// The PATH of the terminal and the command: the command-line children's
// PATH, then the tray's own (trimmed) when it is set and not blank.
[[nodiscard]] std::string terminal_search_path(const std::string& cli_path);

// Waits for child `pid` on a detached thread, so that it leaves no zombie.
void reap_in_background(pid_t pid);

// Starts the first terminal that is installed, in `request`'s working
// directory when it is one, and reaps it on a detached thread. A terminal
// that is not installed is skipped; any other start failure ends the launch.
[[nodiscard]] std::expected<void, TerminalLaunchError> launch_in_terminal(const TerminalLaunchRequest& request);

}  // namespace qm::tray::wake
