#include "core/auth/login_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/session_lock.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/mcp/requests.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class LoginStore : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL"}) sandbox.set_env(name, std::nullopt);
  }
  nlohmann::ordered_json read(std::string_view relative) const {
    return nlohmann::ordered_json::parse(sandbox.read(relative));
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  }
  bool exists(std::string_view relative) const {
    struct stat st {};
    return ::stat(sandbox.path(relative).c_str(), &st) == 0;
  }
  const json::Object session{{"schema", 1}, {"url", "https://app.quillmesh.com/mcp"}, {"access_token", "a"}};
};

TEST_F(LoginStore, FirstBrowserLoginOnAnEmptyStateDirectory) {
  ASSERT_TRUE(store_login_environment("https://app.quillmesh.com/mcp", "team").has_value());
  ASSERT_TRUE(store_browser_login("https://app.quillmesh.com/mcp", session, "team", false).has_value());
  EXPECT_EQ(sandbox.read("state/active"), "production\n");
  for (const char* path : {"state/manifest.json", "state/envs/production/manifest.json"}) {
    const auto manifest = read(path);
    EXPECT_EQ(keys(manifest), (std::vector<std::string>{"schema", "url", "workspace", "clients", "auth",
                                                        "skill_version", "environment", "updated_at"}))
        << path;
    EXPECT_EQ(manifest["workspace"], "team");
    EXPECT_EQ(manifest["clients"], "");
    EXPECT_EQ(manifest["auth"], "browser-oauth");
    EXPECT_EQ(manifest["environment"], "production");
  }
  EXPECT_EQ(read("state/envs/production/oauth.json")["access_token"], "a");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("state/envs/production/oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(exists("state/.oauth-refresh.lock"));
}

TEST_F(LoginStore, TokenLoginNamesLegacyAndKeepsOnlySkillMembers) {
  sandbox.write("state/manifest.json",
                R"({"url": "https://custom.test/mcp", "workspace": "w", "clients": "codex", "workspace_id": "id",
                    "protocol_mode": "modern", "skill_refresh": "on", "skill_version": "0.0.1"})");
  ASSERT_TRUE(store_token_login("https://custom.test/mcp", "MY_TOKEN").has_value());
  EXPECT_EQ(sandbox.read("state/active"), "legacy\n");
  const auto connection = read("state/manifest.json");
  EXPECT_EQ(connection["auth"], "token-env:MY_TOKEN");
  EXPECT_EQ(connection["workspace"], "w");
  EXPECT_EQ(connection["clients"], "codex");
  EXPECT_EQ(connection["skill_refresh"], "on");
  EXPECT_NE(connection["skill_version"], "0.0.1");
  // The version a manifest records is the one `version` reports and the MCP
  // client names itself with.
  EXPECT_EQ(connection["skill_version"], std::string(kToolkitVersion));
  EXPECT_EQ(connection["skill_version"], std::string(mcp::kClientVersion));
  EXPECT_FALSE(connection.contains("workspace_id"));
  EXPECT_FALSE(connection.contains("protocol_mode"));
  EXPECT_EQ(keys(connection),
            (std::vector<std::string>{"schema", "url", "workspace", "clients", "auth", "skill_version", "skill_refresh",
                                      "environment", "updated_at"}));
  EXPECT_EQ(read("state/envs/legacy/manifest.json")["auth"], "token-env:MY_TOKEN");
  EXPECT_FALSE(exists("state/envs/legacy/oauth.json"));
}

TEST_F(LoginStore, SecondLoginWithTheSameWorkspaceWritesOnlyTheSession) {
  ASSERT_TRUE(store_login_environment("https://app.quillmesh.com/mcp", "team").has_value());
  ASSERT_TRUE(store_browser_login("https://app.quillmesh.com/mcp", session, "team", false).has_value());
  const std::string manifest = sandbox.read("state/manifest.json");
  sandbox.write("state/manifest.json", manifest + " ");  // a mark that a rewrite would remove
  json::Object renewed = session;
  renewed.set("access_token", "b");
  ASSERT_TRUE(store_browser_login("https://app.quillmesh.com/mcp", renewed, "team", true).has_value());
  EXPECT_EQ(sandbox.read("state/manifest.json"), manifest + " ");
  EXPECT_EQ(read("state/envs/production/oauth.json")["access_token"], "b");

  ASSERT_TRUE(store_browser_login("https://app.quillmesh.com/mcp", renewed, "other", true).has_value());
  EXPECT_EQ(read("state/manifest.json")["workspace"], "other");
  EXPECT_EQ(read("state/envs/production/manifest.json")["workspace"], "other");
}

