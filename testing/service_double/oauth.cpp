// The OAuth issuer of the service double: authorization-server metadata,
// dynamic client registration with the standard defaults, the
// authorization-code grant with PKCE S256 (redirecting to the client's
// loopback redirect URI, on whatever port it listens) and the token endpoint
// with client authentication, resource indicators and refresh-token rotation
// with replay detection.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

using Impl = ServiceDouble::Impl;

// Counted on the steady clock, so setting the wall clock neither expires a code nor prolongs it.
// Refresh tokens are checked against the system clock instead.
constexpr std::chrono::seconds kCodeLifetime{600};

// handle_metadata lists these by index 0 to 2, so a method added here must be added there too.
constexpr std::array<std::string_view, 3> kAuthMethods = {"none", "client_secret_basic", "client_secret_post"};
constexpr std::array<std::string_view, 2> kGrantTypes = {"authorization_code", "refresh_token"};

// The JSON error shape of the registration and token endpoints. The authorization endpoint reports
// its errors as plain text or in the redirect's query instead.
DoubleResponse oauth_error(int status, std::string_view error, std::string_view description) {
  return DoubleResponse::json(status, json::Object{{"error", error}, {"error_description", description}});
}

// Registration and token answers carry credentials, so no cache may keep them.
DoubleResponse no_store(DoubleResponse response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Only loopback redirect URIs over plain HTTP are accepted: the client's
// listener lives on this machine, and nothing else may receive a code.
bool is_loopback_redirect(std::string_view uri) {
  return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:") ||
         uri.starts_with("http://[::1]:");
}

// A redirect URI without its port when it is a loopback address, since a
// native client listens on whatever port it gets (RFC 8252 section 7.3).
std::string without_loopback_port(std::string_view uri) {
  for (const std::string_view host : {"http://127.0.0.1", "http://[::1]", "http://localhost"}) {
    if (!uri.starts_with(host)) continue;
    std::string_view rest = uri.substr(host.size());
    // Without a colon right after the host there is no port to cut, or the host is a longer name
    // that only shares the prefix; both come back unchanged.
    if (!rest.starts_with(":")) return std::string(uri);
    const auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return std::string(host) + std::string(rest);
  }
  return std::string(uri);
}

bool redirect_registered(const OAuthClient& client, std::string_view uri) {
  const std::string wanted = without_loopback_port(uri);
  return std::any_of(client.redirect_uris.begin(), client.redirect_uris.end(),
                     [&](const std::string& registered) { return without_loopback_port(registered) == wanted; });
}

// A PKCE code verifier or challenge: 43 to 128 unreserved characters (RFC 7636 section 4.1).
bool pkce_text_valid(std::string_view text) {
  // An S256 challenge just fits the lower bound: 32 digest bytes are 256 bits, which take 43
  // base64 characters of 6 bits without padding.
  if (text.size() < 43 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

std::string s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  // The length libsodium reports includes the terminating NUL, 44 for a 32-byte digest. The resize
  // below cuts it off; with it left in, no challenge would ever equal the result.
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

// A registration's string array member, `fallback` when it is absent; nothing when it is not an array of strings.
std::optional<std::vector<std::string>> string_array(const json::Object& body, std::string_view key,
                                                     std::vector<std::string> fallback) {
  const json::Value* value = body.find(key);
  // Only a missing member takes the fallback. An explicit JSON null is refused as a non-array, and
  // an empty array comes back as an empty vector for the caller to judge.
  if (value == nullptr) return fallback;
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(std::string(item.as_string()));
  }
  return out;
}

// Checks the whole body before it takes the lock and stores the client, so a refused registration
// leaves nothing behind. The answer states the values in force, defaults included.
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
    client.redirect_uris.push_back(std::string(uri.as_string()));
  }
  // The defaults of RFC 7591 section 2: the code grant only, and a client secret sent with HTTP Basic.
  const auto grants = string_array(body, "grant_types", {"authorization_code"});
  // An empty list has to be refused by name, because all_of is true for it.
  if (!grants || grants->empty() || !std::all_of(grants->begin(), grants->end(), [](const std::string& grant) {
        return std::find(kGrantTypes.begin(), kGrantTypes.end(), grant) != kGrantTypes.end();
      })) {
    return oauth_error(400, "invalid_client_metadata", "grant_types may hold authorization_code and refresh_token.");
  }
  const auto responses = string_array(body, "response_types", {"code"});
  // The list must be exactly one "code"; ["code", "token"] fails, as does ["code", "code"].
  if (!responses || *responses != std::vector<std::string>{"code"}) {
    return oauth_error(400, "invalid_client_metadata", "response_types must be [\"code\"].");
  }
  // Catches a registration for ["refresh_token"] alone, which passes the check of known grants but
  // could never obtain a first token.
  if (!contains(*grants, "authorization_code")) {
    return oauth_error(400, "invalid_client_metadata", "The code response type needs the authorization_code grant.");
  }
  const json::Value* method_value = body.find("token_endpoint_auth_method");
  if (method_value != nullptr && !method_value->is_string()) {
    return oauth_error(400, "invalid_client_metadata", "token_endpoint_auth_method must be a string.");
  }
  const std::string method = method_value != nullptr ? std::string(method_value->as_string()) : "client_secret_basic";
  if (std::find(kAuthMethods.begin(), kAuthMethods.end(), method) == kAuthMethods.end()) {
    return oauth_error(400, "invalid_client_metadata", "The token endpoint auth method is not supported.");
  }
  client.client_id = random_token("client_", 16);
  client.grant_types = *grants;
  client.token_endpoint_auth_method = method;
  // A public client keeps an empty secret. The answer below leaves the secret out on that account,
  // and authenticate_client refuses such a client if it sends one.
  if (method != "none") client.client_secret = random_token("", 32);
  {
    std::lock_guard lock(impl.mutex);
    // A copy is stored, so the rest of the answer can be built from the local client without the
    // lock.
    impl.oauth.clients[client.client_id] = client;
  }
  json::Object answer{
      {"client_id", client.client_id},
      {"client_id_issued_at", static_cast<long long>(std::time(nullptr))},
  };
  if (!client.client_secret.empty()) {
    answer.push_back("client_secret", client.client_secret);
    // Zero is the standard's way to say that the secret does not expire; the member is required
    // whenever a secret is issued.
    answer.push_back("client_secret_expires_at", static_cast<long long>(0));
  }
  // The name, like the scope below, is echoed when it is a string and silently left out otherwise.
  // Neither is kept with the client.
  if (const json::Value* name = body.find("client_name"); name != nullptr && name->is_string()) {
    answer.push_back("client_name", *name);
  }
  json::Array grant_array(client.grant_types.begin(), client.grant_types.end());
  answer.push_back("redirect_uris", *uris);
  answer.push_back("grant_types", std::move(grant_array));
  answer.push_back("response_types", json::Array{"code"});
  answer.push_back("token_endpoint_auth_method", method);
  if (const json::Value* scope = body.find("scope"); scope != nullptr && scope->is_string()) {
    answer.push_back("scope", *scope);
  }
  return DoubleResponse::json(201, answer);
}

