// The recovery every command runs before it reads anything: a writer of the
// coding tools' files and the records that was killed (or lost its machine's
// power) left a journal of its change; the next command undoes that change,
// as a database recovers its journal when it opens, and sweeps what the gone
// process left beside the files. When there is nothing to recover the check
// is one listing of the state directory.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Whether the state directory `state_dir` holds anything a gone process
// left: a commit journal, a snapshot directory, a lock whose holder is gone,
// or a staged file or kept original of a gone writer. One listing; a missing
// directory holds nothing.
[[nodiscard]] bool interrupted_change_left(const std::string& state_dir);

// Undoes every change a gone process left half made in the state directory
// (commit journals first, then the snapshots of whole changes, newest first),
// under the lock of the tool choice, then sweeps the leftovers of gone
// writers beside the tools' files and in the lock directories. Nothing when
// all is in order (or nothing was left); else the error line's text, which
// says what could not be undone and what to run.
[[nodiscard]] std::optional<std::string> recover_interrupted_changes();

}  // namespace qm
