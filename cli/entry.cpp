// The order of the checks matters to callers: retired forms are answered
// before any side effect, help before the uninstall lock gate (so help works
// during an uninstall), and the dry-run check before the gate (so an
// unsupported dry run never touches the lock).
#include "cli/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <limits>
#include <string>

#include "cli/connection.hpp"
#include "cli/help.hpp"
#include "cli/pending.hpp"
#include "cli/redact.hpp"
#include "cli/router.hpp"
#include "cli/run_flags.hpp"
#include "cli/serve.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/state/state_dir.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::string_view kDryRunRefusal = "error: this command does not support --dry-run\n";

bool starts(const Words& args, std::initializer_list<std::string_view> words) {
  if (args.size() < words.size()) return false;
  std::size_t i = 0;
  for (const auto w : words) {
    if (args[i++] != w) return false;
  }
  return true;
}

bool first_two_in(const Words& args, std::initializer_list<std::pair<std::string_view, std::string_view>> forms) {
  if (args.size() < 2) return false;
  for (const auto& [a, b] : forms) {
    if (args[0] == a && args[1] == b) return true;
  }
  return false;
}

Words rest_after(const Words& args, std::size_t k) {
  if (k >= args.size()) return {};
  return Words(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
}

std::uint8_t low_byte(std::int32_t code) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) & 0xFFU); }

bool needs_signal_guard(const Words& args) {
  if (!args.empty() && args[0] == "login") return true;
  return first_two_in(
      args, {{"env", "use"}, {"env", "attach"}, {"workspace", "use"}, {"workspace", "clear"}, {"auth", "reconcile"}});
}

// The first argument that is not UTF-8, as "argument N" (1-based).
std::optional<std::size_t> first_invalid_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!json::is_valid_utf8(args[i])) return i + 1;
  }
  return std::nullopt;
}

// A handler that prints for itself and is not in this build: its pending answer.
std::int32_t emit_pending(std::string_view command_words, const Words& args) {
  return emit_command_output(pending_output_for(command_words, args));
}

// The uninstall transaction lock gate; nothing when the command may go on,
// else the refusal to print.
std::optional<CommandOutput> lock_gate(const Words& args, const EntryServices& services) {
  const LockGateRule rule = lock_gate_rule(args);
  if (rule == LockGateRule::skip) return std::nullopt;
  if (!services.uninstall_lock_path || !services.acquire_uninstall_lock) return std::nullopt;
  const std::string lock_path = services.uninstall_lock_path();
  if (rule == LockGateRule::desktop_exempt && services.check_desktop_install_transaction &&
      services.check_desktop_install_transaction(lock_path)) {
    return std::nullopt;
  }
  if (rule == LockGateRule::tray_uninstall) {
    if (const auto id = env_var("QM_UNINSTALL_TRANSACTION_ID");
        id && uninstall_lock_held_by_transaction(lock_path, *id)) {
      return std::nullopt;
    }
  }
  auto refusal = services.acquire_uninstall_lock(lock_path);
  if (!refusal) return std::nullopt;
  std::string message = std::move(*refusal);
  if (message.find("already running") != std::string::npos) {
    message =
        "a Quillmesh application-data transaction is active; retry after it finishes. If no install or "
        "uninstall is active, remove " +
        lock_path + " and retry";
  }
  CommandOutput out;
  push_error_line(out, message);
  out.exit_code = 1;
  return out;
}

}  // namespace

EntryServices default_entry_services() { return EntryServices{}; }

std::uint8_t run_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_cli_with(args, default_entry_services());
}

