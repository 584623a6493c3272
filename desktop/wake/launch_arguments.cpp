// Resume and fork argument vectors of the coding tools.
#include "desktop/wake/launch_arguments.hpp"

namespace qm::tray::wake {

namespace {

// Checks session ids and builds the command words that resume or fork a coding tool's session.
// Each of the three builders tests its ids first, then matches the runtime label exactly and
// returns nothing for a label it does not know. The result holds the program first and no prompt,
// so the caller has to add one.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Copies each view into an owned string, so the result stays valid after the caller's session id
// is gone.
std::vector<std::string> words(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// The rule for the first character keeps an id from being read as an option: "-p" is refused,
// "a-1" passes.
bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !is_alnum(id.front())) return false;
  for (const char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> resume_one_shot_arguments(std::string_view runtime_label,
                                                                  std::string_view session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  if (runtime_label == "claude-code") {
    return words({"claude", "--allowedTools", kQuillmeshToolAllowance, "-p", "--resume", session_id});
  }
  if (runtime_label == "codex") return words({"codex", "exec", "--sandbox", "workspace-write", "resume", session_id});
  // `-p` stands last here, so a prompt appended to the vector follows it directly.
  if (runtime_label == "grok") return words({"grok", "--allow", kQuillmeshToolAllowance, "--resume", session_id, "-p"});
  return std::nullopt;
}

// There is no interactive form for `grok`, although it has a one-shot one.
std::optional<std::vector<std::string>> resume_interactive_arguments(std::string_view runtime_label,
                                                                     std::string_view session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  if (runtime_label == "claude-code") {
    return words({"claude", "--allowedTools", kQuillmeshToolAllowance, "--resume", session_id});
  }
  if (runtime_label == "codex") {
    return words({"codex", "-c", "disable_paste_burst=true", "--sandbox", "workspace-write", "resume", session_id});
  }
  return std::nullopt;
}

std::optional<ForkLaunch> fork_session_arguments(std::string_view runtime_label, std::string_view parent_session_id,
                                                 std::string_view new_session_id) {
  // Both ids are checked before the label, so an unsafe new id is refused for `codex` too, where
  // it does not reach the command line.
  if (!is_safe_session_id(parent_session_id) || !is_safe_session_id(new_session_id)) return std::nullopt;
  if (runtime_label == "claude-code") {
    return ForkLaunch{words({"claude", "--allowedTools", kQuillmeshToolAllowance, "--resume", parent_session_id,
                             "--fork-session", "--session-id", new_session_id}),
                      std::string(new_session_id), false};
  }
  if (runtime_label == "codex") {
    return ForkLaunch{
        words({"codex", "-c", "disable_paste_burst=true", "--sandbox", "workspace-write", "fork", parent_session_id}),
        std::string(new_session_id), true};
  }
  return std::nullopt;
}

}  // namespace qm::tray::wake
