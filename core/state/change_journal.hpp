// The journals of changes that a command writes into the state directory
// before its first rename and removes after its last: a hidden file named by
// the writer's pid (".<kind>.<pid>.json") that holds the writer's start time,
// so that a later process with the same pid does not pass for the writer.
// The next command finds the journal of a gone writer and finishes or undoes
// its change from what the journal says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_identity.hpp"

namespace qm {

// A process as a journal names it: its pid and its start time in clock ticks
// since boot (the 22nd field of /proc/<pid>/stat; 0 when it could not be read).
struct JournalWriter {
  pid_t pid = 0;
  unsigned long long started = 0;
};

// This process.
[[nodiscard]] JournalWriter this_journal_writer();

// Whether the writer is gone: no process has its pid, or the process that
// has it started at another time. A process that cannot be looked at counts
// as there.
[[nodiscard]] bool journal_writer_gone(const JournalWriter& writer);

// ".<kind>.<pid>.json" in `state_dir` for this process.
[[nodiscard]] std::string change_journal_path(const std::string& state_dir, std::string_view kind);

// The pid in `name` when it is the name of a journal of `kind`
// (".<kind>.<pid>.json"); 0 otherwise.
[[nodiscard]] pid_t change_journal_pid(std::string_view name, std::string_view kind);

// Writes the journal `body` (with "pid" and "started" of this process added
// first) at `path`, synced with its directory before this returns, so that
// it is on disk before anything it describes is changed. Replaces a journal
// this process wrote there before.
[[nodiscard]] IoResult<void> write_change_journal(const std::string& path, const json::Object& body);

// The journal at `path` and its writer; nothing when it is missing or cannot
// be read as one (a journal cut short by a power loss was written before
// anything it describes).
struct ReadJournal {
  JournalWriter writer;
  json::Object body;
};
[[nodiscard]] std::optional<ReadJournal> read_change_journal(const std::string& path);

// Whether the entry `name` of `state_dir` is a journal of `kind` whose writer
// is gone. Reads the journal only when the name matches.
[[nodiscard]] bool change_journal_left(const std::string& state_dir, std::string_view name, std::string_view kind);

// The journals of `kind` in `state_dir` whose writers are gone.
[[nodiscard]] std::vector<std::string> left_change_journals(const std::string& state_dir, std::string_view kind);

// Removes the temporaries the atomic writer of the gone journal writer `pid`
// left in `dir`; does nothing while another process has that pid (its own
// temporaries carry it too). This process's pid always counts as gone.
void remove_journal_writer_temporaries(const std::string& dir, pid_t pid);

// Removes the journal at `path` and syncs its directory; a missing one counts
// as removed.
[[nodiscard]] IoResult<void> remove_change_journal(const std::string& path);

// Keeps a sentence the recovery of a journal says to the user (what it
// finished, a file it left as another program changed it), without a
// prefix or line end; the recovery at a command's start says them all
// together, where the command lets it speak.
void tell_recovery(std::string sentence);

// The sentences kept by `tell_recovery` since the last call, oldest first.
[[nodiscard]] std::vector<std::string> take_recovery_notes();

}  // namespace qm
