// The text report reads every collector value with a fallback, so a missing
// or mistyped member never fails it. Its standard-error lines say why the
// connection is not usable and why a failing report fails.
#include "cli/commands/status/status_report.hpp"

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/common/version.hpp"
#include "cli/commands/status/status_collectors.hpp"
#include "cli/commands/status/status_environment.hpp"
#include "cli/commands/status/status_payload.hpp"
#include "cli/commands/status/status_rows.hpp"
#include "cli/commands/tray/tray_status.hpp"
#include "cli/commands/workspace/workspace_status.hpp"
#include "cli/connection.hpp"
#include "core/agents/registry_divergence.hpp"
#include "core/agents/runtime_commands.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/mcp/diagnostic.hpp"
#include "core/redaction/redaction.hpp"
#include "core/service/session_refusal.hpp"
#include "core/setup/pending_grant_revocation.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_status.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm::cli {
namespace {

using json::Object;
using json::Value;

// A missing member, a null pointer, a non-object and a non-string all give an empty string, so
// callers treat empty as absent. A member that is present but empty therefore gets the same
// fallback text. The result is a copy and does not point into the value.
std::string text_member(const Value* value, std::string_view key) {
  const Value* member = value != nullptr && value->is_object() ? value->find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Only an explicit true counts. False, missing and mistyped look the same to the caller, so a
// check that must tell "false" from "not there" has to look at the member itself, as the "healthy"
// check in status_text_report does.
bool bool_member(const Value* value, std::string_view key) {
  const Value* member = value != nullptr && value->is_object() ? value->find(key) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// A "  warn " line on standard error.
void warn(CommandOutput& result, std::string_view text) {
  result.stderr_text += "  warn ";
  line(result.stderr_text, text);
}

// The blank line comes first, so each section separates itself from whatever was printed before it
// and none needs a trailing one.
void heading(std::string& out, std::string_view text) {
  out += '\n';
  line(out, text);
}

// The clients the report shows: the manifest's valid selection, else all six.
std::vector<std::string> report_clients(const Object& manifest) {
  const Value* clients = manifest.find("clients");
  if (clients != nullptr && clients->is_string()) {
    if (auto parsed = parse_client_list(clients->as_string())) return std::move(*parsed);
  }
  return {std::begin(kClientKeys), std::end(kClientKeys)};
}

// Prints advice of several lines under one label. "a\nb\n" gives "  remediation: a" and then "
// b"; the final newline adds no third line because nothing is left to loop over. Empty advice
// prints nothing, while a blank line in the middle is kept as an indented empty one.
void advice_lines(std::string& out, std::string_view advice) {
  bool first = true;
  while (!advice.empty()) {
    const std::size_t end = advice.find('\n');
    // Without a newline, `end` is npos and substr takes the whole rest; the next statement then
    // empties `advice`, which ends the loop.
    std::string_view piece = advice.substr(0, end);
    advice = end == std::string_view::npos ? std::string_view() : advice.substr(end + 1);
    // A carriage return is dropped only as part of a "\r\n" pair. One that ends an unterminated
    // last piece stays.
    if (piece.ends_with('\r') && end != std::string_view::npos) piece.remove_suffix(1);
    line(out, (first ? "  remediation: " : "    ") + std::string(piece));
    first = false;
  }
}

// The separator depends on whether anything has been written yet, not on the position: {"a", "b"}
// with ", " gives "a, b", but {"", "a"} gives just "a".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The order of the cases matters: a refused session without surfaces, then surfaces, then exit
// code 2 (not verified), then everything else. `document` is the parsed standard output of
// `report` and is empty when that was not JSON.
void selector_section(std::string& out, const WorkspaceStatusOutput& report, const std::optional<Value>& document,
                      bool session_refused) {
  heading(out, "Client selectors:");
  // The null here covers three cases alike: no document, a document that is not an object, and one
  // without "surfaces".
  const Value* surfaces = document && document->is_object() ? document->find("surfaces") : nullptr;
  // A recorded refusal takes over only when the report brought no surfaces. If it did, its rows
  // are shown despite the refusal.
  if (session_refused && (surfaces == nullptr || !surfaces->is_object())) {
    // The service answered: not with the workspaces, but with a refusal.
    line(out, "  unverified: the service refused the sign-in session");
    line(out, "  remediation: run 'quillmesh login'");
  } else if (surfaces != nullptr && surfaces->is_object()) {
    for (const auto& [key, surface] : surfaces->as_object().members()) {
      if (text_member(&surface, "status") == "kept_by_user") {
        // The tool keeps the user's own entry: the row says so and what to do.
        line(out, fmt::format("  {}: kept by the user", key));
        line(out, "    " + text_member(&surface, "reason"));
        continue;
      }
      line(out, fmt::format("  {}: {} ({})", key, text_member(&surface, "selector"), text_member(&surface, "status")));
    }
  } else if (report.output.exit_code == 2) {
    line(out, "  unverified: workspace selector not verified");
    line(out, "  remediation: " + workspace_unverified_remediation(report.credential_failure));
  } else {
    // Reached with any exit code but 2, including 0, when the output held no surfaces object.
    line(out, "  failed: workspace selector status is unavailable");
    line(out, "  remediation: run 'quillmesh status --json --workspace'");
  }
}

// An empty `divergence` means that no state directory resolved; the caller sets its no_state_dir
// flag from the same value, so this FAIL line and the exit code agree. Each FAIL row for another
// directory likewise goes with the divergent_registries flag.
void state_dir_section(std::string& out, const std::optional<RuntimeRegistryDivergence>& divergence) {
  heading(out, "State directory:");
  if (!divergence) {
    line(out, "  FAIL no state directory resolves");
    return;
  }
  line(out, "  path:   " + lossy_utf8(divergence->state_dir));
  line(out, "  source: " + std::string(state_dir_source_word(*divergence)));
  for (const DivergentRegistry& registry : divergence->divergent_registries) {
    line(out, fmt::format("  FAIL another state directory {} ({}) enables {}; the tray reads the path above",
                          lossy_utf8(registry.path), state_dir_source_label(registry.origin),
                          join(registry.enabled_runtimes, ", ")));
    advice_lines(out, state_dir_divergence_advice(divergence->state_dir, registry.enabled_runtimes));
  }
}

// These rows are advice only: StatusProblems has no flag for an unregistered runtime, so they
// never change the exit code.
void wake_section(std::string& out) {
  heading(out, "Wake runtimes:");
  // With no state directory the current one stands in, so the section can still list runtimes. The
  // section before this one has already reported the failure.
  const std::string state_dir = resolve_state_dir().value_or(".");
  const std::vector<DetectedRuntime> runtimes = unregistered_runtimes_on_path(state_dir);
  if (runtimes.empty()) line(out, "  ok   every installed runtime has a registry entry");
  for (const DetectedRuntime& runtime : runtimes) {
    line(out, fmt::format("  warn runtime '{}' is installed but has no registry entry; the tray refuses fresh wake "
                          "launches for it",
                          runtime.runtime_label));
    line(out,
         fmt::format("  remediation: start the tray, or run: {}",
                     runtime_enable_command_hint(runtime.runtime_label, runtime_enable_directory(runtime, state_dir))));
  }
}

void autoupdate_section(std::string& out, const Object& autoupdate) {
  heading(out, "Automatic updates:");
  // A damaged consent record is named, not read as "disabled".
  if (autoupdate_consent_damaged()) {
    line(out, "  warn the automatic-update record " + damaged_autoupdate_consent_text());
    return;
  }
  // Wrapped in a Value because the member helpers take a Value pointer, not an Object.
  const Value value(autoupdate);
  if (bool_member(&value, "enabled")) {
    std::string last_run = text_member(&value, "last_run_at");
    const std::string outcome = text_member(&value, "last_outcome");
    // With the interval "6h" and neither a last run nor an outcome this reads "enabled (every 6h;
    // last run never)". An outcome is appended after a dash, and without one the dash is left out
    // too.
    line(out, fmt::format("  state: enabled (every {}; last run {}{})", text_member(&value, "interval"),
                          last_run.empty() ? "never" : last_run,
                          outcome.empty() ? std::string() : " \xE2\x80\x94 " + outcome));
  } else {
    line(out, "  state: disabled (opt in: quillmesh skills sync --auto on or quillmesh update auto on)");
  }
}

// The test state decides first, and the configured mode matters only when that state is none of
// the three known words. A legacy setup that was tested and passed is thus shown as healthy, not
// as untested.
void protocol_section(std::string& out, const Value& diagnostic) {
  heading(out, "Protocol:");
  std::string mode = nested_json_string(diagnostic, "protocol", "configured_mode");
  if (mode.empty()) mode = "auto";
  // The diagnostic keeps its test state at the top level; a nested one is read too.
  std::string test_state = text_member(&diagnostic, "test_state");
  if (test_state.empty()) test_state = nested_json_string(diagnostic, "protocol", "test_state");
  if (test_state == "not_checked") {
    // The state word and the member holding its explanation have the same name: "not_checked" is
    // first a value of test_state, then the key of the text to print.
    line(out, "  state: " + text_member(&diagnostic, "not_checked"));
  } else if (test_state == "passed") {
    std::string era = nested_json_string(diagnostic, "protocol", "per_request_era");
    if (era.empty()) era = "unknown";
    line(out, fmt::format("  state: healthy ({}; mode {}; fallback {})", era, mode,
                          fallback_outcome_word(nested_json_string(diagnostic, "fallback", "decision_table_branch"))));
  } else if (test_state == "failed") {
    std::string reason = nested_json_string(diagnostic, "failure", "reason");
    std::string remediation = nested_json_string(diagnostic, "failure", "remediation");
    // These two fallbacks repeat the ones status_text_report uses for its connection warning.
    // Change them together, or this section and the warning will describe one failure differently.
    line(out, fmt::format("  state: failed ({}). {}", reason.empty() ? "client_discovery_failed" : reason,
                          remediation.empty() ? "Check endpoint health and retry." : remediation));
  } else if (mode == "legacy") {
    line(out, "  state: not tested (legacy mode)");
  } else {
    line(out, "  state: not tested (mode " + mode + ")");
  }
}

// Walks the fixed key list, not `selected`, so the order of the sections does not depend on how
// the selection was written, and a key repeated in it is not printed twice.
void clients_section(std::string& out, const std::vector<std::string>& selected) {
  bool headed = false;
  for (const std::string_view key : kClientKeys) {
    if (!contains_key(selected, key)) continue;
    // The heading waits for the first match, so a selection that matches no key leaves no bare
    // heading behind.
    if (!headed) heading(out, "Clients:");
    headed = true;
    const ClientFilePresence presence = collect_client_file_presence(key);
    line(out, fmt::format("  {}:", key));
    line(out, fmt::format("    CLI:      {}", tool_detected_label(key)));
    line(out, "    skill:    " + presence.skill);
    line(out, "    guidance: " + presence.guidance);
    line(out, "    MCP:      " + presence.mcp);
    const std::vector<ProvenanceStatusRow> rows = collect_client_provenance_rows(key);
    if (rows.empty()) line(out, "    hub skill: (none installed \xE2\x80\x94 see 'quillmesh skills list')");
    for (const ProvenanceStatusRow& row : rows) line(out, fmt::format("    hub skill: {} ({})", row.label, row.status));
  }
}

// The deselected tools whose grants are still live at the service, because
// their revocation did not get through, and the command that retries it.
void warn_owed_grant_revocations(CommandOutput& result) {
  // The caller runs this after setting the exit code, so a revocation still owed is a warning and
  // does not fail the report.
  for (const std::string& key : pending_grant_revocations()) {
    warn(result, fmt::format("the harness credential of {} could not be revoked yet; 'quillmesh auth reconcile' "
                             "retries it",
                             client_display_name(key)));
  }
}

}  // namespace

// Works in three stages: collect the values, print the sections to standard output, then turn the
// findings into StatusProblems, the exit code and the closing warnings. Some warnings are already
// written while the connection lines are printed, so standard error may not be empty when the last
// stage begins.
CommandOutput status_text_report(bool refresh_forbidden) {
  const ConnectionSummary summary = connection_summary_json();
  // The redacted copy is for printing. The credential check further down needs the original and
  // reads summary.url.
  const std::string url = redact_text(summary.url);
  const std::string auth = redact_text(summary.auth);
  // An unreadable manifest becomes an empty object, which leads to the full client list and an
  // "unknown" skill version instead of an error.
  const Object manifest = read_json_object(connection_manifest_path()).value_or(Object{});
  const std::vector<std::string> selected = report_clients(manifest);
  const Object autoupdate = collect_autoupdate_status();
  const Object telemetry = telemetry_relay_status(telemetry_config_path());
  const EnvironmentStatus environment = collect_environment_status();
  const StatusChecks checks = run_status_checks(refresh_forbidden);
  // A reference into `checks`, which has to stay alive until the report is finished.
  const WorkspaceStatusOutput& workspace_report = checks.workspace;
  std::optional<Value> workspace;
  // Output that is not JSON leaves this empty; selector_section then chooses its text from the
  // exit code and the refusal.
  if (auto parsed = json::parse(workspace_report.output.stdout_text)) workspace = std::move(*parsed);
  std::optional<Value> tray;
  if (auto parsed = json::parse(checks.tray.stdout_text)) tray = std::move(*parsed);

  // The connection line says "connected" only when the service answered the
  // protocol check for a signed-in session.
  const Value protocol(checks.protocol);
  const bool service_failed = protocol_check_failed(protocol);
  std::string failure_reason = nested_json_string(protocol, "failure", "reason");
  if (failure_reason.empty()) failure_reason = "client_discovery_failed";
  std::string failure_remediation = nested_json_string(protocol, "failure", "remediation");
  if (failure_remediation.empty()) failure_remediation = "Check endpoint health and retry.";

  CommandOutput result;
  std::string& out = result.stdout_text;
  line(out, "Quillmesh bridge status");
  // An empty URL means there is no connection to describe, so the server, workspace, auth and
  // version lines are all skipped. The sections after it are printed either way.
  if (!url.empty()) {
    std::string workspace_text = workspace_info_for_status(refresh_forbidden);
    const Value* skill_version_value = manifest.find("skill_version");
    std::string skill_version = skill_version_value != nullptr && skill_version_value->is_string()
                                    ? redact_text(skill_version_value->as_string())
                                    : std::string();
    // The first matching case wins: not signed in, then a check that was cut, then a failed check.
    // Only when none applies is the line "ok". This chain writes text only; the exit code is
    // worked out at the end.
    if (!summary.signed_in) {
      line(out, "  server:        " + url + " (not signed in)");
      warn(result, "not signed in to " + url + " \xE2\x80\x94 run 'quillmesh login'");
    } else if (!checks.protocol_not_checked.empty()) {
      line(out, "  server:        " + url + " (" + checks.protocol_not_checked + ")");
      warn(result, "the Quillmesh service at " + url + " was " + checks.protocol_not_checked);
    } else if (service_failed) {
      const std::string_view words = connection_check_words(failure_reason);
      // The opening words of the description pick the label: text that starts with "did not" gives
      // "(not answering)", any other gives "(failed the connection check)".
      line(out, "  server:        " + url +
                    (words.starts_with("did not") ? " (not answering)" : " (failed the connection check)"));
      // A refused session is put right by a new sign-in, before anything else.
      const std::string sign_in =
          is_session_refusal_code(failure_reason) ? std::string(" Run 'quillmesh login' to sign in again.") : "";
      warn(result, "the Quillmesh service at " + url + " " + std::string(words) + " (" + failure_reason + "). " +
                       failure_remediation + sign_in);
    } else {
      line(out, "  ok   connected: " + url);
    }
    line(out, "  workspace:     " + (workspace_text.empty() ? std::string("<default>") : workspace_text));
    line(out, "  auth:          " + auth);
    line(out, fmt::format("  skill_version: {} (bridge {})", skill_version.empty() ? "unknown" : skill_version,
                          kProgramVersion));
  } else if (const auto damaged = damaged_connection_manifest()) {
    // A damaged manifest is named as such; the plain advice to log in is for when no damage is
    // found.
    warn(result, "not connected: " + damaged->text());
  } else {
    warn(result, "not connected \xE2\x80\x94 run 'quillmesh login --server https://<host>/mcp'");
  }

  const Value environment_value(environment.object);
  const bool drift = detect_config_drift(environment.object);
  std::string active = text_member(&environment_value, "active");
  // A missing "oauth_session" reaches text_member as a null pointer and ends up as "absent" below.
  std::string session_state = text_member(environment_value.find("oauth_session"), "state");
  // Valid by its expiry; refused when that is what the service last answered.
  const auto refusal = summary.signed_in ? recorded_session_refusal() : std::nullopt;
  // Only "valid" is replaced. Any other state already says why the session cannot be used and is
  // kept.
  if (refusal && session_state == "valid") session_state = "refused by the service (" + refusal->reason + ")";
  heading(out, "Session:");
  line(out, "  environment:   " + (active.empty() ? std::string("unconfigured") : active));
  line(out, "  OAuth session: " + (session_state.empty() ? std::string("absent") : session_state));
  line(out, std::string("  drift:         ") + (drift ? "detected" : "none"));

  if (!checks.workspace_not_checked.empty()) {
    heading(out, "Client selectors:");
    line(out, "  " + checks.workspace_not_checked);
  } else {
    selector_section(out, workspace_report, workspace, refusal.has_value());
  }

  heading(out, "Tray:");
  // Null when the tray output was not JSON; the helpers accept that, and the section then reads
  // "not installed".
  const Value* tray_value = tray ? &*tray : nullptr;
  if (!checks.tray_not_checked.empty()) {
    line(out, "  state:         " + checks.tray_not_checked);
  } else {
    line(out, "  state:         " + (bool_member(tray_value, "installed") ? text_member(tray_value, "health")
                                                                          : std::string("not installed")));
  }

  // Inspected once and used for both the section and the problem flags, so the two cannot
  // disagree.
  const auto divergence = inspect_runtime_registries();
  state_dir_section(out, divergence);
  wake_section(out);
  autoupdate_section(out, autoupdate);

  heading(out, "Telemetry:");
  const Value telemetry_value(telemetry);
  line(out, bool_member(&telemetry_value, "enabled")
                ? "  state: enabled (status-only; see 'quillmesh telemetry status')"
                : "  state: disabled (opt in: quillmesh telemetry enable)");

  protocol_section(out, protocol);
  clients_section(out, selected);

  StatusProblems problems;
  problems.drift = drift;
  // StatusProblems::any() counts only the value 1. Exit code 2, a selector that could not be
  // verified, does not fail the report by itself.
  problems.workspace_exit_code = workspace_report.output.exit_code;
  // Read by hand because bool_member would turn a missing "healthy" into false and so fail a
  // report that never made that claim.
  const Value* healthy = workspace && workspace->is_object() ? workspace->find("healthy") : nullptr;
  problems.workspace_unhealthy = healthy != nullptr && healthy->is_bool() && !healthy->as_bool();
  problems.tray_broken = text_member(tray_value, "health") == "broken";
  problems.no_state_dir = !divergence;
  problems.divergent_registries = divergence && !divergence->divergent_registries.empty();
  problems.not_checked =
      !checks.protocol_not_checked.empty() || !checks.workspace_not_checked.empty() || !checks.tray_not_checked.empty();
  // Without a sign-in the list stays empty, so no tool is blamed for a credential when the session
  // itself is what is missing.
  const std::vector<ToolCredentialProblem> lacking =
      summary.signed_in ? chosen_tool_credential_problems(summary.url) : std::vector<ToolCredentialProblem>{};
  problems.tool_without_credential = !lacking.empty();
  // The exit code is settled here. The warnings that follow explain or add to it but do not change
  // it.
  result.exit_code = problems.any() ? 1 : 0;
  for (const std::string& problem : unknown_schema_records()) warn(result, problem);
  warn_owed_grant_revocations(result);
  for (const std::string& problem : credential_problem_lines(lacking, join(selected, ","))) warn(result, problem);
  if (const auto registry = read_environment_registry(); !registry) {
    warn(result, "the environment registry cannot be read: " + registry.error().describe());
  }
  // A failing report always says why on standard error.
  if (problems.drift) warn(result, "configuration drift detected \xE2\x80\x94 run 'quillmesh doctor' for detail");
  if (problems.tray_broken)
    warn(result, "the managed tray installation is broken \xE2\x80\x94 run 'quillmesh tray repair'");
  if (problems.no_state_dir) warn(result, "no state directory resolves");
  if (problems.divergent_registries) {
    warn(result, "another state directory enables a wake runtime \xE2\x80\x94 see 'State directory:' above");
  }
  if (!checks.workspace_not_checked.empty()) warn(result, "the workspace selector was " + checks.workspace_not_checked);
  if (!checks.tray_not_checked.empty()) warn(result, "the tray was " + checks.tray_not_checked);
  // A workspace exit code of 1 or an unhealthy workspace has no warning of its own above. If
  // nothing else has written to standard error, this line gives the reason.
  if (result.exit_code != 0 && result.stderr_text.empty()) {
    warn(result, "the workspace selector status is unavailable \xE2\x80\x94 run 'quillmesh status --json --workspace'");
  }
  return result;
}

CommandOutput cmd_status(const std::vector<std::string_view>& words, bool refresh_forbidden) {
  bool json = false;
  // A separate pass over all words, so the error format does not depend on their order: "--bogus
  // --json" still gets a JSON error.
  for (const std::string_view word : words) json = json || word == "--json";
  std::optional<std::string_view> projection;
  for (const std::string_view word : words) {
    if (word == "--json") continue;
    // Only the first projection is taken. A second one, even the same word again, falls through to
    // the error: "--env --workspace" reports "--workspace" as unknown. Repeating "--json" is
    // accepted.
    if (!projection && (word == "--env" || word == "--workspace")) {
      projection = word;
      continue;
    }
    CommandOutput failure = usage_error(fmt::format("error: unknown flag for status: {}\n", word));
    return json ? json_error_output(failure) : failure;
  }
  if (!json) {
    if (projection) return usage_error("error: status projections require --json\n");
    return status_text_report(refresh_forbidden);
  }
  if (!projection) return status_json_payload(refresh_forbidden);
  if (*projection == "--env") return status_env_projection();
  // The loop stores no projection but "--env" and "--workspace", so what remains here is
  // "--workspace".
  return workspace_status_report(refresh_forbidden).output;
}

}  // namespace qm::cli
