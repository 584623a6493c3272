// Skill state reports.
#include "core/skills/skill_reports.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/http/http_client.hpp"
#include "core/skills/registry_listing.hpp"
#include "core/state/local_hostname.hpp"
#include "core/state/machine_identity.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/update_notice.hpp"

namespace qm::skills {
namespace {

constexpr std::chrono::seconds kReportTimeout{60};
// Counted in characters, not bytes: 500 four-byte characters keep 2000 bytes.
constexpr std::size_t kMaxReasonChars = 500;

// Appends the identity after the members already present, so in an "installed" body it comes
// between `root` and `files`.
json::Object identity_members(json::Object object, const ReportIdentity& identity) {
  object.push_back("machine_id", identity.machine_id);
  object.push_back("machine_label", identity.machine_label);
  return object;
}

std::string body_of(const json::Object& object) { return json::write_compact(object) + "\n"; }

}  // namespace

std::optional<std::string> skill_machine_identity(bool dry_run) {
  // A set but malformed QM_MACHINE_ID is ignored and the lookup goes on to the stored id.
  if (auto set = env_var("QM_MACHINE_ID"); set && is_machine_id(*set)) return set;
  const std::string state = state_dir_or_dot();
  if (auto stored = read_machine_id(state)) return stored;
  // Must come before `load_machine_identity`, which stores a new id; a dry run leaves the state
  // directory as it is.
  if (dry_run) return std::string(32, '0');
  auto created = load_machine_identity(state);
  if (!created) return std::nullopt;
  return *created;
}

std::optional<ReportIdentity> skill_report_identity(bool dry_run) {
  auto id = skill_machine_identity(dry_run);
  if (!id || id->empty()) return std::nullopt;
  std::string label = local_hostname();
  // A report needs both parts, so a machine without a hostname gets no identity even when its id
  // is known.
  if (label.empty()) return std::nullopt;
  return ReportIdentity{std::move(*id), std::move(label)};
}

std::string sanitize_failure_reason(std::string_view message) {
  if (message.empty()) return "install failed (no diagnostic captured)";
  std::string out;
  std::size_t chars = 0;
  // Steps by whole UTF-8 characters, sized from the lead byte, so the cut never falls inside a
  // well-formed one. "é" starts with 0xC3: two bytes are copied and one character is counted.
  for (std::size_t i = 0; i < message.size() && chars < kMaxReasonChars;) {
    const auto lead = static_cast<unsigned char>(message[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // Keeps a sequence cut off at the end of the message within bounds: a final lone 0xE2 asks for
    // 3 bytes and gets 1.
    len = std::min(len, message.size() - i);
    const char c = message[i];
    // One space replaces one character, so the count stays the same and a two-line message becomes
    // a single line.
    if (len == 1 && (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\')) {
      out.push_back(' ');
    } else {
      out.append(message.substr(i, len));
    }
    i += len;
    ++chars;
  }
  return out;
}

std::string plain_state_body(std::string_view client, std::string_view state, const ReportIdentity& identity) {
  return body_of(identity_members(json::Object{{"client", client}, {"state", state}}, identity));
}

std::string failed_state_body(std::string_view client, std::string_view reason, const ReportIdentity& identity) {
  return body_of(
      identity_members(json::Object{{"client", client}, {"state", "failed"}, {"failure_reason", reason}}, identity));
}

std::string installed_state_body(std::string_view client, std::string_view version, std::string_view content_hash,
                                 std::string_view root, const std::vector<std::string>& files,
                                 const ReportIdentity& identity) {
  json::Object object = identity_members(json::Object{{"client", client},
                                                      {"state", "installed"},
                                                      {"version", version},
                                                      {"content_hash", content_hash},
                                                      {"root", root}},
                                         identity);
  json::Array list;
  for (const std::string& file : files) {
    if (!file.empty()) list.emplace_back(file);
  }
  // Added even when the list is empty, so an "installed" body always has a `files` array.
  object.push_back("files", std::move(list));
  return body_of(object);
}

std::optional<std::string> post_skill_state(std::string_view slug, std::string_view client, std::string_view state,
                                            const std::string& body, std::string_view bearer) {
  // Built up front because every failure before a response arrives returns this same text: no
  // usable origin, no HTTP client, a refused header value or a failed send.
  const std::string network =
      fmt::format("could not reach the skill registry to report '{}' for {}/{} (network).", state, slug, client);
  const std::string manifest = connection_manifest_path();
  const auto origin = parse_server_origin(read_json_string(manifest, "url"));
  if (!origin) return network;
  spawn_update_check_once();
  auto client_http = service::ServiceHttpClient::create(kReportTimeout);
  if (!client_http) return network;
  service::ServiceRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/skills/{}/state", *origin, slug);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer));
  request.headers.emplace_back("Content-Type", "application/json");
  const std::string workspace = read_json_string(manifest, "workspace");
  // With no workspace in the manifest the header is omitted, not sent empty.
  if (!workspace.empty()) request.headers.emplace_back("X-Quillmesh-Workspace", workspace);
  for (const auto& [name, value] : request.headers) {
    // A CR or LF would end the header line early and let the rest of the value pass as another
    // header. The loop has to run after the last header is added, so that it covers the bearer and
    // the workspace too.
    if (value.find_first_of("\r\n") != std::string::npos) return network;
  }
  request.body = body;
  auto response = client_http->send(request);
  if (!response) return network;
  // Only 2xx counts as accepted. A 304 or 404 becomes a warning, with the status text, such as
  // "HTTP 404", handed to `registry_error_detail` beside the response body.
  if (response->status < 200 || response->status > 299) {
    return fmt::format("registry rejected the '{}' report for {}/{}: {}", state, slug, client,
                       registry_error_detail(response->body, fmt::format("HTTP {}", response->status)));
  }
  return std::nullopt;
}

}  // namespace qm::skills
