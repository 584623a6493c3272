// The login command: validation, the token flow, the browser flow and the
// install-only shortcut. Every flow that writes holds the OAuth session lock,
// snapshots the surfaces and arms the signal guard's recovery first, so that
// a failure or a signal puts every file back as it was.
#include "cli/commands/auth/login.hpp"
#include "cli/commands/update/update_auto.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/common/version.hpp"
#include "cli/output.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/login_store.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_installer.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/environment_switch/convergence.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/login/login_state.hpp"
#include "core/login/session_withdrawal.hpp"
#include "core/login/stored_session.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/setup/credential_transaction.hpp"
#include "core/setup/pending_grant_revocation.hpp"
#include "core/setup/setup_apply.hpp"
#include "core/setup/setup_record.hpp"
#include "core/setup/tool_removal.hpp"
#include "core/signin/browser_oauth.hpp"
#include "core/signin/login_target.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kNotCompleted =
    "error: OAuth login was not completed; no environment session was recorded. Retry 'quillmesh login'.\n";

CommandOutput login_error_output(std::int32_t code, std::string_view message) {
  return CommandOutput{"", fmt::format("error: {}\n", message), code};
}

void append_lines(std::string& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) out += line + "\n";
}

// The warnings a sign-in gave before its browser step, not repeated at its end.
std::vector<std::string>& told_early() {
  static std::vector<std::string> told;
  return told;
}

void append_warnings(std::string& err, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    if (std::ranges::find(told_early(), warning) != told_early().end()) continue;
    err += "warning: " + warning + "\n";
  }
}

// Says at once, before the browser step, which listed tools keep the user's
// own `quill-mesh` entry at another server: the sign-in leaves them as they
// are and goes on with the others.
void tell_kept_by_user_early(std::string_view list, std::string_view url) {
  auto listed = parse_client_list(list);
  if (!listed) return;
  const std::string choice = canonical_client_list(std::span<const std::string>(*listed));
  const ConfigPlan nothing;
  for (const ClientFiles& files : client_file_map()) {
    if (std::ranges::find(*listed, files.name) == listed->end()) continue;
    const std::optional<std::string> own = users_own_product_entry(nothing, files.kind, files.config_path, url);
    if (!own) continue;
    std::string text = kept_by_user_text(files.name, *own, files.config_path, false, choice);
    print_stderr_line("warning: " + text);
    told_early().push_back(std::move(text));
  }
}

bool is_selector_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_valid_selector(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!is_selector_char(c)) return false;
  }
  return true;
}

bool is_valid_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

std::string state_root() { return resolve_state_dir().value_or("."); }

std::expected<DirLock, std::string> acquire_state_oauth_lock() {
  auto lock = acquire_oauth_session_lock(state_root());
  if (!lock) return std::unexpected(std::string("could not acquire the OAuth session lock"));
  return lock;
}

// The test hook that lets a test deliver a signal at a known point: at the
// step named by QM_LOGIN_TEST_SIGNAL_STEP ("stored" when unset: after the
// session is stored; "clients": after the tools' files are written;
// "provisioned": after the harness credentials are written) it says "ready"
// in QM_LOGIN_TEST_SIGNAL_READY_FILE and then waits for the guard to take
// the signal.
void login_signal_ready_hook(std::string_view step, std::uint64_t generation) {
#if !defined(QM_TEST_HOOKS)
  static_cast<void>(step);
  static_cast<void>(generation);
#else
  const auto path = non_empty_var("QM_LOGIN_TEST_SIGNAL_READY_FILE");
  if (!path) return;
  if (non_empty_var("QM_LOGIN_TEST_SIGNAL_STEP").value_or("stored") != step) return;
  (void)write_file_atomic(*path, "ready\n");
  wait_until_interrupted(generation);
#endif
}

// The same hook for a step after the run's commit: it waits for any
// guarded signal, which then ends the command once it has reported.
void login_committed_signal_ready_hook(std::string_view step) {
#if !defined(QM_TEST_HOOKS)
  static_cast<void>(step);
#else
  const auto path = non_empty_var("QM_LOGIN_TEST_SIGNAL_READY_FILE");
  if (!path) return;
  if (non_empty_var("QM_LOGIN_TEST_SIGNAL_STEP").value_or("stored") != step) return;
  (void)write_file_atomic(*path, "ready\n");
  wait_for_guarded_signal();
#endif
}

// The lock of the tool choice, taken before the session lock by every flow
// that writes the tools' files: the plan of the tools is made under it.
std::expected<ToolChoiceLock, std::string> take_tool_choice_lock() {
  auto lock = lock_tool_choice(state_root(), guarded_signal_received);
  if (!lock) return std::unexpected(tool_choice_lock_message(lock.error()));
  return std::move(*lock);
}