std::uint8_t run_cli_with(const std::vector<std::string>& owned_args, const EntryServices& services) {
  // A closed pipe shows up as a failed write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (owned_args.empty()) return low_byte(emit_command_output(print_connection_summary()));
  if (const auto bad = first_invalid_argument(owned_args)) {
    return low_byte(
        emit_command_output(usage_error("error: argument " + std::to_string(*bad) + " is not valid UTF-8\n")));
  }

  Words args(owned_args.begin(), owned_args.end());
  bool leading_dry_run = false;
  if (args[0] == "--dry-run") {
    args.erase(args.begin());
    set_dry_run_flag();
    leading_dry_run = true;
    if (args.empty()) return low_byte(emit_command_output(usage_error(std::string(kDryRunRefusal))));
  }

  if (legacy_agent_command_topic(args)) return low_byte(emit_command_output(unknown_command_output(args)));

  if (services.install_signal_guard && needs_signal_guard(args)) services.install_signal_guard();
  if (services.configure_update_notice) {
    services.configure_update_notice(update_notice_enabled(args, ::isatty(STDERR_FILENO) == 1));
  }

  const auto finish = [&](std::int32_t status) {
    if (services.show_update_notice) services.show_update_notice();
    return low_byte(status);
  };

  if (has_word(args, "-h") || has_word(args, "--help")) {
    if (auto help = print_help(args)) return finish(emit_command_output(std::move(*help)));
    if (!args[0].empty() && args[0].starts_with("-")) return finish(emit_command_output(main_help_text()));
    return finish(emit_command_output(unknown_command_output(args)));
  }
  if (starts(args, {"login", "auth"})) return finish(emit_command_output(unknown_command_output(args)));

  if (leading_dry_run && !accepts_global_dry_run(args)) {
    return finish(emit_command_output(usage_error(std::string(kDryRunRefusal))));
  }

  if (auto refusal = lock_gate(args, services)) return finish(emit_command_output(std::move(*refusal)));

  if (services.ensure_agent_hooks_current && !is_dry_run() && !has_word(args, "--dry-run") &&
      should_ensure_agent_hooks(args)) {
    services.ensure_agent_hooks_current();
  }

  if (args.size() == 1 && args[0] == "workspace") {
    return finish(emit_command_output(print_help(args).value_or(unknown_command_output(args))));
  }

  const bool no_refresh = no_refresh_from_env();

  if (starts(args, {"skills", "sync"}) && !(args.size() >= 3 && args[2] == "--auto")) {
    return finish(emit_pending("skills sync", args));
  }
  if (args[0] == "agent") return finish(emit_pending("agent", args));
  if (starts(args, {"rooms", "watch"})) return finish(emit_pending("rooms watch", args));

  if (auto output = dispatch_command(args, no_refresh)) return finish(emit_command_output(std::move(*output)));

  const std::string_view first = args[0];
  const Words rest = rest_after(args, 1);
  if (first == "-V" || first == "--version") {
    return finish(emit_command_output(dispatch_command({"version"}, no_refresh).value_or(CommandOutput{})));
  }
  if (first == "help") {
    if (rest.empty()) return finish(emit_command_output(main_help_text()));
    return finish(emit_command_output(print_help(rest).value_or(unknown_command_output(rest))));
  }
  if (first == "tray") return finish(emit_pending("tray", args));
  if (first == "docs") return finish(emit_pending("docs", args));
  if (first == "serve") return finish(run_serve_stdio(rest));
  if (first == "redact") return finish(run_redact(rest.size()));
  if (first == "update") {
    if (services.remove_legacy_agent_room_files && !is_dry_run() && !has_word(rest, "--dry-run")) {
      services.remove_legacy_agent_room_files(false);
    }
    return finish(emit_pending("update", args));
  }
  if (first == "telemetry") return finish(emit_pending("telemetry", args));
  return finish(emit_command_output(unknown_command_output(args)));
}

bool accepts_global_dry_run(const Words& args) {
  if (args.empty()) return false;
  const std::string_view first = args[0];
  if (first == "update" || first == "uninstall" || first == "self-update" || first == "__autoupdate-run") return true;
  if (first_two_in(args, {{"env", "use"},
                          {"env", "attach"},
                          {"workspace", "use"},
                          {"workspace", "clear"},
                          {"tray", "install"},
                          {"tray", "repair"},
                          {"tray", "uninstall"},
                          {"skills", "sync"},
                          {"skills", "retry"},
                          {"skills", "update"},
                          {"skills", "install"},
                          {"skills", "uninstall"},
                          {"rooms", "watch"},
                          {"telemetry", "enable"},
                          {"telemetry", "disable"},
                          {"telemetry", "repair"},
                          {"telemetry", "remove"},
                          {"telemetry", "uninstall"}})) {
    return true;
  }
  if (args.size() < 3) return false;
  if (args[0] == "agent" && args[1] == "room") {
    return args[2] == "remember" || args[2] == "mark-read" || args[2] == "mark-update";
  }
  return args[0] == "agent" && args[1] == "telemetry" && args[2] == "repair";
}

