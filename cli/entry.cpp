// The order of the checks matters to callers: retired forms are answered
// before any side effect, help before the uninstall lock gate (so help works
// during an uninstall), and the dry-run check before the gate (so an
// unsupported dry run never touches the lock). Every rule comes from the
// command line's row in the command table, found once before anything runs.
#include "cli/entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "cli/command_table.hpp"
#include "cli/commands/common/option_words.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/connection.hpp"
#include "cli/help.hpp"
#include "cli/run_flags.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/command_heap.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/background_removal.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/change_recovery.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/http/http_client.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/self_update/self_update.hpp"
#include "core/setup/hook_repair.hpp"
#include "core/state/state_dir.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "core/updates/update_notice.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::string_view kDryRunRefusal = "error: this command does not support --dry-run\n";

std::uint8_t low_byte(std::int32_t code) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) & 0xFFU); }

// The first argument that is not UTF-8, as "argument N" (1-based).
std::optional<std::size_t> first_invalid_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!json::is_valid_utf8(args[i])) return i + 1;
  }
  return std::nullopt;
}

// The uninstall transaction lock gate; nothing when the command may go on,
// else the refusal to print.
std::optional<CommandOutput> lock_gate(LockGateRule rule, const EntryServices& services) {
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

// Commands that change state and have no dry run of their own. Under
// QM_DRY_RUN=1 they refuse, as they do after a leading `--dry-run`, instead of
// signing in or out for real; read-only commands run as usual.
bool refuses_env_dry_run(const CommandRow* row) {
  if (!row || row->dry_run) return false;
  for (const std::string_view words : {"login", "logout", "auth reconcile", "setup apply"}) {
    if (row->words == words) return true;
  }
  return false;
}

// Whole seconds of `span`, to the nearest, at least one.
std::string seconds_text(std::chrono::milliseconds span) {
  const auto seconds = std::max<std::int64_t>(1, (span.count() + 500) / 1000);
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Says on standard error, once per URL, that the command is waiting for a
// service that has not begun to answer; once per request that has waited
// five seconds, what it asked and the limit that will end its wait; and
// once a signal came, that a request whose answer matters is waited for
// before the command stops.
void announce_slow_wait(const service::SlowWait& wait) {
  static std::mutex mutex;
  static std::vector<std::string> shown;
  const std::lock_guard lock(mutex);
  std::string text;
  const std::string what = std::string(wait.url) + " (" + std::string(wait.purpose) + ")";
  if (wait.after_interrupt) {
    text = "interrupted: waiting up to " + seconds_text(wait.left) + " more for " + what +
           " before stopping, so that its answer is not lost\xE2\x80\xA6\n";
  } else if (!wait.still) {
    if (std::find(shown.begin(), shown.end(), wait.url) != shown.end()) return;
    shown.emplace_back(wait.url);
    text = "checking " + std::string(wait.url) + "\xE2\x80\xA6\n";
  } else if (wait.until_answered) {
    text = "still waiting for " + what + ": the service has not answered yet; up to " + seconds_text(wait.limit) +
           " unless it does\xE2\x80\xA6\n";
  } else {
    text = "still waiting for " + what + ": up to " + seconds_text(wait.limit) + "\xE2\x80\xA6\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The holder of a lock that a wait of this command gave up on; the failure
// names it.
std::mutex g_lock_mutex;
std::optional<std::string> g_lock_gave_up;
std::string g_lock_holder;  // the holder that sentence names

// What the holder of the lock directory `lock_dir` does, as a waiter is told
// it while it waits and once it has given up.
// The refusal of the tool-choice lock says already that the wait ran out and
// what to do; the failure's line adds only who held it.
struct LockPurpose {
  const char* waiting;
  const char* gave_up;
};
LockPurpose lock_purpose(const std::string& lock_dir) {
  if (lock_dir.ends_with(kToolChoiceLockName)) {
    return {"which is changing the coding tools' setup", "held it."};
  }
  return {"which holds the sign-in session lock",
          "kept the sign-in session lock for the whole wait; try again when it has finished."};
}

// Says on standard error, as soon as a lock is found taken, which command
// holds it and how long this one waits for it; remembers a wait that gave up.
void announce_lock_wait(const std::string& lock_dir, const LockHolder& holder, std::chrono::milliseconds most,
                        bool gave_up) {
  const std::string who = describe_lock_holder(holder);
  const LockPurpose purpose = lock_purpose(lock_dir);
  if (gave_up) {
    const std::lock_guard lock(g_lock_mutex);
    g_lock_gave_up = who + " " + purpose.gave_up;
    g_lock_holder = who;
    return;
  }
  const auto seconds = (most.count() + 999) / 1000;
  const std::string text = "waiting for " + who + ", " + purpose.waiting + " (at most " + std::to_string(seconds) +
                           (seconds == 1 ? " second" : " seconds") + ")\xE2\x80\xA6\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A failed command whose lock wait gave up names the holder it waited for.
void explain_lock_wait(CommandOutput& out) {
  std::optional<std::string> said;
  std::string holder;
  {
    const std::lock_guard lock(g_lock_mutex);
    said = std::exchange(g_lock_gave_up, std::nullopt);
    holder = std::exchange(g_lock_holder, std::string());
  }
  if (!said || out.exit_code == 0) return;
  // An error that names the holder already says it once.
  if (!holder.empty() && out.stderr_text.find(holder) != std::string::npos) return;
  out.stderr_text += "         " + *said + "\n";
}

// Commands whose standard error a person reads. Machine forms, the serve
// channel, the agent hooks the coding tools run and the long-lived watches
// stay as they are.
bool announces_slow_waits(const CommandRow* row, const Words& args) {
  if (!row || has_word(args, "--json") || env_var("QM_QUIET") == "1") return false;
  for (const std::string_view family : {"agent", "serve", "rooms watch", "tray events", "hooks", "hook-event"}) {
    if (starts_with_words(phrase_words(row->words), family)) return false;
  }
  return !row->words.starts_with("__");
}

// The tests' shorter deadline, in test builds only: it shortens the
// command's deadline and the wait for a service that has answered nothing.
std::optional<std::chrono::milliseconds> test_deadline() {
#if defined(QM_TEST_HOOKS)
  if (const auto text = env_var("QM_COMMAND_TEST_DEADLINE_MS")) {
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return std::nullopt;
}

// The row's deadline (for the whole command, or for each request).
std::chrono::milliseconds command_deadline(const CommandRow& row) {
  if (const auto shorter = test_deadline()) return *shorter;
  return std::chrono::seconds(row.deadline_seconds);
}

// An argument longer than this is shown cut in a failure's text.
constexpr std::size_t kLongArgument = 256;
constexpr std::size_t kShownArgumentBytes = 64;

// A failed command's texts with every echo of an over-long argument cut to
// its first bytes and its length: an error line that repeats 100 KB of input
// helps no one. Successful output is left whole.
CommandOutput cut_long_arguments(CommandOutput out, const std::vector<std::string>& args) {
  if (out.exit_code == 0) return out;
  for (const std::string& arg : args) {
    if (arg.size() <= kLongArgument) continue;
    std::size_t keep = kShownArgumentBytes;
    // Cut on a character boundary: back over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(arg[keep]) & 0xC0U) == 0x80U) --keep;
    const std::string shown = arg.substr(0, keep) + "\xE2\x80\xA6 (" + std::to_string(arg.size()) + " bytes)";
    for (std::string* text : {&out.stdout_text, &out.stderr_text}) {
      for (std::size_t at = text->find(arg); at != std::string::npos; at = text->find(arg, at + shown.size())) {
        text->replace(at, arg.size(), shown);
      }
    }
  }
  return out;
}

// A failure or a warning that the command's request limits caused says so
// after the command's own lines, which name only what could not be done.
void explain_deadline_cut(CommandOutput& out) {
  const bool failed = out.exit_code != 0 && out.stderr_text.find("error: ") != std::string::npos;
  const bool warned =
      out.stderr_text.find("warn ") != std::string::npos || out.stdout_text.find("warn ") != std::string::npos;
  if (!failed && !warned) return;
  // Requests made side by side may each have been cut: every one is named.
  for (const service::DeadlineCut& cut : service::command_deadline_cuts()) {
    const auto seconds = (cut.limit.count() + 999) / 1000;
    out.stderr_text +=
        "         " + cut.url + " did not answer within the command's " + std::to_string(seconds) + " second limit.\n";
  }
}

// How long a request waits for a service that has not begun to answer any
// request of the command: one that has not begun within this is not
// answering, and the command stops waiting for it. Once it has answered,
// each request keeps its own limit. Long-lived watches and the serve channel
// wait on their own terms.
constexpr std::chrono::seconds kServiceAnswerWait{20};

std::optional<std::chrono::milliseconds> answer_wait(const CommandRow& row) {
  for (const std::string_view family : {"serve", "rooms watch", "tray events", "agent telemetry relay"}) {
    if (starts_with_words(phrase_words(row.words), family)) return std::nullopt;
  }
  std::chrono::milliseconds wait = kServiceAnswerWait;
  if (const auto shorter = test_deadline()) wait = std::min(wait, *shorter);
  return wait;
}

bool notice_enabled(const CommandRow* row, const Words& args, bool stderr_is_terminal) {
  if (!stderr_is_terminal || args.empty() || has_word(args, "--json")) return false;
  return !row || row->update_notice;
}

}  // namespace

EntryServices default_entry_services() {
  EntryServices services;
  // Guarded commands wait for the signals blocked at entry on a guard thread,
  // which restores whatever the command had armed.
  services.install_signal_guard = [] { qm::install_signal_guard(); };
  services.recover_interrupted_changes = [] { return qm::recover_interrupted_changes(); };
  // Silent: it prints nothing and never fails the command.
  services.ensure_agent_hooks_current = [] { qm::repair_agent_hooks_under_choice_lock(); };
  services.uninstall_lock_path = [] { return qm::uninstall_lock_path(); };
  services.check_desktop_install_transaction = [](const std::string& path) {
    return qm::check_desktop_install_transaction(path).has_value();
  };
  services.acquire_uninstall_lock = [](const std::string& path) -> std::optional<std::string> {
    auto cleared = qm::acquire_uninstall_lock(path);
    if (cleared) return std::nullopt;
    return std::move(cleared.error());
  };
  services.configure_update_notice = [](bool enabled) { arm_update_notice(enabled); };
  services.show_update_notice = [] { qm::show_update_notice(); };
  services.remove_legacy_agent_room_files = [](bool dry_run) { remove_legacy_agent_room_files(dry_run); };
  return services;
}

std::uint8_t run_cli(int argc, char** argv) {
  set_up_command_heap();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The lock root is read once while the process has a single thread; children
  // get it through their explicit environment.
  init_oauth_lock_root_from_env();
  // The folders client setup makes are recorded under the tools' own folders.
  set_client_folder_roots_source(&client_folder_roots);
  // A self-update killed before it accepted the new binary leaves the
  // previous one to put back.
  if (auto recovery = recover_interrupted_self_update()) {
    print_stderr_line("warning: " + recovery->message);
    // This process is the binary that was put aside: the restored one runs
    // the command instead.
    if (recovery->rerun) replace_process_image(*recovery->rerun, argv);
  }
  // A tray install or update killed part way is rolled back, and a tray it
  // quit is started again.
  recover_interrupted_tray_install_at_start();
  const std::uint8_t status = run_cli_with(args, default_entry_services());
  // Files the command removed on the worker thread are gone before it ends.
  finish_background_removals();
  // A background update check may still be running: leave without running
  // the static destructors under it (its result is no longer wanted).
  if (update_check_in_flight()) {
    end_waited_children();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

std::uint8_t run_cli_with(const std::vector<std::string>& written_args, const EntryServices& services) {
  if (const auto bad = first_invalid_argument(written_args)) {
    return low_byte(emit_command_output(cut_long_arguments(
        usage_error("error: argument " + std::to_string(*bad) + " is not valid UTF-8\n"), written_args)));
  }
  // Every command reads "--name=value" and a lone "--" alike.
  auto read_words = option_words(written_args);
  if (!read_words) {
    return low_byte(
        emit_command_output(cut_long_arguments(usage_error("error: " + read_words.error() + "\n"), written_args)));
  }
  const std::vector<std::string>& owned_args = *read_words;
  Words args(owned_args.begin(), owned_args.end());
  const auto emit = [&](CommandOutput output) {
    // A refused word is named as the user wrote it.
    if (output.exit_code == 2) {
      if (auto worded = unknown_flag_as_written(output.stderr_text, written_args)) output.stderr_text = *worded;
    }
    // A damaged choice record is named once, whichever step read it.
    if (const auto notice = client_choice_damage_notice()) output.stderr_text.insert(0, "  warn " + *notice + "\n");
    return emit_command_output(cut_long_arguments(std::move(output), owned_args));
  };
  const bool leading_dry_run = !args.empty() && args[0] == "--dry-run";
  if (leading_dry_run) args.erase(args.begin());
  const CommandRow* row = find_command_row(args);
  // Before anything else, so that no thread started later can take one of
  // these signals; the command's own guard waits for them.
  if (row && row->signal_guard) block_guarded_signals();

  // A closed pipe shows up as a failed write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (owned_args.empty()) return low_byte(emit(print_connection_summary()));

  if (leading_dry_run) {
    set_dry_run_flag();
    if (args.empty()) return low_byte(emit(usage_error(std::string(kDryRunRefusal))));
  }

  if (legacy_agent_command_topic(args)) return low_byte(emit(unknown_command_output(args)));

  if (services.install_signal_guard && row && row->signal_guard) services.install_signal_guard();
  if (services.configure_update_notice) {
    services.configure_update_notice(notice_enabled(row, args, ::isatty(STDERR_FILENO) == 1));
  }

  const auto finish = [&](std::int32_t status) {
    if (services.show_update_notice) services.show_update_notice();
    return low_byte(status);
  };

  // A command's words followed only by "-h" or "--help" ask for that
  // command's help: the same text as `help <command>`, for every command,
  // also for those that read their other options themselves.
  if (row != nullptr && args.size() == phrase_word_count(row->words) + 1 &&
      (args.back() == "-h" || args.back() == "--help")) {
    if (auto help = print_help(args)) return finish(emit(std::move(*help)));
  }
  // Beside other options `update` reads the help option as an unknown option.
  const bool own_help = row != nullptr && row->words == "update" && args.size() >= 2 && args[0] == "update";
  // Past that, the docs family reads its own words: inside an import line
  // "-h" or "--help" may be a value or a path, never a request for help that
  // skips the import's own checks.
  const bool docs_words = row != nullptr && (row->words == "docs" || row->words == "docs import");
  if (!own_help && !docs_words && (has_option(args, "-h") || has_option(args, "--help"))) {
    if (auto help = print_help(args)) return finish(emit(std::move(*help)));
    if (!args[0].empty() && args[0].starts_with("-")) return finish(emit(main_help_text()));
    return finish(emit(unknown_command_output(args)));
  }
  if (starts_with_words(args, "login auth")) return finish(emit(unknown_command_output(args)));

  if ((leading_dry_run && !(row && row->dry_run)) || (env_var("QM_DRY_RUN") == "1" && refuses_env_dry_run(row))) {
    return finish(emit(usage_error(std::string(kDryRunRefusal))));
  }

  if (auto refusal = lock_gate(row ? row->lock_gate : LockGateRule::gate, services)) {
    return finish(emit(std::move(*refusal)));
  }

  // What a killed command left half made is finished or undone before this
  // one reads anything; a command never builds on a half state. What was
  // undone is said first, on standard error (a JSON answer stays whole); a
  // coding tool's own hook and the serve channel hear nothing of it.
  if (services.recover_interrupted_changes) {
    const ChangeRecoveryReport recovered = services.recover_interrupted_changes();
    const bool quiet = row != nullptr && (row->words == "agent hook-event" || row->words == "hook-event" ||
                                          starts_with_words(phrase_words(row->words), "serve"));
    if (!quiet) {
      for (const std::string& note : recovered.notes) print_stderr_line("  warn " + note);
    }
    if (recovered.refusal) {
      CommandOutput out;
      push_error_line(out, *recovered.refusal);
      out.exit_code = 1;
      return finish(emit(std::move(out)));
    }
  }

  if (services.ensure_agent_hooks_current && !is_dry_run() && !has_word(args, "--dry-run") &&
      (!row || row->hook_repair)) {
    services.ensure_agent_hooks_current();
  } else if (row != nullptr && row->read_only) {
    // Only read: a damaged record is named as before every command.
    (void)read_client_choice_record();
  }

  const bool no_refresh = no_refresh_from_env();

  // The limits hold for this command only (tests run several in one process).
  struct CommandLimits {
    CommandLimits() = default;
    CommandLimits(const CommandLimits&) = delete;
    CommandLimits& operator=(const CommandLimits&) = delete;
    ~CommandLimits() {
      service::set_command_request_limits({});
      service::set_slow_wait_hook(nullptr);
      set_lock_wait_hook(nullptr);
    }
  } const limits;
  {
    const std::lock_guard lock(g_lock_mutex);
    g_lock_gave_up.reset();
    g_lock_holder.clear();
  }
  if (row) {
    set_lock_holder_command("quillmesh " + std::string(row->words));
    service::CommandRequestLimits request_limits{.answer_wait = answer_wait(*row)};
    if (row->deadline_seconds > 0 && row->deadline_per_request) {
      request_limits.each = command_deadline(*row);
    } else if (row->deadline_seconds > 0) {
      request_limits.deadline = std::chrono::steady_clock::now() + command_deadline(*row);
    }
    service::set_command_request_limits(request_limits);
  }
  if (announces_slow_waits(row, args)) {
    service::set_slow_wait_hook(&announce_slow_wait);
    set_lock_wait_hook(&announce_lock_wait);
  }

  // The rows before `row` do not match; a row whose handler gives nothing
  // lets the later rows try.
  if (row) {
    const auto table = command_table();
    for (auto it = table.begin() + (row - table.data()); it != table.end(); ++it) {
      if (!row_matches(*it, args)) continue;
      const CommandCall call{
          .row = *it, .args = args, .no_refresh = no_refresh, .live_output = true, .services = &services};
      if (auto output = run_command_row(call)) {
        explain_deadline_cut(*output);
        explain_lock_wait(*output);
        if (auto notice = unrecorded_grant_notice(it->words)) output->stderr_text += "  warn " + *notice + "\n";
        return finish(emit(std::move(*output)));
      }
    }
  }
  return finish(emit(unknown_command_output(args)));
}

bool signal_guard_required(const Words& args) {
  const CommandRow* row = find_command_row(args);
  return row && row->signal_guard;
}

void block_guarded_signals() {
  const sigset_t set = interrupt_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool accepts_global_dry_run(const Words& args) {
  const CommandRow* row = find_command_row(args);
  return row && row->dry_run;
}

bool update_notice_enabled(const Words& args, bool stderr_is_terminal) {
  return notice_enabled(find_command_row(args), args, stderr_is_terminal);
}

bool should_ensure_agent_hooks(const Words& args) {
  const CommandRow* row = find_command_row(args);
  return !row || row->hook_repair;
}

LockGateRule lock_gate_rule(const Words& args) {
  const CommandRow* row = find_command_row(args);
  return row ? row->lock_gate : LockGateRule::gate;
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
  return probe_pid(static_cast<pid_t>(*pid_value)) == PidProbe::reachable;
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
