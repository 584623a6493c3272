// The OAuth issuer driven by curl: registration, authorization with PKCE,
// token exchange, refresh with rotation, and the session API's grants.
#include <sodium.h>

#include "testing/service_double/double_state.hpp"
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

constexpr std::string_view kRedirect = "http://127.0.0.1:9/callback/Zm9vYmFyYmF6cXV4cXV1eA";

std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// The query parameters of the Location header in curl's dumped headers.
std::map<std::string, std::string> location_params(const std::string& headers, std::string* location = nullptr) {
  const auto at = headers.find("Location: ");
  if (at == std::string::npos) return {};
  const auto end = headers.find("\r\n", at);
  const std::string value = headers.substr(at + 10, end - at - 10);
  if (location != nullptr) *location = value;
  const auto question = value.find('?');
  return question == std::string::npos ? std::map<std::string, std::string>{} : decode_form(value.substr(question + 1));
}

class OAuthTest : public DoubleTest {
 protected:
  std::string register_client() {
    const auto reg = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                           R"({"client_name":"Quillmesh CLI","redirect_uris":[")" + std::string(kRedirect) +
                               R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                               R"("scope":"mcp","token_endpoint_auth_method":"none"})",
                           service->base_url() + "/register"});
    EXPECT_EQ(reg.status, 201) << reg.body;
    return str(body_object(reg), "client_id");
  }

  // Runs /authorize and returns curl's dumped headers.
  std::string authorize(const std::string& client_id, const std::string& challenge, int max_ms = 5000) {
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
                              "redirect_uri=" + std::string(kRedirect),
                              "--data-urlencode",
                              "scope=mcp",
                              "--data-urlencode",
                              "resource=" + service->mcp_url(),
                              service->base_url() + "/authorize"});
    last_exit = result.exit_code;
    return result.body;
  }

  CurlResult exchange(const std::string& client_id, const std::string& code, const std::string& verifier) {
    return curl({"--data-urlencode", "grant_type=authorization_code", "--data-urlencode", "code=" + code,
                 "--data-urlencode", "redirect_uri=" + std::string(kRedirect), "--data-urlencode",
                 "client_id=" + client_id, "--data-urlencode", "code_verifier=" + verifier, "--data-urlencode",
                 "resource=" + service->mcp_url(), service->base_url() + "/token"});
  }

  CurlResult refresh(const std::string& client_id, const std::string& refresh_token) {
    return curl({"--data-urlencode", "grant_type=refresh_token", "--data-urlencode", "refresh_token=" + refresh_token,
                 "--data-urlencode", "client_id=" + client_id, "--data-urlencode", "scope=mcp", "--data-urlencode",
                 "resource=" + service->mcp_url(), service->base_url() + "/token"});
  }

  const std::string m_verifier = std::string(43, 'a') + "-._~" + std::string(39, 'Z');
  int last_exit = 0;
};

TEST_F(OAuthTest, AuthorizationCodeFlowChecksTheVerifier) {
  const std::string client_id = register_client();
  ASSERT_FALSE(client_id.empty());

  std::string location;
  const auto params = location_params(authorize(client_id, s256(m_verifier)), &location);
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  EXPECT_EQ(params.at("state"), "s7at3");
  EXPECT_EQ(params.at("iss"), service->base_url());
  const std::string code = params.at("code");
  EXPECT_TRUE(code.starts_with("qm_"));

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

  // A code works once.
  EXPECT_EQ(str(body_object(exchange(client_id, code, m_verifier)), "error"), "invalid_grant");
  EXPECT_EQ(service->count("POST", "/token"), 3u);
  EXPECT_EQ(service->tokens_issued(), 1u);
  const auto sent = service->requests_to("POST", "/token").back().form_params();
  EXPECT_EQ(sent.at("resource"), service->mcp_url());
}

