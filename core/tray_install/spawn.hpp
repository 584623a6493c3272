// Child processes for the tray install with file redirections or without
// waiting: argument vectors, a reset signal mask and default dispositions,
// never a shell. (Captured-output runs use core/process.hpp.)
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct TrayChildSpec {
  std::string program;  // a name without "/" is searched on PATH
  std::vector<std::string> args;
  // "NAME=value" entries of the child's whole environment; absent inherits ours.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> cwd;
  // Standard input from this file (else the null device, or ours with `inherit_stdin`).
  std::optional<std::string> stdin_file;
  bool inherit_stdin = false;
  // Standard output into this file, created or truncated (else the null device).
  std::optional<std::string> stdout_file;
  // Standard error is always the null device.
};

// Starts the child; its pid, or nothing when it cannot be started.
[[nodiscard]] std::optional<pid_t> spawn_tray_child(const TrayChildSpec& spec);

// Runs the child to its end; true when it exited with status 0.
[[nodiscard]] bool run_tray_child(const TrayChildSpec& spec);

// Runs `command` (program first) with standard output into `output_file`;
// standard error discarded; true when it exited with status 0.
[[nodiscard]] bool run_with_stdout_to_file(const std::vector<std::string>& command, const std::string& output_file);

// As above with standard input from `input_file`; false when either file
// cannot be opened.
[[nodiscard]] bool run_with_stdin_and_stdout_files(const std::vector<std::string>& command,
                                                   const std::string& input_file, const std::string& output_file);

}  // namespace qm
