// Desktop wake claims.
#include "cli/commands/wake/wake_claims.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/diagnostic.hpp"
#include "core/release/checksum.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Claims, acknowledges and reports failures of desktop wakes over HTTP for two command families,
// onboarding and document import. A handler fixes the family, which selects the usage text, URL
// path and accepted states, and passes the call to a run function. That function parses and checks
// the options, posts a JSON body through one shared request helper, and turns the reply into text
// or JSON output. A claim yields the wake and lease IDs that a later ack has to name. Errors
// before a reply come back as finished output, and a status other than 200 goes to a common error
// formatter.
enum class Family : std::uint8_t { onboarding, document_import };
enum class Kind : std::uint8_t { claim, ack, claim_failure };

// Indexed by family: onboarding is entry 0 and document import entry 1, here and in the ack texts.
// The order must match the index computed in the run functions.
constexpr std::string_view kClaimUsage[] = {
    "usage: quillmesh onboarding wake claim --device-id <opaque> [--wake-id <id>] [--workspace <id-or-slug>] "
    "[--json]\n",
    "usage: quillmesh document-import wake claim --device-id <opaque> [--wake-id <id>] [--workspace <id-or-slug>] "
    "[--json]\n"};
constexpr std::string_view kAckUsage[] = {
    "usage: quillmesh onboarding wake ack --wake <id> --lease <id> --state <launching|started|failed> "
    "[--failure-code <no_runtime|launch_failed|authorization_failed|lease_expired|agent_did_not_join>] [--workspace "
    "<id-or-slug>] [--json]\n",
    "usage: quillmesh document-import wake ack --wake <id> --lease <id> --state <started|failed> [--failure-code "
    "<no_runtime|launch_failed|authorization_failed|lease_expired|launch_busy|not_claimable>] [--workspace "
    "<id-or-slug>] [--json]\n"};
constexpr std::string_view kClaimFailureUsage =
    "usage: quillmesh onboarding wake claim-failure --failure-code "
    "<cli_error|auth_error|network_error|no_wake_for_pending_journey> [--workspace <id-or-slug>] [--json]\n";

// The path has no trailing slash; callers append "/claim", "/<wake id>/ack" or "/claim-failure".
std::string_view base_path(Family family) {
  return family == Family::onboarding ? "/api/desktop/onboarding-v3/wakes" : "/api/desktop/document-import/wakes";
}

// Checks the 8-4-4-4-12 layout of hex digits in either case, without looking at version bits. An
// ack puts the wake ID into the URL path, so this check also keeps slashes and query characters
// out of it.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The workspace selector rule: it becomes a header value.
bool is_workspace_selector(std::string_view text) {
  // Between 1 and 128 characters from a set without spaces or line breaks, so an accepted selector
  // fits on a single header line.
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// Holds the options that were given, keyed by their full spelling such as "--wake". `get` returns
// null for an absent option, and otherwise a pointer into the map that is valid only while this
// object lives. The transparent comparator lets it search by string_view without building a
// string.
struct Parsed {
  bool json = false;
  std::map<std::string, std::string, std::less<>> values;
  [[nodiscard]] const std::string* get(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Accepts `--json` and the listed options, each followed by a value; an unknown word or an empty
// list gives nothing. Whether an option is required, and what its value may be, is left to the
// caller.
std::optional<Parsed> parse_options(const std::vector<std::string_view>& words,
                                    const std::vector<std::string_view>& options) {
  if (words.empty()) return std::nullopt;
  Parsed parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      parsed.json = true;
      continue;
    }
    if (std::find(options.begin(), options.end(), words[i]) == options.end()) return std::nullopt;
    if (i + 1 >= words.size()) {
      // An option at the very end has no value and counts as absent, even if given before:
      // `--wake-id X --wake-id` leaves no wake ID.
      parsed.values.erase(std::string(words[i]));
      break;
    }
    // The following word is the value even if it starts with dashes, and a repeated option
    // overwrites the earlier value.
    parsed.values[std::string(words[i])] = std::string(words[i + 1]);
    ++i;
  }
  return parsed;
}

// Drops the parser's error detail, since callers only need to know whether the body was JSON.
std::optional<json::Value> parse_json_body(const std::string& body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string pretty_json_text(const json::Value& value) { return to_pretty_json_line(value); }

CommandOutput failure(std::string text) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(text), .exit_code = 1};
}
CommandOutput success(std::string text) {
  return CommandOutput{.stdout_text = std::move(text), .stderr_text = {}, .exit_code = 0};
}