// The command that repeats this sign-in, as the user gave it.
std::string rerun_command(const LoginOptions& options) {
  std::string text = "quillmesh login";
  if (options.staging) {
    text += " --staging";
  } else if (options.server && !options.server->empty()) {
    text += " --server " + *options.server;
  }
  if (options.workspace) text += " --workspace " + *options.workspace;
  if (options.token_env) text += " --token-env " + *options.token_env;
  if (options.install_clients) text += " --install-clients " + *options.install_clients;
  return text;
}

std::string environment_moved_text(std::string_view rerun) {
  return fmt::format(
      "another quillmesh command changed the active environment while this sign-in waited; nothing was changed; run "
      "'{}' again",
      rerun);
}

// Whether the environment a sign-in resolved before it waited for the locks
// is still the one it would write into: the target resolved again and the
// environment in use. A switch that ran meanwhile has moved it elsewhere.
bool environment_moved(const std::optional<std::string>& requested, const LoginTarget& target,
                       const std::optional<std::string>& active_before, LoginFlow flow) {
  const auto again = resolve_login_mcp_url(requested, flow);
  return !again || *again != target || qm::read_active_environment_name() != active_before;
}

// The refusal when the environment a session for `url` would be stored under
// uses another server: a profile never comes to mean a server it was not
// made for. None when its URL is the session's or not known yet.
std::optional<std::string> foreign_environment_refusal(std::string_view url) {
  const auto active = qm::read_active_environment_name();
  if (!active) return std::nullopt;
  const std::string own =
      environment_mcp_url(*active, environment_manifest_path(state_dir_or_current(), *active).value_or(""));
  if (own.empty()) return std::nullopt;
  if (const auto canonical = canonical_mcp_url(own); canonical && *canonical == url) return std::nullopt;
  return fmt::format("the session for {} belongs to another environment than '{}', which uses {}; nothing was changed",
                     url, *active, own);
}

void login_post_mutation_hook() {
#if defined(QM_TEST_HOOKS)
  const auto path = non_empty_var("QM_LOGIN_TEST_POST_MUTATION_FILE");
  if (path) (void)write_file_atomic(*path, "complete\n");
#endif
}

struct ClientSetup {
  std::vector<std::string> clients;
  ConfigPlan plan;
  // The tools left out of the list that carry Quillmesh's pieces: the list
  // is the whole choice, so they are disconnected in the same run.
  std::vector<std::string> removed;
  std::vector<std::string> kept_warnings;
  // Their removal, planned apart: the workspace header step follows every
  // entry the plan of the listed tools touches, and these go instead.
  ConfigPlan removal;

  // The files the plan writes (skills, pickers, hooks, entries, guidance).
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> paths;
    for (const ConfigPlan* each : {&plan, &removal}) {
      for (const PlannedFileChange& change : each->changes) {
        if (!change.link) paths.push_back(change.path);
      }
    }
    return paths;
  }
};

// How long a rolled-back sign-in waits for the service to withdraw its session.
constexpr std::uint32_t kWithdrawSeconds = 10;

// A login run from the arming of its recovery: the recovery handle and what
// the run creates beside the snapshot's surfaces.
struct LoginRun {
  SwitchRecoveryHandle recovery;
  LoginCreations creations;

  // Everything goes back after the failure `message`.
  std::string roll_back(std::string message) {
    std::string text = restore_login_state(std::move(message), std::move(recovery));
    // Folders that the restore emptied.
    remove_login_creations(creations);
    return text;
  }
  [[nodiscard]] bool interrupted() const { return switch_recovery_interrupted(recovery.generation()); }
  // Completes the run; after a signal it parks here while the guard rolls
  // everything back and ends the process.
  void commit() { disarm_switch_recovery(std::move(recovery)); }
};

// Snapshots every surface, the `files` the run writes and the state records,
// and arms the recovery. Every rollback first removes what the run created
// and withdraws the `issued` session (the browser sign-in's) at the service,
// so that no credential stays live that nothing local names.
// With a `hold` (taken once the session was issued), a signal that came
// since is rolled back by the armed run; the hold is used up only when the
// run is armed.
std::expected<LoginRun, std::string> begin_login_run(std::string_view target, const std::vector<std::string>& files,
                                                     const std::optional<json::Object>& issued,
                                                     std::optional<SignalHold>* hold = nullptr) {
  auto snapshot = snapshot_login_state(target, files);
  if (!snapshot) return std::unexpected(snapshot.error());
  LoginCreations creations = note_login_creations(*snapshot, files);
  std::optional<SwitchRecoveryHandle> armed;
  if (hold != nullptr && *hold) {
    install_signal_guard();
    armed.emplace(arm_switch_recovery(std::move(**hold), std::move(*snapshot), std::nullopt, std::nullopt));
    hold->reset();
  } else {
    armed.emplace(arm_login_recovery(std::move(*snapshot)));
  }
  LoginRun run{std::move(*armed), creations};
  set_recovery_withdrawal(run.recovery, [url = std::string(target), issued, creations] {
    if (issued) (void)withdraw_issued_session(url, *issued, kWithdrawSeconds);
    remove_login_creations(creations);
  });
  return run;
}

