// The setup apply command.
#include "cli/commands/setup/setup_apply.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "cli/commands/common/version.hpp"
#include "cli/commands/setup/setup.hpp"
#include "core/agents/agent_discovery.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/install/owner_migration.hpp"
#include "core/install/path_exposure.hpp"
#include "core/setup/credential_transaction.hpp"
#include "core/setup/setup_apply.hpp"
#include "core/setup/setup_options.hpp"
#include "core/setup/setup_plan.hpp"
#include "core/setup/setup_record.hpp"
#include "core/setup/setup_status.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kApplyFlags[] = {"--plan", "--accept-owner-migration"};

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

json::Value conflicts_of(const SetupPlan& plan) {
  const json::Object doc = setup_plan_json(plan);
  const json::Value* conflicts = doc.find("conflicts");
  return conflicts == nullptr ? json::Value(nullptr) : *conflicts;
}

// The link step of the transaction: the toolkit's own link installer.
std::expected<void, std::string> install_link(const ExposureLink& link,
                                              const std::optional<InstallationRecord>& owner) {
  auto installed = install_cli_path_link(link.link, link.target, owner);
  if (!installed) return std::unexpected(installed.error());
  return {};
}

std::optional<std::string> injected_commit_failure() {
#if defined(QM_TEST_HOOKS)
  auto value = env_var("QM_SETUP_TEST_FAIL_COMMIT_PATH");
  if (!value || value->empty()) return std::nullopt;
  return value;
#else
  return std::nullopt;
#endif
}

// The manifest's `clients` text as stored; none when absent or not a string.
std::optional<std::string> manifest_clients_text() {
  const auto manifest = read_json_object(connection_manifest_path());
  const json::Value* clients = manifest ? manifest->find("clients") : nullptr;
  if (clients == nullptr || !clients->is_string()) return std::nullopt;
  return std::string(clients->as_string());
}

// The plan id of `plan`, hashed on a thread of its own while the command
// takes the session lock and checks its records: the hash of a tool file of
// megabytes takes milliseconds, and the lock's sync as long. `plan` must not
// change until `take` has returned; the destructor waits for the thread.
class PlanIdBeside {
 public:
  explicit PlanIdBeside(const SetupPlan& plan) : m_plan(plan) {
    try {
      m_thread = std::thread([this] { m_id = setup_plan_id(m_plan); });
    } catch (const std::system_error&) {
      m_id = setup_plan_id(m_plan);
    }
  }
  PlanIdBeside(const PlanIdBeside&) = delete;
  PlanIdBeside& operator=(const PlanIdBeside&) = delete;
  ~PlanIdBeside() {
    if (m_thread.joinable()) m_thread.join();
  }

  // The id, once the hash is done; only the first call waits.
  const std::string& take() {
    if (m_thread.joinable()) m_thread.join();
    return m_id;
  }

 private:
  const SetupPlan& m_plan;
  std::string m_id;
  std::thread m_thread;
};

std::vector<std::string> canonical_clients(const SetupPlan& plan) {
  std::vector<std::string> out;
  for (const ClientFiles& files : client_file_map()) {
    if (std::find(plan.clients.begin(), plan.clients.end(), files.name) != plan.clients.end()) {
      out.push_back(files.name);
    }
  }
  return out;
}

}  // namespace

