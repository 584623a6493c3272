// Tests of the stored-session check of `login` against the service double:
// the service's answer, not the local expiry, decides whether the browser opens.
#include "core/login/stored_session.hpp"

#include <gtest/gtest.h>

#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/json.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

class StoredSessionThread : public testing::SandboxTest {
 protected:
  void SetUp() override {
    reset_oauth_lock_root();
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", std::nullopt);
    service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const testing::DoubleRequest&) {
      return testing::ToolResult::text(R"({"workspaces":[]})");
    });
    issued = service->issue_session();
    path = sandbox.path("state/oauth.json");
    const json::Object session{{"url", service->mcp_url()},
                               {"issuer", service->base_url()},
                               {"client_id", issued.client_id},
                               {"access_token", issued.access_token},
                               {"refresh_token", issued.refresh_token},
                               {"expires_at", unix_now_seconds() + 3600}};
    ASSERT_TRUE(write_private_json_file(path, session));
  }
  void TearDown() override { reset_oauth_lock_root(); }

  std::string stored_token() const {
    return std::string(json::parse(sandbox.read("state/oauth.json"))->find("access_token")->as_string());
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession issued;
  std::string path;
};

TEST_F(StoredSessionThread, AcceptedSessionIsKeptWithoutARefresh) {
  EXPECT_TRUE(stored_session_accepted(path, service->mcp_url()));
  EXPECT_EQ(stored_token(), issued.access_token);
  EXPECT_EQ(service->count("POST", "/token"), 0U);
}

// The service ended the access token early: one refresh renews it.
TEST_F(StoredSessionThread, RefusedTokenIsRefreshedOnce) {
  service->expire_access_tokens();
  EXPECT_TRUE(stored_session_accepted(path, service->mcp_url()));
  EXPECT_NE(stored_token(), issued.access_token);
  EXPECT_TRUE(service->is_valid_bearer(stored_token()));
  EXPECT_EQ(service->count("POST", "/token"), 1U);
}

// The grant was revoked: the refresh fails too, so login signs in anew.
TEST_F(StoredSessionThread, RevokedSessionSendsLoginToTheBrowser) {
  service->revoke_family(issued.family_id);
  EXPECT_FALSE(stored_session_accepted(path, service->mcp_url()));
  EXPECT_EQ(service->count("POST", "/token"), 1U);
  // A session for another URL, or none, is never accepted.
  EXPECT_FALSE(stored_session_accepted(path, "https://elsewhere.example/mcp"));
  EXPECT_FALSE(stored_session_accepted(sandbox.path("state/none.json"), service->mcp_url()));
}

}  // namespace
}  // namespace qm
