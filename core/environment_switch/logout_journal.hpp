// A sign-out is one change from the moment the user asks for it: logout
// journals it in the state directory before it takes the first credential out
// of a coding tool, and a command that finds the journal of a process that is
// gone finishes it (the tools' Quillmesh bearers out, the session ended here,
// its revocation at the service sent or owed), so that no one is left half
// signed out. The credential strip itself is shared by logout and the
// recovery.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process/process_identity.hpp"

namespace qm {

// The journal of one sign-out in progress: "<state>/.logout.<pid>.json".
struct SignOutJournal {
  std::string path;
  ProcessIdentity writer;
  std::string environment;
  std::string mcp_url;
  std::string session_path;
  // What tells the session apart from a later sign-in's: its grant family,
  // and when it has none, the SHA-256 of its access token (never the token).
  std::string family_id;
  std::string token_digest;
  // The service confirmed the session's grant family gone.
  bool revoked = false;
};

// Whether `name`, an entry of a state directory, is a sign-out journal; its
// writer's pid when it is.
[[nodiscard]] std::optional<pid_t> sign_out_journal_pid(std::string_view name);

// Writes this process's journal for ending the session at `session_path` of
// environment `environment` (its MCP URL `mcp_url`) in `state_dir`; the
// session's `family_id` and `access_token` tell it apart. The error text says
// why it could not be written.
[[nodiscard]] std::expected<SignOutJournal, std::string> begin_sign_out_journal(
    const std::string& state_dir, std::string_view environment, std::string_view mcp_url,
    const std::string& session_path, std::string_view family_id, std::string_view access_token);

// Records in `journal` that the service confirmed the family gone; false
// when the journal could not be rewritten (a recovery then owes the
// revocation again, which the service answers as done).
bool note_sign_out_revoked(SignOutJournal& journal);

// Removes the journal: the sign-out is complete.
void end_sign_out_journal(const SignOutJournal& journal);

// Whether the entry `name` of `state_dir` is the journal of a sign-out whose
// process is gone.
[[nodiscard]] bool interrupted_sign_out_left(const std::string& state_dir, std::string_view name);

// Takes the Quillmesh bearers of the session at `session_path` (signed in
// against `mcp_url`) out of every coding tool, one tool file at a time: each
// bearer the session recorded issuing, and every other bearer the record of
// issued bearers names (one a sign-in or setup that was cut off wrote before
// it recorded its grant, one of a grant replaced since, or one of a family
// owed its revocation) but one another live session records. A bearer
// nothing records is the user's and stays. `after_each`, when given, runs
// after each tool file changed, with the tool's key. Problems are added to
// `warnings`; the keys of the tools changed are returned in order. The record
// is pruned of what no tool file holds any more.
std::vector<std::string> strip_session_bearers(const std::string& session_path, std::string_view mcp_url,
                                               std::vector<std::string>& warnings,
                                               const std::function<void(const std::string&)>& after_each = {});

// Drops from the record of issued bearers every bearer that no coding tool's
// file (its configuration, Hermes's `.env`) holds any more; nothing when a
// file cannot be read. The caller holds the tool-choice lock and has no
// change of its own armed, which could put an older file back; or it names
// in `only` the bearers it may drop, none of which an older file can hold
// (those it issued itself and gave back).
void prune_issued_bearers_no_tool_holds(const std::set<std::string>* only = nullptr);

// Whether the session file at `path` belongs to `mcp_url`: its `url` is the
// URL exactly and its `issuer`, when a string, is the URL's origin (trailing
// "/" and one "/mcp" ignored).
[[nodiscard]] bool session_file_matches_url(const std::string& path, std::string_view mcp_url);

// Finishes every sign-out of `state_dir` whose process is gone: the tools'
// bearers out, the session removed (its revocation, when the service had not
// confirmed it, owed in a "pending-revoke-<family>.json" marker that `auth
// reconcile`, the next sign-in and `logout` send), the journal removed; says
// so on standard error. The caller holds the tool-choice lock. A journal
// whose session a newer sign-in replaced goes without touching anything.
void recover_interrupted_logout(const std::string& state_dir);

}  // namespace qm