namespace {

// The apply of the parsed `parsed` options.
CommandOutput apply_setup(const SetupOptions& parsed) {
  const SetupOptions* options = &parsed;
  // The listed tools are the choice the run records with their files.
  const ToolsChosenByCommand listed_tools(parsed.clients);
  keep_large_texts_on_the_heap();
  // A tool's file is read once for the inspection and the edit planned from
  // it, and the report after the commit reads the text the commit wrote.
  const FileTextReuse reuse;
  const bool json_flag = options->json;
  const json::Value* plan_option = options->options.find("plan");
  const bool accept_migration = options->options.find("accept_owner_migration") != nullptr;

  if (setup_connection_state().session != "valid") {
    return setup_refusal_output(json_flag, "not_authenticated",
                                "no valid environment session; run 'quillmesh login' first");
  }
  // The signal guard's thread must exist before any other thread of this
  // command (curl's resolver among them), so that all of them inherit the
  // blocked SIGINT, SIGTERM and SIGHUP.
  install_signal_guard();
  // The plan is made and committed under the lock of the tool choice: a
  // second writer (another apply, a sign-in, a switch, a tray job) plans
  // from what this one leaves, never from what it is replacing.
  auto choice_lock = lock_tool_choice(state_dir_or_dot(), guarded_signal_received);
  if (!choice_lock) {
    return setup_failure_output(json_flag, "apply_failed", tool_choice_lock_message(choice_lock.error()), false, 1);
  }

  SetupPlan plan = build_setup_plan(*options, false);
  PlanIdBeside plan_id(plan);
  // A plan that edits files may put an entry back, for which the service is
  // asked for a grant after the commit: libcurl loads while the session lock
  // is taken, and the transaction joins it after its commit. An apply with
  // nothing to write loads nothing.
  HttpLibraryWarmup http_library;
  if (!plan.file_changes.empty()) http_library.start();
  if (!plan.not_detected.empty()) {
    json::Array tools;
    for (const std::string& key : plan.not_detected) tools.emplace_back(key);
    json::Object details;
    details.push_back("tools", std::move(tools));
    details.push_back("conflicts", conflicts_of(plan));
    details.push_back("rolled_back", false);
    return setup_error_output(json_flag, "tool_not_detected", missing_tools_message(plan.not_detected), false, 2,
                              details);
  }
  if (plan_option != nullptr && plan_option->is_string() && plan_option->as_string() != plan_id.take()) {
    return setup_refusal_output(json_flag, "stale_plan",
                                "the machine state changed after planning; run 'quillmesh setup plan' again");
  }
  if (!plan.can_apply) {
    const std::string message = plan.conflicts.empty()
                                    ? std::string("setup cannot apply; run 'quillmesh setup plan'")
                                    : plan.conflicts.front().path + ": " + plan.conflicts.front().reason;
    json::Object details;
    details.push_back("conflicts", conflicts_of(plan));
    details.push_back("rolled_back", false);
    return setup_error_output(json_flag, "setup_conflict", message, false, 1, details);
  }

  // Every record this run writes is checked before the first change, so that
  // a value that cannot be stored never fails a setup that already applied.
  SetupRecord record{.clients = canonical_client_list(std::span<const std::string>(plan.clients)),
                     .completed_at = {},
                     .version = std::string(kProgramVersion),
                     .build_sha = setup_build_sha(),
                     .completed_without_tools = plan.clients.empty()};
  if (auto checked = check_setup_record(record); !checked) {
    return setup_failure_output(json_flag, "setup_record_write_failed", checked.error(), true, 1);
  }
  const std::vector<std::string> previous_clients = read_manifest_clients().value_or(std::vector<std::string>{});
  // A token within the refresh margin is refreshed here, under the state
  // directory's session lock as every refresh is.
  set_oauth_lock_root_env(state_dir_or_dot());
  CredentialResult token = oauth_session_access_token(oauth_session_path(), plan.manifest_url, false, std::nullopt);

  auto lock = acquire_oauth_session_lock(state_dir_or_dot());
  if (!lock) return setup_failure_output(json_flag, "apply_failed", lock.error(), true, 1);
  if (manifest_mcp_url() != plan.manifest_url || read_workspace_selection() != plan.workspace_selection) {
    release_lock_dir(*lock);
    return setup_refusal_output(
        json_flag, "stale_plan",
        "the environment or workspace changed after planning; run 'quillmesh setup plan' again");
  }

  bool migrated = false;
  std::optional<std::string> removal;
  if (accept_migration) {
    if (plan.migration.read_error) {
      release_lock_dir(*lock);
      return setup_failure_output(json_flag, "migration_record_invalid", *plan.migration.read_error, false, 1);
    }
    if (owner_migration_pending(plan.migration)) {
      auto outcome = migrate_installation_owner(plan.migration);
      if (!outcome) {
        release_lock_dir(*lock);
        return setup_failure_output(json_flag, outcome.error().code, outcome.error().message, false, 1);
      }
      removal = *outcome;
      std::vector<PlanChange> kept;
      for (const PlanChange& change : plan.changes) {
        if (change.scope == "migration") kept.push_back(change);
      }
      const std::string first_id = plan_id.take();
      plan = build_setup_plan(*options);
      plan.plan_id = first_id;
      plan.changes.insert(plan.changes.begin(), kept.begin(), kept.end());
      migrated = true;
    }
  }

  // The transaction moves the planned texts away: the hash is done first.
  if (!migrated) plan.plan_id = plan_id.take();
  SetupTransactionResult transaction;
  std::optional<SignalHold> signal_hold;
  const std::string client_text = canonical_client_list(std::span<const std::string>(plan.clients));
  const bool unchanged = plan.file_changes.empty() && !plan.command_link && plan.credential_missing.empty() &&
                         manifest_clients_text() == client_text && read_client_choice() == canonical_clients(plan);
  const std::string completed_at = utc_now();
  record.completed_at = completed_at;
  // The setup record and the choice of tools: what the user asked for is
  // recorded with the files, inside the transaction.
  const auto write_records = [&]() -> std::expected<void, std::string> {
    if (auto written = write_setup_record_if_changed(record); !written) return std::unexpected(written.error());
    // The applied list is the user's choice of tools: the commands that keep
    // the tools current touch these and no other, so a removed tool stays
    // removed.
    if (auto chosen = record_client_choice(plan.clients); !chosen) {
      return std::unexpected("could not record the chosen coding tools: " + chosen.error().to_string());
    }
    return {};
  };
  if (unchanged) {
    auto written = write_records();
    release_lock_dir(*lock);
    if (!written) return setup_failure_output(json_flag, "setup_record_write_failed", written.error(), true, 1);
  } else {
    SetupTransactionContext context;
    context.clients = plan.clients;
    context.mcp_url = plan.manifest_url;
    // Moved, not copied (the texts can be megabytes), and moved back after.
    context.file_edits = std::move(plan.file_changes);
    context.path_exposure = plan.command_link;
    context.planned_owner_record = plan.owner_record;
    context.injected_failure_path = injected_commit_failure();
    context.previous_clients = previous_clients;
    context.session_token = token;
    context.install_command_link = install_link;
    context.http_library = &http_library;
    context.credential_missing = plan.credential_missing;
    context.kept_by_user = plan.kept_by_user;
    context.write_records = write_records;
    context.record_files = {setup_record_path(), client_choice_path()};
    context.hold_after_commit = &signal_hold;
    auto applied = apply_credentials_transaction(std::move(*lock), plan.manifest_url, context);
    plan.file_changes = std::move(context.file_edits);
    if (!applied) {
      json::Object performed;
      performed.push_back("performed", migrated);
      json::Object details;
      details.push_back("rolled_back", true);
      details.push_back("migration", std::move(performed));
      return setup_error_output(json_flag, "apply_failed", applied.error(), true, 1, details);
    }
    transaction = std::move(*applied);
  }
  // Past the commit point: the deselected tools' grants go now, with those
  // an earlier run could not revoke.
  if (token) revoke_deselected_grants(plan.manifest_url, *token, transaction.deselected, transaction);
  // The bearers the new grants replaced or the revocations took are in no
  // tool's file any more.
  if (!transaction.credential_outcomes.empty()) prune_issued_bearers_no_tool_holds();

  const PathProfileResult profile = record_path_profile(plan);
  if (profile.outcome == PathProfileOutcome::write_failed) {
    return setup_failure_output(json_flag, "exposure_ledger_write_failed",
                                "could not record the owned PATH profile: " + profile.message, true, 1);
  }
  if (profile.outcome == PathProfileOutcome::record_changed) {
    return setup_failure_output(
        json_flag, "exposure_ledger_changed",
        "the installation owner record changed while setup recorded the PATH profile; run setup plan again", true, 3);
  }

  SetupApplySummary summary;
  summary.clients = plan.clients;
  summary.plan_id = plan.plan_id;
  summary.actions = plan.changes;
  summary.warnings = plan.warnings;
  for (std::string& warning : transaction.warnings) summary.warnings.push_back(std::move(warning));
  const auto registered =
      register_detected_runtimes(join_path(state_dir_or_dot(), "runtimes.json"), tool_environment(home_dir()));
  if (!registered) {
    summary.warnings.emplace_back(
        "Could not register installed coding tools. Check the runtime registry with doctor, then retry.");
  }
  summary.credential_outcomes = std::move(transaction.credential_outcomes);
  summary.migration_performed = migrated;
  summary.previous_installation_removal = removal;
  summary.completed_at = completed_at;
  summary.mcp_url = plan.manifest_url;
  // The grant requests' answers about the session are what the completion,
  // and later reports, go by.
  summary.session_refused = record_session_answer_of(summary);
  summary.credential_missing = tools_without_credential(plan.clients, plan.manifest_url);
  CommandOutput out =
      setup_json_output(json_flag, json::Value(setup_apply_document(summary)), setup_apply_text(summary));
  if (!summary.credential_missing.empty()) out.exit_code = static_cast<std::int32_t>(ExitCode::failure);
  if (signal_hold && guarded_signal_received()) {
    // The signal came after the commit: the report says what was done, the
    // guard that its changes stay, and the process then ends for the signal.
    (void)emit_command_output(std::move(out));
    yield_to_signal_guard(std::move(*signal_hold));
  }
  return out;
}

}  // namespace

CommandOutput cmd_setup_apply(const std::vector<std::string_view>& words) {
  const std::vector<std::string> args(words.begin(), words.end());
  auto options = parse_setup_options(args, "apply", kApplyFlags);
  if (!options) return setup_error_output(options.error());
  CommandOutput out = apply_setup(*options);
  name_tools_left_out(out, *options);
  return out;
}

std::optional<CommandOutput> handle_setup_apply(const CommandCall& call) { return cmd_setup_apply(call.rest(2)); }

}  // namespace qm::cli
