#include "core/agents/tool_environment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/sandbox.hpp"

namespace {

using ToolEnvironmentTest = qm::testing::SandboxTest;

TEST_F(ToolEnvironmentTest, ReadsItsVariables) {
  const std::string home = sandbox.home();
  sandbox.set_env("PATH", "/usr/bin::/bin:");
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", "");
  sandbox.set_env("CODEX_HOME", "  ");
  sandbox.set_env("HERMES_HOME", " \t");
  sandbox.set_env("OPENCLAW_STATE_DIR", "  /srv/claw ");
  sandbox.set_env("PNPM_HOME", "");
  sandbox.set_env("APPDATA", std::nullopt);
  sandbox.set_env("LOCALAPPDATA", "C:\\x");
  qm::ToolEnvironment env = qm::tool_environment(home);
  EXPECT_EQ(env.home, home);
  EXPECT_EQ(env.path_dirs, (std::vector<std::string>{"/usr/bin", "/bin"}));
  EXPECT_TRUE(env.path_extensions.empty());
  EXPECT_EQ(env.application_dirs, (std::vector<std::string>{"/Applications", home + "/Applications"}));
  EXPECT_EQ(env.codex_home, "  ");
  EXPECT_EQ(env.hermes_home, home + "/.hermes");
  EXPECT_EQ(env.openclaw_state_dir, "/srv/claw");
  EXPECT_EQ(env.pnpm_home, std::nullopt);
  EXPECT_EQ(env.appdata, std::nullopt);
  EXPECT_EQ(env.local_appdata, std::optional<std::string>("C:\\x"));
  EXPECT_EQ(env.platform, qm::Platform::linux_os);

  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", "/opt/apps");
  sandbox.set_env("CODEX_HOME", std::nullopt);
  sandbox.set_env("HERMES_HOME", "\xff");
  sandbox.set_env("PATH", std::nullopt);
  env = qm::tool_environment(home);
  EXPECT_EQ(env.application_dirs, (std::vector<std::string>{"/opt/apps"}));
  EXPECT_EQ(env.codex_home, home + "/.codex");
  EXPECT_EQ(env.hermes_home, home + "/.hermes");
  EXPECT_TRUE(env.path_dirs.empty());
}

}  // namespace