// A reply that arrived, whatever its status; callers decide what counts as success.
struct WakeReply {
  std::uint16_t status = 0;
  std::string body;
};

// Posts the body to the connected server with the stored credentials. The error side is output
// ready to return and means no usable reply came back; an HTTP 404 or 500 is still a value here.
std::expected<WakeReply, CommandOutput> post_desktop_wake_request(std::string_view path, const json::Object& body,
                                                                  bool refresh_forbidden,
                                                                  const std::string* workspace) {
  auto bearer = require_connection_credentials(refresh_forbidden);
  if (!bearer) return std::unexpected(std::move(bearer.error().output));
  const std::string manifest = connection_manifest_path();
  const auto origin = parse_server_origin(read_json_string(manifest, "url"));
  if (!origin) return std::unexpected(failure("error: invalid API origin.\n"));
  auto client = service::ServiceHttpClient::create(std::chrono::seconds(60));
  if (!client) return std::unexpected(failure("error: could not set up the HTTP client.\n"));
  service::ServiceRequest request;
  request.method = "POST";
  request.url = *origin + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.headers.emplace_back("Content-Type", "application/json");
  // A workspace given on the command line wins over the one saved in the connection manifest. If
  // both are missing, no workspace header is sent.
  const std::string selector = workspace != nullptr ? *workspace : read_json_string(manifest, "workspace");
  if (!selector.empty()) {
    // The saved selector hasn't passed the command-line check, so line breaks are refused here;
    // one inside the value could start another header.
    if (selector.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(failure("error: could not reach the Quillmesh server.\n"));
    }
    request.headers.emplace_back("X-Quillmesh-Workspace", selector);
  }
  request.body = json::write_compact(body);
  auto response = client->send(request);
  if (!response) {
    // Separates trouble with the response body from a failure to get a response at all, so the
    // message tells the user which one happened.
    if (service::is_body_error(response.error()) || response.error() == service::ServiceHttpError::announced_over) {
      return std::unexpected(failure("error: could not read the server response.\n"));
    }
    return std::unexpected(failure("error: could not reach the Quillmesh server.\n"));
  }
  return WakeReply{response->status, std::move(response->body)};
}

// Formats a status other than 200, with exit code 1 in both forms. The JSON form writes to
// standard output and passes on the server's own object if it sent one; a 502 with an HTML body
// becomes an object with error "HTTP 502" and exit_code 1.
CommandOutput wake_http_error_output(std::string_view label, std::uint16_t status, const std::string& body, bool json) {
  const auto parsed = parse_json_body(body);
  if (json) {
    if (parsed && parsed->is_object())
      return CommandOutput{.stdout_text = pretty_json_text(*parsed), .stderr_text = {}, .exit_code = 1};
    const json::Object envelope{{"error", fmt::format("HTTP {}", status)}, {"exit_code", 1}};
    return CommandOutput{.stdout_text = pretty_json_text(envelope), .stderr_text = {}, .exit_code = 1};
  }
  // Stays as the fallback unless the body has a string at error.code. A 500 without one reads
  // "error: wake ack failed: HTTP 500: request failed."
  std::string code = "request failed";
  if (parsed) {
    const json::Value* error = parsed->find("error");
    const json::Value* value = error != nullptr ? error->find("code") : nullptr;
    if (value != nullptr && value->is_string()) code = value->as_string();
  }
  return failure(fmt::format("error: {} failed: HTTP {}: {}.\n", label, status, code));
}

