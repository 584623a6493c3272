// The commands whose handlers are not part of this build yet (the rows of
// the command table with a pending name), and the answer they give: an
// error, never a pretended success.
#pragma once

#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// The pending names of the command table, each once, in the order of the table.
[[nodiscard]] std::vector<std::string_view> pending_commands();

// Whether `command_words` (for example "skills sync") is the pending name of a row.
[[nodiscard]] bool is_pending_command(std::string_view command_words);

// The answer of a pending handler: standard error "error: `<command_words>` is
// not available in this build yet", exit code 1; with `json` the JSON error
// envelope on standard output with the code "not_available" instead.
[[nodiscard]] CommandOutput pending_output(std::string_view command_words, bool json);

// `pending_output` for a command line: `json` is set when a word of `args` is "--json".
[[nodiscard]] CommandOutput pending_output_for(std::string_view command_words,
                                               const std::vector<std::string_view>& args);

}  // namespace qm::cli
