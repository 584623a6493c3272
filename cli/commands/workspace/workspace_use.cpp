// `workspace use` and `workspace clear`.
#include "cli/commands/workspace/workspace_use.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/workspace/workspace_list.hpp"
#include "cli/run_flags.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environment_switch/workspace_change.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Counts bytes, not characters: 128 bytes still pass and 129 are refused.
constexpr std::size_t kMaxSelectorBytes = 128;

CommandOutput error_output(std::string_view message, ExitCode code) {
  CommandOutput output;
  push_error_line(output, message);
  output.exit_code = static_cast<std::int32_t>(code);
  return output;
}

// Puts the notice first, so that the migration's text reads before the error that came after it.
CommandOutput with_notice(CommandOutput output, std::string_view notice) {
  output.stderr_text.insert(0, notice);
  return output;
}

// Test hook: the configuration file at which QM_WORKSPACE_FAIL_SURFACE
// makes the commit fail: that client's, when one of the changed entries
// belongs to it. Never in a shipped build.
std::optional<std::string> injected_failure_path(std::span<const McpEntryTarget> changed) {
#if !defined(QM_TEST_HOOKS)
  static_cast<void>(changed);
  return std::nullopt;
#else
  const std::optional<std::string> key = env_var("QM_WORKSPACE_FAIL_SURFACE");
  // An unset variable and one that is not valid UTF-8 both mean that no failure is injected.
  if (!key || !json::is_valid_utf8(*key)) return std::nullopt;
  for (const ClientFiles& client : client_file_map()) {
    if (client.name != *key) continue;
    for (const McpEntryTarget& target : changed) {
      if (target.client.name == client.name) return client.config_path;
    }
  }
  return std::nullopt;
#endif
}

std::string environment_label() {
  auto pointer = load_active_environment_pointer();
  if (pointer && *pointer) return **pointer;
  return "unconfigured";
}

