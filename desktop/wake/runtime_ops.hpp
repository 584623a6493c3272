// The production operations of wake activation: agents started as plain
// children of their own process group (npm command shims resolved to
// Node.js), wake receipts through `quillmesh agent wake report`, the clock,
// the process probe, the coding tools' session stores and fresh UUIDs; and
// the context the tray builds from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// The wall-clock time in whole Unix seconds, 0 before 1970.
[[nodiscard]] std::uint64_t now_unix_seconds();

// Whether the process exists (signal 0 succeeds or is refused). Pid 0, pids
// above the kernel's range and the tray's own pid are never alive.
[[nodiscard]] bool process_alive(std::uint32_t pid);

// A random version-4 UUID, lower-case and hyphenated.
[[nodiscard]] std::string random_uuid_v4();

// Where the coding tools keep their session transcripts.
struct AgentSessionStores {
  std::optional<std::string> codex_sessions;
  std::optional<std::string> claude_projects;
};
// From `CODEX_HOME` and `CLAUDE_CONFIG_DIR`, else below `home`.
[[nodiscard]] AgentSessionStores agent_session_stores(const std::optional<std::string>& home);

// Whether the tool keeps a transcript of the session: for `codex` a file
// ending in "-<id>.jsonl" or "-<id>.jsonl.zst" within three levels of the
// sessions directory, for `claude-code` "<id>.jsonl" one level below the
// projects directory. Links are not followed; other labels give false.
[[nodiscard]] bool session_transcript_exists(const AgentSessionStores& stores, std::string_view runtime_label,
                                             std::string_view session_id);

// The directories agent programs are looked up in: the tray's PATH, then
// the PATH of command-line children (empty entries dropped).
[[nodiscard]] std::vector<std::string> agent_cli_search_path();

// The program and arguments to start for `program`: an npm shim of an
// agent becomes Node.js with its script; anything else stays.
[[nodiscard]] std::pair<std::string, std::vector<std::string>> resolve_launch_executable(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& dirs);

// Starts `spec` as a child leading its own process group, its standard
// streams on the null device. It has no terminal, so typing into it fails.
[[nodiscard]] WakeSpawnOutcome spawn_plain_wake_child(const WakeLaunchSpec& spec);

// Whether `text` may stand in a receipt: 1 to 128 of A-Z a-z 0-9 "-._", not
// beginning with "-" (it would read as an option of the reporter).
[[nodiscard]] bool is_receipt_token(std::string_view text);

// The arguments of `agent wake report` for `receipt`, or none when it is not
// reported: bad ids, or a state the addressee does not take.
[[nodiscard]] std::optional<std::vector<std::string>> wake_receipt_arguments(const WakeReceipt& receipt);

// The repository name (from the `origin` URL, else the top-level directory's
// name) and the branch (none for a detached head) of the checkout holding
// `dir`; none for anything that is not a directory in a git checkout.
[[nodiscard]] std::optional<GitCheckoutInfo> probe_git_checkout(const std::string& dir);

// Starts the reporter for `receipt` and does not wait for it.
void report_wake_receipt(const WakeReceipt& receipt);

// The tray's context for `state_dir`, with the production operations.
[[nodiscard]] WakeRuntimeContext production_wake_context(const std::optional<std::string>& state_dir,
                                                         const std::optional<std::string>& home);

}  // namespace qm::tray::wake
