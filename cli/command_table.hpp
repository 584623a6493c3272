// The one table of the program's commands. A row holds everything the program
// knows about one command phrase: its words, its handler, its help topic, the
// rules of the checks that run before it, its serve-channel operation, and
// whether its handler is in this build. The router, the entry's checks, the
// help topics, the serve allowlist and the pending list are all read from it,
// so adding a command is one row and one handler.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

struct EntryServices;
struct CommandRow;

// One run of a row's handler.
struct CommandCall {
  const CommandRow& row;
  // The whole command line after the program name and a leading `--dry-run`.
  const std::vector<std::string_view>& args;
  // Forbids refreshing an expired OAuth session.
  bool no_refresh = false;
  // True when the command-line entry runs the row: the handler may write
  // progress as it goes. False in the router (and so in the serve channel),
  // where everything must come back in the result.
  bool live_output = false;
  // The entry's services; null when the router runs the row.
  const EntryServices* services = nullptr;

  // The words of `args` from position `k` onward (empty past the end).
  [[nodiscard]] std::vector<std::string_view> rest(std::size_t k) const;
};

// A row's handler: the command's result, or nothing to let the later rows try
// the command line. A handler that prints for itself returns its status with
// empty texts.
using CommandHandler = std::optional<CommandOutput> (*)(const CommandCall&);

// How a row's words meet a command line.
enum class RowMatch : std::uint8_t {
  prefix,  // the command line begins with the words
  exact,   // the command line is the words, nothing more
};

// Who may run a row.
enum class RowReach : std::uint8_t {
  router,      // the router, so the command-line entry and the serve channel
  entry_only,  // only the command-line entry (commands that print for themselves)
};

// How the uninstall transaction lock gate treats a command.
enum class LockGateRule : std::uint8_t {
  skip,            // `uninstall --app` never meets the gate
  desktop_exempt,  // passes when the lock is the desktop-install transaction of its owner
  tray_uninstall,  // passes when the lock belongs to QM_UNINSTALL_TRANSACTION_ID
  gate,            // every other command
};

// A named read operation of the serve channel and the command line it runs.
// In `argv` the words "<room_id>" and "<after_event_id>" stand for the
// request's identifiers.
struct ServeOperation {
  std::string_view name;
  std::string_view argv;
};

// One command phrase. A row without handler and pending name is a command
// group: it carries help and rules, and its command lines end as unknown
// commands.
struct CommandRow {
  std::string_view words;  // the phrase, words separated by one space
  RowMatch match = RowMatch::prefix;
  RowReach reach = RowReach::router;
  CommandHandler handler = nullptr;
  // Not empty while the command's body is not in this build: the row answers
  // the pending error naming these words (after its handler's own checks
  // when it has a handler).
  std::string_view pending;
  std::string_view help_topic;  // the topic its help shows; empty for hidden commands
  bool dry_run = false;         // a leading `--dry-run` is accepted
  bool signal_guard = false;    // SIGINT, SIGTERM and SIGHUP are blocked before anything runs
  bool update_notice = true;    // the once-a-day update notice may show
  bool hook_repair = true;      // the automatic agent-hook repair runs first
  // A read or a preview: it writes nothing into a tool's file, so no hook
  // repair runs before it, and a damaged choice record is still named.
  bool read_only = false;
  LockGateRule lock_gate = LockGateRule::gate;
  // Seconds within which every service request of the command ends, however
  // many it makes; 0 leaves each request to its own limit.
  std::uint16_t deadline_seconds = 0;
  // The deadline holds for each service request from its own start instead.
  bool deadline_per_request = false;
  ServeOperation serve{};  // empty name: no serve operation
};

// Every row, in matching order: more specific phrases before the ones they extend.
[[nodiscard]] std::span<const CommandRow> command_table();

// Whether `args` begins with the words of `phrase`.
[[nodiscard]] bool starts_with_words(const std::vector<std::string_view>& args, std::string_view phrase);

// The number of words of `phrase`.
[[nodiscard]] std::size_t phrase_word_count(std::string_view phrase);

// The words of `phrase`.
[[nodiscard]] std::vector<std::string_view> phrase_words(std::string_view phrase);

// Whether `row` matches the command line `args`.
[[nodiscard]] bool row_matches(const CommandRow& row, const std::vector<std::string_view>& args);

// The first row that matches `args`, whatever its reach; its rules are the
// command line's rules. Nothing when no row matches.
[[nodiscard]] const CommandRow* find_command_row(const std::vector<std::string_view>& args);

// Runs the row of `call`: its handler, or the pending answer of a pending row
// without one; nothing for a command group.
[[nodiscard]] std::optional<CommandOutput> run_command_row(const CommandCall& call);

// The pending answer of the call's row (its `pending` words, in the JSON form
// when a word of the command line is "--json").
[[nodiscard]] CommandOutput pending_answer(const CommandCall& call);

}  // namespace qm::cli
