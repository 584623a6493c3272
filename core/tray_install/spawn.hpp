// Child processes of the tray install that read or write files or are not
// waited for: standard error and (unless a file is named) standard output go
// to the null device. They start through the one process runner.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"

namespace qm {

// Starts `spec` without waiting; its pid, or nothing when it cannot be started.
[[nodiscard]] std::optional<pid_t> spawn_tray_child(const ProcessSpec& spec);

// Runs `spec` to its end; true when it exited with status 0.
[[nodiscard]] bool run_tray_child(const ProcessSpec& spec);

// Runs `command` (program first) with standard output into `output_file`;
// standard error discarded; true when it exited with status 0.
[[nodiscard]] bool run_with_stdout_to_file(const std::vector<std::string>& command, const std::string& output_file);

// As above with standard input from `input_file`; false when either file
// cannot be opened.
[[nodiscard]] bool run_with_stdin_and_stdout_files(const std::vector<std::string>& command,
                                                   const std::string& input_file, const std::string& output_file);

}  // namespace qm
