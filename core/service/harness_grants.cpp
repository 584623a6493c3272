// Harness grant service client.
#include "core/service/harness_grants.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/login_store.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/http/http_client.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::service {
namespace {

// These are the names create_harness_grant accepts. A name added here also needs an entry in
// kHarnessNames, or waiting lines show the bare key.
constexpr std::array<std::string_view, 6> kHarnesses = {"claude", "codex", "grok", "hermes", "opencode", "openclaw"};

// The names the tools go by, as a waiting line names their credentials.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kHarnessNames = {{{"claude", "Claude Code"},
                                                                                         {"codex", "Codex"},
                                                                                         {"grok", "Grok"},
                                                                                         {"hermes", "Hermes"},
                                                                                         {"opencode", "OpenCode"},
                                                                                         {"openclaw", "OpenClaw"}}};

std::string harness_name(std::string_view harness) {
  for (const auto& [key, name] : kHarnessNames) {
    if (key == harness) return std::string(name);
  }
  // A name outside the table is shown as it is, so a description never comes out empty for want of
  // an entry.
  return std::string(harness);
}

// What a request of the grant API does, in a waiting line's words; empty
// for a route this client does not name.
std::string session_api_description(std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body) {
  constexpr std::string_view kGrants = "/api/session/harness-grants";
  if (method == "POST" && path == kGrants && body) {
    // The harness is taken from the body because the POST route does not contain it. A missing or
    // non-string member falls through to the empty description.
    const json::Value* harness = body->find("harness");
    if (harness != nullptr && harness->is_string())
      return fmt::format("the {} credential", harness_name(harness->as_string()));
  }
  // The size test requires at least one character after the slash, so the collection route itself
  // gets no description. "/api/session/harness-grants/codex" gives "withdrawing the Codex
  // credential".
  if (method == "DELETE" && path.starts_with(kGrants) && path.size() > kGrants.size() + 1 &&
      path[kGrants.size()] == '/') {
    return fmt::format("withdrawing the {} credential", harness_name(path.substr(kGrants.size() + 1)));
  }
  if (method == "DELETE" && path.starts_with("/api/session/grant-families/")) {
    return "revoking the sign-in and its tools' credentials";
  }
  return {};
}

SessionApiError api(std::string code, std::string message) {
  return SessionApiError{SessionApiErrorKind::Api, std::move(code), std::move(message)};
}
// The flag stays false for failures before anything is sent, such as a bad origin;
// perform_session_api_request sets it from the client after a failed send.
SessionApiError transport(bool cut_after_sending = false) {
  SessionApiError error{SessionApiErrorKind::Transport, {}, {}};
  error.cut_after_sending = cut_after_sending;
  return error;
}

// The string members `names` of an object, or of an array holding them in that order.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_strings(const json::Value& value,
                                                       const std::array<std::string_view, N>& names) {
  // Reads all names or none. An object is searched by name and an array by position, so {"code":
  // "a", "message": "b"} and ["a", "b"] give the same result. A short array leaves `member` null
  // and fails like a missing member, extra elements are ignored, and any other kind of value is
  // refused at once.
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value* member = nullptr;
    if (value.is_object())
      member = value.find(names[i]);
    else if (value.is_array() && i < value.as_array().size())
      member = &value.as_array()[i];
    else if (!value.is_array())
      return std::nullopt;
    if (member == nullptr || !member->is_string()) return std::nullopt;
    out[i] = member->as_string();
  }
  return out;
}

std::optional<ChildRecord> read_child_record(const json::Value& value) {
  // The order of the names matters twice: it is the position in the array form, and it fills the
  // members of ChildRecord in turn.
  const auto fields = read_strings<3>(value, {"grant_id", "expires_at", "token_fingerprint"});
  if (!fields) return std::nullopt;
  return ChildRecord{(*fields)[0], (*fields)[1], (*fields)[2]};
}

}  // namespace

bool is_known_harness(std::string_view name) {
  for (const auto harness : kHarnesses) {
    if (harness == name) return true;
  }
  return false;
}

