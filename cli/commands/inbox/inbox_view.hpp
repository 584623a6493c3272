// `inbox [--json | --verbose]`: the options, the feed object passed through
// for `--json`, and otherwise its text view: a header, an optional timing
// line and a fixed-width table of the items, or the not-connected advice.
#pragma once

#include <optional>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The text view of a feed object whose `cmd_inbox` run exited `exit_code`,
// with the timing line when `verbose`.
[[nodiscard]] CommandOutput render_inbox_text(const json::Value& feed, bool verbose, std::int32_t exit_code);

// The router's row handler.
[[nodiscard]] std::optional<CommandOutput> handle_inbox(const CommandCall& call);

}  // namespace qm::cli