// The writes of an armed change, in order; the failure text of the first that fails.
std::expected<void, std::string> write_selection(const WorkspaceSelectionChange& change, const ConfigPlan& plan,
                                                 std::span<const McpEntryTarget> changed) {
  const std::optional<std::string> fail_path = injected_failure_path(changed);
  // The tool files are committed before the manifest names the workspace. Each later step runs
  // only if the one before succeeded, and undoing the steps already done is left to the caller,
  // which must have armed the recovery first.
  if (auto committed = commit_client_surface_changes(plan.changes, fail_path); !committed) {
    return std::unexpected(committed.error().to_string());
  }
  // A clear stores an empty string and does not remove the field; the readers of the manifest
  // treat empty as no selector.
  if (auto set = set_manifest_field("workspace", change.selector.value_or(std::string())); !set) {
    return std::unexpected(set.error().to_string());
  }
  const std::optional<std::string> id = change.entry ? std::optional<std::string>(change.entry->id) : std::nullopt;
  // The selection is read again here, after the manifest field was set, so the id is recorded
  // against the new selection. Moving this above the manifest write would pair the new id with the
  // old one.
  if (auto recorded = record_workspace_identity(id, read_workspace_selection()); !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  // Has to follow the commit, because it checks the entries that the commit changed. A mismatch
  // counts as a failed write and leads to the same rollback.
  if (auto verified = verify_workspace_header(changed, change.selector, change.entry); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  // Comes last, so a selection that failed an earlier step, the header check included, is never
  // saved this way.
  return save_workspace_manifest();
}

// Which tools the selection reached, as the user knows them: the tools whose
// Quillmesh entry now carries the workspace, or that none does yet.
std::string scoped_tools_text(std::span<const McpEntryTarget> changed) {
  std::vector<std::string_view> names;
  for (const McpEntryTarget& target : changed) {
    const std::string_view name = client_display_name(target.client.name);
    // Several changed entries can share one display name; it is listed once, at the place where it
    // first appeared.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) {
    return "No coding tool is connected yet; 'quillmesh setup apply --clients <tools>' connects them to this "
           "workspace.\n";
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names a, b and c come out as "a, b and c": index 1 gets a comma and index 2, the last,
    // gets " and ". Two names are joined by " and " alone.
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return fmt::format(
      "MCP requests from {} are now scoped to this workspace.\nRestart or reconnect running agent sessions before "
      "continuing.\n",
      list);
}

std::string success_text(const WorkspaceSelectionChange& change, std::span<const McpEntryTarget> changed) {
  // The test for a missing entry also protects the dereferences below, whatever the operation is
  // called.
  if (change.operation == "clear" || !change.entry) {
    return fmt::format("  ok   workspace selector cleared; the server default is now active ({}).\n",
                       change.clear_label.value_or(std::string()));
  }
  return fmt::format("WORKSPACE SELECTED\nEnvironment: {}\nWorkspace: {} \u2014 {} ({})\n", environment_label(),
                     change.entry->name, change.entry->slug, change.entry->id) +
         scoped_tools_text(changed);
}

// Migration and discovery, shared by both commands: the notice, the list and
// the fingerprint taken before it (none in a dry run).
struct Discovered {
  std::string notice;
  std::vector<WorkspaceEntry> entries;
  std::optional<SessionFingerprint> fingerprint;
};

// A dry run skips the migration and does a single discovery without a fingerprint. A real run
// needs the stable form, because its fingerprint is compared again once the locks are held.
// `operation` only ends up in the advice to run the command again.
std::expected<Discovered, CommandOutput> migrate_and_discover(bool dry_run, bool refresh_forbidden,
                                                              std::string_view operation) {
  auto notice = run_migration_preflight(dry_run);
  if (!notice) return std::unexpected(std::move(notice).error());
  // The notice moves in before discovery starts, so both failure paths below can still put it in
  // front of their error.
  Discovered found{.notice = std::move(*notice), .entries = {}, .fingerprint = std::nullopt};
  if (dry_run) {
    auto entries = discover_workspaces_output(refresh_forbidden);
    if (!entries) return std::unexpected(with_notice(std::move(entries).error(), found.notice));
    found.entries = std::move(*entries);
  } else {
    auto stable = discover_workspaces_stably(refresh_forbidden, operation);
    if (!stable) return std::unexpected(with_notice(std::move(stable).error(), found.notice));
    found.entries = std::move(stable->first);
    found.fingerprint = std::move(stable->second);
  }
  return found;
}

}  // namespace

// Runs in a fixed order: locks, fingerprint check, snapshot, plan, journal, armed recovery,
// writes. A dry run takes no lock and leaves after the plan. Nothing is written to the tool files
// or the manifest until the recovery is armed, so failures up to that point need no restore.
CommandOutput apply_workspace_selection(const WorkspaceSelectionChange& change) {
  // The workspace header goes into the chosen tools' entries: planned and
  // committed under the lock of the tool choice, taken before the session
  // lock, as every writer of those files does.
  std::optional<ToolChoiceLock> choice_lock;
  std::optional<DirLock> lock;
  // Gives the locks back in the reverse of the order they were taken. In a dry run both are empty
  // and this does nothing.
  auto release = [&lock, &choice_lock] {
    if (lock) release_lock_dir(*lock);
    if (choice_lock) choice_lock->release();
  };
  if (!change.dry_run) {
    // The guard is installed before the lock is requested, because the lock call is given
    // `guarded_signal_received` to consult.
    install_signal_guard();
    auto chosen = lock_tool_choice(state_dir_or_dot(), guarded_signal_received);
    if (!chosen) {
      return with_notice(error_output(tool_choice_lock_message(chosen.error()), ExitCode::failure), change.notice);
    }
    choice_lock.emplace(std::move(*chosen));
    auto taken = acquire_oauth_session_lock(state_dir_or_dot());
    if (!taken) return error_output("could not acquire the OAuth session lock", ExitCode::failure);
    lock.emplace(std::move(*taken));
  }
  // Discovery ran without these locks, so another process could have signed in or switched since.
  // Comparing only after both are held means the workspace list still belongs to the session about
  // to be changed. A dry run has no fingerprint and skips this.
  if (change.before_fingerprint && session_fingerprint() != *change.before_fingerprint) {
    release();
    return with_notice(error_output(fmt::format("the active CLI session changed while workspace selection waited; no "
                                                "local configuration changed. Run 'quillmesh workspace {}' again.",
                                                change.operation),
                                    ExitCode::usage),
                       change.notice);
  }

  // The url and the chosen tools are read under the locks, so the plan is not built on values from
  // before the wait.
  const std::string url = read_json_string(connection_manifest_path(), "url");
  const std::vector<std::string> clients = chosen_clients();

  // Taken before planning, in a dry run too, which discards it unused.
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  if (!snapshot) return error_output("could not snapshot workspace selector surfaces", ExitCode::failure);

  ConfigPlan plan;
  // A view into `change.selector`, which outlives the plan since the caller owns `change`. An
  // absent header stands for a clear.
  const std::optional<std::string_view> header =
      change.selector ? std::optional<std::string_view>(*change.selector) : std::nullopt;
  // Only fills `plan` and returns the entries concerned; the files change when `write_selection`
  // commits the plan. The dry run below relies on this split.
  auto changed = apply_workspace_header(plan, clients, url, header);
  if (!changed) {
    discard_surface_snapshot(*snapshot);
    return error_output(fmt::format("workspace selector update did not complete; restoring every previous surface: {}",
                                    changed.error()),
                        ExitCode::failure);
  }

  // Must stay above the journal and the arming, so that a dry run leaves neither behind. There is
  // no lock to give back here.
  if (change.dry_run) {
    discard_surface_snapshot(*snapshot);
    CommandOutput output;
    for (const std::string& line : describe_planned_changes(plan.changes)) {
      push_line(output.stdout_text, "  [dry-run] " + line);
    }
    push_line(output.stdout_text, "  [dry-run] would record \"workspace\" in manifest.json");
    push_ok_line(output, "dry-run complete; workspace selector was not changed.");
    output.stderr_text = change.notice;
    return output;
  }

  // The identity record lies outside the snapshot: its own journal lets the
  // next command put it back with the snapshot after a kill.
  const std::optional<std::string> id = change.entry ? std::optional<std::string>(change.entry->id) : std::nullopt;
  // Has to exist before the first write. If it cannot be started, the snapshot is dropped and the
  // command stops while every surface still has its old content.
  auto journal = WorkspaceChangeJournal::begin(change.selector, id);
  if (!journal) {
    discard_surface_snapshot(*snapshot);
    release();
    return error_output(fmt::format("could not journal the workspace selection, so nothing was changed: {}",
                                    journal.error().to_string()),
                        ExitCode::failure);
  }
  install_signal_guard();
  // The snapshot moves into the handle, so it must not be discarded directly from here on. The
  // handle is then used up exactly once: by `take_switch_recovery` after a failed write, or by
  // `disarm_switch_recovery` after a successful one.
  SwitchRecoveryHandle recovery = arm_switch_recovery(std::move(*snapshot), std::nullopt, std::nullopt);
  if (auto written = write_selection(change, plan, *changed); !written) {
    // The surfaces go back first, then the identity record, and only then are the locks released,
    // so no other holder of these locks sees a half-restored state. A returned path means that the
    // restore failed and names the snapshot kept for recovery.
    const std::optional<std::string> preserved = take_switch_recovery(std::move(recovery));
    journal->roll_back();
    release();
    CommandOutput output;
    output.stderr_text = change.notice;
    push_error_line(output, "workspace selector update did not complete; restoring every previous surface.");
    push_error_line(output, written.error());
    if (preserved) {
      push_error_line(
          output, fmt::format("workspace selector rollback failed; recovery snapshot preserved at {}.", *preserved));
    }
    output.exit_code = static_cast<std::int32_t>(ExitCode::failure);
    return output;
  }
  // Success is settled in the same order: recovery disarmed, journal ended, locks released.
  // Releasing earlier would let another command start while the recovery or the journal is still
  // active.
  disarm_switch_recovery(std::move(recovery));
  journal->end();
  release();
  return CommandOutput{success_text(change, *changed), change.notice, 0};
}

// Accepts the id or the slug but stores the slug: with an entry of id "w1" and slug "docs", both
// `use w1` and `use docs` select "docs". The words are checked completely before the migration or
// any request starts.
CommandOutput cmd_workspace_use(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  // Starts from the run-wide setting, so the word `--dry-run` can turn a dry run on but nothing
  // here turns it off.
  bool dry_run = is_dry_run();
  std::string selector;
  for (const std::string_view arg : args) {
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg.starts_with("-")) {
      return error_output(fmt::format("unknown flag for workspace use: {}", arg), ExitCode::usage);
    } else if (!selector.empty()) {
      return error_output("workspace use accepts one slug or id", ExitCode::usage);
    } else {
      selector = std::string(arg);
    }
  }
  if (selector.empty()) return error_output("workspace use needs a workspace slug or id", ExitCode::usage);
  // Refuses malformed text locally, before it costs a migration or a request.
  if (selector.size() > kMaxSelectorBytes || !is_workspace_selector_text(selector)) {
    return error_output(fmt::format("invalid workspace slug or id: {}", selector), ExitCode::usage);
  }

  auto found = migrate_and_discover(dry_run, refresh_forbidden, "use");
  if (!found) return std::move(found).error();
  const WorkspaceEntry* match = nullptr;
  for (const WorkspaceEntry& entry : found->entries) {
    // The first match in list order wins, whether by id or by slug.
    if (entry.id == selector || entry.slug == selector) {
      match = &entry;
      break;
    }
  }
  if (match == nullptr) {
    return with_notice(error_output(fmt::format("workspace '{}' is not accessible in the active environment; no local "
                                                "configuration changed.",
                                                selector),
                                    ExitCode::usage),
                       found->notice);
  }
  // `match` points into `found->entries`, which stays in place: only the fingerprint and the
  // notice are moved out, and the entry is copied.
  return apply_workspace_selection(WorkspaceSelectionChange{.selector = match->slug,
                                                            .dry_run = dry_run,
                                                            .entry = *match,
                                                            .clear_label = std::nullopt,
                                                            .before_fingerprint = std::move(found->fingerprint),
                                                            .operation = "use",
                                                            .notice = std::move(found->notice)});
}

CommandOutput cmd_workspace_clear(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  bool dry_run = is_dry_run();
  for (const std::string_view arg : args) {
    if (arg != "--dry-run")
      return error_output(fmt::format("unknown flag for workspace clear: {}", arg), ExitCode::usage);
    dry_run = true;
  }
  auto found = migrate_and_discover(dry_run, refresh_forbidden, "clear");
  if (!found) return std::move(found).error();
  // Without a selector the choice falls to the server, which is clear only when exactly one
  // workspace is accessible. Zero entries are refused just as two are, and the check makes
  // `front()` below valid.
  if (found->entries.size() != 1) {
    return error_output(fmt::format("cannot clear an ambiguous workspace selector: the active environment has {} "
                                    "accessible workspaces.\n         Choose one explicitly with: quillmesh "
                                    "workspace use <slug-or-id>",
                                    found->entries.size()),
                        ExitCode::usage);
  }
  return apply_workspace_selection(WorkspaceSelectionChange{.selector = std::nullopt,
                                                            .dry_run = dry_run,
                                                            .entry = std::nullopt,
                                                            .clear_label = found->entries.front().slug,
                                                            .before_fingerprint = std::move(found->fingerprint),
                                                            .operation = "clear",
                                                            .notice = std::move(found->notice)});
}

std::optional<CommandOutput> handle_workspace_use(const CommandCall& call) {
  return cmd_workspace_use(call.rest(2), call.no_refresh);
}

std::optional<CommandOutput> handle_workspace_clear(const CommandCall& call) {
  return cmd_workspace_clear(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
