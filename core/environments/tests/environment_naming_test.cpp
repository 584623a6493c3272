// The environment a sign-in to a custom server makes: the first custom
// server keeps "legacy", a second one gets a name of its own from its host,
// and a server signed in to before finds its profile again.
#include "core/environments/environment_naming.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class EnvironmentNaming : public qm::testing::SandboxTest {
 protected:
  void profile(std::string_view name, std::string_view url) {
    sandbox.write("state/envs/" + std::string(name) + "/manifest.json",
                  url.empty() ? std::string("{}") : R"({"url": ")" + std::string(url) + R"("})");
  }
  std::string name_for(std::string_view url) { return custom_environment_name(sandbox.state_dir(), url); }
};

TEST_F(EnvironmentNaming, FirstServerKeepsLegacyAndASecondGetsItsHost) {
  // Nothing signed in yet, or a "legacy" folder that holds no server and no session.
  EXPECT_EQ(name_for("http://127.0.0.1:4000/mcp"), "legacy");
  profile("legacy", "");
  EXPECT_EQ(name_for("http://127.0.0.1:4000/mcp"), "legacy");
  sandbox.write("state/envs/legacy/oauth.json", "{}");
  EXPECT_NE(name_for("http://127.0.0.1:4000/mcp"), "legacy");  // a session is kept, whatever its manifest

  profile("legacy", "https://first.example/mcp");
  EXPECT_EQ(name_for("https://first.example/mcp"), "legacy");
  EXPECT_EQ(name_for("https://Team.Example:8443/mcp"), "team.example");
  EXPECT_EQ(name_for("http://[::1]:9/mcp"), "1");

  // Names in use are passed over: built-ins, registry entries, profile folders.
  profile("127.0.0.1", "http://127.0.0.1:4000/mcp");
  EXPECT_EQ(name_for("http://127.0.0.1:4000/mcp"), "127.0.0.1");  // its own profile
  EXPECT_EQ(name_for("http://127.0.0.1:5000/mcp"), "127.0.0.1-2");
  profile("127.0.0.1-2", "http://127.0.0.1:5000/mcp");
  EXPECT_EQ(name_for("http://127.0.0.1:6000/mcp"), "127.0.0.1-3");
  sandbox.write("state/environments.json", R"({"environments": {"team.example": {"mcpUrl": "https://t/mcp"}}})");
  EXPECT_EQ(name_for("https://team.example/mcp"), "team.example-2");
  EXPECT_EQ(name_for("https://staging/mcp"), "staging-2");
  // An empty folder of that name holds nothing to keep.
  std::filesystem::create_directories(sandbox.path("state/envs/other.example"));
  EXPECT_EQ(name_for("https://other.example/mcp"), "other.example");
  sandbox.write("state/envs/.hidden/manifest.json", "{}");
  const std::vector<std::string> expected = {"127.0.0.1", "127.0.0.1-2", "legacy", "other.example"};
  EXPECT_EQ(environment_profile_names(sandbox.state_dir()), expected);
}

}  // namespace
}  // namespace qm
