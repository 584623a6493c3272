// Which process wrote a record: its pid and its start time, since a pid is
// given to a new process once its own has ended (soon after a reboot, the
// same pids come round again). Lock records and change journals name their
// writer this way, and the readers that judge whether that writer is gone
// ask here. Also the words of the command this process runs, which those
// records carry for the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// What the system says of a live process: its state letter and its start
// time in clock ticks since boot (the 3rd and 22nd fields of
// /proc/<pid>/stat).
struct ProcessSighting {
  char state = '?';
  unsigned long long start_ticks = 0;
};

// The sighting of `pid`; nothing when there is no such process or its
// record cannot be read.
[[nodiscard]] std::optional<ProcessSighting> sight_process(pid_t pid);

// This process's start time in clock ticks since boot, read once; nothing
// when it cannot be read.
[[nodiscard]] std::optional<unsigned long long> own_start_ticks();

// "process <pid> started <ticks>" for `pid` as it runs now; empty when it
// cannot be sighted.
[[nodiscard]] std::string process_identity_line(pid_t pid);

// The start time that `text` records for `pid` in a line
// "process <pid> started <ticks>" (at its start or after a line feed).
[[nodiscard]] std::optional<unsigned long long> recorded_start(std::string_view text, pid_t pid);

// Whether the writer of a record that names `pid`, and `started` when the
// record keeps its start time, has ended: no process has that pid, the one
// that has it has ended but is not yet reaped, or it started at another time
// (its pid was reused). Without `started` only the first two tell; a process
// that cannot be looked at counts as live.
[[nodiscard]] bool writer_gone(pid_t pid, std::optional<unsigned long long> started);

// Names the command this process runs ("quillmesh setup apply"), for the
// records that say who wrote them. Set once the command is known.
void set_own_command(std::string command);

// The command set by `set_own_command`; else the process's own name.
[[nodiscard]] std::string own_command();

// A process as a journal names it: its pid and its start time in clock ticks
// since boot (0 when it could not be read).
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The start time of the running process `pid`; nothing when no process has
// that pid or the one that has it has ended and only waits to be reaped.
[[nodiscard]] std::optional<unsigned long long> process_start_ticks(pid_t pid);

// This process.
[[nodiscard]] ProcessIdentity this_process_identity();

// Whether the process `writer` names has ended (`writer_gone`); a start time
// of 0 (unknown) leaves the pid alone to decide, and no pid names no writer.
[[nodiscard]] bool process_gone(const ProcessIdentity& writer);

}  // namespace qm