std::expected<ClientSetup, std::string> plan_login_client_setup(std::string_view list, std::string_view target) {
  auto clients = parse_client_list(list);
  if (!clients) return std::unexpected("client setup failed: " + clients.error());
  ClientSetup setup{std::move(*clients), {}};
  // A listed tool that keeps the user's own entry gets nothing of the connection.
  if (auto planned = plan_client_setup_edits(setup.plan, tools_to_connect(setup.clients, target), target); !planned) {
    return std::unexpected("client setup failed: " + planned.error().to_string());
  }
  ToolRemovalPlan removal = plan_tools_outside_choice(setup.removal, setup.clients);
  if (!removal.conflicts.empty()) {
    const PlanConflict& conflict = removal.conflicts.front();
    return std::unexpected(fmt::format("client setup failed: {}: {}", conflict.path, conflict.reason));
  }
  setup.removed = std::move(removal.removed);
  setup.kept_warnings = std::move(removal.warnings);
  return setup;
}

// The first line of a sign-in whose list leaves out the chosen tools
// `left_out`: the list replaces the choice, and the way to add instead.
std::string replaced_choice_line(const std::vector<std::string>& left_out, std::string_view list) {
  std::vector<std::string> all = left_out;
  if (auto listed = parse_client_list(list)) all.insert(all.end(), listed->begin(), listed->end());
  return fmt::format(
      "--install-clients replaces the chosen coding tools: {} left out of the list, so Quillmesh is removed from "
      "them; 'quillmesh setup apply --clients {}' adds tools instead.\n",
      canonical_client_list(std::span<const std::string>(left_out)),
      canonical_client_list(std::span<const std::string>(all)));
}

// One line for each tool the list left out and the run disconnected.
void append_removed_tools(std::string& out, const ClientSetup& setup) {
  for (const std::string& key : setup.removed) {
    out += fmt::format("removed Quillmesh from {}: not in --install-clients\n", client_display_name(key));
  }
}

// The grants of the tools the list left out, revoked once the run is
// committed with the session that stays (a rollback puts their entries
// back, and the bearers in them must still work).
void revoke_left_out_grants(std::string_view target, const ClientSetup& setup, std::string& out,
                            std::vector<std::string>& warnings) {
  if (setup.removed.empty() && pending_grant_revocations().empty()) return;
  const CredentialResult token = oauth_session_access_token(oauth_session_path(), target, false, std::nullopt);
  if (!token) return;
  SetupTransactionResult result;
  revoke_deselected_grants(target, *token, setup.removed, result);
  for (const auto& [key, outcome] : result.credential_outcomes) {
    if (outcome == "revoked") out += fmt::format("revoked the harness credential of {}\n", client_display_name(key));
  }
  warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
}

// Completes the planned setup with the stored connection's URL and workspace,
// records the client list in both manifests, then commits the tools' files.
std::expected<void, std::string> apply_login_client_setup(ClientSetup& setup) {
  const std::string manifest = connection_manifest_path();
  const std::string url = read_json_string(manifest, "url");
  const std::string workspace = read_json_string(manifest, "workspace");
  const std::optional<std::string_view> header =
      workspace.empty() ? std::nullopt : std::optional<std::string_view>(workspace);
  // A listed tool that keeps the user's own entry at another server is
  // reported as setup apply reports it, and the sign-in goes on.
  std::vector<std::string> kept_by_user;
  if (auto completed = apply_workspace_header(setup.plan, setup.clients, url, header, &kept_by_user); !completed) {
    return std::unexpected("client setup failed: " + completed.error());
  }
  const std::vector<ClientFiles> map = client_file_map();
  for (const std::string& key : kept_by_user) {
    const ClientFiles* files = find_client(map, key);
    if (files == nullptr) continue;
    const std::optional<std::string> own = users_own_product_entry(setup.plan, files->kind, files->config_path, url);
    setup.kept_warnings.push_back(
        kept_by_user_text(key, own.value_or(""), files->config_path, false,
                          canonical_client_list(std::span<const std::string>(setup.clients))));
  }
  // A file of a tool the list leaves out gets its removal, never a header.
  std::erase_if(setup.plan.changes, [&](const PlannedFileChange& change) {
    return std::ranges::any_of(setup.removal.changes, [&](const PlannedFileChange& gone) {
      return same_path_lexically(gone.path, change.path);
    });
  });
  for (PlannedFileChange& change : setup.removal.changes) setup.plan.changes.push_back(std::move(change));
  setup.removal.changes.clear();
  keep_bearer_files_private(setup.plan);
  const std::string list = canonical_client_list(std::span<const std::string>(setup.clients));
  const auto active = qm::read_active_environment_name();
  const auto profile_manifest = active ? environment_manifest_path(state_dir_or_current(), *active) : std::nullopt;
  if (!profile_manifest) return std::unexpected(std::string("no active environment is available for client setup"));
  for (const std::string& path : {manifest, *profile_manifest}) {
    auto object = read_json_object(path);
    if (!object) return std::unexpected("could not read " + path);
    object->set("clients", json::Value(list));
    if (!write_json_atomic(path, *object)) return std::unexpected("could not write " + path);
  }
  if (auto committed = commit_planned_file_changes(setup.plan.changes); !committed) {
    return std::unexpected("client setup failed: " + committed.error().to_string());
  }
  // The list is the user's choice of tools from now on: later commands keep
  // these tools current and no other.
  if (auto recorded = record_client_choice(setup.clients); !recorded) {
    return std::unexpected("could not record the chosen coding tools: " + recorded.error().to_string());
  }
  // The sign-in set the tools up as `setup apply` does, so the setup is
  // recorded as complete as that would record it.
  const SetupRecord record{.clients = list,
                           .completed_at = utc_now_text(),
                           .version = std::string(kProgramVersion),
                           .build_sha = setup_build_sha(),
                           .completed_without_tools = setup.clients.empty()};
  if (auto written = write_setup_record_if_changed(record); !written) {
    return std::unexpected("could not record the setup: " + written.error());
  }
  return {};
}

