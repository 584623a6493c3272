// `run_cli`, the main function of `quillmesh`: the global option, the fixed
// sequence of checks before any command runs (each reading its rule from the
// command table), then the command's row; and the no-command summary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/environment_switch/change_recovery.hpp"

namespace qm::cli {

// Operations of other areas that `run_cli` calls between its checks. An
// empty member is an operation that this build does not have yet; its step is
// skipped.
struct EntryServices {
  // Waits for SIGINT, SIGTERM and SIGHUP (which the entry has blocked already for a guarded
  // command) and restores an armed environment snapshot when one arrives.
  std::function<void()> install_signal_guard;
  // Sets the once-a-day update-notice switch.
  std::function<void(bool)> configure_update_notice;
  // Shows a pending update notice on standard error.
  std::function<void()> show_update_notice;
  // The path of the uninstall transaction lock.
  std::function<std::string()> uninstall_lock_path;
  // True when the lock at the path is the desktop-install transaction of QM_DESKTOP_INSTALL_OWNER_PID.
  std::function<bool(const std::string&)> check_desktop_install_transaction;
  // Nothing when no live transaction holds the lock at the path, else the refusal message.
  std::function<std::optional<std::string>(const std::string&)> acquire_uninstall_lock;
  // Undoes what a killed writer of the tools' files and records left half
  // made: what it undid, and the refusal's text when it could not.
  std::function<ChangeRecoveryReport()> recover_interrupted_changes;
  // Re-adds missing agent hooks of the managed coding tools.
  std::function<void()> ensure_agent_hooks_current;
  // Removes leftovers of the former Agent Room integration (argument: dry run).
  std::function<void(bool)> remove_legacy_agent_room_files;
};

// The services of this build.
[[nodiscard]] EntryServices default_entry_services();

// The program's main function: reads the arguments after the program name,
// runs at most one command and returns the exit status. For a command whose
// row has a signal guard, SIGINT, SIGTERM and SIGHUP are blocked first, before
// any other step and before any thread starts.
[[nodiscard]] std::uint8_t run_cli(int argc, char** argv);

// `run_cli` for the argument list `args` with `services`.
[[nodiscard]] std::uint8_t run_cli_with(const std::vector<std::string>& args, const EntryServices& services);

// Whether SIGINT, SIGTERM and SIGHUP are blocked for the command `args`.
[[nodiscard]] bool signal_guard_required(const std::vector<std::string_view>& args);

// Blocks SIGINT, SIGTERM and SIGHUP on the calling thread, so in every thread
// started after it.
void block_guarded_signals();

// Whether a leading `--dry-run` is accepted before the command `args`.
[[nodiscard]] bool accepts_global_dry_run(const std::vector<std::string_view>& args);

// Whether the once-a-day update notice may show for `args`, given whether
// standard error is a terminal.
[[nodiscard]] bool update_notice_enabled(const std::vector<std::string_view>& args, bool stderr_is_terminal);

// Whether the automatic agent-hook repair runs before the command `args`.
[[nodiscard]] bool should_ensure_agent_hooks(const std::vector<std::string_view>& args);

// How the uninstall transaction lock gate treats the command `args`.
[[nodiscard]] LockGateRule lock_gate_rule(const std::vector<std::string_view>& args);

// True when the lock file at `lock_path` is an uninstall lock document with
// `schema` 2, `transaction_id` equal to `transaction_id` and a live `pid`.
[[nodiscard]] bool uninstall_lock_held_by_transaction(const std::string& lock_path, std::string_view transaction_id);

// The no-command output: the active connection, or the next sign-in step.
[[nodiscard]] CommandOutput print_connection_summary();

}  // namespace qm::cli