// A new sign-in replaces the session record and its grants; the bearers those
// grants issued may still sit in the tools' files, so they stay in the record
// of the bearers Quillmesh issued, which outlives the session, and the new
// session record carries nothing of the old one's.
TEST_F(LoginStore, ANewSessionLeavesTheReplacedGrantsInTheRecordOfIssuedBearers) {
  ASSERT_TRUE(store_login_environment("https://app.quillmesh.com/mcp", "team").has_value());
  sandbox.write("state/envs/production/oauth.json",
                R"({"access_token":"old","family_id":"f1","harness_grants":{)"
                R"("claude":{"grant_id":"g1","expires_at":"x","token_fingerprint":"aaaaaaaaaaaaaaaa"},)"
                R"("codex":{"grant_id":"g2","expires_at":"x","token_fingerprint":"bbbbbbbbbbbbbbbb"}}})");
  ASSERT_TRUE(store_browser_login("https://app.quillmesh.com/mcp", session, "team", false).has_value());
  const auto stored = read("state/envs/production/oauth.json");
  EXPECT_EQ(stored["access_token"], "a");
  EXPECT_FALSE(stored.contains("harness_grants"));
  EXPECT_EQ(issued_bearer_fingerprints(), (std::set<std::string>{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}));
  const auto record = read("state/issued-bearers.json");
  EXPECT_EQ(record["bearers"][0]["harness"], "claude");
  EXPECT_EQ(record["bearers"][0]["family_id"], "f1");
}

TEST_F(LoginStore, ExplicitEnvironmentTakesWorkspaceAndClientsFromItsProfile) {
  sandbox.write("state/manifest.json", R"({"url": "https://other.test/mcp", "workspace": "cw", "clients": "grok"})");
  sandbox.write("state/envs/staging/manifest.json", R"({"workspace": "", "clients": "claude", "skill_x": 1})");
  LoginStoreRequest request{sandbox.state_dir(),
                            "staging",
                            "https://app.quillmesh.com/mcp",
                            "https://staging.quillmesh.com/mcp",
                            "https://staging.quillmesh.com/mcp",
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            false};
  ASSERT_TRUE(store_login_session(request).has_value());
  const auto profile = read("state/envs/staging/manifest.json");
  EXPECT_EQ(profile["workspace"], "");  // the connection manifest points elsewhere
  EXPECT_EQ(profile["clients"], "claude");
  EXPECT_EQ(profile["skill_x"], 1);
  EXPECT_FALSE(read("state/manifest.json").contains("skill_x"));
}

TEST_F(LoginStore, SessionWriteTakesTheLockUnlessHeld) {
  auto held = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(held.has_value());
  LoginStoreRequest request{sandbox.state_dir(),
                            "production",
                            "https://app.quillmesh.com/mcp",
                            "",
                            "https://app.quillmesh.com/mcp",
                            session,
                            std::nullopt,
                            "w",
                            false};
  // This process holds the lock: asking for it again fails at once.
  EXPECT_EQ(store_login_session(request).error(), "could not store the OAuth session");
  request.lock_held = true;
  EXPECT_TRUE(store_login_session(request).has_value());
}

TEST_F(LoginStore, Failures) {
  EXPECT_EQ(store_browser_login("https://app.quillmesh.com/mcp", session, "", false).error(),
            "no active environment is available for the OAuth session");
  EXPECT_EQ(store_environment_oauth_session(sandbox.state_dir(), "..", session).error(),
            "the target environment name is invalid");
  ASSERT_TRUE(store_environment_oauth_session(sandbox.state_dir(), "staging", session).has_value());
  EXPECT_EQ(read("state/envs/staging/oauth.json")["access_token"], "a");

  std::filesystem::remove_all(sandbox.path("state/envs"));
  sandbox.write("state/envs", "a file");
  LoginStoreRequest request{sandbox.state_dir(), "production", "",           "",   "https://x.test/mcp",
                            std::nullopt,        std::nullopt, std::nullopt, false};
  EXPECT_EQ(store_login_session(request).error(), "could not create " + sandbox.path("state/envs/production"));
  request.environment = "bad name";
  EXPECT_EQ(store_login_session(request).error(), "the active environment name is invalid");
}

TEST(CanonicalMcpUrl, OriginForms) {
  EXPECT_EQ(canonical_mcp_url("https://a.test").value(), "https://a.test/mcp");
  EXPECT_EQ(canonical_mcp_url("https://a.test/").value(), "https://a.test/mcp");
  EXPECT_EQ(canonical_mcp_url("https://a.test/mcp").value(), "https://a.test/mcp");
  // A refusal names the URL and the rule that refused it.
  EXPECT_EQ(canonical_mcp_url("https://a.test/api").error(),
            "invalid Quillmesh MCP URL: https://a.test/api \u2014 The server URL's path must be empty, \"/\" or "
            "\"/mcp\", with no query or fragment.");
  EXPECT_EQ(canonical_mcp_url("a.test").error(),
            "invalid Quillmesh MCP URL: a.test \u2014 The server URL must start with https:// (or http:// for a "
            "loopback address).");
  EXPECT_EQ(canonical_mcp_url("http://intranet.local/mcp").error(),
            "invalid Quillmesh MCP URL: http://intranet.local/mcp \u2014 Plain http is accepted only for loopback "
            "hosts (127.0.0.0/8, [::1], localhost); use https for any other server, because sign-in codes and "
            "tokens are sent to it.");
  EXPECT_EQ(canonical_mcp_url("http://127.0.0.1:8080/mcp").value(), "http://127.0.0.1:8080/mcp");
  // A URL with credentials in it is not shown back.
  EXPECT_EQ(canonical_mcp_url("https://user:hunter2pass@a.test/mcp").error(),
            "invalid Quillmesh MCP URL \u2014 The server URL carries credentials, a fragment or a token; give the "
            "plain MCP URL.");
}

}  // namespace
}  // namespace qm
