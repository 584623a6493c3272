// Wake report and wake policy commands.
#include "cli/commands/wake/wake.hpp"

#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "core/agents/wake_policy.hpp"
#include "core/mcp/connection.hpp"

namespace qm::cli {
namespace {

// Runs `agent wake report`, which sends one wake state to the service through an MCP tool call,
// and `agent wake get|set`, which read or change the policy store file in the state directory.
// Each command checks its words first and answers with usage text when they don't fit, so no call
// or store access happens on bad input. The policy commands share one option parser, which takes
// the limit options for `set` alone, and one JSON view, built from the effective policy for a
// workspace and optional room.
constexpr std::string_view kReportUsage =
    "usage: quillmesh agent wake report --room <id> --event <id> (--participant <id> | --runtime <label>) --state "
    "<observed|sent|running|undelivered> [--detail <text>] [--json]\n"
    "note: --participant takes sent, running, or undelivered; --runtime also takes observed.\n";
constexpr std::string_view kPolicyUsage =
    "usage: quillmesh agent wake <get --workspace <id> [--room <id>] [--json] | set <auto|ask|off> --workspace <id> "
    "[--room <id>] [--max-auto-wakes <n>] [--window-seconds <n>] [--max-consecutive-auto <n>] [--timeout-seconds "
    "<n>] [--json]>\n";

// Accepts 1 to 128 ASCII letters, digits, dots, underscores or hyphens; the ranges are spelled
// out, so the result doesn't depend on the locale.
bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the whole text as a decimal number and gives nothing otherwise. One leading plus is
// dropped because from_chars doesn't take it: "+5" gives 5, while "+", "-1" and "++5" give
// nothing.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12x", and the error code covers overflow:
  // 4294967296 fails for a 32-bit type instead of wrapping to 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Prints the request's workspace and room beside the policy and limits that apply to them. Without
// a room, `room_id` stays in the object as null, so the set of keys is the same in both cases.
std::string policy_view(const WakeLimitOptions& options, const EffectiveWakePolicy& effective) {
  json::Object view{
      {"schema", 1},
      {"workspace_id", options.workspace},
      {"room_id", options.room ? json::Value(*options.room) : json::Value(nullptr)},
      {"policy", std::string(wake_policy_text(effective.policy))},
      {"limits",
       json::Object{
           {"max_auto_wakes", effective.limits.max_auto_wakes},
           {"auto_wake_window_seconds", static_cast<unsigned long long>(effective.limits.auto_wake_window_seconds)},
           {"max_consecutive_auto", effective.limits.max_consecutive_auto},
           {"child_timeout_seconds", static_cast<unsigned long long>(effective.limits.child_timeout_seconds)}}}};
  return to_pretty_json_line(view);
}

}  // namespace

// Walks the words once, in any order; a repeated option keeps its last value. Nothing comes back
// for an unknown word, an option without a value, a bad number or a missing workspace.
std::optional<WakeLimitOptions> parse_wake_limit_options(const std::vector<std::string_view>& words,
                                                         bool allow_limits) {
  if (words.empty()) return std::nullopt;
  WakeLimitOptions options;
  std::optional<std::string> workspace;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--json") {
      options.json = true;
      continue;
    }
    const bool limit = word == "--max-auto-wakes" || word == "--window-seconds" || word == "--max-consecutive-auto" ||
                       word == "--timeout-seconds";
    // With `allow_limits` false the limit options count as unknown words, so `get` refuses them.
    if (word != "--room" && word != "--workspace" && !(limit && allow_limits)) return std::nullopt;
    if (i + 1 >= words.size()) return std::nullopt;
    // The next word is taken as the value whatever it looks like: `--room --json` names a room
    // "--json" and leaves the JSON flag off.
    const std::string_view value = words[++i];
    if (word == "--room") {
      options.room = std::string(value);
    } else if (word == "--workspace") {
      workspace = std::string(value);
    } else if (word == "--max-auto-wakes" || word == "--max-consecutive-auto") {
      const auto number = parse_unsigned<std::uint32_t>(value);
      if (!number) return std::nullopt;
      (word == "--max-auto-wakes" ? options.max_auto_wakes : options.max_consecutive_auto) = number;
    } else {
      const auto number = parse_unsigned<std::uint64_t>(value);
      if (!number) return std::nullopt;
      (word == "--window-seconds" ? options.window_seconds : options.timeout_seconds) = number;
    }
  }
  // An empty room is refused because callers pass "" to the policy lookup to mean that no room was
  // given.
  if (!workspace || workspace->empty() || (options.room && options.room->empty())) return std::nullopt;
  options.workspace = std::move(*workspace);
  return options;
}

