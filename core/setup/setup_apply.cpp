// Owner-record profile entry, setup record rule and outputs of `setup apply`.
#include "core/setup/setup_apply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/agents/tool_environment.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/setup_plan_rows.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/release/install_ownership.hpp"
#include "core/service/session_refusal.hpp"
#include "core/setup/client_surfaces.hpp"
#include "core/setup/credential_transaction.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// Supplies the steps around the setup transaction: messages for unusable tool lists, updates of
// the installation and setup records, and the final report as JSON or text. Warnings and
// credential outcomes in the summary drive both the stored session answer and the closing line. A
// refusal stored by one function widens what a later search for tools without a credential
// returns. The JSON report inspects the tools' files again when it is built, while the text report
// uses the summary alone.
std::vector<std::string> listed_tools_not_installed(std::span<const std::string> keys) {
  std::vector<std::string> missing;
  const ToolEnvironment env = tool_environment(home_dir());
  for (const ClientFiles& files : client_file_map()) {
    // Walking the map instead of `keys` gives the result the map's order, lists a repeated key
    // once and drops a key the map does not know.
    if (std::find(keys.begin(), keys.end(), files.name) == keys.end()) continue;
    if (tool_installed(files.name, env)) continue;
    // A tool whose files exist but do not parse is not reported as missing, since installing it
    // would not help.
    if (inspect_client_surfaces(files, env).parse_error) continue;
    missing.push_back(files.name);
  }
  return missing;
}

std::string missing_tools_message(std::span<const std::string> keys) {
  std::vector<std::string> names;
  for (const std::string& key : keys) names.emplace_back(client_display_name(key));
  if (names.empty()) return {};
  if (names.size() == 1) {
    return fmt::format("{} is not installed on this machine; install {}, then run setup plan again", names[0],
                       names[0]);
  }
  // Joins all names but the last with commas, so three names A, B and C read "A, B and C are not
  // installed". At least two names are left here, as the shorter lists returned above.
  std::string first;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) first += ", ";
    first += names[i];
  }
  return fmt::format("{} and {} are not installed on this machine; install them, then run setup plan again", first,
                     names.back());
}

std::string empty_tool_list_message(std::string_view flag) {
  return fmt::format("{} needs a tool list; 'quillmesh setup apply --clients none' removes every tool", flag);
}

// Adds the user's shell profile to the installation record after a plan that edited it. Each early
// return with an empty result means there is nothing to record: no owner record, no known profile,
// a profile the plan did not touch, or one already listed.
PathProfileResult record_path_profile(const SetupPlan& plan) {
  if (!plan.owner_record) return {};
  const std::optional<std::string> profile = shell_profile_paths();
  if (!profile) return {};
  const bool edited =
      std::any_of(plan.file_changes.changes.begin(), plan.file_changes.changes.end(),
                  [&](const PlannedFileChange& change) { return same_path_lexically(change.path, *profile); });
  if (!edited) return {};
  const std::string path = join_path(state_dir_or_dot(), "installation.json");
  const auto stored = load_installation_record(path);
  // The profile is added only to the record this plan describes. If the file is absent, unreadable
  // or holds another installation's record, it is left alone.
  if (!stored || !*stored || !same_installation_record(**stored, *plan.owner_record)) return {};
  const auto& profiles = plan.owner_record->path_profiles;
  if (std::any_of(profiles.begin(), profiles.end(),
                  [&](const std::string& p) { return same_path_lexically(p, *profile); })) {
    return {};
  }
  InstallationRecord updated = *plan.owner_record;
  updated.path_profiles.push_back(*profile);
  // The file may have changed since it was loaded above, so the replacement is tied to the planned
  // record still being stored. A false answer means it was not, and is reported as
  // `record_changed`, apart from a failed write.
  const auto replaced = replace_installation_record_if_unchanged(path, plan.owner_record, updated);
  if (!replaced) return {PathProfileOutcome::write_failed, display_install_ownership_error(replaced.error())};
  if (!*replaced) return {PathProfileOutcome::record_changed, {}};
  return {PathProfileOutcome::recorded, {}};
}

std::expected<void, std::string> write_setup_record_if_changed(const SetupRecord& record) {
  const std::optional<SetupRecord> stored = read_setup_record();
  // Only these two fields decide: a record that differs elsewhere is not rewritten. A record that
  // cannot be read counts as changed and is written.
  if (stored && stored->clients == record.clients &&
      stored->completed_without_tools == record.completed_without_tools) {
    return {};
  }
  return write_setup_record(record);
}

// Finds a refusal by rebuilding the exact warning for each selected tool and searching the summary
// for it, so both sides must take the text from `harness_provision_warning`.
bool record_session_answer_of(const SetupApplySummary& summary) {
  const bool refused = std::any_of(summary.clients.begin(), summary.clients.end(), [&](const std::string& key) {
    const std::string warning = harness_provision_warning(key, "unauthorized");
    return std::find(summary.warnings.begin(), summary.warnings.end(), warning) != summary.warnings.end();
  });
  const bool issued = std::any_of(summary.credential_outcomes.begin(), summary.credential_outcomes.end(),
                                  [](const auto& outcome) { return outcome.second == "provisioned"; });
  // A refusal outweighs a grant issued in the same run. With neither, the stored answer stays as
  // it was, so the returned value can come from an earlier command.
  if (refused) {
    record_session_refused("unauthorized");
  } else if (issued) {
    record_session_accepted();
  }
  return recorded_session_refusal().has_value();
}