// Failures fall into two groups. Until the client and its redirect URI are verified, the answer is
// plain text with status 400; after that, errors travel to the client as query parameters of the
// redirect, through `finish`.
DoubleResponse handle_authorize(Impl& impl, const DoubleRequest& request) {
  auto params = request.query_params();
  // Indexing yields an empty string for a missing parameter, so absent and empty fail alike below.
  // It also inserts the key, which is why `state` and `resource` are tested with `contains` before
  // they are indexed.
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
    if (!redirect_registered(client->second, redirect_uri)) {
      return DoubleResponse::text(400, "The redirect URI is not registered for this client.\n");
    }
    // The mode and issuer are copied out under the lock, so the checks below run without it and
    // see one consistent setting.
    mode = impl.oauth.authorize_mode;
    // A configured issuer replaces the real one in the answer, and an empty one removes the `iss`
    // parameter altogether.
    iss = impl.oauth.authorize_issuer.value_or(impl.base_url());
  }
  std::vector<std::pair<std::string, std::string>> answer;
  // Holds `answer` by reference, so it must be called after the code or error has been added.
  // Errors carry `state` and `iss` too, which lets the client tie them to its request.
  const auto finish = [&] {
    if (params.contains("state")) answer.emplace_back("state", params["state"]);
    if (!iss.empty()) answer.emplace_back("iss", iss);
    return DoubleResponse::redirect(with_query(redirect_uri, answer));
  };
  // Holds the request before its protocol parameters are looked at, but an unknown client or
  // redirect URI has already been refused.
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
  if (!pkce_text_valid(params["code_challenge"])) {
    answer.emplace_back("error", "invalid_request");
    answer.emplace_back("error_description", "code_challenge must be 43 to 128 unreserved characters.");
    return finish();
  }
  // The resource is optional. When it is left out, the code stores an empty one, which code_grant
  // takes as nothing to compare with.
  if (params.contains("resource") && params["resource"] != impl.mcp_url()) {
    answer.emplace_back("error", "invalid_target");
    answer.emplace_back("error_description", "The resource is not served by this issuer.");
    return finish();
  }
  // Denial comes after the parameter checks, so a malformed request gets its own error even in
  // this mode.
  if (mode == AuthorizeMode::deny) {
    answer.emplace_back("error", "access_denied");
    answer.emplace_back("error_description", "The user denied the request.");
    return finish();
  }
  const std::string code = random_token(kServiceTokenPrefix);
  {
    std::lock_guard lock(impl.mutex);
    // Binds the code to what code_grant compares later: the client, the redirect URI with its
    // actual port, the challenge and the resource.
    impl.oauth.codes[code] = PendingCode{params["client_id"], redirect_uri, params["code_challenge"],
                                         params["resource"], std::chrono::steady_clock::now() + kCodeLifetime};
  }
  answer.emplace_back("code", code);
  return finish();
}

