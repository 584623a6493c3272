// Options are read in pairs; an option that is the last word has no value
// and counts as not given.
#include "cli/commands/uninstall/remove_helpers.hpp"

#include <string>

namespace qm::cli {
namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) out += p;
  return out;
}

}  // namespace

// Each path ends in a usage error, so the returned optional is never empty; the flag only selects
// which message is given.
std::optional<CommandOutput> handle_app_remove_helper(const CommandCall& call) {
  const auto words = call.rest(1);
  bool bundle = false;
  // The step of two skips the value unread: in `--bundle --cask`, `--cask` is taken as the
  // bundle's value, not as an unknown option.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--bundle") {
      // The OR keeps an earlier complete pair: `--bundle A --bundle` still counts as given.
      bundle = bundle || has_value;
    } else if (option != "--wait-pid") {
      return usage_error(concat({"error: unknown helper option: ", option, "\n"}));
    }
  }
  return usage_error(bundle ? "error: the remove helper only runs on macOS\n"
                            : "error: the remove helper needs --bundle\n");
}

std::optional<CommandOutput> handle_homebrew_remove_helper(const CommandCall& call) {
  const auto words = call.rest(1);
  bool brew = false;
  bool bundle = false;
  bool cask = false;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--brew") {
      brew = brew || has_value;
    } else if (option == "--bundle") {
      bundle = bundle || has_value;
    } else if (option == "--cask") {
      cask = cask || has_value;
    } else if (option != "--wait-pid") {
      // An unknown option ends the scan at once, so it is reported ahead of any missing required
      // option.
      return usage_error(concat({"error: unknown Homebrew helper option: ", option, "\n"}));
    }
  }
  // With `--brew B --bundle A --cask`, the last index is 4 of 5 words, so `cask` stays false and
  // the second message is chosen.
  return usage_error(brew && bundle && cask ? "error: the Homebrew remove helper only runs on macOS\n"
                                            : "error: the Homebrew remove helper needs --brew, --bundle, and --cask\n");
}

}  // namespace qm::cli
