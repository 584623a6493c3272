// `env use`.
#include "cli/commands/env/env_use.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>

#include "cli/commands/workspace/workspace_list.hpp"
#include "core/auth/legacy_migration.hpp"
#include "core/auth/login_store.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/environment_switch/convergence.hpp"
#include "core/environment_switch/env_list.hpp"
#include "core/environment_switch/env_switch.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environment_switch/switch_state.hpp"
#include "core/environments/dry_run.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/login/session_withdrawal.hpp"
#include "core/signin/browser_oauth.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kIncomplete = "environment switch did not complete; restoring every previous surface.";

// How the closing line names the profile: "production", or a custom
// profile's name in quotes.
std::string profile_label(std::string_view profile) {
  return profile == "production" ? std::string("production") : fmt::format("'{}'", profile);
}

void set_exit(CommandOutput& output, ExitCode code) { output.exit_code = static_cast<std::int32_t>(code); }

CommandOutput failure(std::string_view message, ExitCode code) {
  CommandOutput output;
  push_error_line(output, message);
  set_exit(output, code);
  return output;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct UseArgs {
  std::string profile;
  bool force = false;
  bool dry_run = false;
};

std::expected<UseArgs, CommandOutput> parse_args(const std::vector<std::string_view>& args) {
  UseArgs parsed;
  parsed.dry_run = is_dry_run();
  bool have_profile = false;
  for (const std::string_view word : args) {
    if (word == "--force") {
      parsed.force = true;
    } else if (word == "--dry-run") {
      parsed.dry_run = true;
    } else if (word.starts_with("-")) {
      return std::unexpected(failure(fmt::format("unknown flag for env use: {}", word), ExitCode::usage));
    } else if (word.empty()) {
      continue;
    } else if (have_profile) {
      return std::unexpected(failure("env use accepts one profile name", ExitCode::usage));
    } else {
      parsed.profile = std::string(word);
      have_profile = true;
    }
  }
  if (parsed.profile.empty()) return std::unexpected(failure("env use needs a profile name", ExitCode::usage));
  if (!is_valid_environment_name(parsed.profile)) {
    return std::unexpected(failure(fmt::format("invalid environment name: {}", parsed.profile), ExitCode::usage));
  }
  return parsed;
}

// The clients the switch rewrites: the ones the user chose. No choice
// touches no tool.
std::vector<std::string> switch_clients() { return chosen_clients(); }

void push_no_session_line(CommandOutput& output, std::string_view name) {
  const auto oauth = environment_oauth_path(state_dir_or_current(), name);
  if (oauth && is_regular_file(*oauth)) return;
  push_quiet_detail_line(output.stdout_text, fmt::format("no saved OAuth session for '{}' \u2014 run 'quillmesh login' "
                                                         "before using authenticated CLI features.",
                                                         name));
}

// The closing line: the profile now active, or already active before.
void push_active_line(CommandOutput& output, std::string_view profile, bool already) {
  if (already) {
    push_quiet_ok_line(output.stdout_text, profile_label(profile) + " profile is already active.");
  } else {
    push_quiet_ok_line(output.stdout_text, profile_label(profile) + " profile active.");
  }
}

// Whether a tool of `clients` takes a credential of its own (every tool but
// OpenClaw).
bool takes_harness_credential(const std::vector<std::string>& clients) {
  for (const std::string& key : clients) {
    if (key != "openclaw") return true;
  }
  return false;
}

// How long a rolled-back switch waits for the service to withdraw each
// credential it issued.
constexpr std::uint32_t kWithdrawSeconds = 10;

// After a switch the tools' entries hold no credential of the environment
// left; those of the environment now active come from its own session,
// inside the switch's transaction: a rollback withdraws what was issued.
// Re-selecting the active environment gives one only to the tools that lack
// it. When the session has none, or cannot give them, the user is told what
// restores them.
void restore_tool_credentials(CommandOutput& output, std::string_view profile, std::string_view url,
                              const std::vector<std::string>& clients, bool refresh_forbidden, bool only_missing,
                              const SwitchRecoveryHandle& recovery) {
  if (!takes_harness_credential(clients)) return;
  const auto oauth = environment_oauth_path(state_dir_or_current(), profile);
  // Without a session the line after this one says to sign in, which gives
  // the tools their credentials.
  if (!oauth || !is_regular_file(*oauth)) return;
  const ProvisioningScope scope{only_missing, std::make_shared<IssuedHarnessGrants>()};
  set_recovery_withdrawal(recovery, [issued = scope.issued, clients] {
    for (std::string& note : withdrawal_notes(*issued, withdraw_issued_grants(*issued, kWithdrawSeconds), clients)) {
      note_for_interrupted_exit(std::move(note));
    }
  });
  const HarnessProvisioningReport report = provision_for_existing_session(url, refresh_forbidden, scope);
  for (const std::string& line : report.status) output.stdout_text += line + "\n";
  for (const std::string& problem : report.problems) push_warn_line(output, problem);
  // A session without a grant family has no credentials to give the tools
  // (they sign in on their own); one with a family that gave none now is
  // given them by the sign-in command.
  const bool wanted = !only_missing || !report.problems.empty();
  if (wanted && report.status.empty() && !read_json_string(*oauth, "family_id").empty()) {
    push_warn_line(output, fmt::format("the coding tools have no credential for '{}' yet; run 'quillmesh login "
                                       "--install-clients {}' to give them one.",
                                       profile, canonical_client_list(std::span<const std::string>(clients))));
  }
}

CommandOutput plan_switch(const UseArgs& args, const std::string& url) {
  auto snapshot = snapshot_environment_surfaces(args.profile, std::nullopt);
  if (!snapshot) return failure("could not snapshot environment surfaces", ExitCode::failure);
  // The snapshot only proves the surfaces can be read; a plan writes nothing.
  discard_surface_snapshot(*snapshot);
  const bool staging = args.profile == "staging";
  if (staging) {
    const StagingEligibility eligibility = staging_eligibility_status();
    if (!eligibility.eligible) return failure(eligibility.message, ExitCode::staging_refused);
  }
  const std::vector<std::string> clients = switch_clients();
  const CustomUrlGuard guard = guard_custom_mcp_urls(clients, url, args.force);
  if (guard.kind != CustomUrlGuard::Kind::pass) return failure(guard.message, ExitCode::usage);

  CommandOutput output;
  auto pointer = load_active_environment_pointer();
  if (pointer && !*pointer) {
    push_quiet_detail_line(output.stdout_text,
                           "[dry-run] would migrate singleton bridge state into an environment profile");
  }
  // The tools that keep the user's own entry are left as they are, as the
  // switch itself leaves them.
  const std::vector<ClientFiles> map = client_file_map();
  const std::string choice = canonical_client_list(std::span<const std::string>(clients));
  for (const std::string& key : clients) {
    const ClientFiles* files = find_client(map, key);
    if (files == nullptr) continue;
    if (const auto own = kept_by_user(*files, url)) {
      push_warn_line(output, kept_by_user_text(key, *own, files->config_path, false, choice));
    }
  }
  ConfigPlan plan;
  if (auto planned = refresh_guidance_blocks(plan, tools_to_connect(clients, url), url); !planned) {
    return failure(planned.error().to_string(), ExitCode::failure);
  }
  for (const std::string& change : describe_planned_changes(plan.changes)) {
    push_quiet_detail_line(output.stdout_text, "[dry-run] " + change);
  }
  push_quiet_detail_line(output.stdout_text,
                         fmt::format("[dry-run] would activate environment '{}' ({})", args.profile, url));
  if (staging) {
    push_quiet_detail_line(output.stdout_text,
                           "STAGING would become active; this machine would read and write staging data.");
  } else if (pointer && *pointer && **pointer == args.profile) {
    push_quiet_ok_line(output.stdout_text, profile_label(args.profile) + " profile is already active.");
  } else {
    push_quiet_ok_line(output.stdout_text, profile_label(args.profile) + " profile would become active.");
  }
  push_no_session_line(output, args.profile);
  return output;
}

// What a staging switch needs before anything is snapshotted: a fresh session
// when the machine had none (stored under the OAuth session lock that the
// switch takes next).
struct StagingSession {
  json::Object session;
};

std::expected<std::optional<StagingSession>, CommandOutput> prepare_staging(CommandOutput& output,
                                                                            const std::string& url) {
  const StagingEligibility eligibility = staging_eligibility_status();
  if (eligibility.eligible) return std::optional<StagingSession>();
  if (eligibility.known) return std::unexpected(failure(eligibility.message, ExitCode::staging_refused));
  push_quiet_detail_line(output.stdout_text,
                         "staging requires an origin-bound browser authorization before this machine can switch.");
  auto session = authorize_environment_in_browser(url);
  if (!session) return std::unexpected(failure(session.error(), ExitCode::staging_refused));
  const json::Value* token = session->find("access_token");
  const std::string access = token && token->if_string() ? std::string(*token->if_string()) : std::string();
  const StagingEligibility checked = check_staging_eligibility(url, access);
  if (!checked.eligible) return std::unexpected(failure(checked.message, ExitCode::staging_refused));
  return std::optional<StagingSession>(StagingSession{std::move(*session)});
}

// Test hooks at the named steps of a switch, for `generation` once armed:
// QM_ENV_TEST_INTERRUPT_AFTER (a SIGTERM that the guard rolls back),
// QM_ENV_TEST_KILL_AFTER (a SIGKILL that nothing can catch), and
// QM_ENV_TEST_PAUSE_AFTER with QM_ENV_TEST_PAUSE_FILE: the file is created
// holding the process id and the run waits until a guarded signal has come, so that a test sends any
// signal at exactly that moment.
void after_step(std::string_view step, std::optional<std::uint64_t> generation) {
#if defined(QM_TEST_HOOKS)
  if (const auto kill_after = env_var("QM_ENV_TEST_KILL_AFTER"); kill_after && *kill_after == step) {
    ::raise(SIGKILL);
  }
  if (const auto pause = env_var("QM_ENV_TEST_PAUSE_AFTER"); pause && *pause == step) {
    if (const auto ready = env_var("QM_ENV_TEST_PAUSE_FILE")) {
      (void)write_file_atomic(*ready, std::to_string(::getpid()));
    }
    if (generation) {
      wait_until_interrupted(*generation);
    } else {
      wait_for_guarded_signal();
    }
  }
#endif
  if (generation) interrupt_after_step(step, *generation);
}

// The OAuth session lock, taken while the guarded signals are held: a signal
// that comes while another process keeps the lock ends the wait at once
// (the caller then yields to the guard). QM_ENV_TEST_LOCK_WAIT_MS shortens
// the wait for tests.
std::expected<DirLock, LockFailure> take_session_lock() {
  const std::string root = state_dir_or_current();
  const LockClock& system = system_lock_clock();
  auto wait = std::chrono::milliseconds(kLockDefaultWait);
#if defined(QM_TEST_HOOKS)
  if (const auto text = env_var("QM_ENV_TEST_LOCK_WAIT_MS")) {
    long ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms >= 0) wait = std::chrono::milliseconds(ms);
  }
#endif
  bool waited = false;
  const LockClock clock{
      system.wall_seconds,
      [&system] { return guarded_signal_received() ? std::chrono::steady_clock::time_point::max() : system.steady(); },
      [&](std::chrono::milliseconds pause) {
        if (!waited) after_step("lock-wait", std::nullopt);
        waited = true;
        system.sleep(pause);
      },
  };
  return acquire_lock_dir(root, join_path(root, kSessionLockName), system.steady() + wait, clock);
}

}  // namespace

