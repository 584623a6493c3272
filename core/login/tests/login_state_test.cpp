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

// What a login run creates beside the surfaces goes too: the state records it
// adds, the planned files and the folders made for them; the records that
// existed come back as they were, and a retained revocation marker stays.
TEST_F(LoginState, RollbackTakesAwayWhatTheRunCreated) {
  sandbox.write("state/setup.json", "{\"schema\": 1}\n");
  const std::string skill = sandbox.home() + "/.grok/skills/quillmesh/SKILL.md";
  const std::string identity = sandbox.path("state/workspaces/production--acme/workspace-identity.json");
  const std::vector<std::string> files = {skill, identity};
  const auto before = qm::testing::list_tree(sandbox.root());
  auto snapshot = snapshot_login_state("https://app.quillmesh.com/mcp", files);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const LoginCreations creations = note_login_creations(*snapshot, files);
  auto handle = arm_login_recovery(std::move(*snapshot));
  sandbox.write("state/setup.json", "{\"schema\": 2}\n");
  sandbox.write("state/client-choice.json", "{}\n");
  sandbox.write("home/.grok/skills/quillmesh/SKILL.md", "skill\n");
  sandbox.write("state/workspaces/production--acme/workspace-identity.json", "{}\n");
  sandbox.write("state/pending-revoke-fam1.json", "{}\n");
  remove_login_creations(creations);
  EXPECT_EQ(restore_login_state("boom", std::move(handle)), "boom");
  remove_login_creations(creations);
  auto after = qm::testing::list_tree(sandbox.root());
  EXPECT_EQ(after["state/pending-revoke-fam1.json"], "420 file {}\n");
  after.erase("state/pending-revoke-fam1.json");
  EXPECT_EQ(after, before);
}

// The record of the bearers Quillmesh issued only grows during a run: a
// rollback neither puts an older copy back nor takes away one the run made,
// for a tool's file that another program changed meanwhile is kept as it is
// and may hold a bearer the run issued.
TEST_F(LoginState, RollbackKeepsTheRecordOfIssuedBearers) {
  const char* const kBefore = "{\"schema\": 1, \"bearers\": [{\"token_fingerprint\": \"aaaa\"}]}\n";
  const char* const kDuring =
      "{\"schema\": 1, \"bearers\": [{\"token_fingerprint\": \"aaaa\"}, {\"token_fingerprint\": \"bbbb\"}]}\n";
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "the record was there" : "the run made the record");
    ::unlink(sandbox.path("state/issued-bearers.json").c_str());
    if (existed) sandbox.write("state/issued-bearers.json", kBefore);
    auto snapshot = snapshot_login_state("https://app.quillmesh.com/mcp");
    ASSERT_TRUE(snapshot) << snapshot.error();
    const LoginCreations creations = note_login_creations(*snapshot, {});
    auto handle = arm_login_recovery(std::move(*snapshot));
    sandbox.write("state/issued-bearers.json", kDuring);
    EXPECT_EQ(restore_login_state("boom", std::move(handle)), "boom");
    remove_login_creations(creations);
    EXPECT_EQ(qm::testing::list_tree(sandbox.root())["state/issued-bearers.json"], std::string("420 file ") + kDuring);
  }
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