// Accepts 1 to 128 ASCII letters, digits, "_" and "-". revoke_grant_family puts the ID into a URL
// path without escaping, where a "/" or "?" would change the route, and write_harness_grants
// applies the same rule before storing one.
bool is_valid_family_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Sends one request and keeps two outcomes apart: an error means that no status came back, while a
// response carries a status, including 4xx and 5xx. Callers must check the status themselves and
// turn a refusal into an error with read_session_api_error.
std::expected<SessionApiResponse, SessionApiError> perform_session_api_request(
    std::string_view mcp_url, std::string_view bearer, std::string_view method, std::string_view path,
    const std::optional<json::Value>& body, std::uint32_t timeout_seconds) {
  const auto origin = parse_server_origin(mcp_url);
  if (!origin) return std::unexpected(transport());
  auto client = ServiceHttpClient::create(std::chrono::seconds(timeout_seconds));
  if (!client) return std::unexpected(transport());
  ServiceRequest request;
  request.method = std::string(method);
  request.url = *origin + std::string(path);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer));
  request.headers.emplace_back("Content-Type", "application/json");
  // A line break would split the Authorization header, so the request is given up here, before the
  // client sees it.
  if (bearer.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(transport());
  if (body) request.body = json::write_compact(*body);
  // A caller's own description of the request holds over the route's.
  if (current_request_description().empty()) request.description = session_api_description(method, path, body);
  // A grant request the service has is waited for within its limit even
  // after Ctrl-C: the service replaces the tool's earlier grant as it issues
  // the new one, so an answer cut here would leave the tool a bearer that no
  // longer works.
  request.finishes_after_interrupt = method == "POST" && path == "/api/session/harness-grants";
  auto response = client->send(request);
  if (!response) {
    // An answer whose body could not be read keeps its status; the body is unreadable.
    if (client->last_status() != 0) return SessionApiResponse{client->last_status(), std::nullopt};
    return std::unexpected(transport(client->last_cut_after_sending()));
  }
  return SessionApiResponse{response->status, std::move(response->body)};
}

namespace {

// Sorts a refusal by its body first and its status second. The envelope is either an "error"
// member or the first element of an array, and holds a code and a message. A 404 with an envelope
// is therefore an Api error with the service's own code, and only one without an envelope becomes
// NotFound. A 503 without an envelope becomes Api with the code "http_503".
SessionApiError read_error_envelope(const SessionApiResponse& response) {
  std::optional<std::array<std::string, 2>> envelope;
  if (response.body) {
    if (const auto parsed = json::parse(*response.body)) {
      const json::Value* error = nullptr;
      if (parsed->is_object())
        error = parsed->find("error");
      else if (parsed->is_array() && !parsed->as_array().empty())
        error = &parsed->as_array()[0];
      if (error != nullptr) envelope = read_strings<2>(*error, {"code", "message"});
    }
  }
  if (envelope) {
    // Unauthorized keeps the service's code, which grant_family_gone looks at, and drops the
    // message.
    if (response.status == 401) return SessionApiError{SessionApiErrorKind::Unauthorized, (*envelope)[0], {}};
    return api((*envelope)[0], (*envelope)[1]);
  }
  if (response.status == 401) return SessionApiError{SessionApiErrorKind::Unauthorized, {}, {}};
  if (response.status == 404) return SessionApiError{SessionApiErrorKind::NotFound, {}, {}};
  return api(fmt::format("http_{}", response.status), "The server returned an API error.");
}

}  // namespace

// Adds the HTTP status in one place, whichever branch built the error. grant_family_gone relies on
// it, so callers use this function and not read_error_envelope.
SessionApiError read_session_api_error(const SessionApiResponse& response) {
  SessionApiError error = read_error_envelope(response);
  error.http_status = response.status;
  return error;
}

std::expected<ChildResponse, SessionApiError> create_harness_grant(std::string_view mcp_url,
                                                                   std::string_view access_token,
                                                                   std::string_view harness) {
  // An unknown name is refused locally, before any request is made.
  if (!is_known_harness(harness)) return std::unexpected(api("invalid_harness", "The harness name is invalid."));
  const auto response = perform_session_api_request(mcp_url, access_token, "POST", "/api/session/harness-grants",
                                                    json::Value(json::Object{{"harness", std::string(harness)}}), 60);
  if (!response) return std::unexpected(response.error());
  // This comes before the parsing, because a refusal has a different body from a grant.
  if (response->status < 200 || response->status > 299) return std::unexpected(read_session_api_error(*response));
  // One error serves for three failures after a 2xx status: a body that could not be read, text
  // that is not JSON, and JSON without all five strings.
  const auto invalid = api("invalid_response", "The server returned invalid JSON.");
  if (!response->body) return std::unexpected(invalid);
  const auto parsed = json::parse(*response->body);
  if (!parsed) return std::unexpected(invalid);
  // These names are in the order of ChildResponse's members, which are filled by position below;
  // swapping two would put a value into the wrong member without a compile error.
  const auto fields = read_strings<5>(*parsed, {"parentGrantId", "grantId", "harness", "accessToken", "expiresAt"});
  if (!fields) return std::unexpected(invalid);
  return ChildResponse{(*fields)[0], (*fields)[1], (*fields)[2], (*fields)[3], (*fields)[4]};
}

