/*
 * Checks how environment names become paths under the state directory, and how the active
 * environment and workspace are found from the files there. The name tests work on plain strings;
 * the others lay out files in a sandbox and call the resolvers again after each change, so they
 * also rely on those reading the files afresh.
 */
#include "core/state/environment_profiles.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(EnvironmentProfiles, NameRules) {
  for (const std::string& name : std::vector<std::string>{"prod", "a", "env-2.test_x", std::string(64, 'x')}) {
    EXPECT_TRUE(is_valid_environment_name(name)) << name;
  }
  // Length is tested on both sides of the limit, 64 accepted and 65 refused. A leading "-" or "."
  // is refused, which also rules out "." and ".." as path components.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "-prod", ".hidden", "pr od", "prod/x", std::string(65, 'x')}) {
    EXPECT_FALSE(is_valid_environment_name(name)) << name;
  }
  // Attachment names are stricter than environment names: a dot inside is fine in "env-2.test_x"
  // but refused here.
  EXPECT_FALSE(attachment_record_path("/s", "my.attach").has_value());
  EXPECT_EQ(attachment_record_path("/s", "laptop_1"), "/s/attachments/laptop_1.json");
  EXPECT_EQ(environment_profile_dir("/s", "prod"), "/s/envs/prod");
  EXPECT_EQ(environment_manifest_path("/s", "prod"), "/s/envs/prod/manifest.json");
  // A trailing slash on the state directory must not be doubled in the result.
  EXPECT_EQ(environment_oauth_path("/s/", "prod"), "/s/envs/prod/oauth.json");
  EXPECT_FALSE(environment_oauth_path("/s", "..").has_value());
}

class WorkspaceState : public qm::testing::SandboxTest {
 protected:
  std::string s() const { return sandbox.state_dir(); }
};

TEST_F(WorkspaceState, ActivePointerFirstLine) {
  struct Case {
    const char* content;
    std::optional<std::string> name;
  };
  // Only the first line counts, trimmed of spaces and the carriage return. In "\nprod\n" that line
  // is empty, so the answer is nothing and "prod" is not picked up from the second.
  const Case cases[] = {
      {"  staging \n", "staging"},  {"staging\r\nother", "staging"}, {"\nprod\n", std::nullopt},
      {"bad name\n", std::nullopt}, {"\xff\n", std::nullopt},
  };
  for (const Case& c : cases) {
    sandbox.write("state/active", c.content);
    EXPECT_EQ(read_active_environment_raw(s()), c.name) << c.content;
  }
}

TEST_F(WorkspaceState, PerWorkspaceDirectory) {
  // With no active environment, the state directory itself serves as the workspace directory.
  EXPECT_EQ(active_workspace_state_dir(s()), s());
  sandbox.write("state/active", "prod\n");
  sandbox.write("state/manifest.json", R"({"workspace": "acme"})");
  EXPECT_EQ(active_workspace_state_dir(s()), s() + "/workspaces/prod--acme");
  // A workspace name that is too long, or holds a space, falls back to "default" rather than
  // failing.
  EXPECT_EQ(workspace_state_dir(s(), std::string("prod"), std::string(129, 'w')), s() + "/workspaces/prod--default");
  EXPECT_EQ(workspace_state_dir(s(), std::string("prod"), "a b"), s() + "/workspaces/prod--default");
  EXPECT_EQ(workspace_state_dir(s(), std::nullopt, "acme"), s());
}

TEST_F(WorkspaceState, ResolveWorkspaceId) {
  sandbox.write("state/manifest.json", R"({"workspace": "acme", "workspace_id": "id-1"})");
  EXPECT_EQ(resolve_workspace_id(s()), (WorkspaceIdentity{"acme", "id-1"}));
  const std::string uuid = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  // An empty workspace_id counts as absent. The workspace value has the form of a UUID, so it
  // serves as both name and id.
  sandbox.write("state/manifest.json", R"({"workspace": ")" + uuid + R"(", "workspace_id": ""})");
  EXPECT_EQ(resolve_workspace_id(s()), (WorkspaceIdentity{uuid, uuid}));

  sandbox.write("state/active", "prod");
  // A workspace_id that is not a string is passed over, and "acme" is no UUID, so the id comes
  // from the identity file in the workspace's own directory.
  sandbox.write("state/manifest.json", R"({"workspace": "acme", "workspace_id": 5})");
  sandbox.write("state/workspaces/prod--acme/workspace-identity.json", R"({"schema": 1, "id": "ws_9"})");
  EXPECT_EQ(resolve_workspace_id(s()), (WorkspaceIdentity{"acme", "ws_9"}));
  // An unusable identity file costs only the id; the workspace name is still reported.
  for (const char* identity : {R"({"id": 7})", R"({"id": ""})", R"({"id": "a b"})", "not json"}) {
    sandbox.write("state/workspaces/prod--acme/workspace-identity.json", identity);
    EXPECT_EQ(resolve_workspace_id(s()), (WorkspaceIdentity{"acme", ""})) << identity;
  }
}

}  // namespace
}  // namespace qm