CommandOutput run_claim(Family family, const CommandCall& call) {
  const std::size_t f = family == Family::onboarding ? 0 : 1;
  const CommandOutput usage = usage_error(std::string(kClaimUsage[f]));
  // Skips the three command words, such as `onboarding wake claim`, and keeps the options.
  const auto parsed = parse_options(call.rest(3), {"--device-id", "--wake-id", "--workspace"});
  if (!parsed) return usage;
  const std::string* device = parsed->get("--device-id");
  const std::string* wake = parsed->get("--wake-id");
  const std::string* workspace = parsed->get("--workspace");
  // The device ID is required and must not be empty. The wake ID may be left out, but if given it
  // must be a UUID.
  if (device == nullptr || device->empty() || (wake != nullptr && !is_uuid(*wake)) ||
      (workspace != nullptr && !is_workspace_selector(*workspace))) {
    return usage;
  }
  // The request carries the SHA-256 of the device ID as hex, not the ID as typed.
  json::Object body{{"deviceIdHash", sha256_hex(*device)}};
  if (wake != nullptr) body.push_back("wakeId", *wake);
  const auto reply =
      post_desktop_wake_request(fmt::format("{}/claim", base_path(family)), body, call.no_refresh, workspace);
  if (!reply) return reply.error();
  if (reply->status != 200) return wake_http_error_output("wake claim", reply->status, reply->body, parsed->json);
  const auto value = parse_json_body(reply->body);
  const CommandOutput unexpected = failure("error: wake claim failed: unexpected response.\n");
  if (!value) return unexpected;
  // JSON output comes before the field checks, so a caller sees any valid JSON reply whole,
  // including one with no pending wake.
  if (parsed->json) return success(pretty_json_text(*value));
  // An explicit null means there is nothing to claim, which is a success. A missing `wake` key
  // isn't treated that way and goes on to the field checks.
  if (const json::Value* w = value->find("wake"); w != nullptr && w->is_null()) return success("No wake is pending.\n");
  const json::Value* id = value->find("wakeId");
  const json::Value* lease = value->find("leaseId");
  const json::Value* expires = value->find("expiresAt");
  // All three fields must be strings before they are read as such; the wake ID must also be
  // non-empty.
  if (id == nullptr || !id->is_string() || id->as_string().empty() || lease == nullptr || !lease->is_string() ||
      expires == nullptr || !expires->is_string()) {
    return unexpected;
  }
  return success(fmt::format("Claimed wake {} (lease {}, expires {}).\n", id->as_string(), lease->as_string(),
                             expires->as_string()));
}

CommandOutput run_ack(Family family, const CommandCall& call) {
  const std::size_t f = family == Family::onboarding ? 0 : 1;
  const CommandOutput usage = usage_error(std::string(kAckUsage[f]));
  const auto parsed = parse_options(call.rest(3), {"--wake", "--lease", "--state", "--failure-code", "--workspace"});
  if (!parsed) return usage;
  const std::string* wake = parsed->get("--wake");
  const std::string* lease = parsed->get("--lease");
  const std::string* state = parsed->get("--state");
  const std::string* code = parsed->get("--failure-code");
  const std::string* workspace = parsed->get("--workspace");
  if (wake == nullptr || lease == nullptr || state == nullptr) return usage;
  // Handled ahead of the general state check so the user learns why this state is refused instead
  // of seeing the plain usage text.
  if (*state == "claimed") return usage_error("error: state 'claimed' is recorded by claim, not by ack.\n");
  // Only onboarding has this state; for document import, `launching` falls through to the usage
  // error.
  const bool launching = family == Family::onboarding && *state == "launching";
  if (launching || *state == "started") {
    // A failure code makes sense only with `failed`, so combining it with a progress state is
    // refused rather than ignored.
    if (code != nullptr) return usage;
  } else if (*state == "failed") {
    static const std::vector<std::string_view> kOnboarding = {"no_runtime", "launch_failed", "authorization_failed",
                                                              "lease_expired", "agent_did_not_join"};
    static const std::vector<std::string_view> kImport = {"no_runtime",    "launch_failed", "authorization_failed",
                                                          "lease_expired", "launch_busy",   "not_claimable"};
    // Each family has its own codes: `launch_busy` is accepted for document import but not for
    // onboarding. The code is optional, so `failed` alone is valid.
    const auto& codes = family == Family::onboarding ? kOnboarding : kImport;
    if (code != nullptr && std::find(codes.begin(), codes.end(), *code) == codes.end()) return usage;
  } else {
    return usage;
  }
  // Must run before the request, because the wake ID becomes part of the URL.
  if (!is_uuid(*wake) || !is_uuid(*lease) || (workspace != nullptr && !is_workspace_selector(*workspace))) return usage;
  json::Object body{{"leaseId", *lease}, {"state", *state}};
  if (*state == "failed" && code != nullptr) body.push_back("failureCode", *code);
  const auto reply =
      post_desktop_wake_request(fmt::format("{}/{}/ack", base_path(family), *wake), body, call.no_refresh, workspace);
  if (!reply) return reply.error();
  if (reply->status != 200) return wake_http_error_output("wake ack", reply->status, reply->body, parsed->json);
  // Only the JSON form reads the reply body. The text form relies on status 200 and repeats the
  // wake and state from the command line.
  if (parsed->json) {
    const auto value = parse_json_body(reply->body);
    if (!value) return failure("error: wake ack failed: unexpected response.\n");
    return success(pretty_json_text(*value));
  }
  return success(fmt::format("Acknowledged wake {} as '{}'.\n", *wake, *state));
}

