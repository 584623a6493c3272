// The OAuth issuer driven by curl: registration, authorization with PKCE,
// token exchange, refresh with rotation, and the session API's grants.
#include <sodium.h>

#include "testing/service_double/double_state.hpp"
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

// Runs the double's OAuth server from client registration to token use and revocation. The usual
// path is register_client(), then authorize() with the hash of a verifier, whose dumped headers
// location_params() takes apart to find the code, then exchange() with the verifier itself, and
// refresh(). The last two both go through token(). The service keeps clients, codes and grants
// between requests, so the order inside a test matters: a code is spent by its first successful
// exchange, and with rotation on, a refresh replaces the refresh token.
constexpr std::string_view kRedirect = "http://127.0.0.1:9/callback/Zm9vYmFyYmF6cXV4cXV1eA";

// Makes the PKCE S256 challenge: the SHA-256 of the verifier in URL-safe base64 without padding.
// The 32 digest bytes give 43 characters, which fit the buffer with their closing zero byte and
// are just the shortest challenge /authorize accepts.
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// The query parameters of the Location header in curl's dumped headers.
std::map<std::string, std::string> location_params(const std::string& headers, std::string* location = nullptr) {
  // The search is case-sensitive, so the header has to be spelled exactly like this.
  const auto at = headers.find("Location: ");
  // No redirect came back. With the empty map, contains() is false and at() throws in the caller.
  if (at == std::string::npos) return {};
  const auto end = headers.find("\r\n", at);
  // "Location: " is 10 characters long: with at = 30 and end = 90 the value is the 50 characters
  // from 40, without the line end.
  const std::string value = headers.substr(at + 10, end - at - 10);
  if (location != nullptr) *location = value;
  const auto question = value.find('?');
  return question == std::string::npos ? std::map<std::string, std::string>{} : decode_form(value.substr(question + 1));
}

// Builds the requests of the flow. authorize() returns only header text, so curl's exit code and
// the HTTP status of its last run are kept in members beside it.
class OAuthTest : public DoubleTest {
 protected:
  // Registers a client as the product does: a public client that may refresh.
  std::string register_client() {
    const auto reg =
        register_raw(R"({"client_name":"Quillmesh CLI","redirect_uris":[")" + std::string(kRedirect) +
                     R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                     R"("scope":"mcp","token_endpoint_auth_method":"none"})");
    // ASSERT can't be used here, as it only works in functions that return void; callers that need
    // the id go on after a failure.
    EXPECT_EQ(reg.status, 201) << reg.body;
    return str(body_object(reg), "client_id");
  }

  // Sends the body unchanged, so a test can register with missing or unsupported metadata.
  CurlResult register_raw(const std::string& body) {
    return curl(
        {"-X", "POST", "-H", "Content-Type: application/json", "--data", body, service->base_url() + "/register"});
  }

  // Runs /authorize and returns curl's dumped headers.
  std::string authorize(const std::string& client_id, const std::string& challenge, int max_ms = 5000,
                        std::string redirect = std::string(kRedirect), std::string resource = {}) {
    // A default argument can't read the service member, so an empty resource stands for the MCP
    // endpoint's URL and is filled in here.
    if (resource.empty()) resource = service->mcp_url();
    // -G turns the encoded pairs into the query of a GET. "-D -" writes the response headers to
    // standard output while -o drops the body, so result.body holds header text. Without -L the
    // redirect is not followed here, so nothing has to listen at the redirect URI. --max-time
    // counts in seconds, so a max_ms of 300 becomes 0.3.
    const auto result = curl({"-G",
                              "-D",
                              "-",
                              "-o",
                              "/dev/null",
                              "--max-time",
                              std::to_string(max_ms / 1000.0),
                              "--data-urlencode",
                              "response_type=code",
                              "--data-urlencode",
                              "client_id=" + client_id,
                              "--data-urlencode",
                              "state=s7at3",
                              "--data-urlencode",
                              "code_challenge=" + challenge,
                              "--data-urlencode",
                              "code_challenge_method=S256",
                              "--data-urlencode",
                              "redirect_uri=" + redirect,
                              "--data-urlencode",
                              "scope=mcp",
                              "--data-urlencode",
                              "resource=" + resource,
                              service->base_url() + "/authorize"});
    // Needed where there is no redirect to read: a redirect URI that doesn't match shows as status
    // 400, and a request that is never answered as exit code 28.
    last_exit = result.exit_code;
    last_status = result.status;
    return result.body;
  }

  // The code of an approved authorization for `client_id` with the fixture's verifier.
  std::string code_for(const std::string& client_id) {
    // A refused authorization has no code, and [] then gives an empty string.
    return location_params(authorize(client_id, s256(m_verifier)))["code"];
  }

  // A token request: the form `fields` plus curl's `extra` arguments (such as "-u id:secret").
  CurlResult token(const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    // Only the value is URL-encoded by curl, so the name must be plain. These arguments also make
    // the request a POST.
    for (const auto& [name, value] : fields) args.insert(args.end(), {"--data-urlencode", name + "=" + value});
    args.push_back(service->base_url() + "/token");
    return curl(args);
  }

  CurlResult exchange(const std::string& client_id, const std::string& code, const std::string& verifier,
                      const std::vector<std::string>& extra = {}) {
    // The redirect URI is fixed to kRedirect. A code that was asked for with another URI has to be
    // exchanged through token() directly.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", std::string(kRedirect)}};
    // Leaving the field out lets a client name itself through -u alone, or not at all.
    if (!client_id.empty()) fields.emplace_back("client_id", client_id);
    fields.emplace_back("code_verifier", verifier);
    fields.emplace_back("resource", service->mcp_url());
    return token(fields, extra);
  }

  // Names the client in the form and sends no secret, which suits the public clients that
  // register_client() makes.
  CurlResult refresh(const std::string& client_id, const std::string& refresh_token) {
    return token({{"grant_type", "refresh_token"},
                  {"refresh_token", refresh_token},
                  {"client_id", client_id},
                  {"scope", "mcp"},
                  {"resource", service->mcp_url()}});
  }

  // 43 + 4 + 39 = 86 characters, well inside the 43 to 128 a verifier may have, and with all four
  // punctuation marks PKCE permits.
  const std::string m_verifier = std::string(43, 'a') + "-._~" + std::string(39, 'Z');
  int last_exit = 0;
  int last_status = 0;
};

