// The silent repair of the chosen tools' session hooks before a command,
// under the lock of the tool choice, so that it never writes a hook back
// into a tool that a command running beside it has just deselected.
#pragma once

namespace qm {

// Repairs the session hooks of the chosen tools when one is missing or
// stale: the check reads the files without the lock, and only a repair that
// is needed takes it (waiting a few seconds at most; a busy lock leaves the
// repair to a later command) and then reads the choice and the files again.
void repair_agent_hooks_under_choice_lock();

}  // namespace qm
