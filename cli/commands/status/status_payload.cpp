// The payload gathers live collectors (the protocol check, workspace
// discovery, the workspace information and the tray release feed); each one
// reports its own failure inside its value, so the payload never fails for
// them. Only a client selection that cannot be parsed stops it.
#include "cli/commands/status/status_payload.hpp"

#include <sys/stat.h>

#include "cli/commands/common/version.hpp"
#include "cli/commands/status/status_collectors.hpp"
#include "cli/commands/status/status_environment.hpp"
#include "cli/commands/status/status_rows.hpp"
#include "cli/commands/tray/tray_status.hpp"
#include "cli/commands/workspace/workspace_status.hpp"
#include "cli/connection.hpp"
#include "core/agents/runtime_commands.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/mcp/diagnostic.hpp"
#include "core/redaction/redaction.hpp"
#include "core/setup/setup_status.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_status.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Builds the two JSON reports of the status command and their exit codes. The full payload first
// reads the client selection, then runs the slow checks together, then turns their results and the
// local state into members, and last derives the exit code from the problems found. The helpers
// above it each shape one member and put a plain value or an explanation where a result is
// missing. The environment projection skips all of that and prints only the environment object.
// Both compare raw values and redact the environment object only on its way out.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string nested_or_empty(const Value& value, std::string_view outer, std::string_view inner) {
  return nested_json_string(value, outer, inner);
}

// The diagnostic is about the one service, so this object is built once and copied into every
// client. `per_request_era` keeps whatever JSON type it has and is null when missing; the fallback
// word is derived from the branch.
Object client_protocol(const Value& diagnostic) {
  const Value* protocol = diagnostic.is_object() ? diagnostic.find("protocol") : nullptr;
  const Value* era = protocol != nullptr && protocol->is_object() ? protocol->find("per_request_era") : nullptr;
  const std::string branch = nested_or_empty(diagnostic, "fallback", "decision_table_branch");
  Object out;
  out.push_back("configured_mode", nested_or_empty(diagnostic, "protocol", "configured_mode"));
  out.push_back("requested_version", nested_or_empty(diagnostic, "protocol", "requested_version"));
  out.push_back("per_request_era", era != nullptr ? *era : Value(nullptr));
  out.push_back("fallback",
                Object{{"outcome", std::string(fallback_outcome_word(branch))}, {"decision_table_branch", branch}});
  return out;
}

Object hub_skills_object(std::string_view client) {
  Object out;
  for (const ProvenanceStatusRow& row : collect_client_provenance_rows(client)) {
    const std::size_t at = row.label.rfind('@');
    std::string key = at == std::string::npos ? row.label : row.label.substr(0, at);
    const std::string version = at == std::string::npos ? "unknown" : row.label.substr(at + 1);
    out.set(std::move(key), "installed@" + version + ":" + row.status);
  }
  return out;
}

Object client_object(const ClientFiles& files, const Object& protocol) {
  const ClientFilePresence presence = collect_client_file_presence(files.name);
  Object out;
  // Apart from the name these values are constants: nothing here checks the identity, which is why
  // it is marked as not authoritative.
  out.push_back("identity", Object{{"name", files.name},
                                   {"version", ""},
                                   {"identity_source", "self_reported"},
                                   {"identity_trust", "self_reported"},
                                   {"authoritative", false}});
  out.push_back("protocol", protocol);
  out.push_back("cli", std::string(tool_detected_label(files.name)));
  out.push_back("skill", presence.skill);
  out.push_back("guidance", presence.guidance);
  out.push_back("mcp", presence.mcp);
  out.push_back("hub_skills", hub_skills_object(files.name));
  out.push_back("credential", setup_client_auth_status(files));
  return out;
}

Value workspace_member(const WorkspaceStatusOutput& report) {
  // Exit code 2 is answered before the output is parsed, so whatever that run printed is ignored.
  // With any other code, failures included, the printed JSON is passed on, and text that does not
  // parse gives the "unavailable" object.
  if (report.output.exit_code == 2) {
    return Object{{"verified", false},
                  {"reason", "workspace selector not verified"},
                  {"remediation", workspace_unverified_remediation(report.credential_failure)}};
  }
  if (auto parsed = json::parse(report.output.stdout_text)) return std::move(*parsed);
  return Object{{"verified", false},
                {"reason", "workspace selector status is unavailable"},
                {"remediation", "run 'quillmesh status --json --workspace'"}};
}

