// The uninstall options, the terminal form and the pieces both forms share.
#include "cli/commands/uninstall/uninstall.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/auth/logout.hpp"
#include "cli/commands/telemetry/telemetry.hpp"
#include "cli/commands/uninstall/uninstall_signout.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "cli/run_flags.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/live_output.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/install/desktop_install.hpp"
#include "core/release/install_owner.hpp"
#include "core/release/install_ownership.hpp"
#include "core/setup/setup_status.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/uninstall/application_data.hpp"
#include "core/uninstall/uninstall_journal.hpp"
#include "core/uninstall/uninstall_plan.hpp"

namespace qm::cli {

namespace {

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A phase's texts go into the command's, and a failed phase is named.
void append_cleanup_phase(const CommandOutput& phase, std::string_view name, CommandOutput& output, bool& failed) {
  // A phase previewed on its own ends with its own dry-run line; the
  // uninstall's dry run ends with one line for all of them.
  std::string text = phase.stdout_text;
  constexpr std::string_view kPhaseDryRunLine = "Dry run complete \u2014 no changes were made.\n";
  for (auto at = text.find(kPhaseDryRunLine); at != std::string::npos; at = text.find(kPhaseDryRunLine, at)) {
    text.erase(at, kPhaseDryRunLine.size());
  }
  output.stdout_text += text;
  output.stderr_text += phase.stderr_text;
  if (phase.exit_code != 0) {
    failed = true;
    output.stderr_text += "error: " + std::string(name) + " cleanup failed\n";
  }
  flush_live_lines(output);
}

void package_removal_hint(InstallOwner owner, std::string& out, bool& failed) {
  switch (owner) {
    case InstallOwner::LinuxDeb:
      out +=
          "Program removal requires the installation owner. Confirm and run:\n  sudo apt-get purge quill-mesh-tray\n";
      break;
    case InstallOwner::LinuxRpm:
      out += "Program removal requires the installation owner. Confirm and run:\n  sudo dnf remove quill-mesh-tray\n";
      break;
    case InstallOwner::LinuxAppimage:
    case InstallOwner::Standalone:
      break;
    default:
      failed = true;
  }
}

void report_kept_owner_record(const UninstallPlan& plan, std::string& err, bool& failed) {
  if (!plan.owner_record_step) return;
  if (failed) {
    err += "  warn kept the installation owner record because cleanup was incomplete\n";
    return;
  }
  if (auto stored = store_owner_record_after_cleanup(*plan.owner_record_step); !stored) {
    failed = true;
    err += "error: cleanup completed, but the installation owner record was kept: " + stored.error() + "\n";
  }
}

// The owner as the plan shows it. An AppImage that registered itself on its
// first start has no managed install record to name it by: it is named by
// the file the user runs, which the removal keeps.
std::string plan_owner_words(const UninstallPlan& plan) {
  std::string words = installation_owner_label(plan.record);
  if (plan.record.owner != InstallOwner::LinuxAppimage || words != install_owner_text(plan.record.owner)) return words;
  if (const auto receipt = read_desktop_install_receipt();
      receipt && receipt->owner == install_owner_text(plan.record.owner) && receipt->install_location &&
      receipt->install_location->ends_with(".AppImage")) {
    return "the AppImage " + lossy_utf8(*receipt->install_location) + ", registered when it first started";
  }
  return "an AppImage that registered itself when it first started";
}

// Applies `steps` in order and stops at the first failure with its "kept" line.
bool apply_steps(const std::vector<UninstallStep>& steps, std::string& err) {
  for (const auto& step : steps) {
    if (auto applied = apply_uninstall_step(step); !applied) {
      err += "  warn kept " + lossy_utf8(uninstall_step_path(step)) + ": " + applied.error() + "\n";
      return false;
    }
  }
  return true;
}

// What an uninstall cut off by a signal had done, for the line that ends it.
std::string unfinished_uninstall_note(const std::vector<std::string>& done) {
  std::string text = "the uninstall is not finished";
  for (std::size_t i = 0; i < done.size(); ++i) {
    text += i == 0 ? ": " : i + 1 == done.size() ? " and " : ", ";
    text += done[i];
  }
  return text + "; run 'quillmesh uninstall' again to finish it";
}

// The refusal of a plan, with a way out that works on this machine: without
// a sign-in, `setup apply --clients none` is refused, so only the purge is named.
std::string plan_refusal(std::string error) {
  if (error.starts_with(kNoInstallationRecordRefusal) && setup_connection_state().session != "valid") {
    error = std::string(kNoInstallationRecordRefusal) +
            " 'quillmesh uninstall --purge' removes the coding tools' Quillmesh entries, skills and hooks together "
            "with Quillmesh's state in " +
            lossy_utf8(state_dir_or_dot());
  }
  return error;
}

}  // namespace

std::expected<UninstallOptions, CommandOutput> parse_uninstall_options(const std::vector<std::string_view>& words,
                                                                       bool global_dry_run) {
  UninstallOptions o;
  o.dry_run = global_dry_run;
  bool app_anywhere = false;
  for (const auto w : words) app_anywhere = app_anywhere || w == "--app";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--app") {
      o.app = true;
    } else if (w == "--purge") {
      o.purge = true;
    } else if (w == "--previous-owner") {
      o.previous_owner = true;
    } else if (w == "--accept-remnants") {
      o.accept_remnants = true;
    } else if (w == "--dry-run") {
      o.dry_run = true;
    } else if (w == "--json" && app_anywhere) {
      o.json = true;
    } else if (w == "--plan-digest") {
      if (i + 1 >= words.size()) return std::unexpected(usage_error("error: --plan-digest needs a value\n"));
      const std::string_view value = words[++i];
      if (!is_hex_digest(value)) return std::unexpected(usage_error("error: --plan-digest must be a SHA-256 digest\n"));
      o.plan_digest = std::string(value);
    } else {
      return std::unexpected(usage_error("error: unknown flag for uninstall: " + lossy_utf8(w) + "\n"));
    }
  }
  if (!o.app) {
    if (o.purge && o.previous_owner)
      return std::unexpected(usage_error("error: --purge cannot be used with --previous-owner\n"));
    if (o.plan_digest || o.accept_remnants)
      return std::unexpected(usage_error("error: --plan-digest and --accept-remnants require uninstall --app\n"));
    return o;
  }
  if (o.purge || o.previous_owner)
    return std::unexpected(usage_error("error: --app cannot be used with --purge or --previous-owner\n"));
  if (!o.json) return std::unexpected(usage_error("error: uninstall --app requires --json\n"));
  if (o.dry_run && (o.plan_digest || o.accept_remnants))
    return std::unexpected(
        usage_error("error: --plan-digest and --accept-remnants are only valid when applying uninstall\n"));
  if (!o.dry_run && !o.plan_digest)
    return std::unexpected(usage_error("error: uninstall --app apply requires the digest from a fresh dry-run plan\n"));
  return o;
}

