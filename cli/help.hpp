// Help for command phrases, the unknown-command answer with its "did you
// mean" suggestion, and the retired command forms that moved under `agent`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// The main help: the help text before the "@@ TOPICS" marker.
[[nodiscard]] std::string_view main_help();

// The main help on standard output, exit code 0.
[[nodiscard]] CommandOutput main_help_text();

// Help for the command phrase that `words` begin with; nothing when the words
// name no topic. The `workspace` topic goes to standard error with exit code 2
// (it doubles as the usage error of a bare `workspace`); every other topic and
// the login usage go to standard output with exit code 0.
[[nodiscard]] std::optional<CommandOutput> print_help(const std::vector<std::string_view>& words);

// "error: unknown command: " with `args`, an optional "did you mean: " line and
// one line naming the help to read (the group's topic for a word unknown in a
// command group, else the main help), all on standard error; exit code 2.
[[nodiscard]] CommandOutput unknown_command_output(const std::vector<std::string_view>& args);

// Suggestion candidates from the usage lines: their first words, or with
// `filter` the second words of the lines whose first word is `filter`; each
// split at "|", in line order, duplicates kept.
[[nodiscard]] std::vector<std::string_view> topic_candidate_words(std::optional<std::string_view> filter);

// The agent topic that replaced a retired command form, or nothing.
[[nodiscard]] std::optional<std::string_view> legacy_agent_command_topic(const std::vector<std::string_view>& args);

// Whether any of `words` is exactly "--require-final", "--require-active" or "--require-update".
[[nodiscard]] bool has_room_gate_flag(const std::vector<std::string_view>& words);

// The number of single-byte insertions, deletions and substitutions that turn `a` into `b`.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace qm::cli