// Reports that claiming itself went wrong, so it takes no wake or lease ID. Unlike in an ack, the
// failure code is required.
CommandOutput run_claim_failure(const CommandCall& call) {
  const CommandOutput usage = usage_error(std::string(kClaimFailureUsage));
  const auto parsed = parse_options(call.rest(3), {"--failure-code", "--workspace"});
  if (!parsed) return usage;
  const std::string* code = parsed->get("--failure-code");
  const std::string* workspace = parsed->get("--workspace");
  static const std::vector<std::string_view> kCodes = {"cli_error", "auth_error", "network_error",
                                                       "no_wake_for_pending_journey"};
  if (code == nullptr || std::find(kCodes.begin(), kCodes.end(), *code) == kCodes.end() ||
      (workspace != nullptr && !is_workspace_selector(*workspace))) {
    return usage;
  }
  const auto reply = post_desktop_wake_request(fmt::format("{}/claim-failure", base_path(Family::onboarding)),
                                               json::Object{{"failureCode", *code}}, call.no_refresh, workspace);
  if (!reply) return reply.error();
  if (reply->status != 200)
    return wake_http_error_output("wake claim-failure", reply->status, reply->body, parsed->json);
  const auto value = parse_json_body(reply->body);
  // The body is parsed for the text form as well, since its wording depends on the `noted` field.
  if (!value) return failure("error: wake claim-failure failed: unexpected response.\n");
  if (parsed->json) return success(pretty_json_text(*value));
  const json::Value* noted = value->find("noted");
  // Only a boolean true counts as recorded. A missing, false or non-boolean field gives the other
  // message, and both exit with 0.
  if (noted != nullptr && noted->is_bool() && noted->as_bool())
    return success("Recorded the claim failure on the journey.\n");
  return success("No waiting journey recorded the claim failure.\n");
}

}  // namespace

// Like the other handlers below, returns a filled optional in every case, including usage errors.
std::optional<CommandOutput> handle_onboarding_wake_claim(const CommandCall& call) {
  return run_claim(Family::onboarding, call);
}
std::optional<CommandOutput> handle_onboarding_wake_ack(const CommandCall& call) {
  return run_ack(Family::onboarding, call);
}
std::optional<CommandOutput> handle_onboarding_wake_claim_failure(const CommandCall& call) {
  return run_claim_failure(call);
}
std::optional<CommandOutput> handle_document_import_wake_claim(const CommandCall& call) {
  return run_claim(Family::document_import, call);
}
std::optional<CommandOutput> handle_document_import_wake_ack(const CommandCall& call) {
  return run_ack(Family::document_import, call);
}

// Prints the protocol status as JSON whether or not `--json` was given, and exits with 0 whatever
// the status says.
std::optional<CommandOutput> handle_protocol_diagnostic(const CommandCall& call) {
  return CommandOutput{
      .stdout_text = to_pretty_json_line(mcp::mcp_protocol_status(call.no_refresh)), .stderr_text = {}, .exit_code = 0};
}

}  // namespace qm::cli