TEST_F(OAuthTest, AuthorizationCodeFlowChecksTheVerifier) {
  const std::string client_id = register_client();
  ASSERT_FALSE(client_id.empty());

  std::string location;
  const auto params = location_params(authorize(client_id, s256(m_verifier)), &location);
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  // The state comes back as sent, so a client can match the answer to its own request; iss tells
  // it which server answered.
  EXPECT_EQ(params.at("state"), "s7at3");
  EXPECT_EQ(params.at("iss"), service->base_url());
  const std::string code = params.at("code");
  EXPECT_TRUE(code.starts_with("qm_"));

  // One character more makes 87, still an allowed length, so only the hash is wrong and the error
  // is invalid_grant. This failed attempt must not spend the code, because the next exchange uses
  // it.
  const auto wrong = exchange(client_id, code, m_verifier + "x");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(str(body_object(wrong), "error"), "invalid_grant");

  const auto granted = exchange(client_id, code, m_verifier);
  ASSERT_EQ(granted.status, 200) << granted.body;
  const auto tokens = body_object(granted);
  EXPECT_TRUE(str(tokens, "access_token").starts_with("qma_"));
  EXPECT_TRUE(str(tokens, "refresh_token").starts_with("qmr_"));
  EXPECT_FALSE(str(tokens, "grant_id").empty());
  EXPECT_EQ(tokens.find("expires_in")->to_i64(), 3600);
  EXPECT_TRUE(service->is_valid_bearer(str(tokens, "access_token")));

  EXPECT_EQ(granted.header("cache-control"), "no-store");
  EXPECT_EQ(wrong.header("cache-control"), "no-store");

  // A code works once; presenting it again also revokes what it granted.
  const auto replayed = exchange(client_id, code, m_verifier);
  EXPECT_EQ(str(body_object(replayed), "error"), "invalid_grant");
  EXPECT_FALSE(service->is_valid_bearer(str(tokens, "access_token")));
  EXPECT_EQ(str(body_object(refresh(client_id, str(tokens, "refresh_token"))), "error"), "invalid_grant");
  // Only the one successful exchange counts. The wrong verifier, the replay and the refused
  // refresh issued nothing.
  EXPECT_EQ(service->tokens_issued(), 1u);
  // The first request to /token is the attempt with the wrong verifier; exchange() puts the
  // resource in that one too.
  const auto sent = service->requests_to("POST", "/token").front().form_params();
  EXPECT_EQ(sent.at("resource"), service->mcp_url());
}

