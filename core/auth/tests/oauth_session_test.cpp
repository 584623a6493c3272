#include "core/auth/oauth_session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

json::Object object_of(std::string_view text) { return json::parse(text).value().as_object(); }

TEST(OAuthSession, ErrorMessages) {
  using S = SessionCredentialState;
  using K = CredentialState;
  const std::pair<S, std::string> cases[] = {
      {S::of(K::signed_out), "error: no OAuth session available for the skill registry.\n"},
      {S::of(K::expired_refreshable),
       "error: OAuth session expired but is refreshable; retry an attended Check Again or authenticated command.\n"},
      {S::wrong_env("staging"),
       "error: OAuth session belongs to a different environment; run 'quillmesh env use staging'.\n"},
      {S::wrong_env(std::nullopt),
       "error: OAuth session belongs to a different environment; run 'quillmesh env use <name>'.\n"},
      {S::of(K::refresh_failed), "error: OAuth refresh failed; try Check Again or run 'quillmesh login'.\n"},
      {S::of(K::invalid_grant), "error: OAuth session was revoked; run 'quillmesh login' to sign in again.\n"},
      {S::of(K::transport),
       "error: could not refresh the OAuth session because the network is unavailable; try again when online.\n"},
      {S::of(K::lock_timeout), "error: OAuth refresh is waiting for another process; try again.\n"},
      {S::token_env(K::token_env_unset, "MY_TOKEN"), "error: token environment variable 'MY_TOKEN' is not set.\n"},
      {S::token_env(K::token_env_empty, "MY_TOKEN"), "error: token environment variable 'MY_TOKEN' is empty.\n"},
      {S::token_env(K::token_env_not_unicode, "MY_TOKEN"),
       "error: token environment variable 'MY_TOKEN' is not Unicode.\n"},
      {S::token_env(K::token_env_invalid_name, "9X"), "error: token environment variable '9X' has an invalid name.\n"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(session_error_message(state), text);
  EXPECT_EQ(credential_outcome_code(K::lock_timeout), "lock_timeout");
  EXPECT_EQ(credential_outcome_code(K::token_env_unset), "");
}

TEST(OAuthSession, ExpiresAtReadings) {
  const std::pair<const char*, double> cases[] = {
      {R"({"expires_at": 1700000000})", 1700000000.0},
      {R"({"expires_at": 1700000000.5})", 1700000000.5},
      {R"({"expires_at": "1700000000.25"})", 1700000000.25},
      {R"({"expires_at": true})", 0},
      {R"({"expires_at": "soon"})", 0},
      {R"({})", 0},
      {R"({"expires_at": null})", 0},
      {R"({"expires_at": 1e999})", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(session_expires_at(object_of(text)), expected) << text;
}

TEST(OAuthSession, UsableTokenNeedsMoreThanTheMargin) {
  const double now = 1000000.0;
  auto session = [](const char* token, double expires) {
    json::Object o;
    o.set("access_token", token);
    o.set("expires_at", expires);
    return o;
  };
  EXPECT_FALSE(access_token_usable(session("t", now + 60), now));
  EXPECT_TRUE(access_token_usable(session("t", now + 60.001), now));
  EXPECT_FALSE(access_token_usable(session("", now + 9999), now));
}

TEST(OAuthSession, IssuerAndVariableRules) {
  EXPECT_EQ(issuer_of_mcp_url("https://a.test/mcp/"), "https://a.test");
  EXPECT_EQ(issuer_of_mcp_url("https://a.test/mcp"), "https://a.test");
  EXPECT_EQ(issuer_of_mcp_url("https://a.test/api//"), "https://a.test/api");
  EXPECT_EQ(issuer_of_mcp_url("/mcp"), "");
  for (const char* ok : {"A", "_", "MY_TOKEN_2", "a1"}) EXPECT_TRUE(is_valid_token_variable_name(ok)) << ok;
  for (const char* bad : {"", "1A", "A-B", "A B", "\xc3\xa9"}) EXPECT_FALSE(is_valid_token_variable_name(bad)) << bad;
}

TEST(OAuthSession, UtcText) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(utc_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_now_text().size(), 20U);
}

using OAuthSessionFiles = qm::testing::SandboxTest;

TEST_F(OAuthSessionFiles, SessionPathFollowsTheActivePointer) {
  EXPECT_EQ(oauth_session_path(), sandbox.path("state/oauth.json"));
  sandbox.write("state/active", "staging\n");
  EXPECT_EQ(oauth_session_path(), sandbox.path("state/envs/staging/oauth.json"));
  sandbox.write("state/active", "not valid\n");
  EXPECT_EQ(oauth_session_path(), sandbox.path("state/oauth.json"));
}

TEST_F(OAuthSessionFiles, SessionChanged) {
  const std::string path = sandbox.write("state/oauth.json", R"({"family_id": "fam1", "access_token": "a"})");
  EXPECT_EQ(oauth_session_changed("fam1", "zzz", path), SessionChange::same);
  EXPECT_EQ(oauth_session_changed("fam2", "a", path), SessionChange::changed);
  EXPECT_EQ(oauth_session_changed("", "a", path), SessionChange::same);
  EXPECT_EQ(oauth_session_changed("", "b", path), SessionChange::changed);
  sandbox.write("state/oauth.json", R"({"access_token": "a"})");
  EXPECT_EQ(oauth_session_changed("fam1", "a", path), SessionChange::changed);  // lost its family id
  sandbox.write("state/oauth.json", "[1]");
  EXPECT_EQ(oauth_session_changed("fam1", "a", path), SessionChange::unreadable);
  ::unlink(path.c_str());
  EXPECT_EQ(oauth_session_changed("fam1", "a", path), SessionChange::unreadable);
}

// What a session file cut short or overwritten in part still holds: a whole
// string value, never the start of one.
TEST(OAuthSession, SalvagesOnlyWholeStrings) {
  struct Case {
    const char* text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"access_token": "qma_OOyzV)", std::nullopt},
      {R"({"access_token": "qma_whole", "refresh)", "qma_whole"},
      {"{\n  \"access_token\" :\t\"qma_spaced\"", "qma_spaced"},
      {R"({"note": "access_token", "access_token": "qma_second"})", "qma_second"},
      {R"({"access_token": "qma_\"quoted\"", )", "qma_\"quoted\""},
      {R"({"access_token": "qma_bad\x"})", std::nullopt},
      {R"({"access_token": 7, "x": 1})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(salvage_session_string(c.text, "access_token"), c.token) << c.text;
}

}  // namespace
}  // namespace qm