std::expected<void, SessionApiError> revoke_grant_family(std::string_view mcp_url, std::string_view bearer,
                                                         std::optional<std::string_view> family_id,
                                                         std::uint32_t timeout_seconds) {
  // A given ID is checked before it becomes part of the path. Without one the path ends in
  // "current".
  if (family_id && !is_valid_family_id(*family_id)) {
    return std::unexpected(api("invalid_family_id", "The family ID is invalid."));
  }
  const std::string path = fmt::format("/api/session/grant-families/{}", family_id ? *family_id : "current");
  const auto response = perform_session_api_request(mcp_url, bearer, "DELETE", path, std::nullopt, timeout_seconds);
  if (!response) return std::unexpected(response.error());
  // Any 2xx status counts as done, and the body is not read.
  if (response->status >= 200 && response->status <= 299) return {};
  return std::unexpected(read_session_api_error(*response));
}

// Tells whether a refused request shows that the family no longer exists. With an envelope, a
// "not_found" code or a 404 status is enough; a 404 without one has the kind NotFound and does not
// count. A 401 counts only with the code "token_revoked", so other 401 answers are not taken as
// proof.
bool grant_family_gone(const SessionApiError& error) {
  return (error.kind == SessionApiErrorKind::Api && (error.code == "not_found" || error.http_status == 404)) ||
         (error.kind == SessionApiErrorKind::Unauthorized && error.code == "token_revoked");
}

// Turns a fresh grant into the form that is stored: the access token is replaced by its
// fingerprint, so the record that write_harness_grants saves does not contain the bearer.
ChildRecord fingerprint_harness_grant(const ChildResponse& child) {
  return ChildRecord{child.grantId, child.expiresAt, issued_bearer_fingerprint(child.accessToken)};
}

// Takes the grants while their access tokens are still at hand, since a ChildRecord has only the
// fingerprint. The parent grant's ID is recorded as the family, and all bearers go into a single
// call.
IoResult<void> record_issued_grants(std::span<const ChildResponse> children) {
  std::vector<IssuedBearer> bearers;
  for (const ChildResponse& child : children) {
    IssuedBearer bearer;
    bearer.token_fingerprint = issued_bearer_fingerprint(child.accessToken);
    bearer.harness = child.harness;
    bearer.family_id = child.parentGrantId;
    bearers.push_back(std::move(bearer));
  }
  return record_issued_bearers(bearers);
}

// Returns either the complete set or nothing. A file that cannot be read, a missing family_id or
// harness_grants, or one malformed record gives nullopt, so a caller never works with part of the
// grants. An empty harness_grants object is valid and gives an empty map.
std::optional<HarnessGrantSet> read_harness_grants(const std::string& path) {
  const auto object = read_json_object(path);
  if (!object) return std::nullopt;
  const json::Value* family = object->find("family_id");
  const json::Value* grants = object->find("harness_grants");
  if (family == nullptr || !family->is_string() || grants == nullptr || !grants->is_object()) return std::nullopt;
  HarnessGrantSet set;
  set.family_id = family->as_string();
  for (const auto& [name, value] : grants->as_object()) {
    auto record = read_child_record(value);
    if (!record) return std::nullopt;
    // If a name occurs twice in the file, the later record wins.
    set.grants.insert_or_assign(name, std::move(*record));
  }
  return set;
}

// Updates an existing session record and does not create one: without a readable object at `path`
// it fails with ENOENT. `grants` replaces the stored set as a whole, so a harness left out of the
// map is dropped from the file, and an empty map clears them all.
IoResult<void> write_harness_grants(const std::string& path, std::string_view family_id,
                                    const std::map<std::string, ChildRecord>& grants) {
  if (!is_valid_family_id(family_id)) return std::unexpected(IoError::with_message(EINVAL, "invalid family ID"));
  auto object = read_json_object(path);
  if (!object) return std::unexpected(IoError::with_message(ENOENT, "OAuth session not found"));
  json::Object records;
  for (const auto& [name, record] : grants) {
    records.push_back(name, json::Object{{"grant_id", record.grant_id},
                                         {"expires_at", record.expires_at},
                                         {"token_fingerprint", record.token_fingerprint}});
  }
  // Working on a copy keeps the other members of the session record and leaves `object` with the
  // previous grants, which are recorded below next to the new ones.
  json::Object updated = *object;
  updated.set("family_id", std::string(family_id));
  updated.set("harness_grants", std::move(records));
  // A grant replaced or dropped here issued a bearer that a tool's file may
  // still hold: it stays known as Quillmesh's. Each was recorded as it was
  // issued; this only makes sure of it (a session record made elsewhere).
  (void)record_session_grants(*object);
  (void)record_session_grants(updated);
  // The write comes last, after the bearers of both the old and the new set have been noted. The
  // results of those two calls are discarded, so only this write decides what the caller gets.
  return write_private_json_file(path, updated);
}

}  // namespace qm::service