Value state_dir_member(const std::optional<RuntimeRegistryDivergence>& divergence) {
  if (!divergence) return nullptr;
  std::vector<RegistryLocation> locations;
  for (const DivergentRegistry& registry : divergence->divergent_registries) {
    std::vector<std::string> labels;
    // Paths and labels are bytes from the system and need not be UTF-8, which JSON text must be.
    for (const std::string& label : registry.enabled_runtimes) labels.push_back(lossy_utf8(label));
    locations.push_back(RegistryLocation{lossy_utf8(registry.path), registry.origin, std::move(labels)});
  }
  auto registries = registry_locations_to_json(locations);
  // If the locations cannot be converted the list is empty, while the directory and its source are
  // still reported.
  return Object{{"path", lossy_utf8(divergence->state_dir)},
                {"source", std::string(state_dir_source_word(*divergence))},
                {"divergent_registries", registries ? std::move(*registries) : Array{}}};
}

Object wake_runtimes_member() {
  // Without a state directory the current one stands in, and it can then also appear in the
  // suggested enable command.
  const std::string state_dir = resolve_state_dir().value_or(".");
  Array runtimes;
  for (const DetectedRuntime& runtime : unregistered_runtimes_on_path(state_dir)) {
    runtimes.emplace_back(
        Object{{"runtime_label", runtime.runtime_label},
               {"executable_path", lossy_utf8(runtime.executable_path)},
               {"enable_command_template",
                runtime_enable_command_hint(runtime.runtime_label, runtime_enable_directory(runtime, state_dir))},
               {"enable_command_shell", "posix"}});
  }
  return Object{{"unregistered_discovered", std::move(runtimes)}};
}

}  // namespace

std::string_view state_dir_source_word(const RuntimeRegistryDivergence& divergence) {
  // An override is reported as "environment" whatever source is recorded beside it, so it has to
  // be tested first.
  if (divergence.state_dir_from_override) return "environment";
  switch (divergence.state_dir_source) {
    case StateDirSource::appdata_variable:
      return "config_dir";
    case StateDirSource::account_home:
      return "account_home";
    default:
      return "home";
  }
}

std::string workspace_unverified_remediation(const std::optional<CredentialFailure>& failure) {
  // Both the failure and the state inside it are optional, and the order of the tests guards each
  // access. Only a credential for another environment gets its own message; the rest are told to
  // sign in.
  if (failure && failure->state && failure->state->kind == CredentialState::wrong_environment) {
    return wrong_environment_message(failure->state->environment);
  }
  return "sign in to run 'quillmesh status --json --workspace'";
}

std::string runtime_enable_directory(const DetectedRuntime& runtime, const std::string& state_dir) {
  const std::size_t slash = runtime.executable_path.rfind('/');
  if (slash != std::string::npos) {
    // "/usr/bin/tool" gives "/usr/bin". For "/tool" the slash is at 0 and cutting there would
    // leave an empty path, so the root is named outright. A bare name, or a parent that is not a
    // directory, falls back to the state directory.
    const std::string parent = slash == 0 ? "/" : runtime.executable_path.substr(0, slash);
    if (is_directory(parent)) return parent;
  }
  return state_dir;
}

std::string_view fallback_outcome_word(std::string_view branch) {
  if (branch == "legacy_fallback") return "accepted";
  if (branch == "hard_failure") return "rejected";
  // Covers an empty branch too, so a diagnostic that never ran reads as no attempt rather than as
  // a rejection.
  return "not_attempted";
}

