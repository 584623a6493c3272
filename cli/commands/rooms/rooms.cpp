// The option values are not checked here: the bodies check identifiers.
#include "cli/commands/rooms/rooms.hpp"
#include "cli/commands/common/json_output.hpp"

#include <expected>
#include <string>

#include "cli/commands/agent/agent.hpp"
#include "cli/commands/rooms/rooms_events.hpp"
#include "cli/commands/rooms/rooms_list.hpp"
#include "cli/help.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// Joins views with `+=`, as `std::string` and `std::string_view` have no common `+` before C++26.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) out += p;
  return out;
}

// A usage error of the option check, in the JSON error form when `json` is set.
CommandOutput options_error(std::string message, bool json) {
  CommandOutput error = usage_error(std::move(message));
  return json ? json_error_output(error) : error;
}

// The options of `rooms list` and `rooms events`.
struct RoomsOptions {
  // These are views into the argument text, which must outlive the command body that receives
  // them.
  std::optional<std::string_view> runtime;
  std::optional<std::string_view> room;
  std::optional<std::string_view> after_event_id;
  bool json = false;
};

// Walks the words once and points `slot` at the option the flag fills. Each subcommand accepts
// only its own flags, so `--room` is unknown to `list` and `--runtime` to `events`. A repeated
// flag keeps its last value.
std::expected<RoomsOptions, CommandOutput> parse_rooms_options(std::string_view subcommand, const Words& words) {
  RoomsOptions options;
  // Set before the loop, so that an error at the first word is in JSON form even if `--json` comes
  // last.
  options.json = has_word(words, "--json");
  const bool is_list = subcommand == "list";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--json") continue;
    std::optional<std::string_view>* slot = nullptr;
    if (is_list && w == "--runtime") slot = &options.runtime;
    if (!is_list && w == "--room") slot = &options.room;
    if (!is_list && w == "--after-event-id") slot = &options.after_event_id;
    // No slot means the word is neither a flag of this subcommand nor the value of one; stray
    // plain words are refused here too.
    if (!slot) {
      return std::unexpected(
          options_error(concat({"error: unknown flag for rooms ", subcommand, ": ", w, "\n"}), options.json));
    }
    // The flag is the last word, so reading the next one would run past the end.
    if (i + 1 >= words.size()) {
      return std::unexpected(
          options_error(concat({"error: rooms ", subcommand, ": ", w, " needs a value.\n"}), options.json));
    }
    *slot = words[++i];
  }
  // `handle_rooms_events` dereferences both options without a check and relies on this test.
  // `list` has no required option.
  if (!is_list && (!options.room || !options.after_event_id)) {
    return std::unexpected(options_error("error: rooms events needs --room and --after-event-id.\n", options.json));
  }
  return options;
}

}  // namespace

std::optional<CommandOutput> handle_rooms_status(const CommandCall& call) {
  // Returning nothing leaves the call to another handler. `rest(1)` keeps the word `status` in
  // front, while the handlers below use `rest(2)` to drop the subcommand, which the parser would
  // refuse as an unknown flag.
  if (has_room_gate_flag(call.rest(1))) return std::nullopt;
  return cmd_agent_room(call.rest(1));
}

std::optional<CommandOutput> handle_rooms_list(const CommandCall& call) {
  auto options = parse_rooms_options("list", call.rest(2));
  if (!options) return std::move(options).error();
  return cmd_rooms_list(options->runtime, options->json, call.no_refresh);
}

std::optional<CommandOutput> handle_rooms_events(const CommandCall& call) {
  auto options = parse_rooms_options("events", call.rest(2));
  if (!options) return std::move(options).error();
  return cmd_rooms_events(*options->room, *options->after_event_id, options->json, call.no_refresh);
}

}  // namespace qm::cli
