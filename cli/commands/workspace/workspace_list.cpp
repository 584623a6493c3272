// Workspace discovery for the commands, and `workspace list`.
#include "cli/commands/workspace/workspace_list.hpp"

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/auth/legacy_migration.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Empty standard output, "error: <message>" on standard error.
CommandOutput error_output(std::string_view message, ExitCode code) {
  CommandOutput output;
  push_error_line(output, message);
  output.exit_code = static_cast<std::int32_t>(code);
  return output;
}

// The empty credential failure tells a caller that the session itself was not what stopped
// discovery. Only the path where no credential could be resolved fills that field.
WorkspaceDiscoveryFailure plain_failure(std::string_view message) {
  return WorkspaceDiscoveryFailure{std::nullopt, error_output(message, ExitCode::failure)};
}

// With no selector in the manifest, a lone workspace counts as active, while two or more leave
// none marked. A selector must equal the id or the slug exactly, so one that matches neither also
// marks no entry.
bool is_active_entry(const WorkspaceEntry& entry, std::string_view selector, std::size_t count) {
  if (selector.empty()) return count == 1;
  return selector == entry.id || selector == entry.slug;
}

}  // namespace

// On success only the standard-error text comes back and what the migration put in `out` is
// dropped; on failure both texts go into the output. Callers put the returned notice ahead of
// their own standard-error text.
std::expected<std::string, CommandOutput> run_migration_preflight(bool skip) {
  if (skip) return std::string();
  std::string out;
  std::string err;
  if (!migrate_legacy_state(out, err, false)) {
    return std::unexpected(CommandOutput{std::move(out), std::move(err), static_cast<std::int32_t>(ExitCode::failure)});
  }
  return err;
}

// The steps run from cheapest to dearest: the override, the manifest's url, the credentials, then
// the request. Each failure ends the call except a 401 refusal, which earns one renewal and one
// more request.
std::expected<std::vector<WorkspaceEntry>, WorkspaceDiscoveryFailure> discover_workspaces(bool refresh_forbidden) {
  // The override answers without reading the manifest or any credential.
  if (const auto override_text = workspace_discovery_override()) {
    if (auto entries = parse_workspace_discovery(*override_text, 200)) return std::move(*entries);
    return std::unexpected(plain_failure(kWorkspaceDiscoveryInvalid));
  }
  const std::string url = read_json_string(connection_manifest_path(), "url");
  if (url.empty()) return std::unexpected(plain_failure(kWorkspaceDiscoveryUnavailable));
  auto token = require_connection_credentials(refresh_forbidden);
  if (!token) {
    // The output is copied before the error is moved into the failure, because reading it after
    // that move would find it emptied.
    CommandOutput output = token.error().output;
    return std::unexpected(WorkspaceDiscoveryFailure{std::move(token).error(), std::move(output)});
  }
  auto entries = discover_workspaces_response(url, *token);
  // A session the service ended before its local expiry is refreshed once
  // and asked again.
  if (!entries && entries.error() == fmt::format(kWorkspaceDiscoveryRefused, 401)) {
    // The result has two layers. An empty optional means there is no renewal to use and the first
    // refusal stands; an optional holding an error means the renewal failed, and its cause is put
    // in front of the refusal text.
    if (auto renewed = refresh_refused_credential(*token, refresh_forbidden)) {
      if (!*renewed) {
        WorkspaceDiscoveryFailure failure = plain_failure(entries.error());
        failure.output.stderr_text.insert(0, credential_failure_cause(renewed->error()));
        return std::unexpected(std::move(failure));
      }
      // The second answer replaces the first whatever it is, so another 401 is reported below and
      // not retried.
      entries = discover_workspaces_response(url, **renewed);
    }
  }
  if (!entries) return std::unexpected(plain_failure(entries.error()));
  return std::move(*entries);
}

std::expected<std::vector<WorkspaceEntry>, CommandOutput> discover_workspaces_output(bool refresh_forbidden) {
  auto entries = discover_workspaces(refresh_forbidden);
  if (!entries) return std::unexpected(std::move(entries.error().output));
  return std::move(*entries);
}

