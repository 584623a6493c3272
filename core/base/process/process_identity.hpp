// Which process wrote a journal, told apart from a later process that the
// system gives the same pid: the pid with the process's start time.
#pragma once

#include <sys/types.h>

#include <optional>

namespace qm {

// A process: its pid and its start time in clock ticks since boot.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The start time of the running process `pid` (the 22nd field of
// /proc/<pid>/stat); nothing when no process has that pid or the one that
// has it has ended and only waits to be reaped.
[[nodiscard]] std::optional<unsigned long long> process_start_ticks(pid_t pid);

// This process.
[[nodiscard]] ProcessIdentity this_process_identity();

// Whether the process `writer` names has ended: no running process has its
// pid, or the one that has it now started at another time. A start time of
// 0 (unknown) leaves the pid alone to decide.
[[nodiscard]] bool process_gone(const ProcessIdentity& writer);

}  // namespace qm
