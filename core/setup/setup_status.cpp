// Setup status: connection state, per-tool credential state and the document.
#include "core/setup/setup_status.hpp"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/agents/tool_environment.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/install/owner_migration.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/service/session_refusal.hpp"
#include "core/setup/client_surfaces.hpp"
#include "core/setup/setup_exposure.hpp"
#include "core/setup/setup_record.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Ten characters long, the length `setup_connection_state` tests for. What follows it in the
// manifest's `auth` is a variable name: "token-env:MY_TOKEN" reads MY_TOKEN.
constexpr std::string_view kTokenEnvPrefix = "token-env:";

bool path_exists(const std::string& path) {
  // stat follows symbolic links, and every failure counts as absent: a dangling link or a
  // directory that may not be searched gives false, just like a missing file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Converting a double outside the integer's range is undefined in C++, so both ends are clamped
// before the cast. The largest int64 rounds up to 2^63 as a double, hence `>=` and not `>`. 1e300
// gives the maximum, and 1700000000.9 gives 1700000000.
std::int64_t saturating_seconds(double value) {
  if (value >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

// `expiresAt` is written even without a value, as null, so a reader finds both keys in every
// result.
json::Object auth_status(std::string_view state, const std::optional<std::string>& expires_at) {
  json::Object out;
  out.push_back("state", state);
  out.push_back("expiresAt", expires_at ? json::Value(*expires_at) : json::Value(nullptr));
  return out;
}

// Returns a view into the caller's text, not a copy, so the result must not outlive that text.
// Input of nothing but blanks gives an empty view.
std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The token in a Hermes header: "Bearer " is optional there, and the value may
// stand for the `.env` key instead of holding the token.
std::optional<std::string> hermes_token(std::string_view header, const std::optional<std::string>& env_value) {
  if (header.size() > 6 && header.starts_with("Bearer ")) header.remove_prefix(7);
  header = trim_ws(header);
  // Compared after the prefix and blanks are gone, so "Bearer ${MCP_QUILL_MESH_API_KEY}" and the
  // bare placeholder both take the `.env` value. When that file gave none, the result is none and
  // the tool shows as misconfigured.
  if (header == "${MCP_QUILL_MESH_API_KEY}") return env_value;
  if (header.empty()) return std::nullopt;
  return std::string(header);
}

// Stricter than the Hermes form: the prefix is required, with this exact case and its space.
// "Bearer  abc " gives "abc", while "abc", "bearer abc" and "Bearer " alone give none.
std::optional<std::string> bearer_token(std::string_view header) {
  if (!header.starts_with("Bearer ")) return std::nullopt;
  const std::string_view token = trim_ws(header.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Accepts a null object so that callers can pass on the result of `object_member` unchecked; a
// missing section then prints as empty text.
std::string text_member(const json::Object* object, std::string_view key) {
  if (object == nullptr) return {};
  const json::Value* v = object->find(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Gives the JSON form instead of text, which keeps a false flag ("false") apart from an absent one
// ("null").
std::string value_member(const json::Object* object, std::string_view key) {
  if (object == nullptr) return "null";
  const json::Value* v = object->find(key);
  return v == nullptr ? "null" : json::write_compact(*v);
}

// The pointer refers into `object` and stays usable only while that object lives unchanged. A
// member of another type gives null, the same as a missing one.
const json::Object* object_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->if_object() : nullptr;
}

}  // namespace

SetupConnectionState setup_connection_state() {
  const std::string manifest = connection_manifest_path();
  const std::string url = read_json_string(manifest, "url");
  const std::string origin = parse_server_origin(url).value_or(std::string());
  const std::string auth = read_json_string(manifest, "auth");
  // The manifest's `auth` decides first: with a variable named there, the OAuth session file is
  // not looked at. Only the variable's presence and non-emptiness are judged, so "valid" says
  // nothing about whether the service accepts the token.
  if (auth.size() >= 10 && auth.starts_with(kTokenEnvPrefix)) {
    const std::string name = auth.substr(kTokenEnvPrefix.size());
    const std::optional<std::string> value = env_var(name.c_str());
    return {value && !value->empty() ? "valid" : "none", origin};
  }
  const std::string session_path = oauth_session_path();
  // Without a session file the origin is left empty too, even when the manifest has a usable URL.
  // A session file whose expiry cannot be read also gives "none" but keeps the origin.
  if (!path_exists(session_path)) return {"none", ""};
  const std::optional<double> expires_at = read_expires_at(session_path);
  if (!expires_at) return {"none", origin};
  // Both sides are whole seconds and the comparison below is strict: an expiry of 1000 is valid at
  // 999 and expired at 1000.
  const std::int64_t expiry = saturating_seconds(*expires_at);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // A token within the refresh margin is still signed in: credential
  // resolution refreshes it, under its lock, before it is handed out.
  return {expiry > now ? "valid" : "expired", origin};
}

bool pending_family_revocation_exists() {
  const std::string dir = parent_path(oauth_session_path());
  // Markers are looked for beside the session file; a path without a parent gives no directory to
  // list, which counts as nothing pending.
  if (dir.empty()) return false;
  return !service::list_retained_markers(dir).empty();
}

// The checks go from causes that affect all tools to the tool's own files, and the first that
// applies decides. Reordering them changes the reported state: a pending revocation must win over
// a bearer that still matches its grant. An expiry is reported only once a grant for the tool is
// found.
json::Object setup_client_auth_status(const ClientFiles& files) {
  const std::string session_path = oauth_session_path();
  if (const std::string dir = parent_path(session_path); !dir.empty() && !service::list_retained_markers(dir).empty()) {
    return auth_status("family_revocation_pending", std::nullopt);
  }
  const std::optional<service::HarnessGrantSet> grants = service::read_harness_grants(session_path);
  // No grant set has two readings: with a session file present the state is "unsupported_server",
  // and without one the user is simply signed out.
  if (!grants) return auth_status(path_exists(session_path) ? "unsupported_server" : "signed_out", std::nullopt);
  const auto grant = grants->grants.find(files.name);
  if (grant == grants->grants.end()) return auth_status("signed_out", std::nullopt);
  const std::optional<std::string> expires = grant->second.expires_at;
  // The service refused the session the grant belongs to: whatever the
  // files hold, the tool is signed out with it.
  if (recorded_session_refusal()) return auth_status("signed_out", expires);

  auto header = read_mcp_entry_headers(files.kind, files.config_path, kProductMcpEntryName, "Authorization");
  // The result has two layers. No result at all means the entry could not be read and counts as
  // misconfigured; a result that holds no header means the tool has no credential, so it is signed
  // out.
  if (!header) return auth_status("misconfigured", expires);
  if (!*header) return auth_status("signed_out", expires);
  std::optional<std::string> token;
  if (files.kind == ClientKind::Hermes) {
    // Read for every Hermes header, before it is known whether the header uses the placeholder. A
    // failure here therefore gives "misconfigured" even when the header holds the token itself.
    auto env_value = read_hermes_env_bearer(files.config_path);
    if (!env_value) return auth_status("misconfigured", expires);
    token = hermes_token(**header, *env_value);
  } else {
    token = bearer_token(**header);
  }
  if (!token) return auth_status("misconfigured", expires);
  // Grants store the 16-hex-digit prefix of the token's SHA-256. A bearer
  // whose grant request got no recorded answer may be one the service has
  // retired since, whatever the record says.
  const bool matches = bearer_fingerprint_matches(*token, grant->second.token_fingerprint) &&
                       !bearer_may_be_replaced(files, manifest_mcp_url());
  // The expiry is passed on as the grant recorded it and is not compared with the clock here, so
  // "signed_in" can come with a time already past.
  return auth_status(matches ? "signed_in" : "misconfigured", expires);
}

json::Object cmd_setup_status() {
  const SetupConnectionState connection = setup_connection_state();
  const OwnerMigrationPlan migration = plan_owner_migration();
  const std::optional<InstallationRecord> owner = read_owner_record_for_setup();
  // Needs both values read above: exposure is checked against the owner record that takes the
  // planned migration into account, not against the stored record alone.
  const PathExposureView exposure = check_setup_exposure(effective_owner_record(owner, migration));
  const std::optional<SetupRecord> record = read_setup_record();

  json::Object doc;
  doc.push_back("schema", 1);
  json::Object authentication;
  authentication.push_back("state", connection.session);
  authentication.push_back("origin", connection.origin);
  authentication.push_back("revocation", pending_family_revocation_exists() ? "pending" : "none");
  doc.push_back("authentication", std::move(authentication));
  json::Object exposure_object;
  exposure_object.push_back("state", exposure.state);
  exposure_object.push_back("detail", exposure.detail);
  exposure_object.push_back("conflict", exposure.conflict);
  doc.push_back("exposure", std::move(exposure_object));
  json::Object migration_object;
  migration_object.push_back("standalone_owner_detected", migration.standalone_owner_detected);
  migration_object.push_back("confirmed", migration.confirmed);
  doc.push_back("migration", std::move(migration_object));
  json::Object completion;
  // The record's existence is itself the sign of completion; there is no separate flag. Without
  // one, `clients` is left out while `completed_at` is written as null, so readers must allow for
  // both.
  if (record) {
    completion.push_back("complete", true);
    completion.push_back("no_tools", record->completed_without_tools);
    completion.push_back("completed_at", record->completed_at);
    completion.push_back("clients", record->clients);
  } else {
    completion.push_back("complete", false);
    completion.push_back("no_tools", false);
    completion.push_back("completed_at", nullptr);
  }
  doc.push_back("completion", std::move(completion));

  // The URL and the tool environment are read once, before the loop, so every row is judged
  // against the same values.
  const std::string url = manifest_mcp_url();
  const ToolEnvironment env = tool_environment(home_dir());
  json::Array tools;
  for (const ClientFiles& files : client_file_map()) {
    const ClientSurfaceInspection inspection = inspect_client_surfaces(files, env);
    const ClientSetupState state = client_setup_state(inspection, url);
    json::Object row;
    row.push_back("tool", files.name);
    row.push_back("state", state.state);
    // Written only when true, as `reason` below is written only when there is one.
    // `setup_status_text` takes an absent `kept_by_user` as false.
    if (state.kept_by_user) row.push_back("kept_by_user", true);
    json::Array evidence;
    for (const auto& e : inspection.detection_evidence) evidence.emplace_back(e);
    row.push_back("evidence", std::move(evidence));
    row.push_back("cli_available", inspection.cli_available);
    row.push_back("credential", setup_client_auth_status(files));
    if (state.detail) row.push_back("reason", *state.detail);
    tools.push_back(std::move(row));
  }
  doc.push_back("tools", std::move(tools));
  return doc;
}

SetupStatusFindings setup_status_findings() {
  SetupStatusFindings findings;
  if (const auto refusal = recorded_session_refusal()) findings.session_refused = refusal->reason;
  const std::string url = manifest_mcp_url();
  // With no manifest URL there is nothing to check credentials against. The map stays empty, and
  // the text form falls back on the credential state in the document's rows.
  if (!url.empty()) {
    for (const ToolCredentialProblem& problem : chosen_tool_credential_problems(url)) {
      // emplace keeps the first entry, so if a tool came up twice its first problem would be the
      // one shown.
      findings.credential_issues.emplace(problem.key, problem.issue);
    }
  }
  if (auto chosen = read_manifest_clients()) {
    // Joins the keys with commas in the order given: "claude" and "codex" become "claude,codex".
    // The choice stays empty when the manifest names no clients.
    for (const std::string& key : *chosen) findings.choice += (findings.choice.empty() ? "" : ",") + key;
  }
  return findings;
}

namespace {

// What a configured tool's row says when its credential cannot be counted on.
std::string credential_issue_words(ToolCredentialIssue issue, std::string_view choice) {
  // Built before the switch because each wording, the fallback at the end included, names this
  // command.
  const std::string repair = credential_repair(issue, choice);
  switch (issue) {
    case ToolCredentialIssue::session_refused:
      return fmt::format(
          "configured, but the service refused the sign-in session, and its Quillmesh credential with it; run '{}' "
          "to sign in again",
          repair);
    case ToolCredentialIssue::may_be_replaced:
      return fmt::format(
          "configured, but its Quillmesh credential may have been replaced at the service: a quillmesh command asked "
          "for a new one and did not record the answer; run '{}' to give it a new one",
          repair);
    case ToolCredentialIssue::not_live:
      return fmt::format(
          "configured, but its Quillmesh credential is not the one the service issued for it last; run '{}' to give "
          "it a new one",
          repair);
    // Leaves the switch for the return at the end, which also ends the function on a path the
    // cases do not cover. With no default label, a compiler can warn when a new issue has no case
    // here.
    case ToolCredentialIssue::missing:
      break;
  }
  return fmt::format("configured, but it holds no Quillmesh credential yet; run '{}' to give it one", repair);
}

}  // namespace

// Works from the document and the findings alone and reads no state itself, so the same input
// gives the same text. Default findings are fine: the rows then rely on the document only.
std::string setup_status_text(const json::Object& document, const SetupStatusFindings& findings) {
  const json::Object* authentication = object_member(document, "authentication");
  const json::Object* exposure = object_member(document, "exposure");
  const bool signed_in = text_member(authentication, "state") == "valid";
  std::string out = "Quillmesh setup status\n";
  // The refusal replaces the line only for a session that looks valid. One that is "expired" or
  // "none" prints that state, since it already tells the user to expect no access.
  if (signed_in && findings.session_refused) {
    // Valid as the session file has it, but the service's last answer refused it.
    out += fmt::format("  authentication: refused by the service ({}) {}; run 'quillmesh login' to sign in again\n",
                       *findings.session_refused, text_member(authentication, "origin"));
  } else {
    out += fmt::format("  authentication: {} {}\n", text_member(authentication, "state"),
                       text_member(authentication, "origin"));
  }
  // A command that does not resolve on PATH, with no other one in its place,
  // is missing rather than broken: nothing of an installation is damaged
  // (a build tree, a copy run by its full path).
  std::string exposure_state = text_member(exposure, "state");
  const json::Value* conflict = exposure != nullptr ? exposure->find("conflict") : nullptr;
  // Only an explicit false softens the wording. A conflict that is true, missing or not a boolean
  // leaves "broken" as it stands.
  if (exposure_state == "broken" && conflict != nullptr && conflict->is_bool() && !conflict->as_bool()) {
    exposure_state = "not on PATH";
  }
  out += fmt::format("  exposure: {} ({})\n", exposure_state, text_member(exposure, "detail"));
  out += fmt::format("  migration pending: {}\n  setup complete: {}\n",
                     value_member(object_member(document, "migration"), "standalone_owner_detected"),
                     value_member(object_member(document, "completion"), "complete"));
  if (const json::Value* tools = document.find("tools"); tools != nullptr && tools->is_array()) {
    for (const json::Value& entry : tools->as_array()) {
      // An entry that is not an object gives a null row, which the helpers accept; it prints as a
      // line with an empty name and state instead of ending the loop.
      const json::Object* row = entry.if_object();
      const json::Value* kept = row != nullptr ? row->find("kept_by_user") : nullptr;
      const bool by_user = kept != nullptr && kept->is_bool() && kept->as_bool();
      const std::string tool = text_member(row, "tool");
      // A tool set up for the service whose credential the session does not
      // name as live cannot reach Quillmesh, however its files look.
      const std::string credential = text_member(row != nullptr ? object_member(*row, "credential") : nullptr, "state");
      // Credential problems are worded only under a valid session. Without one, the authentication
      // line already explains why no tool can connect, and the row prints its plain state.
      const bool configured = signed_in && text_member(row, "state") == "configured";
      const auto issue = findings.credential_issues.find(tool);
      // The order of the branches matters. An entry kept by the user comes first, since its
      // credential is not setup's to repair. A finding comes before the document's state because
      // it names the cause and the command: a "misconfigured" credential that also has a finding
      // prints the finding's words.
      if (by_user) {
        out += fmt::format("  {}: kept by the user\n", tool);
      } else if (configured && issue != findings.credential_issues.end()) {
        out += fmt::format("  {}: {}\n", tool, credential_issue_words(issue->second, findings.choice));
      } else if (configured && (credential == "signed_out" || credential == "misconfigured")) {
        out += fmt::format("  {}: configured, but without a working Quillmesh credential ({})\n", tool,
                           credential == "signed_out" ? "none is recorded for it" : "not the one recorded for it");
      } else {
        // Also reached by a configured tool whose credential state is "signed_in",
        // "family_revocation_pending" or "unsupported_server" and that has no finding; it prints
        // just "configured".
        out += fmt::format("  {}: {}\n", tool, text_member(row, "state"));
      }
      if (row != nullptr) {
        // Printed under whichever line was chosen above, so an entry kept by the user shows its
        // reason as well.
        if (const json::Value* reason = row->find("reason"); reason != nullptr && reason->is_string()) {
          out += fmt::format("    {}\n", reason->as_string());
        }
      }
    }
  }
  return out;
}

}  // namespace qm