// The folders whose retained revocation markers a sign-in retries: beside
// the session it replaces, and the state directory, where a rolled-back
// sign-in leaves the session it could not withdraw.
std::vector<std::string> marker_dirs(const std::string& previous_path) {
  std::vector<std::string> dirs;
  std::string dir = parent_path(previous_path);
  if (dir.empty()) dir = ".";
  dirs.push_back(dir);
  const std::string state = state_dir_or_current();
  if (!same_path_lexically(state, dir)) dirs.push_back(state);
  return dirs;
}

// Retries the revocations that earlier runs left owed; those still owed
// become warnings.
void reconcile_login_revocations(const std::vector<std::string>& dirs, bool have_markers,
                                 std::vector<std::string>& warnings) {
  if (!have_markers) return;
  for (const std::string& dir : dirs) {
    const auto report = service::reconcile_pending_revocations(dir, 20);
    for (const service::ReconcileError& error : report.errors) {
      warnings.push_back(pending_revocation_problem(error.class_));
    }
  }
}

CommandOutput token_flow(const LoginOptions& options, const std::optional<std::string>& requested) {
  const std::string& name = *options.token_env;
  const auto value = env_var(name.c_str());
  if (!value || !json::is_valid_utf8(*value)) {
    return CommandOutput{"", fmt::format("error: token environment variable '{}' is not set.\n", name), 2};
  }
  if (value->empty()) {
    return CommandOutput{"", fmt::format("error: token environment variable '{}' is empty.\n", name), 2};
  }
  auto target = resolve_login_mcp_url(requested, LoginFlow::token);
  if (!target) return login_error_output(2, target.error());
  const std::optional<std::string> active_before = qm::read_active_environment_name();
  if (auto valid = validate_login_token(target->mcp_url, *value); !valid) return login_error_output(1, valid.error());

  std::optional<ToolChoiceLock> choice_lock;
  if (options.install_clients) {
    auto taken = take_tool_choice_lock();
    if (!taken) return login_error_output(1, taken.error());
    choice_lock.emplace(std::move(*taken));
  }
  auto lock = acquire_state_oauth_lock();
  if (!lock) return login_error_output(1, lock.error());
  if (environment_moved(requested, *target, active_before, LoginFlow::token)) {
    return login_error_output(1, environment_moved_text(rerun_command(options)));
  }
  std::optional<ClientSetup> setup;
  if (options.install_clients) {
    auto planned = plan_login_client_setup(*options.install_clients, target->mcp_url);
    if (!planned) return login_error_output(1, planned.error());
    setup = std::move(*planned);
  }
  auto run = begin_login_run(target->mcp_url, setup ? setup->files() : std::vector<std::string>{}, std::nullopt);
  if (!run) return login_error_output(1, run.error());

  if (auto refusal = foreign_environment_refusal(target->mcp_url)) {
    return login_error_output(1, run->roll_back(std::move(*refusal)));
  }
  if (auto stored = store_token_login(target->mcp_url, name); !stored) {
    return login_error_output(1, run->roll_back(stored.error()));
  }
  CommandOutput out;
  out.stdout_text = fmt::format("Registered token environment variable '{}'.\n", name);
  if (setup) {
    if (auto applied = apply_login_client_setup(*setup); !applied) {
      return login_error_output(1, run->roll_back(applied.error()));
    }
    run_client_installer(out.stdout_text, setup->clients, target->mcp_url, true, setup->plan.changes);
    append_removed_tools(out.stdout_text, *setup);
    append_warnings(out.stderr_text, setup->kept_warnings);
  }
  run->commit();
  release_lock_dir(*lock);
  return out;
}

