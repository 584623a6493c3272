// The `setup` command group: coding-tool setup as one transaction, and the
// output forms its commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/base/json.hpp"
#include "core/setup/setup_options.hpp"

namespace qm::cli {

// Lets the blocks of a command that plans whole configuration files come
// from the heap up to the largest size the allocator allows, and keeps what
// it frees: a tool's file can be ten megabytes, held in several texts one
// after another, and pages of a freed text then serve the next one instead
// of being mapped and touched afresh.
void keep_large_texts_on_the_heap();

// `setup` alone or with a word that is none of its subcommands: the usage
// error naming the subcommands or the unknown one.
[[nodiscard]] std::optional<CommandOutput> handle_setup_usage(const CommandCall& call);

// A setup refusal or failure: "error: <message>" on standard error, or under
// `json` the outcome envelope with `details` appended on standard output;
// message and details redacted; exit code `exit_code` in both forms.
[[nodiscard]] CommandOutput setup_error_output(bool json, std::string_view code, std::string_view message,
                                               bool retryable, std::int32_t exit_code, const json::Object& details);

// `setup_error_output` of a parsed failure.
[[nodiscard]] CommandOutput setup_error_output(const SetupFailure& failure);

// `setup_error_output` without details.
[[nodiscard]] CommandOutput setup_failure_output(bool json, std::string_view code, std::string_view message,
                                                 bool retryable, std::int32_t exit_code);

// Not retryable, exit code 2, no details.
[[nodiscard]] CommandOutput setup_refusal_output(bool json, std::string_view code, std::string_view message);

// Exit code 0, empty standard error; standard output is `value` redacted as
// pretty JSON with a final line feed under `json`, else `text` redacted.
[[nodiscard]] CommandOutput setup_json_output(bool json, const json::Value& value, std::string_view text);

// Names, first in the text form of `out`, the tools that "all" in the
// options' list left out as not installed.
void name_tools_left_out(CommandOutput& out, const SetupOptions& options);

}  // namespace qm::cli
