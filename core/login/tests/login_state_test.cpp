#include "core/login/login_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/environment_switch/switch_recovery.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/environments/environment_registry.hpp"

namespace qm {
namespace {

class LoginState : public qm::testing::SandboxTest {
 protected:
  LoginState() {
    qm::testing::use_default_tool_homes(sandbox);
    qm::testing::write_six_tool_home(sandbox);
  }
};

TEST_F(LoginState, ProfileFollowsTheExactUrl) {
  struct Case {
    std::string url;
    std::string profile;
  };
  const Case cases[] = {
      {production_mcp_url(), "production"},
      {staging_mcp_url(), "staging"},
      {production_mcp_url() + "/", "legacy"},
      {"http://127.0.0.1:9/mcp", "legacy"},
      {"", "legacy"},
  };
  for (const Case& c : cases) EXPECT_EQ(login_profile_for_url(c.url), c.profile) << c.url;
}

TEST_F(LoginState, RestoreAfterAFailurePutsEverythingBackAndKeepsTheMessage) {
  const auto before = qm::testing::list_tree(sandbox.root());
  auto snapshot = snapshot_login_state("https://staging.quillmesh.com/mcp");
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto handle = arm_login_recovery(std::move(*snapshot));
  qm::testing::apply_sample_change(sandbox);
  ASSERT_NE(qm::testing::list_tree(sandbox.root()), before);
  EXPECT_EQ(restore_login_state("client setup failed: boom", std::move(handle)), "client setup failed: boom");
  EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
}

TEST_F(LoginState, SnapshotFailureHidesTheUnderlyingText) {
  // A state directory below a regular file cannot be created.
  sandbox.set_env("QM_STATE_DIR", sandbox.path("state/manifest.json/inner"));
  auto snapshot = snapshot_login_state("http://127.0.0.1:9/mcp");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "could not snapshot login state");
}

}  // namespace
}  // namespace qm