// Configures the listed tools with the session that is still valid and
// gives them their credentials, as one transaction: a signal until the end
// withdraws the grants issued and puts every file back.
struct InstalledForSession {
  std::string workspace;
  // Held from the commit before the first grant request: a signal from then
  // on ends the command after its report, with the changes in place.
  SignalHold finishing;
};

std::expected<InstalledForSession, std::string> install_clients_for_session(std::string_view target, ClientSetup& setup,
                                                                            HarnessProvisioningReport& report) {
  auto lock = acquire_state_oauth_lock();
  if (!lock) return std::unexpected(lock.error());
  // A signal while the snapshot is taken waits for the armed run, which
  // then rolls back: no half-made snapshot copy is left behind.
  std::optional<SignalHold> hold(hold_guarded_signals());
  auto run = begin_login_run(target, setup.files(), std::nullopt, &hold);
  if (!run) {
    if (hold) hold->release();
    release_lock_dir(*lock);
    return std::unexpected(run.error());
  }
  if (auto applied = apply_login_client_setup(setup); !applied) {
    return std::unexpected(run->roll_back(applied.error()));
  }
  std::string workspace = read_json_string(connection_manifest_path(), "workspace");
  login_signal_ready_hook("clients", run->recovery.generation());
  if (run->interrupted()) run->commit();
  // The files are committed before the first grant request: the service
  // replaces a tool's earlier grant when it issues a new one, so a rollback
  // after it would give the tools back bearers the service refuses. A signal
  // from here on waits; the tools then keep what this run gave them.
  InstalledForSession installed{std::move(workspace), disarm_switch_recovery_holding(std::move(run->recovery))};
  // Provisioning takes the session lock itself.
  release_lock_dir(*lock);
  const ProvisioningScope scope{false, std::make_shared<IssuedHarnessGrants>()};
  report = provision_for_existing_session(target, false, scope);
  login_committed_signal_ready_hook("provisioned");
  return installed;
}

CommandOutput install_only_shortcut(const LoginOptions& options, std::string_view target) {
  // The signal guard's thread comes before any other thread of the command.
  install_signal_guard();
  auto choice_lock = take_tool_choice_lock();
  if (!choice_lock) return login_error_output(1, choice_lock.error());
  // A switch that ran while this sign-in waited for the lock moved the tools
  // elsewhere: what it decided from is gone.
  if (read_json_string(connection_manifest_path(), "url") != target) {
    return login_error_output(1, fmt::format("another quillmesh command changed the active environment while this "
                                             "sign-in waited; nothing was changed; run 'quillmesh login --server {} "
                                             "--install-clients {}' again",
                                             target, *options.install_clients));
  }
  auto setup = plan_login_client_setup(*options.install_clients, target);
  if (!setup) return login_error_output(1, setup.error());
  HarnessProvisioningReport report;
  auto installed = install_clients_for_session(target, *setup, report);
  if (!installed) return login_error_output(1, installed.error());
  const std::string* workspace = &installed->workspace;
  CommandOutput out;
  run_client_installer(out.stdout_text, setup->clients, target, true, setup->plan.changes);
  append_removed_tools(out.stdout_text, *setup);
  std::vector<std::string> warnings = setup->kept_warnings;
  revoke_left_out_grants(target, *setup, out.stdout_text, warnings);
  // The bearers these grants replaced are in no tool's file any more.
  prune_issued_bearers_no_tool_holds();
  append_warnings(out.stderr_text, warnings);
  if (!workspace->empty()) {
    out.stdout_text += fmt::format("Workspace selector: {}. Applied to matching entries.\n", *workspace);
  } else {
    out.stdout_text +=
        "Workspace selector: <none> (credential-bound server default). Explicit selectors were cleared on matching "
        "entries.\n";
  }
  out.stdout_text += "Restart the affected client sessions to use the saved workspace selection.\n";
  append_lines(out.stdout_text, report.status);
  append_warnings(out.stderr_text, report.problems);
  if (const std::string lacking = missing_credential_line(report); !lacking.empty()) {
    out.exit_code = 1;
    // After a signal the guard's line comes last; this one follows it.
    if (guarded_signal_received()) {
      note_for_interrupted_exit(lacking);
    } else {
      out.stderr_text += "warning: " + lacking + "\n";
    }
  }
  if (guarded_signal_received()) {
    // The signal came after the commit: the report says what was done, the
    // guard that it stays, and the process then ends for the signal.
    (void)emit_command_output(std::move(out));
    yield_to_signal_guard(std::move(installed->finishing));
  }
  return out;
}