TEST_F(OAuthTest, VerifierAndChallengeLengthsAndResources) {
  const std::string client_id = register_client();
  // A challenge outside 43 to 128 characters is refused to the client's redirect URI.
  for (const std::string& challenge : {std::string(42, 'a'), std::string(129, 'a'), std::string(43, '+')}) {
    SCOPED_TRACE(challenge);
    const auto refused = location_params(authorize(client_id, challenge));
    EXPECT_EQ(refused.at("error"), "invalid_request");
    EXPECT_FALSE(refused.contains("code"));
  }
  // This refusal also travels by redirect, with an error code of its own for the resource.
  const auto other_resource =
      location_params(authorize(client_id, s256(m_verifier), 5000, std::string(kRedirect), "https://elsewhere/mcp"));
  EXPECT_EQ(other_resource.at("error"), "invalid_target");

  // The challenge is a hash and has 43 characters whatever the verifier's length, so /authorize
  // still grants a code. Only the exchange sees the verifier itself and can refuse its length.
  for (const std::string& verifier : {std::string(42, 'a'), std::string(129, 'a')}) {
    SCOPED_TRACE(verifier.size());
    const std::string code = location_params(authorize(client_id, s256(verifier)))["code"];
    ASSERT_FALSE(code.empty());
    const auto refused = exchange(client_id, code, verifier);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(str(body_object(refused), "error"), "invalid_request");
  }
  const std::string code = code_for(client_id);
  // Written out through token(), because exchange() always sends the endpoint's own resource.
  const auto unknown_resource = token({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", std::string(kRedirect)},
                                       {"client_id", client_id},
                                       {"code_verifier", m_verifier},
                                       {"resource", "https://elsewhere/mcp"}});
  EXPECT_EQ(unknown_resource.status, 400);
  EXPECT_EQ(str(body_object(unknown_resource), "error"), "invalid_target");
  // The refusal over the resource left the code unspent, so the same one still works here.
  EXPECT_EQ(exchange(client_id, code, m_verifier).status, 200);
}

