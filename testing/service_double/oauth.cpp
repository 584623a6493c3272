// The OAuth issuer of the service double: dynamic client registration, the
// authorization-code grant with PKCE S256 (redirecting to the client's
// loopback redirect URI) and the token endpoint with refresh-token rotation.
#include <sodium.h>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

using Impl = ServiceDouble::Impl;

constexpr std::chrono::seconds kCodeLifetime{600};

DoubleResponse oauth_error(int status, std::string_view error, std::string_view description) {
  return DoubleResponse::json(status, json::Object{{"error", error}, {"error_description", description}});
}

// Only loopback redirect URIs over plain HTTP are accepted: the client's
// listener lives on this machine, and nothing else may receive a code.
bool is_loopback_redirect(std::string_view uri) {
  return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:") ||
         uri.starts_with("http://[::1]:");
}

std::string s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  std::string out(sodium_base64_encoded_len(sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

std::string with_query(std::string uri, const std::vector<std::pair<std::string, std::string>>& params) {
  char separator = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    uri += separator;
    uri += form_encode(name) + "=" + form_encode(value);
    separator = '&';
  }
  return uri;
}

std::string member_string(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string{};
}

DoubleResponse handle_register(Impl& impl, const DoubleRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed || !parsed->is_object()) {
    return oauth_error(400, "invalid_client_metadata", "The registration body must be a JSON object.");
  }
  const json::Object& body = parsed->as_object();
  const json::Value* uris = body.find("redirect_uris");
  if (uris == nullptr || !uris->is_array() || uris->as_array().empty()) {
    return oauth_error(400, "invalid_redirect_uri", "redirect_uris must be a non-empty array.");
  }
  OAuthClient client;
  for (const auto& uri : uris->as_array()) {
    if (!uri.is_string() || !is_loopback_redirect(uri.as_string())) {
      return oauth_error(400, "invalid_redirect_uri", "Every redirect URI must be an http loopback address.");
    }
    client.redirect_uris.push_back(uri.as_string());
  }
  if (const auto method = member_string(body, "token_endpoint_auth_method"); !method.empty() && method != "none") {
    return oauth_error(400, "invalid_client_metadata", "Only public clients (token_endpoint_auth_method none).");
  }
  client.client_id = random_token("client_", 16);
  {
    std::lock_guard lock(impl.mutex);
    impl.oauth.clients[client.client_id] = client;
  }
  json::Object answer{
      {"client_id", client.client_id},
      {"client_id_issued_at", static_cast<long long>(std::time(nullptr))},
      {"client_name", member_string(body, "client_name")},
      {"redirect_uris", *uris},
      {"grant_types", json::Array{"authorization_code", "refresh_token"}},
      {"response_types", json::Array{"code"}},
      {"token_endpoint_auth_method", "none"},
      {"scope", "mcp"},
  };
  return DoubleResponse::json(201, answer);
}

DoubleResponse handle_authorize(Impl& impl, const DoubleRequest& request) {
  auto params = request.query_params();
  const std::string redirect_uri = params["redirect_uri"];
  AuthorizeMode mode;
  std::string iss;
  {
    std::lock_guard lock(impl.mutex);
    const auto client = impl.oauth.clients.find(params["client_id"]);
    // An unknown client or redirect URI is never redirected to.
    if (client == impl.oauth.clients.end()) {
      return DoubleResponse::text(400, "Unknown OAuth client.\n");
    }
    const auto& uris = client->second.redirect_uris;
    if (std::find(uris.begin(), uris.end(), redirect_uri) == uris.end()) {
      return DoubleResponse::text(400, "The redirect URI is not registered for this client.\n");
    }
    mode = impl.oauth.authorize_mode;
    iss = impl.oauth.authorize_issuer.value_or(impl.base_url());
  }
  std::vector<std::pair<std::string, std::string>> answer;
  const auto finish = [&] {
    if (params.contains("state")) answer.emplace_back("state", params["state"]);
    if (!iss.empty()) answer.emplace_back("iss", iss);
    return DoubleResponse::redirect(with_query(redirect_uri, answer));
  };
  if (mode == AuthorizeMode::never_answer) return DoubleResponse::held();
  if (params["response_type"] != "code") {
    answer.emplace_back("error", "unsupported_response_type");
    return finish();
  }
  if (params["code_challenge"].empty() || params["code_challenge_method"] != "S256") {
    answer.emplace_back("error", "invalid_request");
    answer.emplace_back("error_description", "PKCE with S256 is required.");
    return finish();
  }
  if (mode == AuthorizeMode::deny) {
    answer.emplace_back("error", "access_denied");
    answer.emplace_back("error_description", "The user denied the request.");
    return finish();
  }
  const std::string code = random_token(kServiceTokenPrefix);
  {
    std::lock_guard lock(impl.mutex);
    impl.oauth.codes[code] = PendingCode{params["client_id"], redirect_uri, params["code_challenge"],
                                         params["resource"], std::chrono::steady_clock::now() + kCodeLifetime};
  }
  answer.emplace_back("code", code);
  return finish();
}