CommandOutput browser_flow(const LoginOptions& options, const std::optional<std::string>& requested) {
  auto target = resolve_login_mcp_url(requested);
  if (!target) return login_error_output(2, target.error());
  const std::string& url = target->mcp_url;
  // What the target was resolved in: the sign-in checks it again under the
  // locks, before it writes anything.
  const std::optional<std::string> active_at_start = qm::read_active_environment_name();

  // The session this login replaces, whose grant family is retired after the
  // commit: the active environment's, or, when the sign-in makes the
  // environment of its URL active again, the one that environment kept.
  std::string previous_path = qm::oauth_session_path();
  if (target->no_active_environment) {
    const auto kept = environment_oauth_path(state_dir_or_current(), login_profile_for_url(url));
    if (kept && read_json_string(*kept, "url") == url) previous_path = *kept;
  }
  std::optional<PreviousGrantFamily> previous;
  if (auto grants = service::read_harness_grants(previous_path); grants && !grants->family_id.empty()) {
    if (auto object = read_json_object(previous_path)) {
      previous = PreviousGrantFamily{grants->family_id, previous_path, std::move(*object)};
    }
  }
  const std::vector<std::string> markers_in = marker_dirs(previous_path);
  bool have_markers = false;
  for (const std::string& dir : markers_in) have_markers = have_markers || !service::list_retained_markers(dir).empty();

  // The shortcut only sets up the tools of the environment in use: a sign-in
  // that makes another environment active again goes the whole way, which
  // moves the connection there before the tools are set up for it.
  if (options.install_clients && !options.workspace && read_json_string(connection_manifest_path(), "url") == url) {
    if (stored_session_accepted(previous_path, url)) return install_only_shortcut(options, url);
  }

  if (options.install_clients) tell_kept_by_user_early(*options.install_clients, url);
  // The default notice writes to standard error at once: without a browser
  // the user finishes the sign-in from that URL while the listener waits.
  auto signed_in = browser_oauth_login(url, options.workspace);
  if (!signed_in) {
    return CommandOutput{"", fmt::format("error: {}\n{}", signed_in.error(), kNotCompleted), 1};
  }
  const json::Object& session = signed_in->first;
  const std::string access_token = json_string_member(session, "access_token");
  // Until the run is armed, a failure gives the new session back at once:
  // nothing local would ever name it. A signal meanwhile waits for the hold,
  // so that the session is given back before the process ends.
  std::optional<SignalHold> hold(hold_guarded_signals());
  const auto fail_unarmed = [&](std::int32_t code, std::string_view message) {
    (void)withdraw_issued_session(url, session, kWithdrawSeconds);
    if (hold) hold->release();
    return login_error_output(code, message);
  };
  const auto yield_if_interrupted = [&] {
    if (!guarded_signal_received()) return;
    (void)withdraw_issued_session(url, session, kWithdrawSeconds);
    yield_to_signal_guard(std::move(*hold));
  };

  CommandOutput out;
  out.stdout_text = fmt::format(
      "Quillmesh browser OAuth login\n  MCP URL: {}\n  auth: browser OAuth (one CLI-owned environment session)\n\n"
      "Quillmesh CLI OAuth:\n",
      url);
  if (options.workspace) out.stdout_text += fmt::format("Workspace preselection: {}\n", *options.workspace);
  // The sign-in URL was shown on standard error before the wait; it is not
  // repeated once the sign-in is done.

  auto discovered = discover_workspaces_response(url, access_token);
  yield_if_interrupted();
  if (!discovered) return fail_unarmed(1, discovered.error());

  auto choice_lock = take_tool_choice_lock();
  yield_if_interrupted();
  if (!choice_lock) return fail_unarmed(1, choice_lock.error());
  auto lock = acquire_state_oauth_lock();
  yield_if_interrupted();
  if (!lock) return fail_unarmed(1, lock.error());
  if (environment_moved(requested, *target, active_at_start, LoginFlow::browser)) {
    return fail_unarmed(1, environment_moved_text(rerun_command(options)));
  }
  auto choice = choose_login_workspace(*discovered, options.workspace, saved_workspace_for_url(url));
  if (!choice) return fail_unarmed(2, choice.error());

  std::optional<ClientSetup> setup;
  if (options.install_clients) {
    auto planned = plan_login_client_setup(*options.install_clients, url);
    if (!planned) return fail_unarmed(1, planned.error());
    setup = std::move(*planned);
  }
  // The tools' planned files and the workspace identity record are written
  // inside the transaction as well.
  std::vector<std::string> files = setup ? setup->files() : std::vector<std::string>{};
  if (!choice->slug.empty()) {
    // A sign-in that makes its environment writes into that one, never into
    // the environment that was in use before.
    const auto active = qm::read_active_environment_name();
    const std::string environment = active && !target->no_active_environment ? *active : login_profile_for_url(url);
    files.push_back(
        join_path(workspace_state_dir(state_dir_or_current(), environment, choice->slug), "workspace-identity.json"));
  }
  const std::optional<std::string> active_before = qm::read_active_environment_name();
  auto run = begin_login_run(url, files, session, &hold);
  if (!run) return fail_unarmed(1, run.error());

  // The environment in use before, which a sign-in to another server keeps.
  const std::optional<std::string> environment_before = qm::read_active_environment_name();
  if (target->no_active_environment) {
    if (auto stored = store_login_environment(url, choice->slug); !stored) {
      return login_error_output(1, run->roll_back(stored.error()));
    }
  }
  if (auto refusal = foreign_environment_refusal(url)) {
    return login_error_output(1, run->roll_back(std::move(*refusal)));
  }
  if (auto stored = store_browser_login(url, session, choice->slug, true); !stored) {
    return login_error_output(1, run->roll_back(stored.error()));
  }

  // The retry refreshes other sessions and takes the lock itself.
  release_lock_dir(*lock);
  std::vector<std::string> warnings;
  reconcile_login_revocations(markers_in, have_markers, warnings);
  lock = acquire_state_oauth_lock();
  if (!lock) return login_error_output(1, run->roll_back("could not reacquire the OAuth session lock"));
  login_signal_ready_hook("stored", run->recovery.generation());
  // After a signal nothing more is written: the guard rolls the run back.
  if (run->interrupted()) run->commit();

  // A sign-in that made another environment active moves the chosen tools
  // to it, as a switch does; a list of tools sets them up there itself.
  if (!setup) {
    const std::optional<std::string> active_now = qm::read_active_environment_name();
    if (active_before && active_now && *active_before != *active_now) {
      // Which tools to move is the choice's to say: a damaged record would
      // move none and leave them on the server this sign-in leaves.
      if (read_client_choice_record().state == ClientChoiceState::damaged) {
        return login_error_output(
            1, run->roll_back(fmt::format("{} cannot be read, so the sign-in would not know which coding tools to "
                                          "move; nothing was changed; {}, then sign in again",
                                          client_choice_path(), client_choice_repair_text())));
      }
      const std::optional<std::string> header =
          choice->slug.empty() ? std::nullopt : std::optional<std::string>(choice->slug);
      if (auto moved = converge_clients_to_environment(chosen_clients(), url, header, out.stdout_text); !moved) {
        return login_error_output(1, run->roll_back(moved.error()));
      }
    }
  }

  if (setup) {
    if (auto applied = apply_login_client_setup(*setup); !applied) {
      return login_error_output(1, run->roll_back(applied.error()));
    }
    run_client_installer(out.stdout_text, setup->clients, url, true, setup->plan.changes);
    append_removed_tools(out.stdout_text, *setup);
    warnings.insert(warnings.end(), setup->kept_warnings.begin(), setup->kept_warnings.end());
  }
  login_signal_ready_hook("clients", run->recovery.generation());
  if (run->interrupted()) run->commit();

  // The replaced family is retired only once this run is committed: a
  // rollback brings the replaced session back, and it must still work.
  const std::optional<std::string> slug =
      choice->slug.empty() ? std::nullopt : std::optional<std::string>(choice->slug);
  const HarnessProvisioningReport report = provision_harness_credentials(url, access_token, slug, std::nullopt);
  warnings.insert(warnings.end(), report.problems.begin(), report.problems.end());

  for (const WorkspaceEntry& entry : *discovered) {
    if (entry.slug != choice->slug || choice->slug.empty()) continue;
    if (auto recorded = refresh_workspace_identity(entry.id); !recorded) {
      warnings.push_back("could not save the workspace id after login: " + recorded.error());
    }
    break;
  }
  login_signal_ready_hook("provisioned", run->recovery.generation());

  login_post_mutation_hook();
  run->commit();
  // Committed: the bearers this sign-in replaced are in no tool's file any more.
  prune_issued_bearers_no_tool_holds();
  if (previous) {
    const std::string family = json_string_member(session, "family_id");
    if (auto problem = retire_previous_grant_family(url, access_token, family, *previous)) {
      warnings.push_back(std::move(*problem));
    }
  }
  release_lock_dir(*lock);
  append_lines(out.stdout_text, report.status);
  append_warnings(out.stderr_text, warnings);
  if (const std::string lacking = missing_credential_line(report); !lacking.empty()) {
    out.exit_code = 1;
    out.stderr_text += "warning: " + lacking + "\n";
  }
  enable_default_skill_refresh(out);

  if (choice->by_default) {
    if (!choice->slug.empty()) {
      out.stdout_text += fmt::format(
          "Selected the first accessible workspace '{}' by default. Run 'quillmesh workspace use <slug-or-id>' to "
          "switch.\n",
          choice->slug);
    } else {
      out.stdout_text +=
          "No workspace is selected for this OAuth session. Run 'quillmesh workspace use <slug-or-id>'.\n";
    }
  }
  if (const auto now_active = qm::read_active_environment_name();
      environment_before && now_active && *now_active != *environment_before) {
    out.stdout_text += fmt::format("Environment: '{}' for {}; '{}' is kept ('quillmesh env use {}' switches back).\n",
                                   *now_active, url, *environment_before, *environment_before);
  }
  out.stdout_text += fmt::format("Stored quillmesh CLI OAuth session in {}\n", qm::oauth_session_path());
  // The sign-in is the command line's own; a coding tool reaches the service
  // only once it is set up, which this line says when none is.
  if (chosen_clients().empty()) {
    out.stdout_text +=
        "  ok   Browser OAuth login complete. No coding tool is connected yet; connect them with 'quillmesh setup "
        "apply --clients <list>'.\n";
  } else {
    out.stdout_text += "  ok   Browser OAuth login complete.\n";
  }
  return out;
}

}  // namespace

