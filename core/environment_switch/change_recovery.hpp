// The recovery every command runs before it reads anything: a writer of the
// coding tools' files and the records that was killed (or lost its machine's
// power) left a journal of its change; the next command finishes or undoes
// that change, as a database recovers its journal when it opens, and sweeps
// what gone processes left in the state directory and its folders. When
// there is nothing to recover the check is one listing of the state
// directory; its folders are listed once it shows a gone process's traces (a
// journal, a lock its holder left, a staged file), since their writers hold
// a lock or journal their change there.
//
// Adding a kind of journal is one row of the table in change_recovery.cpp:
// the hidden prefix of the journal's name in the state directory, followed
// by the writer's pid and "." (".commit.<pid>.<n>.json"), whether the
// journal is a folder, and the function that recovers it. A journal names
// its writer beyond the pid, since pids are reused: a file journal holds
// JSON with a top-level member "process" whose text is
// `process_identity_line(getpid())`; a folder journal holds a file PROCESS
// with that line. A journal without it is judged by its pid alone. The
// recover function runs only once the writer is gone, under the lock of the
// tool choice; it must remove the journal last, after what it finishes or
// undoes and after the gone writer's temporaries, so that a recovery cut
// short (a signal, a kill) leaves the journal for the next command and never
// strands a temporary. It must live in this area or a lower one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What the recovery of one journal did.
struct RecoveredChange {
  // The command that was cut off ("quillmesh setup apply"), as its journal
  // names it; empty when it names none.
  std::string command;
  // It had changed something that is now back as it was (or left, below).
  bool undone = false;
  // The coding tools' files it had written that another program changed
  // since: kept as they are, and named to the user.
  std::vector<std::string> left;
  // For a change that is finished rather than undone: the sentence that
  // says what was finished (empty: none to say).
  std::string finished;
  // Why it could not be finished or undone; the journal then stays. The
  // command stops with this text.
  std::optional<std::string> refusal;
};

// One kind of journal: see the file comment.
struct ChangeJournalKind {
  std::string_view prefix;
  bool folder = false;
  RecoveredChange (*recover)(const std::string& path) = nullptr;
};

// What the recovery at a command's start did.
struct ChangeRecoveryReport {
  // The sentences (no prefix, no line end) to say on standard error before
  // the command's own output: one for each change that was undone or
  // finished, naming any file left as another program changed it and the
  // command that sets it right.
  std::vector<std::string> notes;
  // Why the command may not go on: an earlier change could not be undone.
  std::optional<std::string> refusal;
};

// Finishes or undoes every change a gone process left in the state
// directory (the kinds in the table's order, each newest first), under the
// lock of the tool choice, then sweeps the leftovers of gone writers beside
// the tools' files, in the state directory's folders and in lock folders of
// gone holders.
[[nodiscard]] ChangeRecoveryReport recover_interrupted_changes();

// The sentence said of one recovered change (see `ChangeRecoveryReport`),
// which names `repair` as the command that sets a kept file right; empty
// when nothing was undone or finished.
[[nodiscard]] std::string recovered_change_note(const RecoveredChange& change, std::string_view repair);

// The command that brings the coding tools' files `left` (kept as another
// program changed them) in line with the records as they are now: signed
// in, `setup apply` with the recorded choice of tools; signed out, a sign-in
// with the tools those files belong to.
[[nodiscard]] std::string repair_command(const std::vector<std::string>& left);

}  // namespace qm