CommandOutput cmd_uninstall_words(const std::vector<std::string_view>& words, bool global_dry_run,
                                  bool no_oauth_refresh) {
  auto options = parse_uninstall_options(words, global_dry_run);
  if (!options) return std::move(options.error());
  if (options->app)
    return cmd_uninstall(options->dry_run, no_oauth_refresh, options->plan_digest, options->accept_remnants);
  return cmd_uninstall_terminal(*options, no_oauth_refresh);
}

CommandOutput cmd_uninstall_terminal(const UninstallOptions& options, bool no_oauth_refresh) {
  // A signal ends the uninstall between two of its steps, saying what is
  // done; its journal lets the next `quillmesh uninstall` finish the rest.
  GuardedSteps signals;
  signals.take();
  const std::string state = state_dir_or_dot();
  const std::optional<UninstallJournal> earlier = options.previous_owner ? std::nullopt : read_uninstall_journal(state);
  if (earlier && earlier->writer.pid != ::getpid() && !process_gone(earlier->writer)) {
    CommandOutput busy{"",
                       "error: another 'quillmesh uninstall' (pid " + std::to_string(earlier->writer.pid) +
                           ") is under way; wait for it to end, then run 'quillmesh uninstall' again if it did not "
                           "finish\n",
                       1};
    signals.finish(busy, false, {});
    return busy;
  }
  // The kept-state advice of a plain uninstall names `uninstall --purge`: it
  // runs from any copy of the program once no installation is left.
  auto built = build_uninstall_plan(options.purge, options.previous_owner, true, earlier.has_value());
  if (!built) {
    CommandOutput refused{"", "error: " + plan_refusal(built.error()) + "\n", 1};
    signals.finish(refused, false, {});
    return refused;
  }
  const UninstallPlan& plan = *built;

  CommandOutput output;
  std::string& out = output.stdout_text;
  std::string& err = output.stderr_text;
  out += "Quillmesh uninstall plan\n";
  if (plan.resumed) {
    out +=
        "  owner: none (an earlier uninstall was cut off after it removed the installation; this run removes what "
        "it left)\n";
  } else if (plan.no_installation) {
    out +=
        "  owner: none (no installation is left; the purge removes the user state, the tray's data and the coding "
        "tools' Quillmesh entries)\n";
  } else {
    out += "  owner: " + plan_owner_words(plan) + "\n";
  }
  out += "  mode: " + std::string(options.dry_run ? "dry run" : "apply") + "\n";
  for (const auto& line : describe_planned_changes(plan.client_changes.changes)) out += "  " + line + "\n";
  for (const auto& step : plan.local_targets) out += "  " + describe_uninstall_step(step) + "\n";
  for (const auto& step : plan.program_targets) out += "  " + describe_uninstall_step(step) + "\n";
  for (const auto& item : plan.delegated) out += "  " + item + "\n";
  for (const auto& dir : plan.application_data) out += "  remove the tray's application data: " + dir + "\n";
  out += owner_record_plan_line(plan.owner_record_step);
  if (earlier) {
    err += options.dry_run ? "  warn an earlier 'quillmesh uninstall' was cut off before it finished; 'quillmesh "
                             "uninstall' finishes it\n"
                           : "  warn an earlier 'quillmesh uninstall' was cut off before it finished; this run "
                             "finishes it\n";
  }
  for (const auto& kept : plan.preserved) err += "  warn " + kept + "\n";
  flush_live_lines(output);
  signals.stop_unchanged();

  // A managed tray install owns the toolkit this uninstall removes: the
  // tray goes with it rather than stay in the menu without its toolkit.
  const bool tray_step = !plan.previous_owner_mode && (plan.purge || plan.record.owner == InstallOwner::LinuxAppimage ||
                                                       (plan.resumed && earlier && earlier->tray_step));
  // From the first change the uninstall is journaled: cut off at any step
  // (the tray step goes on alone when this process is killed, and takes the
  // installation record), the next `quillmesh uninstall` finishes it.
  std::optional<UninstallJournal> journal;
  if (!options.dry_run) {
    auto begun = begin_uninstall_journal(state, plan.purge, tray_step);
    if (!begun) {
      CommandOutput refused{"",
                            "error: could not record the uninstall in " + lossy_utf8(uninstall_journal_path(state)) +
                                " (" + begun.error().to_string() + "); nothing was removed\n",
                            1};
      signals.finish(refused, false, {});
      return refused;
    }
    journal = std::move(*begun);
  }
  std::vector<std::string> done;
  const auto checkpoint = [&] {
    flush_live_lines(output);
    if (options.dry_run) {
      signals.stop_unchanged();
    } else {
      signals.stop_after_change(unfinished_uninstall_note(done), out, err);
    }
  };
  const auto ended = [&](CommandOutput result) {
    signals.finish(result, !options.dry_run,
                   "the uninstall had ended before the signal; its lines above say what it did");
    return result;
  };

  bool failed = false;
  if (!plan.previous_owner_mode) {
    const auto phase = [&](const CommandOutput& result, std::string_view name, std::string_view did,
                           std::string_view did_not) {
      append_cleanup_phase(result, name, output, failed);
      if (result.exit_code == 0) {
        done.emplace_back(did);
      } else if (!did_not.empty()) {
        done.emplace_back(did_not);
      }
      checkpoint();
    };
    phase(disable_automatic_updates(options.dry_run), "automatic updates", "automatic updates are off", "");
    // The telemetry relay's credential is revoked with the sign-in, so the
    // sign-ins go right after it, before anything else is removed.
    phase(remove_telemetry_relay(no_oauth_refresh, options.dry_run), "telemetry", "the telemetry relay is removed", "");
    phase(revoke_sign_ins(options.dry_run, plan.purge).output, "sign-in", "this computer's sign-ins are ended", "");
    if (tray_step) {
      phase(start_tray_cleanup(options.dry_run, std::nullopt, plan.purge), "tray", "the tray app is removed",
            "the tray app's removal did not finish");
    }
  }

  if (options.dry_run) {
    if (!failed) {
      out += "Dry run complete. No changes were made.\n";
      return ended(std::move(output));
    }
    err += "error: uninstall planning found a cleanup refusal. Review the diagnostics.\n";
    output.exit_code = 1;
    return ended(std::move(output));
  }

  if (failed) {
    // Delegated cleanup did not finish: nothing the plan names is touched.
    if (!plan.local_targets.empty()) err += "  warn kept local files because delegated cleanup was incomplete\n";
    if (!plan.program_targets.empty()) err += "  warn kept program files because local cleanup was incomplete\n";
  } else {
    // The tools' files and the choice change under the lock of the choice.
    auto choice_lock = lock_tool_choice(state, guarded_signal_received);
    checkpoint();
    if (!choice_lock) {
      return ended(CommandOutput{"", "error: " + tool_choice_lock_message(choice_lock.error()) + "\n", 1});
    }
    if (auto committed = commit_planned_file_changes(plan.client_changes.changes); !committed) {
      return ended(
          CommandOutput{"", "error: client configuration removal failed: " + committed.error().to_string() + "\n", 1});
    }
    // Every tool is disconnected now: the choice says so, so that no later
    // command of a toolkit left on the machine connects one again. A purge
    // takes the record with the state.
    if (!plan.purge) (void)record_client_choice(std::vector<std::string>{});
    // The bearers they held leave the record of those Quillmesh issued; a
    // purge takes the record with the state.
    if (!plan.purge) prune_issued_bearers_no_tool_holds();
    if (!plan.client_changes.changes.empty()) done.emplace_back("the coding tools' Quillmesh entries are removed");
    checkpoint();
    if (!apply_steps(plan.local_targets, err)) {
      failed = true;
      if (!plan.program_targets.empty()) err += "  warn kept program files because local cleanup was incomplete\n";
    } else {
      if (!plan.local_targets.empty()) done.emplace_back("Quillmesh's skills and files are removed");
      checkpoint();
      if (!apply_steps(plan.program_targets, err)) failed = true;
    }
    // The record of client setup's folders keeps those that stayed.
    if (!failed) (void)forget_removed_folders(created_folder_record_path());
    // The tray cleanup took the tray's data once the tray had stopped; what
    // it did not reach (no tray was installed) goes now.
    if (!failed) {
      for (const auto& dir : plan.application_data) {
        if (auto removed = remove_tray_application_data_dir(dir); !removed) {
          err += "  warn kept " + lossy_utf8(dir) + ": " + removed.error() + "\n";
          failed = true;
        }
      }
    }
  }

  const bool owner_hint = !plan.previous_owner_mode && !plan.program_already_absent;
  if (owner_hint) package_removal_hint(plan.record.owner, out, failed);
  report_kept_owner_record(plan, err, failed);

  if (failed) {
    // The journal stays: the next `quillmesh uninstall` finishes from what is left.
    err += "error: uninstall kept one or more targets. Review the diagnostics.\n";
    output.exit_code = 1;
    return ended(std::move(output));
  }
  if (journal) end_uninstall_journal(*journal);
  // A purge that emptied the state directory takes the directory too.
  if (plan.purge) (void)::rmdir(state.c_str());
  const InstallOwner owner = plan.record.owner;
  if (owner_hint && owner == InstallOwner::WindowsNsis) {
    out += "Local cleanup complete. The registered NSIS uninstaller will remove the program files.\n";
  } else if (owner_hint && (owner == InstallOwner::MacosApp || owner == InstallOwner::MacosHomebrew ||
                            owner == InstallOwner::LinuxDeb || owner == InstallOwner::LinuxRpm)) {
    out +=
        "Local cleanup complete. Run the installation-owner command above. If the owner leaves local state, run "
        "`quillmesh uninstall` from another Quillmesh binary to finalize the owner record.\n";
  } else {
    out += "Uninstall complete. Unrelated files were kept.\n";
  }
  return ended(std::move(output));
}