std::expected<LoginOptions, CommandOutput> parse_login_options(const std::vector<std::string_view>& args) {
  LoginOptions options;
  bool server_given = false;
  const auto fail = [](std::string message) { return std::unexpected(login_error_output(2, message)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--staging") {
      options.staging = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    std::string_view name;
    for (const std::string_view option : {"--server", "--workspace", "--token-env", "--install-clients"}) {
      if (arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=')) {
        name = option;
        break;
      }
    }
    if (name == "--server") slot = &options.server;
    if (name == "--workspace") slot = &options.workspace;
    if (name == "--token-env") slot = &options.token_env;
    if (name == "--install-clients") slot = &options.install_clients;
    if (slot == nullptr) return fail(fmt::format("unknown flag for login: {}", arg));
    if (arg.size() > name.size()) {
      *slot = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < args.size()) {
      *slot = std::string(args[++i]);
    } else {
      return fail(fmt::format("{} needs a value", name));
    }
    if (name == "--server") server_given = true;
  }
  if (options.staging && server_given) return fail("--staging cannot be used with --server");
  // An empty value (an unset shell variable) is no server: it is refused
  // rather than read as "sign in again to the saved one".
  if (server_given && options.server->empty()) {
    return fail("--server needs a URL; leave it out to sign in again to the saved server");
  }
  if (options.workspace && options.token_env) return fail("--workspace cannot be used with --token-env");
  if (options.workspace && !is_valid_selector(*options.workspace)) {
    return fail(fmt::format("invalid --workspace slug or id: {}", *options.workspace));
  }
  if (options.token_env && !is_valid_variable_name(*options.token_env)) {
    return fail(fmt::format("invalid --token-env variable name: {}", *options.token_env));
  }
  if (options.install_clients) {
    auto parsed = parse_client_list(*options.install_clients);
    if (!parsed) return fail(parsed.error());
    // An empty list (an unset shell variable) would remove every tool.
    if (parsed->empty()) return fail(empty_tool_list_message("--install-clients"));
  }
  return options;
}

CommandOutput run_login(const std::vector<std::string_view>& args) {
  auto options = parse_login_options(args);
  if (!options) return std::move(options).error();
  std::optional<std::string> requested;
  if (options->staging) {
    requested = staging_mcp_url();
  } else if (options->server && !options->server->empty()) {
    requested = options->server;
  }
  std::vector<std::string> left_out;
  std::string not_installed_line;
  // The listed tools are the choice the sign-in records with their files.
  std::optional<ToolsChosenByCommand> chosen;
  if (options->install_clients) {
    // "all" means every installed tool: the others are left out, and named.
    auto installed = parse_tool_list(*options->install_clients);
    if (!installed) return login_error_output(2, installed.error());
    std::vector<std::string>* listed = &installed->keys;
    if (installed->keys.empty()) {
      listed = &installed->left_out;
    } else if (!installed->left_out.empty()) {
      not_installed_line = left_out_not_installed_line("--install-clients", installed->left_out) + "\n";
      options->install_clients = canonical_client_list(std::span<const std::string>(installed->keys));
    }
    // As setup does: a tool that is not installed is refused before the
    // sign-in changes anything.
    const std::vector<std::string> missing = listed_tools_not_installed(*listed);
    if (!missing.empty()) return login_error_output(2, missing_tools_message(missing));
    for (const std::string& key : chosen_clients()) {
      if (std::find(listed->begin(), listed->end(), key) == listed->end()) left_out.push_back(key);
    }
    chosen.emplace(*listed);
  }
  CommandOutput out = options->token_env ? token_flow(*options, requested) : browser_flow(*options, requested);
  if (out.exit_code == 0 && !left_out.empty()) {
    // The list is the whole choice: the tools it leaves out are named first.
    out.stdout_text.insert(0, replaced_choice_line(left_out, *options->install_clients));
  }
  out.stdout_text.insert(0, not_installed_line);
  return out;
}

std::optional<CommandOutput> handle_login(const CommandCall& call) { return run_login(call.rest(1)); }

}  // namespace qm::cli