CommandOutput cmd_agent_wake_report(const std::vector<std::string_view>& words, bool refresh_forbidden) {
  const CommandOutput usage = usage_error(std::string(kReportUsage));
  if (words.empty()) return usage;
  bool json_flag = false;
  std::optional<std::string> room, event, state, detail, runtime, participant;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--json") {
      json_flag = true;
      continue;
    }
    // Points at the variable the option fills, so one piece of code below stores the value for all
    // six options.
    std::optional<std::string>* slot = nullptr;
    if (word == "--room")
      slot = &room;
    else if (word == "--event")
      slot = &event;
    else if (word == "--state")
      slot = &state;
    else if (word == "--detail")
      slot = &detail;
    else if (word == "--runtime")
      slot = &runtime;
    else if (word == "--participant")
      slot = &participant;
    else
      return usage;
    // An option that is the last word has no value and counts as absent.
    if (i + 1 >= words.size()) {
      // The reset also drops a value given earlier: `--detail a --detail` sends a null detail,
      // while a trailing `--room` ends in the usage text because a room is required.
      slot->reset();
      break;
    }
    *slot = std::string(words[++i]);
  }
  if (!room || !event || !state) return usage;
  // The target is a participant or a runtime label, exactly one of them. The `observed` state is
  // accepted just for a runtime.
  const bool participant_form = participant.has_value();
  if (participant_form) {
    if (runtime || (*state != "sent" && *state != "running" && *state != "undelivered")) return usage;
  } else if (!runtime || (*state != "observed" && *state != "sent" && *state != "running" && *state != "undelivered")) {
    return usage;
  }
  const std::string& target = participant_form ? *participant : *runtime;
  // The detail text is free-form and isn't held to the identifier rule; it travels as an escaped
  // JSON string.
  if (!is_identifier(*room) || !is_identifier(*event) || !is_identifier(target)) return usage;

  json::Object arguments{{"room_id", *room}};
  arguments.push_back(participant_form ? "target_participant_id" : "target_runtime", target);
  arguments.push_back("event_id", *event);
  arguments.push_back("state", *state);
  arguments.push_back("detail", detail ? json::Value(*detail) : json::Value(nullptr));
  const auto result =
      mcp::resolve_mcp_connection("quillmesh_report_room_wake", json::write_compact(arguments), 30, refresh_forbidden);
  if (!result) {
    // The failure's own line already carries the "error: " prefix.
    std::string_view message = result.error().message;
    if (message.starts_with("error: ")) message.remove_prefix(7);
    return CommandOutput{
        .stdout_text = {}, .stderr_text = "error: wake report failed: " + std::string(message), .exit_code = 1};
  }
  // The JSON form passes the tool's result text through as it came.
  if (json_flag) return CommandOutput{.stdout_text = *result, .stderr_text = {}, .exit_code = 0};
  return CommandOutput{.stdout_text = fmt::format("Reported wake state '{}' for {} {}.\n", *state,
                                                  participant_form ? "participant" : "runtime", target),
                       .stderr_text = {},
                       .exit_code = 0};
}

CommandOutput cmd_agent_wake_policy(const std::vector<std::string_view>& words, const std::string& state_dir) {
  const CommandOutput usage = usage_error(std::string(kPolicyUsage));
  if (words.empty() || (words[0] != "get" && words[0] != "set")) return usage;
  const std::string path = (std::filesystem::path(state_dir) / kWakePolicyFileName).string();
  if (words[0] == "get") {
    const std::vector<std::string_view> rest(words.begin() + 1, words.end());
    const auto options = parse_wake_limit_options(rest, false);
    // Parsing failed, so there is no parsed JSON flag to consult; the raw words are searched
    // instead, and a caller that asked for JSON gets the error as JSON too.
    if (!options) return has_word(rest, "--json") ? json_error_output(usage) : usage;
    if (!options->json) return usage;
    const WakePolicyStore store = load_wake_policy_store(path);
    return CommandOutput{.stdout_text = policy_view(
                             *options, effective_wake_policy(store, options->workspace, options->room.value_or(""))),
                         .stderr_text = {},
                         .exit_code = 0};
  }
  if (words.size() < 2) return usage;
  const auto policy = parse_wake_policy(words[1]);
  // Narrows the choice to these three exact spellings, whatever else the parser may accept. The
  // word is echoed in the final message.
  if (!policy || (words[1] != "auto" && words[1] != "ask" && words[1] != "off")) return usage;
  const auto options = parse_wake_limit_options(std::vector<std::string_view>(words.begin() + 2, words.end()), true);
  if (!options) return usage;
  // Policy and limits change inside one callback, so both go through a single store update.
  const auto saved = update_wake_policy_store(path, [&](WakePolicyStore& store) {
    if (options->room) {
      set_room_wake_policy(store, options->workspace, *options->room, *policy);
    } else {
      set_workspace_wake_policy(store, options->workspace, *policy);
    }
    if (options->max_auto_wakes || options->window_seconds || options->max_consecutive_auto ||
        options->timeout_seconds) {
      // Limits belong to the workspace even when a room is named. Starting from the current ones
      // keeps what wasn't given: `--window-seconds 60` alone leaves the other three as they were.
      WakeLimits limits = workspace_wake_policy(store, options->workspace).limits;
      if (options->max_auto_wakes) limits.max_auto_wakes = *options->max_auto_wakes;
      if (options->window_seconds) limits.auto_wake_window_seconds = *options->window_seconds;
      if (options->max_consecutive_auto) limits.max_consecutive_auto = *options->max_consecutive_auto;
      if (options->timeout_seconds) limits.child_timeout_seconds = *options->timeout_seconds;
      set_workspace_wake_limits(store, options->workspace, limits);
    }
  });
  // The reason says what to do: a damaged file is left alone until the user
  // repairs or removes it.
  if (!saved) {
    return CommandOutput{.stdout_text = {},
                         .stderr_text = fmt::format("error: could not write wake policy: {}.\n", saved.error().message),
                         .exit_code = 1};
  }
  if (options->json) {
    // The view is computed from the store the update returned, so it shows the policy in effect
    // after the change without loading the file again.
    return CommandOutput{.stdout_text = policy_view(
                             *options, effective_wake_policy(*saved, options->workspace, options->room.value_or(""))),
                         .stderr_text = {},
                         .exit_code = 0};
  }
  const std::string target = options->room
                                 ? fmt::format("room '{}' in workspace '{}'", *options->room, options->workspace)
                                 : fmt::format("workspace '{}'", options->workspace);
  return CommandOutput{.stdout_text = fmt::format("Set wake policy for {} to '{}'.\n", target, words[1]),
                       .stderr_text = {},
                       .exit_code = 0};
}

}  // namespace qm::cli