// Only a changed fingerprint leads to the second round; a failed discovery returns at once. A
// session change during round one is absorbed if round two sees none, and a change in both rounds
// ends with the usage error.
std::expected<std::pair<std::vector<WorkspaceEntry>, SessionFingerprint>, CommandOutput> discover_workspaces_stably(
    bool refresh_forbidden, std::string_view operation) {
  for (int round = 0; round < 2; ++round) {
    // Taken before the request, so that a change made while the request runs shows up in the
    // comparison. The caller receives this value and can compare it again later, once it holds its
    // locks.
    SessionFingerprint before = session_fingerprint();
    auto entries = discover_workspaces(refresh_forbidden);
    if (!entries) return std::unexpected(std::move(entries.error().output));
    if (session_fingerprint() == before) return std::pair{std::move(*entries), std::move(before)};
  }
  return std::unexpected(error_output(
      fmt::format("the active CLI session changed during workspace discovery; no local configuration changed. "
                  "Run 'quillmesh workspace {}' again.",
                  operation),
      ExitCode::usage));
}

// Returns before any request when an id is already known, and drops a discovery failure without a
// word, so the calling command goes on either way.
void ensure_workspace_identity(bool refresh_forbidden) {
  if (!resolve_workspace_id(state_dir_or_dot()).workspace_id.empty()) return;
  // Read before discovery, so the reconciliation receives the selection as it stood when the list
  // was requested.
  const WorkspaceSelection selection = read_workspace_selection();
  auto entries = discover_workspaces(refresh_forbidden);
  if (!entries) return;
  reconcile_workspace_identity(workspace_entries_value(*entries), selection);
}

CommandOutput cmd_workspace_list(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  for (const std::string_view arg : args) {
    if (arg != "--json") return error_output(fmt::format("unknown flag for workspace list: {}", arg), ExitCode::usage);
  }
  // The loop above returned on every word but `--json`, so a non-empty list can only mean JSON,
  // even if the flag was repeated.
  const bool json_output = !args.empty();
  auto notice = run_migration_preflight(false);
  if (!notice) return std::move(notice).error();
  auto entries = discover_workspaces(refresh_forbidden);
  if (!entries) {
    CommandOutput failure = std::move(entries.error().output);
    // The migration has already run by now, so its notice must survive a failed discovery.
    failure.stderr_text.insert(0, *notice);
    return failure;
  }
  const std::string selector = read_json_string(connection_manifest_path(), "workspace");
  std::string label = "unconfigured";
  // A pointer that fails to load and one that names no environment both leave the label at
  // "unconfigured"; neither stops the listing.
  if (auto pointer = load_active_environment_pointer(); pointer && *pointer) label = **pointer;

  CommandOutput output;
  output.stderr_text = std::move(*notice);
  if (json_output) {
    json::Array list;
    list.reserve(entries->size());
    for (const WorkspaceEntry& entry : *entries) {
      list.emplace_back(json::Object{{"id", entry.id},
                                     {"slug", entry.slug},
                                     {"name", entry.name},
                                     {"active", is_active_entry(entry, selector, entries->size())}});
    }
    output.stdout_text = to_pretty_json_line(json::Object{{"environment", label}, {"workspaces", std::move(list)}});
    return output;
  }
  std::string& text = output.stdout_text;
  text = fmt::format("Quillmesh workspaces authorized for the current CLI session (environment: {})\n", label);
  text += "  ACTIVE  NAME\tSLUG\tID\n";
  for (const WorkspaceEntry& entry : *entries) {
    text += fmt::format("  {}       {}\t{}\t{}\n", is_active_entry(entry, selector, entries->size()) ? '*' : ' ',
                        entry.name, entry.slug, entry.id);
  }
  return output;
}

std::optional<CommandOutput> handle_workspace_list(const CommandCall& call) {
  return cmd_workspace_list(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