bool update_notice_enabled(const Words& args, bool stderr_is_terminal) {
  if (!stderr_is_terminal || args.empty() || has_word(args, "--json")) return false;
  const std::string_view first = args[0];
  for (const std::string_view word : {"tray", "serve", "agent", "inbox", "login", "skills", "update", "telemetry",
                                      "self-update", "__autoupdate-run"}) {
    if (first == word) return false;
  }
  return !first_two_in(args, {{"rooms", "list"}, {"rooms", "status"}, {"doctor", "--report"}, {"env", "use"}});
}

bool should_ensure_agent_hooks(const Words& args) {
  if (args.empty()) return true;
  const std::string_view first = args[0];
  if (first == "logout" || first == "uninstall" || first == "hooks" || first == "hook-event") return false;
  if (first_two_in(args, {{"auth", "reconcile"},
                          {"tray", "install"},
                          {"tray", "uninstall"},
                          {"agent", "hook-event"},
                          {"agent", "hooks"},
                          {"update", "auto"}})) {
    return false;
  }
  return !starts(args, {"skills", "sync", "--auto"});
}

LockGateRule lock_gate_rule(const Words& args) {
  if (starts(args, {"uninstall", "--app"})) return LockGateRule::skip;
  const auto exactly = [&](std::initializer_list<std::string_view> words) {
    return args.size() == words.size() && starts(args, words);
  };
  if (exactly({"version", "--json"}) || exactly({"installation", "abort-desktop-install", "--json"}) ||
      exactly({"installation", "complete-desktop-install", "--json", "--finish-transaction"}) ||
      exactly({"installation", "complete-desktop-install", "--finish-transaction", "--json"}) ||
      first_two_in(args, {{"installation", "register-app"},
                          {"installation", "register-appimage"},
                          {"installation", "register-windows-nsis"},
                          {"installation", "register-managed-linux"}})) {
    return LockGateRule::desktop_exempt;
  }
  if (first_two_in(args, {{"tray", "uninstall"}})) return LockGateRule::tray_uninstall;
  return LockGateRule::gate;
}

bool uninstall_lock_held_by_transaction(const std::string& lock_path, std::string_view transaction_id) {
  const auto text = read_file(lock_path);
  if (!text) return false;
  const auto document = json::parse(*text);
  if (!document || !document->is_object()) return false;
  const json::Value* schema = document->find("schema");
  const json::Value* id = document->find("transaction_id");
  const json::Value* pid = document->find("pid");
  if (!schema || schema->to_i64() != 2 || schema->as_number().text != "2") return false;
  if (!id || !id->is_string() || id->as_string() != transaction_id) return false;
  const auto pid_value = pid ? pid->to_u64() : std::nullopt;
  if (!pid_value || *pid_value == 0 || *pid_value > 0xFFFFFFFFULL) return false;
  if (*pid_value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return probe_pid(static_cast<pid_t>(*pid_value)) == 0;
}

CommandOutput print_connection_summary() {
  const ConnectionSummary summary = connection_summary_json();
  CommandOutput out;
  if (!summary.signed_in) {
    out.stdout_text = "not signed in — run 'quillmesh login'\n";
    return out;
  }
  std::string suffix;
  if (const auto active = read_active_environment_name()) suffix = " @ " + *active;
  out.stdout_text = "connected: " + (summary.workspace.empty() ? std::string("unselected") : summary.workspace) +
                    suffix + " — run 'quillmesh status' for detail\n";
  return out;
}

}  // namespace qm::cli
