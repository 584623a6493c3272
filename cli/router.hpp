// The command router: the rows of the command table that return their result
// turn a command line into one command run. It prints nothing and never ends
// the process.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// Runs the command that `args` (the words after the program name) names and
// returns its result; nothing when `args` is none of the router's forms (the
// caller then applies its fallback or the unknown-command answer).
// `no_refresh` forbids refreshing an expired OAuth session.
[[nodiscard]] std::optional<CommandOutput> dispatch_command(const std::vector<std::string_view>& args, bool no_refresh);

}  // namespace qm::cli
