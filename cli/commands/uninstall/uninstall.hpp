// `quillmesh uninstall`: removes what the toolkit installed for this user,
// exactly as the uninstall plan names it. The terminal form prints the plan
// and carries it out; the application form (`--app --json`) is what the tray
// runs, answering JSON documents and a hand-off for the uninstall finalizer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/install/owner_plan_line.hpp"

namespace qm::cli {

// The options of one invocation.
struct UninstallOptions {
  bool app = false;
  bool json = false;
  bool dry_run = false;
  bool purge = false;
  bool previous_owner = false;
  bool accept_remnants = false;
  std::optional<std::string> plan_digest;  // 64 hexadecimal digits, as given
};

// Parses the words after `uninstall` and checks them for their form;
// `global_dry_run` is the process-wide dry-run state. A refusal is the usage
// error to return (exit code 2).
[[nodiscard]] std::expected<UninstallOptions, CommandOutput> parse_uninstall_options(
    const std::vector<std::string_view>& words, bool global_dry_run);

// The whole command for the words after `uninstall`.
[[nodiscard]] CommandOutput cmd_uninstall_words(const std::vector<std::string_view>& words, bool global_dry_run,
                                                bool no_oauth_refresh);

// The terminal form after the option checks.
[[nodiscard]] CommandOutput cmd_uninstall_terminal(const UninstallOptions& options, bool no_oauth_refresh);

// The application form after the option checks (dry run, or apply with the
// confirmed digest). Exit codes 0, 1, and 3 for a stale plan.
[[nodiscard]] CommandOutput cmd_uninstall(bool dry_run, bool no_oauth_refresh,
                                          const std::optional<std::string>& plan_digest, bool accept_remnants);

// Runs this program as `tray uninstall [--dry-run]` with
// QM_UNINSTALL_TRANSACTION_ID set when `transaction_id` is given; with
// `purge` the tray's own data goes with it, once the tray has stopped.
[[nodiscard]] CommandOutput start_tray_cleanup(bool dry_run, const std::optional<std::string>& transaction_id,
                                               bool purge = false);

// Removes or rewrites the owner record when it still holds the bytes it had
// when the plan was made.
[[nodiscard]] std::expected<void, std::string> store_owner_record_after_cleanup(const OwnerRecordStep& step);

// The uninstall error document: {schema 2, error {code, message, retryable, exit_code}}.
[[nodiscard]] CommandOutput print_uninstall_error(std::string_view code, std::string_view message, int exit_code);

// The `uninstall` rows.
[[nodiscard]] std::optional<CommandOutput> handle_uninstall(const CommandCall& call);

}  // namespace qm::cli