TEST_F(OAuthTest, RegistrationRefusesRedirectsOffTheMachine) {
  const auto reg = curl({"-H", "Content-Type: application/json", "--data",
                         R"({"redirect_uris":["https://attacker.example/cb"]})", service->base_url() + "/register"});
  EXPECT_EQ(reg.status, 400);
  EXPECT_EQ(str(body_object(reg), "error"), "invalid_redirect_uri");
}

TEST_F(OAuthTest, DenyAndNeverAnswerModes) {
  const std::string client_id = register_client();
  service->set_authorize_mode(AuthorizeMode::deny);
  const auto denied = location_params(authorize(client_id, s256(m_verifier)));
  EXPECT_EQ(denied.at("error"), "access_denied");
  EXPECT_EQ(denied.at("state"), "s7at3");
  EXPECT_FALSE(denied.contains("code"));

  service->set_authorize_mode(AuthorizeMode::approve);
  service->set_authorize_issuer("http://127.0.0.1:1");
  EXPECT_EQ(location_params(authorize(client_id, s256(m_verifier))).at("iss"), "http://127.0.0.1:1");
  service->set_authorize_issuer("");
  EXPECT_FALSE(location_params(authorize(client_id, s256(m_verifier))).contains("iss"));

  service->set_authorize_mode(AuthorizeMode::never_answer);
  authorize(client_id, s256(m_verifier), 300);
  EXPECT_EQ(last_exit, 28);  // curl's time-out
}

TEST_F(OAuthTest, RefreshRotatesTheRefreshToken) {
  const std::string client_id = register_client();
  const auto code = location_params(authorize(client_id, s256(m_verifier))).at("code");
  const auto first = body_object(exchange(client_id, code, m_verifier));
  service->expire_access_tokens();
  EXPECT_FALSE(service->is_valid_bearer(str(first, "access_token")));

  const auto refreshed = refresh(client_id, str(first, "refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto second = body_object(refreshed);
  EXPECT_NE(str(second, "refresh_token"), str(first, "refresh_token"));
  EXPECT_TRUE(str(second, "refresh_token").starts_with("qmr_"));
  EXPECT_EQ(str(second, "grant_id"), str(first, "grant_id"));
  EXPECT_TRUE(service->is_valid_bearer(str(second, "access_token")));

  // The rotated-out token is refused, the new one works, a foreign client is refused.
  EXPECT_EQ(str(body_object(refresh(client_id, str(first, "refresh_token"))), "error"), "invalid_grant");
  EXPECT_EQ(str(body_object(refresh("client_other", str(second, "refresh_token"))), "error"), "invalid_grant");

  service->set_refresh_rotation(false);
  const auto kept = body_object(refresh(client_id, str(second, "refresh_token")));
  EXPECT_FALSE(kept.contains("refresh_token"));
  EXPECT_EQ(refresh(client_id, str(second, "refresh_token")).status, 200);

  service->revoke_family(str(second, "grant_id"));
  EXPECT_EQ(str(body_object(refresh(client_id, str(second, "refresh_token"))), "error"), "invalid_grant");
}

TEST_F(OAuthTest, HarnessGrantsAndFamilyRevocation) {
  const IssuedSession session = service->issue_session();
  const std::string bearer = "Authorization: Bearer " + session.access_token;
  const std::string grants = service->base_url() + "/api/session/harness-grants";

  const auto bad =
      curl({"-H", bearer, "-H", "Content-Type: application/json", "--data", R"({"harness":"Claude"})", grants});
  EXPECT_EQ(bad.status, 400);
  const auto created =
      curl({"-H", bearer, "-H", "Content-Type: application/json", "--data", R"({"harness":"codex"})", grants});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto child = body_object(created);
  EXPECT_EQ(str(child, "parentGrantId"), session.family_id);
  EXPECT_EQ(str(child, "harness"), "codex");
  EXPECT_TRUE(str(child, "accessToken").starts_with("qmh_"));
  EXPECT_TRUE(service->is_valid_bearer(str(child, "accessToken")));

  EXPECT_EQ(curl({"-X", "POST", "--data", R"({"harness":"codex"})", grants}).status, 401);

  const auto revoked =
      curl({"-X", "DELETE", "-H", bearer, service->base_url() + "/api/session/grant-families/current"});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_FALSE(service->is_valid_bearer(str(child, "accessToken")));
  EXPECT_FALSE(service->is_valid_bearer(session.access_token));
  const auto after = curl({"-X", "DELETE", "-H", bearer, service->base_url() + "/api/session/grant-families/current"});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(str(*body_object(after).find("error")->if_object(), "code"), "invalid_token");
}

}  // namespace
}  // namespace qm::testing::sd_test
