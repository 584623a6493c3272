// `quillmesh login`: browser sign-in (or a token variable) for one
// environment as one guarded transaction, then the coding tools configured
// and given credentials of their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The options of `login`, as parsed.
struct LoginOptions {
  std::optional<std::string> server;
  bool staging = false;
  std::optional<std::string> workspace;
  std::optional<std::string> token_env;
  std::optional<std::string> install_clients;
};

// Parses and validates the words after `login`; the error is the finished
// usage output (exit 2).
[[nodiscard]] std::expected<LoginOptions, CommandOutput> parse_login_options(const std::vector<std::string_view>& args);

// Runs `login` with the words after it.
[[nodiscard]] CommandOutput run_login(const std::vector<std::string_view>& args);

// The command-table handler.
[[nodiscard]] std::optional<CommandOutput> handle_login(const CommandCall& call);

}  // namespace qm::cli
