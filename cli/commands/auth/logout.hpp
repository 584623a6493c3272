// `quillmesh logout`: ends the active environment's OAuth session, strips the
// harness credentials it gave the coding tools, and has the service revoke
// its grant family (or keeps the session as a marker for a later retry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/auth/session_lock.hpp"
#include "core/environment_switch/switch_recovery.hpp"

namespace qm::cli {

// The hold of the guarded signals over a command that changes things step by
// step (logout, uninstall): a signal ends it only between two of its steps,
// as one that changed nothing before its first change, and after it with a
// line of what is done.
class GuardedSteps {
 public:
  GuardedSteps() = default;
  GuardedSteps(const GuardedSteps&) = delete;
  GuardedSteps& operator=(const GuardedSteps&) = delete;

  // Holds the signals when the command runs under the guard.
  void take();
  // Whether the signals are held.
  [[nodiscard]] bool held() const { return m_hold.has_value(); }
  // Ends the process for a signal that came while nothing was changed.
  void stop_unchanged();
  // Ends the process for a signal that came after a change: writes `out`
  // and `err`, then the guard's line with the warning `note`.
  void stop_after_change(const std::string& note, std::string_view out, std::string_view err);
  // The command ends with `out`. After a change (`changed`) the hold lasts
  // until the process exits, and a signal from now on ends it with `note`.
  void finish(const CommandOutput& out, bool changed, std::string note);

 private:
  struct Parked {
    SignalHold hold;
    std::string note;
  };
  static void at_exit();

  std::optional<SignalHold> m_hold;
  // Never freed: the process ends with it.
  static inline Parked* s_parked = nullptr;
};

// "warning: {text}\n" for every entry of `warnings`, in order.
[[nodiscard]] std::string format_warning_lines(const std::vector<std::string>& warnings);

// Whether the session file at `path` belongs to `mcp_url`: its `url` is the
// URL exactly and its `issuer`, when a string, is the URL's origin (trailing
// "/" and one "/mcp" ignored).
[[nodiscard]] bool oauth_session_matches_environment(const std::string& path, std::string_view mcp_url);

// How ending one environment's session went.
enum class SignOutState : std::uint8_t {
  no_session,       // nothing to end: no session, or a token variable signs in
  signed_out,       // the local session is gone
  revocation_owed,  // the service did not confirm; the session stays as a pending-revoke marker
  replaced,         // a newer sign-in replaced the session, which was left in place
  failed,           // a local removal failed; `output` says which
};

// What ending one environment's session did, and what `logout` prints for it.
struct EnvironmentSignOut {
  SignOutState state = SignOutState::no_session;
  // The service confirmed the session's grant family gone (with every
  // harness credential issued from it).
  bool confirmed = false;
  // A revocation request got no answer within its limit.
  bool no_answer = false;
  // A tool file or the session changed.
  bool changed = false;
  // The tools (client keys) the session had issued harness credentials to.
  std::vector<std::string> harnesses;
  CommandOutput output;
};

// Ends the OAuth session of environment `name` (its MCP URL `mcp_url`) in
// the state directory `state`, holding `lock` (the OAuth session lock) until
// the reads are done: revokes its grant family at the service and removes
// the session, or keeps it as a pending-revoke marker when the service does
// not confirm. With `strip_tool_bearers` (the logout command) the tools'
// Quillmesh bearers of the session are removed from their files first, and
// the whole sign-out is journaled for the next command to finish.
[[nodiscard]] EnvironmentSignOut sign_out_environment(DirLock lock, const std::string& state, const std::string& name,
                                                      const std::string& mcp_url, bool strip_tool_bearers);

// Runs `logout` with the words after it.
[[nodiscard]] CommandOutput run_logout(const std::vector<std::string_view>& args);

// The command-table handler.
[[nodiscard]] std::optional<CommandOutput> handle_logout(const CommandCall& call);

}  // namespace qm::cli
