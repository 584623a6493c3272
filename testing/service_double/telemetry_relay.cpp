// The relay's service side on the double.
#include "testing/service_double/telemetry_relay.hpp"

#include <algorithm>
#include <chrono>

#include "core/telemetry/relay_descriptor.hpp"
#include "testing/service_double/double_state.hpp"

namespace qm::testing {

namespace {

// Answers three routes: a POST issues an ingest credential, a DELETE below the same path revokes
// one by its id, and the ingest route stores uploads sent with a live token. m_credentials maps
// live tokens to ids, while m_issued and m_revoked are histories that outlast the tokens. Route
// handlers and the accessors share this state under m_mutex. Once install has run, the script, the
// override and the expiry change how later requests are answered.
constexpr std::string_view kConfigPath = "/api/telemetry/v1/relay/config";

// Upper-case digits are refused, as is any length other than 64.
bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The handlers keep this object's address and the service's, so this object must stay alive for as
// long as the service may call them.
void TelemetryRelayService::install(ServiceDouble& service) {
  service.api_route("POST", std::string(kConfigPath),
                    [this, &service](const DoubleRequest& r) { return provision(service, r); });
  service.route_prefix("DELETE", std::string(kConfigPath) + "/",
                       [this, &service](const DoubleRequest& r) { return revoke(service, r); });
  service.route("POST", std::string(kRelayIngestPath), [this](const DoubleRequest& r) { return ingest(r); });
}

// The handler receives the request and the answer that would have been sent, and its result
// replaces that answer. An empty function restores the normal one.
void TelemetryRelayService::set_provision_override(
    std::function<DoubleResponse(const DoubleRequest&, const json::Object&)> handler) {
  const std::lock_guard lock(m_mutex);
  m_override = std::move(handler);
}

void TelemetryRelayService::script_ingest_statuses(std::vector<int> statuses) {
  const std::lock_guard lock(m_mutex);
  // Replaces whatever was left of an earlier script instead of adding to it.
  m_scripted.assign(statuses.begin(), statuses.end());
}

// Makes a credential live without a provisioning request. It is recorded as issued, so it can be
// revoked like the others.
std::string TelemetryRelayService::issue_ingest_credential() {
  const std::string token = random_token(kIngestCredentialPrefix, 24);
  const std::string id = random_token("rc_", 12);
  const std::lock_guard lock(m_mutex);
  m_credentials[token] = id;
  m_issued.push_back(id);
  return token;
}

void TelemetryRelayService::expire_ingest_credentials() {
  const std::lock_guard lock(m_mutex);
  // Later uploads with these tokens get 401, yet the ids stay in m_issued and are not counted as
  // revoked.
  m_credentials.clear();
}

std::vector<RelayUpload> TelemetryRelayService::uploads() const {
  const std::lock_guard lock(m_mutex);
  // Returns a copy made under the lock, so the caller can read it while uploads continue.
  return m_uploads;
}

std::size_t TelemetryRelayService::upload_count() const {
  const std::lock_guard lock(m_mutex);
  return m_uploads.size();
}

std::vector<std::string> TelemetryRelayService::issued_credential_ids() const {
  const std::lock_guard lock(m_mutex);
  return m_issued;
}

std::set<std::string> TelemetryRelayService::revoked_credential_ids() const {
  const std::lock_guard lock(m_mutex);
  return m_revoked;
}

DoubleResponse TelemetryRelayService::provision(const ServiceDouble& service, const DoubleRequest& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return DoubleResponse::api_error(400, "invalid_request", "body must be an object");
  const json::Value* consent = body->find("consent");
  // Only the boolean true counts: a missing field, false and the string "true" get the same
  // refusal.
  if (!consent || !consent->is_bool() || !consent->as_bool()) {
    return DoubleResponse::api_error(400, "consent_required", "telemetry needs the user's consent");
  }
  const json::Value* hash = body->find("deviceIdentityHash");
  if (!hash || !hash->is_string() || !is_hex64(hash->as_string())) {
    return DoubleResponse::api_error(400, "invalid_request", "deviceIdentityHash is invalid");
  }
  const json::Value* clients = body->find("clients");
  if (!clients || !clients->is_array() || clients->as_array().empty()) {
    return DoubleResponse::api_error(400, "invalid_request", "clients is required");
  }
  json::Array granted;
  // Adds a client once and keeps first-seen order, so ["both", "claude", "grok"] grants claude,
  // codex, grok.
  const auto grant = [&granted](std::string_view c) {
    for (const json::Value& g : granted) {
      if (g.as_string() == c) return;
    }
    granted.emplace_back(std::string(c));
  };
  for (const json::Value& c : clients->as_array()) {
    const auto name = c.if_string();
    if (!name) return DoubleResponse::api_error(400, "invalid_request", "clients must be names");
    if (*name == "all") {
      for (const std::string_view n : {"claude", "codex", "grok"}) grant(n);
    } else if (*name == "both") {
      grant("claude");
      grant("codex");
    } else if (is_telemetry_client(*name)) {
      grant(*name);
    } else {
      return DoubleResponse::api_error(400, "invalid_request", "unknown client");
    }
  }
  const std::optional<std::string> workspace_header = request.header("X-Quillmesh-Workspace");
  // A missing header and one that is not a UUID both fall back to the default workspace, with no
  // error.
  const std::string workspace =
      workspace_header && is_uuid_text(*workspace_header) ? *workspace_header : std::string(kDefaultWorkspace);
  const std::string token = random_token(kIngestCredentialPrefix, 24);
  const std::string id = random_token("rc_", 12);
  // The expiry is only told to the client; nothing here drops a token because time has passed.
  json::Object answer{
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"credentialId", id},
      {"token", token},
      {"workspaceId", workspace},
      {"deviceIdentityHash", hash->as_string()},
      {"ingestUrl", service.base_url() + std::string(kRelayIngestPath)},
      {"expiresAt", utc_text(std::chrono::hours(24 * 30))},
      {"clients", std::move(granted)},
  };
  std::function<DoubleResponse(const DoubleRequest&, const json::Object&)> override_handler;
  {
    const std::lock_guard lock(m_mutex);
    m_credentials[token] = id;
    m_issued.push_back(id);
    // Copied under the lock and called after it is released, so the handler may call this object's
    // own methods. The credential is already stored, so its token works even if the handler
    // answers with an error.
    override_handler = m_override;
  }
  if (override_handler) return override_handler(request, answer);
  return DoubleResponse::json(201, json::Value(std::move(answer)));
}

DoubleResponse TelemetryRelayService::revoke(const ServiceDouble& service, const DoubleRequest& request) {
  const std::optional<std::string> bearer = request.bearer();
  if (!bearer || !service.is_valid_bearer(*bearer)) {
    return DoubleResponse::api_error(401, "unauthorized", "a valid bearer is required");
  }
  // The route's prefix ends in '/', which the + 1 skips: "/api/telemetry/v1/relay/config/rc_x"
  // leaves "rc_x".
  const std::string id = request.path.substr(kConfigPath.size() + 1);
  const std::lock_guard lock(m_mutex);
  // Checks the history and not the live tokens, so revoking twice, or after an expiry, still
  // answers 204.
  if (std::find(m_issued.begin(), m_issued.end(), id) == m_issued.end()) {
    return DoubleResponse::api_error(404, "not_found", "no such relay credential");
  }
  m_revoked.insert(id);
  // The map is keyed by token, so the id has to be searched for. erase returns the next iterator,
  // which keeps the loop valid.
  for (auto it = m_credentials.begin(); it != m_credentials.end();) {
    it = it->second == id ? m_credentials.erase(it) : std::next(it);
  }
  return DoubleResponse::text(204, "");
}

DoubleResponse TelemetryRelayService::ingest(const DoubleRequest& request) {
  // Held for the whole request, so that checking a key and storing its upload cannot interleave
  // with another upload.
  const std::lock_guard lock(m_mutex);
  // The script comes before the credential check. With {503, 200} the first request gets 503 and
  // the second goes on to the normal checks, where it can still be refused.
  if (!m_scripted.empty()) {
    const int status = m_scripted.front();
    m_scripted.pop_front();
    if (status < 200 || status > 299) return DoubleResponse::api_error(status, "scripted", "scripted answer");
  }
  const std::optional<std::string> bearer = request.bearer();
  if (!bearer || !m_credentials.contains(*bearer)) {
    return DoubleResponse::api_error(401, "invalid_ingest_credential", "the ingest credential is not valid");
  }
  const std::string key = request.header("Idempotency-Key").value_or("");
  if (key.empty()) return DoubleResponse::api_error(400, "invalid_request", "Idempotency-Key is required");
  auto body = json::parse(request.body);
  const json::Value* events = body ? body->find("events") : nullptr;
  if (!events || !events->is_array()) return DoubleResponse::api_error(400, "invalid_request", "events is required");
  // A repeated key is the same upload again: accepted, not stored twice.
  if (!m_seen_keys.insert(key).second) return DoubleResponse::text(204, "");
  // The key was recorded only after the body passed its checks, so a refused upload can be sent
  // again under the same key. Moving the body is the last use of what events points into.
  m_uploads.push_back({key, request.header("User-Agent").value_or(""), std::move(*body)});
  return DoubleResponse::text(204, "");
}

}  // namespace qm::testing