json::Object token_answer(const IssuedSession& session, bool with_refresh) {
  json::Object answer{
      {"access_token", session.access_token},
      {"token_type", "Bearer"},
      {"expires_in", static_cast<long long>(session.expires_in)},
  };
  if (with_refresh) answer.push_back("refresh_token", session.refresh_token);
  answer.push_back("scope", "mcp");
  answer.push_back("grant_id", session.family_id);
  return answer;
}

DoubleResponse code_grant(Impl& impl, std::map<std::string, std::string>& form) {
  std::lock_guard lock(impl.mutex);
  const auto it = impl.oauth.codes.find(form["code"]);
  if (it == impl.oauth.codes.end() || it->second.used || it->second.expires <= std::chrono::steady_clock::now()) {
    return oauth_error(400, "invalid_grant", "The authorization code is invalid, used or expired.");
  }
  PendingCode& code = it->second;
  if (code.client_id != form["client_id"]) {
    return oauth_error(400, "invalid_grant", "The authorization code was issued to another client.");
  }
  if (code.redirect_uri != form["redirect_uri"]) {
    return oauth_error(400, "invalid_grant", "The redirect URI does not match the authorization request.");
  }
  if (s256(form["code_verifier"]) != code.code_challenge) {
    return oauth_error(400, "invalid_grant", "The code verifier does not match the code challenge.");
  }
  if (!code.resource.empty() && form["resource"] != code.resource) {
    return oauth_error(400, "invalid_target", "The resource does not match the authorization request.");
  }
  code.used = true;
  const IssuedSession session = impl.issue_tokens_locked(code.client_id, {});
  return DoubleResponse::json(200, token_answer(session, true));
}

DoubleResponse refresh_grant(Impl& impl, std::map<std::string, std::string>& form) {
  std::lock_guard lock(impl.mutex);
  const auto it = impl.oauth.tokens.find(form["refresh_token"]);
  if (it == impl.oauth.tokens.end() || it->second.kind != TokenKind::refresh || it->second.revoked ||
      it->second.expires_at <= std::chrono::system_clock::now()) {
    return oauth_error(400, "invalid_grant", "The refresh token is invalid, expired or revoked.");
  }
  if (it->second.client_id != form["client_id"]) {
    return oauth_error(400, "invalid_grant", "The refresh token was issued to another client.");
  }
  const TokenRecord old = it->second;
  const std::string old_token = it->first;
  IssuedSession session = impl.issue_tokens_locked(old.client_id, old.family_id);
  if (impl.oauth.rotate_refresh) {
    impl.oauth.tokens[old_token].revoked = true;
    return DoubleResponse::json(200, token_answer(session, true));
  }
  // Without rotation the old refresh token stays the only one.
  impl.oauth.tokens.erase(session.refresh_token);
  return DoubleResponse::json(200, token_answer(session, false));
}

DoubleResponse handle_token(Impl& impl, const DoubleRequest& request) {
  const auto type = request.header("Content-Type").value_or("");
  if (!type.starts_with("application/x-www-form-urlencoded")) {
    return oauth_error(400, "invalid_request", "The token request must be form-encoded.");
  }
  auto form = request.form_params();
  const std::string grant = form["grant_type"];
  if (grant == "authorization_code") return code_grant(impl, form);
  if (grant == "refresh_token") return refresh_grant(impl, form);
  return oauth_error(400, "unsupported_grant_type", "The grant type is not supported.");
}

}  // namespace

void install_oauth_routes(Impl& impl) {
  Impl* p = &impl;
  impl.add_route(Route{"POST", "/register", false, [p](const DoubleRequest& r) { return handle_register(*p, r); }});
  impl.add_route(Route{"GET", "/authorize", false, [p](const DoubleRequest& r) { return handle_authorize(*p, r); }});
  impl.add_route(Route{"POST", "/token", false, [p](const DoubleRequest& r) { return handle_token(*p, r); }});
}

}  // namespace qm::testing