// Without `with_refresh` the member is missing rather than empty, so the client is not handed a
// token that the store no longer holds.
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

// The credentials a token request carries: HTTP Basic, or the form's `client_id` (and `client_secret`).
struct ClientCredentials {
  std::string client_id;
  // Absent and empty are different: a client registered with "none" passes only when no secret was
  // sent at all.
  std::optional<std::string> secret;
  // Lets authenticate_client hold the client to its registered method and decide whether a 401
  // carries a Basic challenge.
  bool basic = false;
};

// A Basic header takes precedence and the form's credentials are then ignored. Nothing is returned
// only for a Basic header that cannot be decoded; missing form fields give an empty client_id for
// the caller to refuse.
std::optional<ClientCredentials> client_credentials(const DoubleRequest& request,
                                                    std::map<std::string, std::string>& form) {
  ClientCredentials out;
  const auto authorization = request.header("Authorization");
  // Another scheme, or "Basic " with nothing after it, falls through to the form fields.
  if (authorization && authorization->size() > 6 && authorization->substr(0, 6) == "Basic ") {
    const std::string encoded = authorization->substr(6);
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the encoded size is
    // enough; it is cut to the real length afterwards.
    std::string decoded(encoded.size(), '\0');
    std::size_t length = 0;
    // With no end pointer given, libsodium fails on trailing characters instead of stopping at
    // them. This variant also requires the padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                          encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::nullopt;
    }
    decoded.resize(length);
    // The first colon separates the halves, so a colon in the client id must arrive as %3A, while
    // one in the secret may stand as it is.
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Both halves are form-encoded before they are joined (RFC 6749 section 2.3.1).
    out.client_id = decode_form("a=" + decoded.substr(0, colon))["a"];
    // The "a=" turns the half into a one-field form, so the form decoder can undo its encoding:
    // "x%2By" becomes "x+y".
    out.secret = decode_form("a=" + decoded.substr(colon + 1))["a"];
    out.basic = true;
    return out;
  }
  out.client_id = form["client_id"];
  if (form.contains("client_secret")) out.secret = form["client_secret"];
  return out;
}

// The authenticated client of a token request, or the 401 answer. Locked by the caller.
std::expected<const OAuthClient*, DoubleResponse> authenticate_client(Impl& impl, const DoubleRequest& request,
                                                                      std::map<std::string, std::string>& form) {
  const auto credentials = client_credentials(request, form);
  const auto refuse = [&](std::string_view description) {
    DoubleResponse response = oauth_error(401, "invalid_client", description);
    // A client that sent its credentials in the form gets the 401 without a challenge.
    if (credentials && credentials->basic)
      response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"quillmesh\"");
    return std::unexpected(response);
  };
  if (!credentials) return refuse("The client credentials are malformed.");
  // A request that names no client at all is malformed rather than
  // unauthenticated, as OpenID provider libraries answer it.
  if (!credentials->basic && credentials->client_id.empty()) {
    return std::unexpected(oauth_error(400, "invalid_request", "The client_id parameter is missing."));
  }
  const auto it = impl.oauth.clients.find(credentials->client_id);
  if (it == impl.oauth.clients.end()) return refuse("The client is unknown.");
  const OAuthClient& client = it->second;
  const std::string& method = client.token_endpoint_auth_method;
  // The secret must be right and must come the registered way. A client_secret_post client that
  // sends the correct secret over Basic fails, since `basic` is true while the method comparison
  // is false.
  const bool authenticated = method == "none" ? !credentials->secret
                                              : credentials->secret && *credentials->secret == client.client_secret &&
                                                    credentials->basic == (method == "client_secret_basic");
  if (!authenticated) return refuse("Client authentication failed.");
  // Points into the client map, so it may be used only while the caller holds the lock.
  return &client;
}

