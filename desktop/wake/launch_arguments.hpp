// The argument vectors that continue a coding tool's session: a one-shot
// resume that runs one turn, an interactive resume, and a fork that goes on
// from the parent session under a new one. Session ids reach the tools as
// positional words, so an id outside the safe form counts as no session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::tray::wake {

// The service's MCP tools, as the tools' allowance options name them.
inline constexpr std::string_view kQuillmeshToolAllowance = "mcp__quill-mesh";

// Whether `id` may stand as a session id: 1 to 128 characters of ASCII
// letters, digits and "._:-", the first a letter or digit.
[[nodiscard]] bool is_safe_session_id(std::string_view id);

// A fork's arguments, its new session id, and whether the program picks the
// fork's id itself (the given id is then not part of the arguments).
struct ForkLaunch {
  std::vector<std::string> arguments;
  std::string new_session_id;
  bool agent_assigns_session_id = false;
  friend bool operator==(const ForkLaunch&, const ForkLaunch&) = default;
};

// `claude-code`, `codex` and `grok` (exact labels); none for any other label
// and for a session id that is not safe.
[[nodiscard]] std::optional<std::vector<std::string>> resume_one_shot_arguments(std::string_view runtime_label,
                                                                                std::string_view session_id);
// `claude-code` and `codex`; none for an empty or unsafe session id.
[[nodiscard]] std::optional<std::vector<std::string>> resume_interactive_arguments(std::string_view runtime_label,
                                                                                   std::string_view session_id);
// `claude-code` and `codex`; none when either id is empty or unsafe.
[[nodiscard]] std::optional<ForkLaunch> fork_session_arguments(std::string_view runtime_label,
                                                               std::string_view parent_session_id,
                                                               std::string_view new_session_id);

}  // namespace qm::tray::wake