CommandOutput cmd_env_use(const std::vector<std::string_view>& words, bool refresh_forbidden) {
  auto parsed = parse_args(words);
  if (!parsed) return std::move(parsed).error();
  const UseArgs& args = *parsed;
  if (auto pointer = load_active_environment_pointer(); !pointer) return failure(pointer.error(), ExitCode::usage);
  const std::string registry = join_path(state_dir_or_current(), "environments.json");
  auto looked_up = profile_manifest_mcp_url(args.profile);
  if (!looked_up) {
    return failure(fmt::format("malformed environment registry: {}", looked_up.error().describe()), ExitCode::usage);
  }
  if (!*looked_up) {
    // A signed-in environment whose manifest is damaged is not unknown.
    if (const auto damaged = damaged_environment_manifest(args.profile)) {
      return failure(damaged->text() + "; nothing was changed", ExitCode::failure);
    }
    return failure(fmt::format("unknown environment '{}' (add it to {})", args.profile, registry), ExitCode::usage);
  }
  const std::string url = **looked_up;
  // A switch moves the chosen tools; with the record of that choice damaged
  // it cannot know which, and a switch that moved none would leave them on
  // the old server while the new one is active.
  if (read_client_choice_record().state == ClientChoiceState::damaged) {
    return failure(fmt::format("{} cannot be read, so the switch would not know which coding tools to move; nothing "
                               "was changed; {}, then 'quillmesh env use {}'",
                               client_choice_path(), client_choice_repair_text(), args.profile),
                   ExitCode::failure);
  }
  if (args.dry_run) return plan_switch(args, url);

  CommandOutput output;
  const std::optional<TrayProcessTarget> tray = locate_installed_tray();
  std::optional<StagingSession> staging;
  if (args.profile == "staging") {
    auto prepared = prepare_staging(output, url);
    if (!prepared) {
      CommandOutput failed = std::move(prepared).error();
      failed.stdout_text.insert(0, output.stdout_text);
      return failed;
    }
    staging = std::move(*prepared);
  }
  // From here a signal waits until the snapshot is armed (and then rolls it
  // back) or this run has let the OAuth session lock go. That lock is taken
  // before the first file is written, so that a lock another process keeps
  // ends the switch with nothing changed; it is held until the convergence
  // has moved the manifest and the pointer (a new staging session is stored
  // under it as well).
  install_signal_guard();
  SignalHold hold = hold_guarded_signals();
  // The tools are read and written under the lock of their choice, taken
  // before the session lock and held to the end of the run.
  auto choice_lock = lock_tool_choice(state_dir_or_current(), guarded_signal_received);
  if (!choice_lock) {
    if (guarded_signal_received()) yield_to_signal_guard(std::move(hold));
    hold.release();
    CommandOutput failed = failure(tool_choice_lock_message(choice_lock.error()), ExitCode::failure);
    failed.stdout_text.insert(0, output.stdout_text);
    return failed;
  }
  auto taken = take_session_lock();
  if (taken) after_step("locked", std::nullopt);
  if (guarded_signal_received()) {
    if (taken) release_lock_dir(*taken);
    yield_to_signal_guard(std::move(hold));
  }
  if (!taken) {
    hold.release();
    CommandOutput failed = failure("could not acquire the OAuth session lock", ExitCode::failure);
    failed.stdout_text.insert(0, output.stdout_text);
    return failed;
  }
  DirLock session_lock = std::move(*taken);
  auto release_session_lock = [&session_lock] {
    if (session_lock.held()) release_lock_dir(session_lock);
  };

  // The session hooks files are surfaces too: the hook repair runs inside
  // the switch.
  const std::vector<std::string> hook_files = agent_hook_surface_paths();
  auto previous_pointer = load_active_environment_pointer();
  const std::string previous = previous_pointer && *previous_pointer ? **previous_pointer : std::string();
  auto snapshot = snapshot_environment_surfaces(args.profile, std::nullopt, hook_files);
  if (!snapshot) {
    release_session_lock();
    hold.release();
    push_error_line(output, "could not snapshot environment surfaces");
    set_exit(output, ExitCode::failure);
    return output;
  }
  after_step("snapshot", std::nullopt);
  const SwitchStateHandle state = begin_switch_state(args.profile, previous);
  SwitchRecoveryHandle recovery = arm_switch_recovery(std::move(hold), std::move(*snapshot), tray, state);
  const std::uint64_t generation = recovery.generation();

  auto roll_back = [&](ExitCode code) {
    release_session_lock();
    restore_environment_surfaces(output.stderr_text, std::move(recovery), state);
    set_exit(output, code);
    return output;
  };
  // A signal that came while the snapshot was taken rolls back at once.
  if (switch_recovery_interrupted(generation)) return roll_back(ExitCode::failure);
  after_step("armed", generation);

  if (!migrate_legacy_state(output.stdout_text, output.stderr_text, true)) return roll_back(ExitCode::failure);
  after_step("migrated", generation);

  if (staging) {
    const std::vector<std::string> recorded = chosen_clients();
    if (auto prepared = prepare_profile_manifest(args.profile, url, recorded, output.stdout_text, output.stderr_text);
        !prepared) {
      push_error_line(output, prepared.error());
      return roll_back(ExitCode::staging_refused);
    }
    if (auto stored = store_environment_oauth_session(state_dir_or_current(), args.profile, staging->session);
        !stored) {
      push_error_line(output, stored.error());
      return roll_back(ExitCode::staging_refused);
    }
  }

  const std::vector<std::string> clients = switch_clients();
  const CustomUrlGuard guard = guard_custom_mcp_urls(clients, url, args.force);
  if (guard.kind != CustomUrlGuard::Kind::pass) {
    push_error_line(output, guard.message);
    return roll_back(ExitCode::usage);
  }

  const WorkspaceLister list_workspaces =
      [refresh_forbidden]() -> std::expected<std::vector<WorkspaceEntry>, std::string> {
    auto listed = discover_workspaces_output(refresh_forbidden);
    if (!listed) return std::unexpected(listed.error().stderr_text);
    return std::move(*listed);
  };
  auto converged = converge_after_environment_switch(
      args.profile, url, clients, list_workspaces, output.stdout_text, output.stderr_text,
      [generation, &recovery](std::string_view step) {
        after_step(step, generation);
        yield_if_interrupted(recovery);
      },
      &session_lock);
  if (!converged) {
    push_error_line(output, kIncomplete);
    if (!converged.error().empty()) push_error_line(output, converged.error());
    return roll_back(ExitCode::failure);
  }
  // The silent repair of the session hooks, for the tools the switch left
  // configured; its files are in the snapshot, so a signal until the disarm
  // puts them back with the rest.
  ensure_agent_hooks_current();
  after_step("hooks", generation);
  yield_if_interrupted(recovery);

  const bool already = previous == args.profile;
  restore_tool_credentials(output, args.profile, url, clients, refresh_forbidden, already, recovery);
  after_step("credentials", generation);
  yield_if_interrupted(recovery);

  finish_switch_state(state, converged->tray == TrayConvergence::not_converged ? "unconfirmed" : "switched",
                      converged->detail);
  disarm_switch_recovery(std::move(recovery));
  after_step("disarmed", std::nullopt);
  if (args.profile == "staging") {
    push_warn_line(output, already ? "STAGING is already active: this machine reads and writes staging data."
                                   : "STAGING active: this machine now reads and writes staging data.");
  } else {
    push_active_line(output, args.profile, already);
  }
  // Selected again, it still rewrites the tools' entries and restarts a running tray.
  if (already && converged->tray != TrayConvergence::no_tray) {
    push_quiet_detail_line(output.stdout_text,
                           "the running tray was restarted so that it reads this environment again.");
  }
  push_no_session_line(output, args.profile);
  if (!already && takes_harness_credential(clients)) {
    const auto oauth = environment_oauth_path(state_dir_or_current(), args.profile);
    if (!oauth || !is_regular_file(*oauth)) {
      push_quiet_detail_line(
          output.stdout_text,
          fmt::format("the coding tools get their credentials for '{}' when you sign in.", args.profile));
    }
  }
  output.exit_code = 0;
  return output;
}

std::optional<CommandOutput> handle_env_use(const CommandCall& call) {
  return cmd_env_use(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