// Runs under the lock handle_token holds. The code is marked used only after the last check, so a
// request with a wrong verifier or redirect URI does not spend it.
DoubleResponse code_grant(Impl& impl, const OAuthClient& client, std::map<std::string, std::string>& form) {
  const auto it = impl.oauth.codes.find(form["code"]);
  // A used code stays in the map, because the replay check below needs its record to find the
  // token family.
  if (it == impl.oauth.codes.end() || it->second.expires <= std::chrono::steady_clock::now()) {
    return oauth_error(400, "invalid_grant", "The authorization code is invalid, used or expired.");
  }
  PendingCode& code = it->second;
  if (code.used) {
    // A code presented twice may have been stolen: what it granted goes too.
    if (!code.family_id.empty()) impl.revoke_family_locked(code.family_id);
    return oauth_error(400, "invalid_grant", "The authorization code is invalid, used or expired.");
  }
  if (code.client_id != client.client_id) {
    return oauth_error(400, "invalid_grant", "The authorization code was issued to another client.");
  }
  // Compared in full, port included. The freedom to choose a port ends at the authorization
  // request, so the client must repeat the very URI it used there.
  if (code.redirect_uri != form["redirect_uri"]) {
    return oauth_error(400, "invalid_grant", "The redirect URI does not match the authorization request.");
  }
  // A missing verifier reads as empty and is reported here as a malformed request, not as a failed
  // challenge.
  if (!pkce_text_valid(form["code_verifier"])) {
    return oauth_error(400, "invalid_request", "code_verifier must be 43 to 128 unreserved characters.");
  }
  if (s256(form["code_verifier"]) != code.code_challenge) {
    return oauth_error(400, "invalid_grant", "The code verifier does not match the code challenge.");
  }
  if (form.contains("resource") && form["resource"] != impl.mcp_url()) {
    return oauth_error(400, "invalid_target", "The resource is not served by this issuer.");
  }
  // Leaving the resource out at the token endpoint means the one the authorization named.
  if (form.contains("resource") && !code.resource.empty() && form["resource"] != code.resource) {
    return oauth_error(400, "invalid_target", "The resource does not match the authorization request.");
  }
  // The lock is held from the lookup to this point, so of two simultaneous requests with one code,
  // only the first gets tokens.
  code.used = true;
  IssuedSession session = impl.issue_tokens_locked(client.client_id, {});
  // Recorded so that a second presentation of the code can revoke the tokens issued here.
  code.family_id = session.family_id;
  // A client registered without the refresh grant never gets a refresh token.
  const bool may_refresh = contains(client.grant_types, "refresh_token");
  // The session comes with a refresh token in any case, so it is removed from the store as well as
  // left out of the answer.
  if (!may_refresh) impl.oauth.tokens.erase(session.refresh_token);
  return DoubleResponse::json(200, token_answer(session, may_refresh));
}

