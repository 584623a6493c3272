// Small process-level operations shared by many commands: capture a program's
// output, sh argument lists, unzip, readlink -f, the account home, pid probes.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process/process.hpp"

namespace qm {

// Runs `program` with `args`, both outputs captured and standard input from
// the null device; nothing when it cannot be started.
[[nodiscard]] std::optional<ProcessResult> run_command_output(const std::string& program,
                                                              const std::vector<std::string>& args);

// The arguments for running `command_line` through sh: "-c" and the line.
[[nodiscard]] std::vector<std::string> shell_command_args(std::string_view command_line);

// Runs `unzip -q <archive> -d <dir>` with its output discarded; true on success.
[[nodiscard]] bool unzip_quietly(const std::string& archive, const std::string& dir);

// Whether `unzip` is found on PATH.
[[nodiscard]] bool has_unzip();

// `readlink -f <path>` with trailing line feeds removed; nothing on failure or
// an empty answer.
[[nodiscard]] std::optional<std::string> readlink_canonical(const std::string& path);

// The home directory of the current real user id from the account database;
// nothing when there is none, the lookup fails or its buffer would pass 64 KiB.
[[nodiscard]] std::optional<std::string> passwd_home_dir();

// 0 when the null signal reaches `pid`, 1 when no such process exists, 2 otherwise.
[[nodiscard]] int probe_pid(pid_t pid);

// False for ids up to 0; true when the null signal is delivered or refused for
// lack of permission.
[[nodiscard]] bool pid_is_alive(pid_t pid);

}  // namespace qm
