// The command line's words as every command reads them: "--name=value" is
// the option "--name" followed by its value, and a lone "--" ends the
// options, so that what follows is never read as one.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qm::cli {

// `args` (the words after the program name) with each "--name=value" before
// a lone "--" split into "--name" and "value", and that "--" removed. A word
// after it that begins with "-" (other than "-" itself) is an operand: when
// `path_operands`, it becomes "./" followed by the word (the same file);
// otherwise no command takes it and the error says so. Command lines of the
// machine interfaces (the agent hooks, the serve channel, the installers'
// steps, the internal helpers) and of `help` stay as they are.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> option_words(const std::vector<std::string>& args);

}  // namespace qm::cli