std::vector<std::string> tools_without_credential(std::span<const std::string> clients, std::string_view mcp_url) {
  std::vector<std::string> out;
  if (mcp_url.empty()) return out;
  // A refused session's grants are refused with it.
  const bool refused = recorded_session_refusal().has_value();
  for (const ClientFiles& files : client_file_map()) {
    if (std::find(clients.begin(), clients.end(), files.name) == clients.end()) continue;
    // These tools are listed whatever the session's state: their entry lacks a credential, or
    // holds a bearer that may be replaced.
    if (client_entry_lacks_credential(files, mcp_url) || bearer_may_be_replaced(files, mcp_url)) {
      out.push_back(files.name);
    } else if (refused && files.kind != ClientKind::OpenClaw) {
      // After a refusal, a tool counts even though its entry holds a credential, provided it has
      // an entry for this service. When the targets cannot be determined, it is left out.
      auto targets = mcp_entry_targets(files, mcp_url);
      if (targets && !targets->empty()) out.push_back(files.name);
    }
  }
  return out;
}

namespace {

// The closing line of a setup that left tools without their credential, with
// the command that gives them one.
std::string unfinished_credentials_text(const SetupApplySummary& summary) {
  const std::string tools = canonical_client_list(std::span<const std::string>(summary.credential_missing));
  // The suggested command names the whole selection, not only the tools still missing a
  // credential: `--clients` sets the full choice, so a shorter list would deselect the rest.
  const std::string clients = canonical_client_list(std::span<const std::string>(summary.clients));
  // The service answered, and refused the sign-in session: running setup
  // again would meet the same refusal, a new sign-in would not.
  const bool session_refused =
      summary.session_refused ||
      std::any_of(summary.credential_missing.begin(), summary.credential_missing.end(), [&](const std::string& key) {
        const std::string refused = harness_provision_warning(key, "unauthorized");
        return std::find(summary.warnings.begin(), summary.warnings.end(), refused) != summary.warnings.end();
      });
  // With two selected tools and one missing its credential, the sentence says "has" for the one
  // and the command still lists both.
  if (session_refused) {
    return fmt::format(
        "Setup finished, but {} {} no credential yet: the service refused the sign-in session; run 'quillmesh "
        "login', then 'quillmesh setup apply --clients {}'",
        tools, summary.credential_missing.size() == 1 ? "has" : "have", clients);
  }
  return fmt::format(
      "Setup finished, but {} {} no credential yet; run 'quillmesh setup apply --clients {}' again when the service "
      "answers",
      tools, summary.credential_missing.size() == 1 ? "has" : "have", clients);
}

}  // namespace

// Reports on every tool in the client map, selected or not, so a reader also sees the state of the
// tools left out.
json::Object setup_apply_document(const SetupApplySummary& summary) {
  const std::vector<ClientFiles> map = client_file_map();
  const ToolEnvironment env = tool_environment(home_dir());
  std::vector<std::string> keys;
  for (const ClientFiles& files : map) keys.push_back(files.name);
  std::vector<std::string> changed;
  // Collects each tool once, however many actions touched it: two actions on one tool and one
  // action without a tool give a single entry.
  for (const PlanChange& action : summary.actions) {
    if (action.tool && std::find(changed.begin(), changed.end(), *action.tool) == changed.end()) {
      changed.push_back(*action.tool);
    }
  }
  const auto inspect = [&](const std::string& key) {
    const ClientFiles* files = find_client(map, key);
    return files == nullptr ? ClientSurfaceReport{} : inspect_client_surfaces(*files, env);
  };

  json::Object migration;
  migration.push_back("performed", summary.migration_performed);
  if (summary.migration_performed && summary.previous_installation_removal) {
    migration.push_back("previous_installation_removal", *summary.previous_installation_removal);
  }
  json::Array warnings;
  for (const std::string& warning : summary.warnings) warnings.emplace_back(warning);
  json::Object completion;
  // A run without tools is complete as well, as long as no credential is missing; `no_tools` tells
  // the two apart.
  completion.push_back("complete", summary.credential_missing.empty());
  if (!summary.credential_missing.empty()) {
    json::Array missing;
    for (const std::string& key : summary.credential_missing) missing.emplace_back(key);
    completion.push_back("credential_missing", std::move(missing));
    completion.push_back("next_step", unfinished_credentials_text(summary));
  }
  completion.push_back("no_tools", summary.clients.empty());
  completion.push_back("completed_at", summary.completed_at);

  json::Object doc;
  doc.push_back("schema", 1);
  // Can be false although nothing was rolled back: the files stay in place and only credentials
  // are outstanding, as `completion` explains.
  doc.push_back("ok", summary.credential_missing.empty());
  doc.push_back("results",
                setup_tool_results_json(keys, inspect, summary.mcp_url, changed, summary.credential_outcomes));
  doc.push_back("migration", std::move(migration));
  doc.push_back("rolled_back", false);
  doc.push_back("plan_id", summary.plan_id);
  doc.push_back("applied_actions", setup_actions_json(summary.actions));
  doc.push_back("warnings", std::move(warnings));
  doc.push_back("completion", std::move(completion));
  return doc;
}

std::string setup_apply_text(const SetupApplySummary& summary) {
  const std::string clients = canonical_client_list(std::span<const std::string>(summary.clients));
  std::string out = fmt::format("Quillmesh setup apply\n  clients: {}\n", clients.empty() ? "none" : clients);
  for (const PlanChange& action : summary.actions) {
    // Paths are raw bytes and may not be valid UTF-8, so they are converted before they go into
    // the text.
    out += fmt::format("  {} {}: {}\n", action.action, lossy_utf8(action.path), action.description);
  }
  for (const std::string& warning : summary.warnings) out += fmt::format("  warn {}\n", warning);
  if (summary.credential_missing.empty()) {
    out += "  ok Setup is complete.\n";
  } else {
    out += fmt::format("  warn {}\n", unfinished_credentials_text(summary));
  }
  return out;
}

}  // namespace qm