CommandOutput status_json_payload(bool refresh_forbidden) {
  const ConnectionSummary summary = connection_summary_json();
  const std::string manifest_path = connection_manifest_path();
  const std::string url = redact_text(summary.url);
  auto selection = read_manifest_clients();
  // Returns before the service is asked anything, with exit code 2 and no JSON, so that a caller
  // can tell this from code 1, which comes with a complete payload.
  if (!selection) {
    CommandOutput failure;
    failure.stderr_text = "error: " + selection.error() + "\n";
    failure.exit_code = 2;
    return failure;
  }

  StatusChecks checks = run_status_checks(refresh_forbidden);
  const Value diagnostic(checks.protocol);
  const Object protocol = client_protocol(diagnostic);
  Object clients;
  // Clients appear in the order of the file map, not in that of the selection, and a selected name
  // the map lacks is left out.
  for (const ClientFiles& files : client_file_map()) {
    if (contains_key(*selection, files.name)) clients.push_back(files.name, client_object(files, protocol));
  }

  const EnvironmentStatus environment = collect_environment_status();
  const WorkspaceStatusOutput& workspace_report = checks.workspace;
  Value workspace = workspace_member(workspace_report);
  auto tray = json::parse(checks.tray.stdout_text);
  // A check the command's limit cut says so where its result would be.
  if (!checks.workspace_not_checked.empty()) {
    // `as_object` needs an object to write into, so any other value is replaced by an empty one
    // before the text is added.
    if (!workspace.is_object()) workspace = Value(Object{});
    workspace.as_object().set("not_checked", checks.workspace_not_checked);
  }
  if (!checks.tray_not_checked.empty()) {
    if (!tray || !tray->is_object()) tray = Value(Object{});
    tray->as_object().set("not_checked", checks.tray_not_checked);
  }
  const auto divergence = inspect_runtime_registries();

  StatusProblems problems;
  // Takes the object before redaction: its URLs are compared with those in the configuration
  // files, and an altered one would look like drift.
  problems.drift = detect_config_drift(environment.object);
  problems.workspace_exit_code = workspace_report.output.exit_code;
  const Value* healthy = workspace.is_object() ? workspace.find("healthy") : nullptr;
  // Only an explicit false counts. A missing or non-boolean `healthy` is not taken as unhealthy; a
  // run that failed shows through its exit code instead.
  problems.workspace_unhealthy = healthy != nullptr && healthy->is_bool() && !healthy->as_bool();
  const Value* health = tray && tray->is_object() ? tray->find("health") : nullptr;
  // A tray whose output did not parse has no health and is not called broken; its member in the
  // payload is then null.
  problems.tray_broken = health != nullptr && health->is_string() && health->as_string() == "broken";
  problems.no_state_dir = !divergence;
  problems.divergent_registries = divergence && !divergence->divergent_registries.empty();
  problems.not_checked =
      !checks.protocol_not_checked.empty() || !checks.workspace_not_checked.empty() || !checks.tray_not_checked.empty();
  // The tools are examined only when signed in, and with the raw URL rather than the redacted copy
  // shown in the payload.
  problems.tool_without_credential = summary.signed_in && !tools_without_working_credential(summary.url).empty();

  Object payload;
  payload.reserve(std::size(kStatusPayloadKeys));
  payload.push_back("schema", 1);
  // Signed out, the URL stays in the manifest but nothing is connected; nor
  // is anything while the service fails its check.
  payload.push_back("connected", !url.empty() && summary.signed_in && !protocol_check_failed(diagnostic) &&
                                     checks.protocol_not_checked.empty());
  payload.push_back("url", url);
  payload.push_back("workspace", workspace_info_for_status(refresh_forbidden));
  payload.push_back("auth", redact_text(summary.auth));
  payload.push_back("authentication", Object{{"revocation", pending_family_revocation_exists() ? "pending" : "none"}});
  payload.push_back("skill_version", redact_text(read_json_string(manifest_path, "skill_version")));
  payload.push_back("bridge_version", std::string(kProgramVersion));
  payload.push_back("installation_owner", version_info());
  payload.push_back("autoupdate", collect_autoupdate_status());
  payload.push_back("telemetry", telemetry_relay_status(telemetry_config_path()));
  payload.push_back("protocol_diagnostic", diagnostic);
  payload.push_back("clients", std::move(clients));
  payload.push_back("environment_status", redact_json_value(Value(environment.object)));
  // Moves the value that `healthy` points into, so the problems must be settled before this point;
  // the same holds for the tray below and `health`.
  payload.push_back("workspace_status", std::move(workspace));
  payload.push_back("tray_status", tray ? std::move(*tray) : Value(nullptr));
  payload.push_back("state_dir", state_dir_member(divergence));
  payload.push_back("wake_runtimes", wake_runtimes_member());

  CommandOutput out;
  out.stdout_text = to_pretty_json_line(Value(std::move(payload)));
  out.exit_code = problems.any() ? 1 : 0;
  return out;
}

// The exit code follows the collected flag alone. Attachment entries in the tools' files are not
// compared here, so this can return 0 where the full payload returns 1.
CommandOutput status_env_projection() {
  const EnvironmentStatus environment = collect_environment_status();
  CommandOutput out;
  out.stdout_text = to_pretty_json_line(redact_json_value(Value(environment.object)));
  out.exit_code = environment.drift ? 1 : 0;
  return out;
}

}  // namespace qm::cli
