// The sign-in phase of `quillmesh uninstall`: every environment's session
// (and every revocation an earlier run still owes) is ended at the service
// with logout's own revocation before anything is removed, so that no
// credential the sign-ins issued outlives the toolkit.
#pragma once

#include <string>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// With a live output open, writes the lines `output` holds so far, standard
// output first, and clears them: each step of the uninstall is shown as it
// happens, and a command that is killed has shown every step it got to.
void flush_live_lines(CommandOutput& output);

// What the phase did: the phase's lines, the plan lines of a dry run and the
// texts of what was and was not revoked, for the application form.
struct SignInRevocation {
  CommandOutput output;
  std::vector<std::string> planned;
  std::vector<std::string> revoked;
  std::vector<std::string> not_revoked;
};

// Revokes the session family (and with it every harness credential) of each
// environment that has a session or an owed revocation, at most 10 s a
// request; once a request gets no answer the rest are not tried. What could
// not be revoked is named with the way to revoke it on the web. With
// `dry_run` only lists what it would revoke. With `purge` the state (and any
// pending-revoke marker) is about to go: the advice says so. Its exit code
// is always 0: a revocation the service did not confirm never keeps the
// removal from going on.
[[nodiscard]] SignInRevocation revoke_sign_ins(bool dry_run, bool purge);

}  // namespace qm::cli
