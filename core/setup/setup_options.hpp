// The options that `setup plan` and `setup apply` share, their parser, and
// the failure of a setup command in the form every setup command reports.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// A refusal or failure of a setup command: printed as "error: <message>", or
// under `--json` as the outcome envelope with `details` appended.
struct SetupFailure {
  bool json = false;
  std::string code;  // snake case, for example "invalid_arguments"
  std::string message;
  bool retryable = false;
  std::int32_t exit_code = 2;
  json::Object details;  // extra top-level members of the envelope, in order
};

// What `setup plan` and `setup apply` were asked to do.
struct SetupOptions {
  std::vector<std::string> clients;  // in the order given, without duplicates; empty for "none"
  bool json = false;                 // "--json" is among the arguments
  json::Object options;              // "plan" (text) and "accept_owner_migration" (true) when given
  // The tools "all" stood for that are not installed, left out of `clients`.
  std::vector<std::string> left_out_not_installed;
};

// Parses the words after `setup <subcommand>`; `extra_flags` are the flags the
// subcommand accepts besides --clients and --json ("--plan",
// "--accept-owner-migration"). A failure has exit code 2, is not retryable and
// carries the options gathered so far as details.
[[nodiscard]] std::expected<SetupOptions, SetupFailure> parse_setup_options(
    std::span<const std::string> args, std::string_view subcommand, std::span<const std::string_view> extra_flags);

}  // namespace qm
