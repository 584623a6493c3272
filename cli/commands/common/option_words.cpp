// Option words shared by every command.
#include "cli/commands/common/option_words.hpp"

#include <string_view>

namespace qm::cli {
namespace {

// The first word of the command after a leading "--dry-run".
std::size_t command_start(const std::vector<std::string>& args) {
  // The result is an index into the words and may equal their count, as it does for a lone
  // "--dry-run", so callers check it before they index.
  return !args.empty() && args.front() == "--dry-run" ? 1 : 0;
}

// Command lines that other programs write word for word.
bool kept_as_written(const std::vector<std::string>& args) {
  const std::size_t at = command_start(args);
  // With no command word there is nothing to split, and the return keeps the index below in range.
  if (at >= args.size()) return true;
  const std::string_view first = args[at];
  for (const std::string_view word : {"agent", "serve", "hooks", "hook-event", "installation", "help"}) {
    if (first == word) return true;
  }
  return first.starts_with("__");
}

// "--name=value" with a name of lower-case letters, digits and dashes.
bool is_option_with_value(std::string_view word) {
  if (!word.starts_with("--")) return false;
  const auto equals = word.find('=');
  // An equals sign at position 2 means an empty name, so "--=x" is left as one word.
  if (equals == std::string_view::npos || equals == 2) return false;
  for (const char c : word.substr(2, equals - 2)) {
    // One other character keeps the word whole: "--Name=x" is not split.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Example: docs import --folder=A=b -- -x.md becomes docs, import, --folder, A=b, ./-x.md. The
// split is at the first equals sign, so later ones stay in the value.
std::expected<std::vector<std::string>, std::string> option_words(const std::vector<std::string>& args) {
  if (kept_as_written(args)) return args;
  // Only documents are read from operands that may begin with a dash.
  const std::size_t at = command_start(args);
  // The size test comes first because both words are indexed; a leading "--dry-run" shifts them by
  // one.
  const bool path_operands = args.size() >= at + 2 && args[at] == "docs" && args[at + 1] == "import";
  std::vector<std::string> words;
  words.reserve(args.size() + 2);
  bool operands = false;
  for (const std::string& word : args) {
    if (operands) {
      // A lone "-" is let through unchanged, while a second "--" is treated like other dashed
      // operands.
      if (word.size() > 1 && word.front() == '-') {
        if (!path_operands) {
          return std::unexpected("'" + word + "' comes after '--', so it is not an option, and no command takes " +
                                 "an operand that begins with '-'");
        }
        words.push_back("./" + word);
        continue;
      }
      words.push_back(word);
    } else if (word == "--") {
      operands = true;
    } else if (is_option_with_value(word)) {
      const auto equals = word.find('=');
      words.push_back(word.substr(0, equals));
      // "--name=" yields an empty word here, so the option still has a value after it.
      words.push_back(word.substr(equals + 1));
    } else {
      words.push_back(word);
    }
  }
  return words;
}

std::optional<std::string> unknown_flag_as_written(std::string_view error_text,
                                                   const std::vector<std::string>& written) {
  constexpr std::string_view kPrefix = "error: unknown flag for ";
  if (kept_as_written(written) || !error_text.starts_with(kPrefix) || !error_text.ends_with('\n')) return std::nullopt;
  // The length leaves out the prefix and the final line feed, which the test above has shown to be
  // there.
  const std::string_view rest = error_text.substr(kPrefix.size(), error_text.size() - kPrefix.size() - 1);
  const std::size_t colon = rest.rfind(": ");
  if (colon == std::string_view::npos || rest.find('\n') != std::string_view::npos) return std::nullopt;
  const std::string_view command = rest.substr(0, colon);
  const std::string_view word = rest.substr(colon + 2);
  // A refused word that begins with a dash was typed as an option, so the original message already
  // fits.
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  for (const std::string& typed : written) {
    // Words after "--" are operands and cannot be the source of a split value.
    if (typed == "--") break;
    // For the refusal "unknown flag for status: yes" and the typed word --json=yes, the answer is
    // that --json of status does not take a value. Without such a typed word, "yes" is reported as
    // an unexpected argument.
    if (is_option_with_value(typed) && std::string_view(typed).substr(typed.find('=') + 1) == word) {
      const std::string_view name = std::string_view(typed).substr(0, typed.find('='));
      return "error: " + std::string(name) + " of " + std::string(command) + " does not take a value (given '" + typed +
             "')\n";
    }
  }
  return "error: unexpected argument for " + std::string(command) + ": " + std::string(word) + "\n";
}

}  // namespace qm::cli