// Runs under the lock handle_token holds. The client is compared before the replay check, so
// another client presenting a replaced token is refused without ending the grant.
DoubleResponse refresh_grant(Impl& impl, const OAuthClient& client, std::map<std::string, std::string>& form) {
  const auto it = impl.oauth.tokens.find(form["refresh_token"]);
  // The store is shared with other kinds of token, so an access token presented as a refresh token
  // is found but refused here.
  if (it == impl.oauth.tokens.end() || it->second.kind != TokenKind::refresh) {
    return oauth_error(400, "invalid_grant", "The refresh token is invalid, expired or revoked.");
  }
  if (it->second.client_id != client.client_id) {
    return oauth_error(400, "invalid_grant", "The refresh token was issued to another client.");
  }
  // Tested before expiry, so a replaced token that has expired in the meantime still ends the
  // grant when it comes back.
  if (it->second.rotated) {
    // A replaced refresh token came back: one of its two holders is not the client, so the grant ends.
    impl.revoke_family_locked(it->second.family_id);
    return oauth_error(400, "invalid_grant", "The refresh token was already used; the grant is revoked.");
  }
  if (it->second.revoked || it->second.expires_at <= std::chrono::system_clock::now()) {
    return oauth_error(400, "invalid_grant", "The refresh token is invalid, expired or revoked.");
  }
  if (form.contains("resource") && form["resource"] != impl.mcp_url()) {
    return oauth_error(400, "invalid_target", "The resource is not served by this issuer.");
  }
  // The record and its key are copied so that nothing after issue_tokens_locked, which works on
  // the same store, depends on the iterator.
  const TokenRecord old = it->second;
  const std::string old_token = it->first;
  // The new tokens join the old family, so a later replay of any replaced token revokes them too.
  IssuedSession session = impl.issue_tokens_locked(old.client_id, old.family_id);
  if (impl.oauth.rotate_refresh) {
    // The old record is marked, not erased: the replay check can recognise a returning token only
    // while its record exists.
    impl.oauth.tokens[old_token].rotated = true;
    return DoubleResponse::json(200, token_answer(session, true));
  }
  // Without rotation the old refresh token stays the only one.
  impl.oauth.tokens.erase(session.refresh_token);
  // An answer without `refresh_token` tells the client to go on using the one it has.
  return DoubleResponse::json(200, token_answer(session, false));
}

// One lock spans authentication and the grant. The client pointer and the single use of codes and
// refresh tokens both depend on that.
DoubleResponse handle_token(Impl& impl, const DoubleRequest& request) {
  const auto type = request.header("Content-Type").value_or("");
  // A prefix test, so a charset parameter after the media type is accepted.
  if (!type.starts_with("application/x-www-form-urlencoded")) {
    return oauth_error(400, "invalid_request", "The token request must be form-encoded.");
  }
  auto form = request.form_params();
  std::lock_guard lock(impl.mutex);
  const auto client = authenticate_client(impl, request, form);
  if (!client) return client.error();
  const std::string grant = form["grant_type"];
  if (grant != "authorization_code" && grant != "refresh_token") {
    return oauth_error(400, "unsupported_grant_type", "The grant type is not supported.");
  }
  // An unknown grant such as "password" has already failed as unsupported. This refuses a known
  // one the client did not register, for example refresh_token from a client that took the default
  // grants.
  if (!contains((*client)->grant_types, grant)) {
    return oauth_error(400, "unauthorized_client", "The client is not registered for this grant type.");
  }
  return grant == "authorization_code" ? code_grant(impl, **client, form) : refresh_grant(impl, **client, form);
}

// Reads only the base URL and takes no lock. The endpoint paths must agree with those
// install_oauth_routes adds, since clients find the endpoints through this answer.
DoubleResponse handle_metadata(const Impl& impl) {
  const std::string issuer = impl.base_url();
  return DoubleResponse::json(200, json::Object{
                                       {"issuer", issuer},
                                       {"authorization_endpoint", issuer + "/authorize"},
                                       {"token_endpoint", issuer + "/token"},
                                       {"registration_endpoint", issuer + "/register"},
                                       {"scopes_supported", json::Array{"mcp"}},
                                       {"response_types_supported", json::Array{"code"}},
                                       {"response_modes_supported", json::Array{"query"}},
                                       {"grant_types_supported", json::Array{"authorization_code", "refresh_token"}},
                                       {"token_endpoint_auth_methods_supported",
                                        json::Array{kAuthMethods[0], kAuthMethods[1], kAuthMethods[2]}},
                                       {"code_challenge_methods_supported", json::Array{"S256"}},
                                       {"authorization_response_iss_parameter_supported", true},
                                   });
}

}  // namespace

// The handlers keep a pointer to `impl`, which must therefore live as long as its routes. Wrapping
// the registration and token handlers whole puts no-store on their error answers too.
void install_oauth_routes(Impl& impl) {
  Impl* p = &impl;
  impl.add_route(
      Route{"POST", "/register", false, [p](const DoubleRequest& r) { return no_store(handle_register(*p, r)); }});
  impl.add_route(Route{"GET", "/authorize", false, [p](const DoubleRequest& r) { return handle_authorize(*p, r); }});
  impl.add_route(Route{"POST", "/token", false, [p](const DoubleRequest& r) { return no_store(handle_token(*p, r)); }});
  impl.add_route(Route{"GET", "/.well-known/oauth-authorization-server", false,
                       [p](const DoubleRequest&) { return handle_metadata(*p); }});
}

}  // namespace qm::testing