CommandOutput start_tray_cleanup(bool dry_run, const std::optional<std::string>& transaction_id, bool purge) {
  const auto self = current_executable_path();
  if (!self) {
    return CommandOutput{
        "",
        "error: could not locate the running toolkit for tray cleanup: " + std::string(std::strerror(ENOENT)) + "\n",
        1};
  }
  ProcessSpec spec;
  spec.program = *self;
  spec.args = {"tray", "uninstall"};
  if (dry_run) spec.args.emplace_back("--dry-run");
  if (purge) spec.args.emplace_back("--purge-application-data");
  if (transaction_id) {
    std::vector<std::string> env;
    for (auto& entry : current_environment())
      if (!entry.starts_with("QM_UNINSTALL_TRANSACTION_ID=")) env.push_back(std::move(entry));
    env.push_back("QM_UNINSTALL_TRANSACTION_ID=" + *transaction_id);
    spec.env = std::move(env);
  }
  // With a live output the child writes to this command's own output as it
  // goes: each of its lines is shown when it happens, and the lines of a
  // removal that goes on after this command was killed still reach the user.
  // As a phase it leaves the dry run's closing line to this command.
  const bool stream = live_output_open();
  if (stream) {
    spec.args.emplace_back("--uninstall-phase");
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.inherit_output = true;
  }
  const auto result = run_process(spec);
  if (!result) {
    return CommandOutput{"", "error: tray cleanup could not start: " + std::string(std::strerror(ENOENT)) + "\n", 1};
  }
  return CommandOutput{lossy_utf8(result->out), lossy_utf8(result->err), result->exit_code < 0 ? 1 : result->exit_code};
}

std::expected<void, std::string> store_owner_record_after_cleanup(const OwnerRecordStep& step) {
  auto bytes = read_file(step.path);
  // A record that is already gone (the tray cleanup removes the record of
  // the install it removes) is what the removal wanted.
  if (!bytes && bytes.error().is_not_found() && step.kind == OwnerRecordStep::Kind::Remove) return {};
  if (!bytes) return std::unexpected(bytes.error().to_string());
  if (*bytes != step.expected_bytes)
    return std::unexpected(std::string("installation owner record changed after planning"));
  if (step.kind == OwnerRecordStep::Kind::Remove) {
    if (::unlink(step.path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  if (!step.replacement) return std::unexpected(std::string("installation owner record changed after planning"));
  if (auto stored = store_installation_record(step.path, *step.replacement, 0700, 0600, false); !stored) {
    return std::unexpected(display_install_ownership_error(stored.error()));
  }
  return {};
}

std::optional<CommandOutput> handle_uninstall(const CommandCall& call) {
  return cmd_uninstall_words(call.rest(1), is_dry_run(), call.no_refresh);
}

}  // namespace qm::cli
