// The doctor's connection sections: the environment profile and its session,
// the workspace selectors, and each selected coding tool's configuration.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/status/status_environment.hpp"
#include "cli/commands/status/status_rows.hpp"
#include "cli/commands/workspace/workspace_list.hpp"
#include "cli/connection.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/clients/surfaces/workspace_status.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/mcp/diagnostic.hpp"
#include "core/redaction/redaction.hpp"
#include "core/service/session_refusal.hpp"
#include "core/setup/setup_status.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServerName = "quill-mesh";
constexpr std::string_view kGuidanceMarker = "# >>> quill-mesh devkit (managed) >>>";
constexpr std::string_view kReinstall = "re-run install.sh";

bool regular_file_at(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

const json::Value* member(const json::Object& object, std::string_view key) { return object.find(key); }

std::string string_member(const json::Object& object, std::string_view key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::string strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The texts the doctor shows for one tool: its heading and the text of a
// missing entry, both built from the doctor's name of the tool.
struct ClientTexts {
  std::string heading;
  std::string not_found;
  std::string_view product;
};

ClientTexts client_texts(std::string_view key) {
  const auto product = doctor_client_display_name(key);
  // Codex's text names no tool: its missing line names the file instead.
  return {std::string(product) + ":",
          key == "codex" ? std::string("QM MCP not found") : "QM MCP not found for " + std::string(product), product};
}

std::string missing_entry_remediation(const ClientFiles& client) {
  if (client.name == "claude") {
    return "run: claude mcp add --transport http --scope user quill-mesh <url>  (or re-run install.sh)";
  }
  if (client.name == "grok") {
    return "run: grok mcp add --transport http quill-mesh <url>  (or re-run install.sh)";
  }
  if (client.name == "opencode") {
    return "re-run install.sh (or add quill-mesh under \"mcp\" in " + client.config_path + ")";
  }
  return std::string(kReinstall);
}

// Runs a read-only probe of a tool's program; a program that cannot be
// started or runs past the deadline found nothing.
std::optional<ProcessResult> run_probe(const std::string& program, std::vector<std::string> args,
                                       std::chrono::milliseconds deadline) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = deadline;
  spec.new_process_group = true;
  auto result = run_process(spec);
  if (!result || result->timed_out) {
    return std::nullopt;
  }
  return result;
}

// The probe's command text when the tool's own program knows the entry.
std::optional<std::string_view> probe_client_entry(std::string_view key, const std::string& program,
                                                   std::chrono::milliseconds deadline) {
  if (key == "claude") {
    const auto result = run_probe(program, {"mcp", "get", std::string(kServerName)}, deadline);
    if (result && result->exit_code == 0 && result->term_signal == 0) {
      return "claude mcp get";
    }
  } else if (key == "grok") {
    const auto result = run_probe(program, {"mcp", "list"}, deadline);
    if (result && lossy_utf8(result->out).find(kServerName) != std::string::npos) {
      return "grok mcp list";
    }
  }
  return std::nullopt;
}

// Every product table of a Codex configuration, then the tables that reach
// the same host as the product's own.
void codex_table_checks(DoctorReport& report, const ClientFiles& client) {
  const auto read = read_file(client.config_path);
  const std::string text = read ? *read : std::string();
  const auto lines = split_lines(text);
  const std::string header = "[mcp_servers." + std::string(kServerName) + "]";
  const auto count =
      std::count_if(lines.begin(), lines.end(), [&](std::string_view line) { return trim_ascii(line) == header; });
  if (count < 2) {
    std::error_code ec;
    const auto status = fs::status(client.config_path, ec);
    if (!ec && fs::is_regular_file(status)) {
      report_ok(report, "single " + header + " table in " + client.config_path);
    }
  } else {
    report_fail(report,
                "duplicate " + header + " tables in " + client.config_path + " (" + std::to_string(count) +
                    " found — Codex rejects this config)",
                "run 'quillmesh login --install-clients codex' to repair");
  }

  std::vector<std::pair<std::string, std::string>> tables;
  std::optional<std::string> open;
  for (const auto raw : lines) {
    const std::string line = trim_ascii(raw);
    if (line.starts_with("[mcp_servers.") && line.ends_with("]")) {
      open = line.substr(13, line.size() - 14);
      continue;
    }
    if (!open || !line.starts_with("url")) {
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string url = strip_quotes(trim_ascii(std::string_view(line).substr(equals + 1)));
    if (auto origin = parse_server_origin(url)) {
      tables.emplace_back(*open, std::move(*origin));
    }
  }
  const auto canonical =
      std::find_if(tables.begin(), tables.end(), [](const auto& t) { return t.first == kServerName; });
  if (canonical == tables.end()) {
    return;
  }
  std::string names;
  std::string stale;
  std::size_t same_host = 0;
  for (const auto& [name, origin] : tables) {
    if (origin != canonical->second) {
      continue;
    }
    ++same_host;
    names += (names.empty() ? "" : " ") + name;
    if (name != kServerName) {
      stale += (stale.empty() ? "" : " ") + name;
    }
  }
  // Repeated product tables alone are the duplicate failure above: there is
  // nothing stale to name.
  if (same_host > 1 && !stale.empty()) {
    report_warn(report,
                std::to_string(same_host) + " Codex MCP tables resolve to the same QM host (" + canonical->second +
                    "): " + names +
                    " — keep only the canonical [mcp_servers.quill-mesh] and remove the stale/duplicate: " + stale);
  }
}

// The state words after "harness credential:" are kept out of redaction,
// which would take them for a secret; the expiry is redacted on its own.
void credential_line(DoctorReport& report, const ClientFiles& client) {
  const auto status = setup_client_auth_status(client);
  const auto state = string_member(status, "state");
  const auto begin = report.text.size();
  const std::string url = read_json_string(connection_manifest_path(), "url");
  const std::string choice = canonical_client_list(chosen_clients());
  const auto entry = read_mcp_entry_url(client.kind, client.config_path, kServerName);
  const bool has_entry = entry && *entry && !(*entry)->empty();
  if (has_entry && state != "family_revocation_pending" && recorded_session_refusal()) {
    report_warn(report, "harness credential: refused with the sign-in session — run '" +
                            credential_repair(ToolCredentialIssue::session_refused, choice) + "'");
  } else if (!url.empty() && bearer_may_be_replaced(client, url)) {
    report_warn(report, "harness credential: may have been replaced at the service — run '" +
                            credential_repair(ToolCredentialIssue::may_be_replaced, choice) + "'");
  } else if (state == "signed_in") {
    const auto* expires = member(status, "expiresAt");
    report_ok(report, "harness credential: signed in (expires " +
                          (expires != nullptr && expires->is_string() ? redact_text(expires->as_string())
                                                                      : std::string("unknown")) +
                          ")");
  } else if (state == "signed_out") {
    report_detail(report, "harness credential: signed out");
  } else if (state == "unsupported_server") {
    report_detail(report, "harness credential: unsupported server");
  } else if (state == "family_revocation_pending") {
    report_warn(report, "harness credential: family revocation pending");
  } else {
    report_warn(report, "harness credential: misconfigured — run 'quillmesh login'");
  }
  keep_unredacted(report, begin);
}

void bearer_exposure_line(DoctorReport& report, const ClientFiles& client) {
  // A bearer in the user's own entry at another server is not Quillmesh's.
  if (users_own_product_entry(ConfigPlan{}, client.kind, client.config_path)) return;
  const auto header = read_mcp_entry_headers(client.kind, client.config_path, kServerName, "Authorization");
  if (!header || !*header) {
    return;
  }
  const std::string& value = **header;
  if (value.size() <= 6 || !value.starts_with("Bearer ")) {
    return;
  }
  struct stat info {};
  if (::stat(client.config_path.c_str(), &info) != 0) {
    return;
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    report_warn(report, "harness bearer is readable by other users in " + client.config_path);
  }
}

}  // namespace

void doctor_environment_drift_checks(DoctorReport& report, std::optional<std::int64_t> now) {
  // A record written by a newer version is not read as if this one knew it.
  for (const std::string& problem : unknown_schema_records()) {
    report_fail(report, problem, "restore the file written by this version, or remove it and run: quillmesh login");
  }
  // A manifest or session file that cannot be read is named, with what
  // puts it right, before the checks that would only find it missing.
  for (const auto& damaged : {damaged_connection_manifest(), damaged_session_file()}) {
    if (damaged) report_fail(report, damaged->problem, damaged->remedy);
  }
  const bool legacy_manifest = regular_file_at(connection_manifest_path());
  const auto pointer = load_active_environment_pointer();
  if (!pointer) {
    report_line(report, "error: " + pointer.error());
    report_fail(report, "environment profile state is corrupt",
                "repair or remove the invalid active pointer, then run: quillmesh env list");
    return;
  }
  if (!*pointer) {
    report_detail(report, legacy_manifest ? "legacy singleton state detected; the next 'quillmesh env <command>' or "
                                            "'quillmesh login' migrates it into an environment profile"
                                          : "environment profile not selected (run: quillmesh login or quillmesh env "
                                            "use <profile>)");
    return;
  }
  const auto url = profile_manifest_mcp_url(**pointer);
  if (!url && !url.error().problem.empty()) {
    // A hand-edited registry that does not read is the file's fault, not the
    // active environment's: no switch is advised for it.
    report_fail(report, "the environment registry cannot be read: " + url.error().problem,
                "fix or remove " + url.error().path + "; the environments you signed in to keep their own settings");
  } else if (!url || !*url || (*url)->empty()) {
    // The remedy signs in to the environment's own server again: a switch to
    // another environment would move every tool away from it.
    if (const auto damaged = damaged_environment_manifest(**pointer)) {
      report_fail(report, damaged->problem, damaged->remedy);
    } else {
      report_fail(report, "active environment profile '" + **pointer + "' has no resolvable URL",
                  "sign in to its server with: quillmesh login --server " +
                      environment_login_server(state_dir_or_dot(), **pointer) + " (or add '" + **pointer +
                      "' to environments.json)");
    }
    return;
  }

  const auto status = collect_environment_status(now);
  const auto* surfaces = member(status.object, "surfaces");
  const std::string oauth =
      surfaces != nullptr && surfaces->is_object() ? string_member(surfaces->as_object(), "oauth") : std::string();
  if (oauth.empty()) {
    report_detail(report, "OAuth origin absent");
  } else if (oauth == "<malformed>") {
    report_detail(report, "OAuth origin malformed (missing or invalid URL)");
  }
  const auto* session_value = member(status.object, "oauth_session");
  const json::Object empty;
  const json::Object& session =
      session_value != nullptr && session_value->is_object() ? session_value->as_object() : empty;
  std::string expiry;
  if (const auto* expires = member(session, "expires_at"); expires != nullptr) {
    if (const auto seconds = expires->to_i64()) {
      expiry = std::to_string(*seconds);
    }
  }
  const std::string state = string_member(session, "state");
  const auto refusal = state == "valid" ? recorded_session_refusal() : std::nullopt;
  if (refusal) {
    // Valid by its expiry, but the service's last answer refused it.
    report_detail(report, "OAuth session refused by the service (" + refusal->reason + "; expires_at " + expiry + ")");
  } else if (state == "valid") {
    report_ok(report, "OAuth session valid (expires_at " + expiry + ")");
  } else if (state == "expired") {
    report_detail(report, "OAuth session expired (expires_at " + expiry + ")");
  } else if (state == "malformed") {
    report_detail(report, "OAuth session malformed (invalid expires_at)");
  } else {
    report_detail(report, "OAuth session absent");
  }

  if (detect_config_drift(status.object)) {
    report_fail(report, "mixed Quillmesh environments detected",
                "run: quillmesh status --json --env; then quillmesh env use <profile>");
  } else {
    report_ok(report, "environment profiles are aligned");
  }

  const std::string legacy = legacy_oauth_session_path();
  if (regular_file_at(legacy)) {
    const std::string origin = trim_ascii(read_json_string(legacy, "url"));
    report_detail(report, "legacy auth record ignored: " + legacy + " (" +
                              (origin.empty() ? std::string("no origin recorded") : "origin " + origin) +
                              "); the active profile's session is used instead. Remove it once you no longer need it.");
  }
}

DoctorServiceAnswer ask_doctor_service(bool refresh_forbidden) {
  DoctorServiceAnswer answer;
  const std::string url = read_json_string(connection_manifest_path(), "url");
  if (url.empty()) return answer;
  const auto credential = resolve_session_credential(refresh_forbidden, kDoctorServiceDeadline);
  if (!credential) {
    const CredentialState kind = credential.error().kind;
    // Signed out, a session of another environment, or one that may not be
    // refreshed now: the checks above and below say what to run; nothing was
    // asked of the service.
    if (kind == CredentialState::signed_out || kind == CredentialState::wrong_environment ||
        kind == CredentialState::expired_refreshable || kind == CredentialState::lock_timeout ||
        kind == CredentialState::token_env_unset || kind == CredentialState::token_env_empty ||
        kind == CredentialState::token_env_not_unicode || kind == CredentialState::token_env_invalid_name) {
      return answer;
    }
    std::string cause = session_error_message(credential.error());
    if (cause.starts_with("error: ")) cause.erase(0, 7);
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    answer.asked = true;
    answer.answered = false;
    answer.failure = "the Quillmesh service at " + url + " did not accept the session: " + cause;
    answer.remediation = "run: quillmesh login";
    // A refresh the service refused as an invalid grant ends the session.
    if (kind == CredentialState::invalid_grant) {
      answer.refused = "invalid_grant";
      record_session_refused(*answer.refused);
    }
    return answer;
  }
  answer.asked = true;
  const json::Object status = mcp::mcp_protocol_status(refresh_forbidden);
  const json::Value* test_state = status.find("test_state");
  if (test_state == nullptr || !test_state->is_string() || test_state->as_string() != "failed") {
    if (test_state != nullptr && test_state->is_string() && test_state->as_string() == "passed") {
      record_session_accepted();
    }
    return answer;
  }
  const json::Value* failure = status.find("failure");
  const json::Object empty;
  const json::Object& details = failure != nullptr && failure->is_object() ? failure->as_object() : empty;
  std::string reason = string_member(details, "reason");
  std::string remediation = string_member(details, "remediation");
  if (reason.empty()) reason = "client_discovery_failed";
  answer.answered = false;
  answer.failure =
      "the Quillmesh service at " + url + " " + std::string(connection_check_words(reason)) + " (" + reason + ")";
  answer.remediation =
      remediation.empty() ? std::string("check that the service is reachable, then retry") : remediation;
  if (is_session_refusal_code(reason)) {
    // The service refused the session: a new sign-in is what puts it right.
    answer.refused = reason;
    answer.remediation = "run: quillmesh login\n" + answer.remediation;
    record_session_refused(reason);
  }
  return answer;
}

bool doctor_service_lines(DoctorReport& report, const DoctorServiceAnswer& answer) {
  if (!answer.answered) {
    report_fail(report, answer.failure, answer.remediation);
    return false;
  }
  if (answer.asked) {
    report_ok(report, "the Quillmesh service at " + read_json_string(connection_manifest_path(), "url") + " answered");
  }
  return true;
}

bool doctor_service_check(DoctorReport& report, bool refresh_forbidden) {
  return doctor_service_lines(report, ask_doctor_service(refresh_forbidden));
}

void doctor_workspace_drift_checks(DoctorReport& report, const std::vector<std::string>& clients,
                                   bool refresh_forbidden) {
  const std::string manifest = connection_manifest_path();
  if (read_json_string(manifest, "url").empty()) {
    return;
  }
  const auto workspaces = discover_workspaces(refresh_forbidden);
  if (!workspaces) {
    const auto& failure = workspaces.error().credential_failure;
    if (failure && failure->state && failure->state->kind == CredentialState::wrong_environment) {
      report_detail(report,
                    "workspace selector not verified (" + wrong_environment_message(failure->state->environment) + ")");
    } else {
      report_detail(report, "workspace selector not verified (sign in to run: quillmesh status --json --workspace)");
    }
    return;
  }
  const std::string selector = read_json_string(manifest, "workspace");
  const auto states = client_workspace_selector_states(selector, *workspaces, clients);
  if (states.manifest_issue) {
    report_fail(report, states.manifest_issue->first, states.manifest_issue->second);
    return;
  }
  if (states.issues.empty()) {
    report_ok(report, selector.empty() ? std::string("workspace selector uses the server default")
                                       : "workspace selector is aligned (" + selector + ")");
    return;
  }
  std::vector<std::string> remediations;
  for (const auto& issue : states.issues) {
    if (std::find(remediations.begin(), remediations.end(), issue.repair) == remediations.end()) {
      remediations.push_back(issue.repair);
    }
  }
  std::string remediation;
  for (const auto& line : remediations) {
    remediation += (remediation.empty() ? "" : "\n") + line;
  }
  report_fail(report, "workspace client selectors do not match the CLI manifest", remediation);
  for (const auto& issue : states.issues) {
    report_detail(report, issue.message);
  }
}

void collect_client_mcp_status(DoctorReport& report, const ClientFiles& client,
                               std::chrono::milliseconds probe_deadline) {
  const std::string& key = client.name;
  const auto texts = client_texts(key);
  report_line(report, texts.heading);

  const auto tool = detect_client_tool(key, tool_environment(home_dir()));
  std::optional<std::string> program;
  if (tool.has_executable && tool.executable) {
    program = *tool.executable;
    report_ok(report, key + " CLI detected");
  } else if (tool.desktop_app) {
    report_ok(report, key + " desktop app detected; the command-line tool is not installed (agent wakes need it)");
  } else {
    report_warn(report,
                key + " CLI not detected (NOTE: install " + std::string(texts.product) + " to use the staged config)");
  }

  const auto own = users_own_product_entry(ConfigPlan{}, client.kind, client.config_path);
  if (own) {
    // A tool that keeps the user's own entry is given no skill or guidance.
    report_detail(report, "no QM skill or managed QM block is installed while the tool keeps its own entry");
  } else {
    if (regular_file_at(client.skill_dir + "/SKILL.md")) {
      report_ok(report, "QM skill installed (" + client.skill_dir + ")");
    } else {
      report_fail(report, "QM skill missing under " + client.skill_dir, kReinstall);
    }
    const auto guidance = read_file(client.guidance_path);
    if (guidance && guidance->find(kGuidanceMarker) != std::string::npos) {
      report_ok(report, "managed QM block present in " + client.guidance_path);
    } else {
      report_fail(report, "managed QM block missing in " + client.guidance_path, kReinstall);
    }
  }

  const auto url = read_mcp_entry_url(client.kind, client.config_path, kServerName);
  if (own) {
    // The user's own entry at another server: kept, and the tool is not
    // connected to Quillmesh until the user lets it be.
    report_warn(report,
                "client configuration state: kept by the user (" +
                    kept_by_user_text(key, *own, client.config_path, false, canonical_client_list(chosen_clients())) +
                    ")");
  } else if (url && *url && !(*url)->empty()) {
    report_ok(report, "client configuration state: configured (QM MCP entry exists in " + client.config_path +
                          "; workspace selector checked separately)");
  } else if (!url && url.error().kind != ClientConfigError::Kind::Io) {
    report_fail(report, "client configuration state: stale (invalid config in " + client.config_path + ")",
                "re-run install.sh to repair the client config");
  } else {
    // A file that exists but cannot be read is not worked around by asking the tool.
    const bool readable = url.has_value();
    const auto probe = readable && program ? probe_client_entry(key, *program, probe_deadline) : std::nullopt;
    if (key == "opencode") {
      report_fail(report, "client configuration state: missing (" + texts.not_found + ")",
                  missing_entry_remediation(client));
      return;
    }
    const std::string suffix = key == "codex" ? " in " + client.config_path : std::string();
    report_fail(report, "client configuration state: missing (" + texts.not_found + suffix + ")",
                missing_entry_remediation(client));
    if (probe) {
      report_detail(report, "client-scoped Quillmesh entry detected via " + std::string(*probe) +
                                " probe; run: quillmesh login to configure the root entry");
    }
  }

  credential_line(report, client);
  bearer_exposure_line(report, client);
  if (key == "codex") {
    codex_table_checks(report, client);
  }
  if (key == "opencode") {
    return;
  }
  if (optional_integration_status(client)) {
    report_detail(report, "manually configured entry: Linear/GitHub MCP in " + client.config_path);
  } else {
    report_ok(report, "no default Linear/GitHub MCP for " + std::string(texts.product));
  }
}

void doctor_client_configuration_checks(DoctorReport& report, const std::vector<std::string>& clients) {
  if (clients.empty()) {
    report_detail(report, "no client is selected; client configuration state: unselected");
  }
  const auto configured = detect_configured_clients(canonical_client_list(std::span<const std::string>(clients)));
  for (const auto& client : client_file_map()) {
    if (contains_key(clients, client.name)) {
      collect_client_mcp_status(report, client);
    } else if (contains_key(configured, client.name)) {
      report_detail(report,
                    std::string(doctor_client_display_name(client.name)) + " client configuration state: unselected");
    }
  }
}

std::string_view doctor_client_display_name(std::string_view key) {
  // The doctor's lines name two tools the way their own programs do.
  if (key == "grok") return "Grok Build";
  if (key == "opencode") return "opencode";
  return client_display_name(key);
}

}  // namespace qm::cli
