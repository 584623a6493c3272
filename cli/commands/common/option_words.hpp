// The command line's words as every command reads them: "--name=value" is
// the option "--name" followed by its value, and a lone "--" ends the
// options, so that what follows is never read as one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// A command's refusal "error: unknown flag for <command>: <word>" as the
// user wrote the word: the value of "--name=<word>" refused as an option is
// "--name does not take a value", and a word that is no option at all is an
// unexpected argument. None when `error_text` is another text or the word
// was written as an option, or for the machine interfaces' command lines.
// `written` holds the words as the user typed them.
[[nodiscard]] std::optional<std::string> unknown_flag_as_written(std::string_view error_text,
                                                                 const std::vector<std::string>& written);

}  // namespace qm::cli
