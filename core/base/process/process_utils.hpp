// Small process-level operations shared by many commands: capture a program's
// output, the first error line of a child's output, the account home, pid probes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <cstdint>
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

// The first "error: ..." piece of a line of `text` (a child's output), trimmed;
// nothing when no line has one.
[[nodiscard]] std::optional<std::string> first_error_line(std::string_view text);

// The home directory of the current real user id from the account database;
// nothing when there is none, the lookup fails or its buffer would pass 64 KiB.
[[nodiscard]] std::optional<std::string> passwd_home_dir();

// What the null signal finds at a process id: a process it reaches, no process,
// or a process it may not signal (or another failure).
enum class PidProbe : std::uint8_t { reachable, absent, unreachable };
[[nodiscard]] PidProbe probe_pid(pid_t pid);

// SIGINT, SIGTERM and SIGHUP: the signals that interrupt a command, which a
// guarded command blocks and waits for on its guard thread.
[[nodiscard]] sigset_t interrupt_signal_set();

}  // namespace qm