TEST_F(OAuthTest, RegistrationDefaultsToASecretAndTheCodeGrantOnly) {
  // Only the redirect URI is given, so the rest of the answer shows the server's defaults.
  const auto reg = register_raw(R"({"redirect_uris":[")" + std::string(kRedirect) + R"("]})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.header("cache-control"), "no-store");
  const auto client = body_object(reg);
  EXPECT_EQ(str(client, "token_endpoint_auth_method"), "client_secret_basic");
  const std::string client_id = str(client, "client_id");
  const std::string secret = str(client, "client_secret");
  EXPECT_FALSE(secret.empty());
  ASSERT_EQ(client.find("grant_types")->as_array().size(), 1u);
  EXPECT_EQ(client.find("grant_types")->as_array()[0].as_string(), "authorization_code");
  EXPECT_FALSE(client.contains("scope"));

  // Without its secret in HTTP Basic the client is refused, as is an unknown one.
  const std::string code = code_for(client_id);
  const auto public_attempt = exchange(client_id, code, m_verifier);
  EXPECT_EQ(public_attempt.status, 401);
  EXPECT_EQ(str(body_object(public_attempt), "error"), "invalid_client");
  // -u sends the id and secret as HTTP Basic; the empty client_id keeps the form from naming the
  // client a second time.
  const auto wrong_secret = exchange("", code, m_verifier, {"-u", client_id + ":wrong"});
  EXPECT_EQ(wrong_secret.status, 401);
  EXPECT_TRUE(wrong_secret.header("www-authenticate").value_or("").starts_with("Basic"));
  const auto unknown = exchange("client_nobody", code, m_verifier);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(str(body_object(unknown), "error"), "invalid_client");
  EXPECT_EQ(unknown.header("cache-control"), "no-store");
  // A request that names no client is malformed, not unauthenticated.
  const auto anonymous = exchange("", code, m_verifier);
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(str(body_object(anonymous), "error"), "invalid_request");
  EXPECT_FALSE(anonymous.header("www-authenticate"));

  // No refresh token is ever issued to it, and it may not refresh.
  const auto granted = exchange("", code, m_verifier, {"-u", client_id + ":" + secret});
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_FALSE(body_object(granted).contains("refresh_token"));
  // This refresh token was never issued, yet the answer is unauthorized_client and not
  // invalid_grant: the client is refused for lacking the refresh grant, whatever token it shows.
  const auto refused =
      token({{"grant_type", "refresh_token"}, {"refresh_token", "qmr_x"}}, {"-u", client_id + ":" + secret});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(str(body_object(refused), "error"), "unauthorized_client");
}

TEST_F(OAuthTest, RegistrationMetadataIsChecked) {
  const std::string uris = R"("redirect_uris":[")" + std::string(kRedirect) + R"("])";
  // Registers for the refresh grant and for sending the secret in the form, the two things the
  // default registration does not give.
  const auto post_client = register_raw("{" + uris + R"(,"grant_types":["authorization_code","refresh_token"],)" +
                                        R"("token_endpoint_auth_method":"client_secret_post"})");
  ASSERT_EQ(post_client.status, 201);
  const auto client = body_object(post_client);
  const std::string code = code_for(str(client, "client_id"));
  // The secret goes in as a form field and no -u is used. The resource is left out as well, and
  // the exchange still succeeds.
  const auto granted = token({{"grant_type", "authorization_code"},
                              {"code", code},
                              {"redirect_uri", std::string(kRedirect)},
                              {"client_id", str(client, "client_id")},
                              {"client_secret", str(client, "client_secret")},
                              {"code_verifier", m_verifier}});
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_FALSE(str(body_object(granted), "refresh_token").empty());

  // Each body adds one bad field to a good redirect URI, so the error can only come from that
  // field: an unsupported authentication method, an unsupported grant, refresh without the code
  // grant, and an unsupported response type.
  for (const std::string& body :
       {"{" + uris + R"(,"token_endpoint_auth_method":"private_key_jwt"})",
        "{" + uris + R"(,"grant_types":["implicit"]})", "{" + uris + R"(,"grant_types":["refresh_token"]})",
        "{" + uris + R"(,"response_types":["token"]})"}) {
    SCOPED_TRACE(body);
    const auto refused = register_raw(body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(str(body_object(refused), "error"), "invalid_client_metadata");
  }
}

TEST_F(OAuthTest, LoopbackRedirectMatchesOnAnyPort) {
  const std::string client_id = register_client();
  // Same host and path as kRedirect, with port 55123 in place of 9. A command-line client often
  // can't know its port when it registers.
  const std::string other_port = "http://127.0.0.1:55123/callback/Zm9vYmFyYmF6cXV4cXV1eA";
  std::string location;
  const auto params = location_params(authorize(client_id, s256(m_verifier), 5000, other_port), &location);
  EXPECT_TRUE(location.starts_with(other_port + "?")) << location;
  ASSERT_TRUE(params.contains("code"));
  // The path must still match, and the exchange names the URI the authorization used.
  authorize(client_id, s256(m_verifier), 5000, "http://127.0.0.1:55123/callback/other");
  // The answer is a plain 400 and not a redirect, since an error must not be sent to an address
  // the client did not register.
  EXPECT_EQ(last_status, 400);
  const auto exchanged = token({{"grant_type", "authorization_code"},
                                {"code", params.at("code")},
                                {"redirect_uri", other_port},
                                {"client_id", client_id},
                                {"code_verifier", m_verifier}});
  EXPECT_EQ(exchanged.status, 200) << exchanged.body;
}

TEST_F(OAuthTest, AuthorizationServerMetadata) {
  const auto metadata = curl({service->base_url() + "/.well-known/oauth-authorization-server"});
  ASSERT_EQ(metadata.status, 200);
  const auto document = body_object(metadata);
  EXPECT_EQ(str(document, "issuer"), service->base_url());
  EXPECT_EQ(str(document, "authorization_endpoint"), service->base_url() + "/authorize");
  EXPECT_EQ(str(document, "token_endpoint"), service->base_url() + "/token");
  EXPECT_EQ(str(document, "registration_endpoint"), service->base_url() + "/register");
  EXPECT_EQ(document.find("code_challenge_methods_supported")->as_array().at(0).as_string(), "S256");
  // Clients that read this expect iss in the redirect, which the code flow test checks.
  EXPECT_TRUE(document.find("authorization_response_iss_parameter_supported")->as_bool());
  const auto& methods = document.find("token_endpoint_auth_methods_supported")->as_array();
  // The method "none" has to be listed because register_client() registers with it. The search
  // compares whole JSON values.
  EXPECT_NE(std::find(methods.begin(), methods.end(), json::Value("none")), methods.end());
}

TEST_F(OAuthTest, RegistrationRefusesRedirectsOffTheMachine) {
  // The host is not a loopback address. Redirect URIs have an error code of their own, apart from
  // invalid_client_metadata.
  const auto reg = curl({"-H", "Content-Type: application/json", "--data",
                         R"({"redirect_uris":["https://attacker.example/cb"]})", service->base_url() + "/register"});
  EXPECT_EQ(reg.status, 400);
  EXPECT_EQ(str(body_object(reg), "error"), "invalid_redirect_uri");
}

TEST_F(OAuthTest, DenyAndNeverAnswerModes) {
  const std::string client_id = register_client();
  service->set_authorize_mode(AuthorizeMode::deny);
  // A denial still reaches the client by redirect, with its state but with an error in place of
  // the code.
  const auto denied = location_params(authorize(client_id, s256(m_verifier)));
  EXPECT_EQ(denied.at("error"), "access_denied");
  EXPECT_EQ(denied.at("state"), "s7at3");
  EXPECT_FALSE(denied.contains("code"));

  service->set_authorize_mode(AuthorizeMode::approve);
  // From here the redirect names an issuer other than base_url, as a client would see it if the
  // answer came from the wrong server.
  service->set_authorize_issuer("http://127.0.0.1:1");
  EXPECT_EQ(location_params(authorize(client_id, s256(m_verifier))).at("iss"), "http://127.0.0.1:1");
  service->set_authorize_issuer("");
  EXPECT_FALSE(location_params(authorize(client_id, s256(m_verifier))).contains("iss"));

  service->set_authorize_mode(AuthorizeMode::never_answer);
  // The double leaves the request open, so curl's limit of 300 ms is what ends it and keeps the
  // test short.
  authorize(client_id, s256(m_verifier), 300);
  EXPECT_EQ(last_exit, 28);  // curl's time-out
}

TEST_F(OAuthTest, RefreshRotatesTheRefreshToken) {
  const std::string client_id = register_client();
  const auto first = body_object(exchange(client_id, code_for(client_id), m_verifier));
  // Only access tokens expire here; the refresh token from the same answer has to go on working.
  service->expire_access_tokens();
  EXPECT_FALSE(service->is_valid_bearer(str(first, "access_token")));

  const auto refreshed = refresh(client_id, str(first, "refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.header("cache-control"), "no-store");
  const auto second = body_object(refreshed);
  EXPECT_NE(str(second, "refresh_token"), str(first, "refresh_token"));
  EXPECT_TRUE(str(second, "refresh_token").starts_with("qmr_"));
  // Rotation replaces the tokens but keeps the grant id, so the id from any answer in the chain
  // still names the grant.
  EXPECT_EQ(str(second, "grant_id"), str(first, "grant_id"));
  EXPECT_TRUE(service->is_valid_bearer(str(second, "access_token")));

  // Another client may not use the token; an unknown one is not a client at all.
  EXPECT_EQ(str(body_object(refresh(register_client(), str(second, "refresh_token"))), "error"), "invalid_grant");
  EXPECT_EQ(refresh("client_other", str(second, "refresh_token")).status, 401);

  // The two refused attempts by other clients did not spend the second refresh token, so its owner
  // can still use it.
  const auto third = body_object(refresh(client_id, str(second, "refresh_token")));
  EXPECT_TRUE(service->is_valid_bearer(str(third, "access_token")));
  // With rotation off, the answer has no refresh_token and the old one stays good, so using it
  // twice does not count as reuse. The test needs the third token for this, as the first two have
  // already been replaced.
  service->set_refresh_rotation(false);
  const auto kept = body_object(refresh(client_id, str(third, "refresh_token")));
  EXPECT_FALSE(kept.contains("refresh_token"));
  EXPECT_EQ(refresh(client_id, str(third, "refresh_token")).status, 200);

  // The grant id of a token answer serves as the family id here.
  service->revoke_family(str(third, "grant_id"));
  EXPECT_EQ(str(body_object(refresh(client_id, str(third, "refresh_token"))), "error"), "invalid_grant");
}

TEST_F(OAuthTest, ReusedRefreshTokenRevokesTheWholeGrant) {
  const std::string client_id = register_client();
  const auto first = body_object(exchange(client_id, code_for(client_id), m_verifier));
  // This refresh spends the first refresh token, which is what makes its second use below a
  // replay.
  const auto second = body_object(refresh(client_id, str(first, "refresh_token")));
  ASSERT_FALSE(str(second, "refresh_token").empty());
  // A grant of its own, to show that the revocation stops at the family of the reused token.
  const IssuedSession unrelated = service->issue_session();

  const auto replayed = refresh(client_id, str(first, "refresh_token"));
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(str(body_object(replayed), "error"), "invalid_grant");
  // The session that rotated legitimately is gone too: access and refresh token alike.
  EXPECT_FALSE(service->is_valid_bearer(str(second, "access_token")));
  EXPECT_EQ(str(body_object(refresh(client_id, str(second, "refresh_token"))), "error"), "invalid_grant");
  EXPECT_TRUE(service->is_valid_bearer(unrelated.access_token));
}

TEST_F(OAuthTest, HarnessGrantsAndFamilyRevocation) {
  const IssuedSession session = service->issue_session();
  const std::string bearer = "Authorization: Bearer " + session.access_token;
  const std::string grants = service->base_url() + "/api/session/harness-grants";

  // This harness value is refused with 400, while the same request with "codex" goes through.
  const auto bad =
      curl({"-H", bearer, "-H", "Content-Type: application/json", "--data", R"({"harness":"Claude"})", grants});
  EXPECT_EQ(bad.status, 400);
  const auto created =
      curl({"-H", bearer, "-H", "Content-Type: application/json", "--data", R"({"harness":"codex"})", grants});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto child = body_object(created);
  // The new grant is a child of the session's own, which is why ending the family below also ends
  // the token made here.
  EXPECT_EQ(str(child, "parentGrantId"), session.family_id);
  EXPECT_EQ(str(child, "harness"), "codex");
  EXPECT_TRUE(str(child, "accessToken").starts_with("qmh_"));
  EXPECT_TRUE(service->is_valid_bearer(str(child, "accessToken")));

  // The same body without a bearer: a session is needed before a grant can be made from it.
  EXPECT_EQ(curl({"-X", "POST", "--data", R"({"harness":"codex"})", grants}).status, 401);

  // "current" stands for the family of the bearer that sends the request, so the session ends
  // itself and its children.
  const auto revoked =
      curl({"-X", "DELETE", "-H", bearer, service->base_url() + "/api/session/grant-families/current"});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_FALSE(service->is_valid_bearer(str(child, "accessToken")));
  EXPECT_FALSE(service->is_valid_bearer(session.access_token));
  const auto after = curl({"-X", "DELETE", "-H", bearer, service->base_url() + "/api/session/grant-families/current"});
  EXPECT_EQ(after.status, 401);
  // The bearer of a revoked family is refused as revoked, as the service does.
  EXPECT_EQ(str(*body_object(after).find("error")->if_object(), "code"), "token_revoked");
  // Another session asking for the revoked family by its id: the service no
  // longer knows it.
  const IssuedSession other = service->issue_session();
  // The bearer is valid this time, so the 404 is about the family in the path and not about the
  // caller.
  const auto gone = curl({"-X", "DELETE", "-H", "Authorization: Bearer " + other.access_token,
                          service->base_url() + "/api/session/grant-families/" + session.family_id});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(str(*body_object(gone).find("error")->if_object(), "code"), "not_found");
  // Asking for a family that is gone must leave the caller's own session alone.
  EXPECT_TRUE(service->is_valid_bearer(other.access_token));
}

}  // namespace
}  // namespace qm::testing::sd_test
