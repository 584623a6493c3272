// Coding-tool detection with fake programs on PATH.
#include "core/clients/surfaces/tool_detection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ToolDetectionTest : public qm::testing::SandboxTest {
 protected:
  std::string fake_program(std::string_view dir, std::string_view name) {
    const std::string path = sandbox.write(std::string(dir) + "/" + std::string(name), "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  ToolEnvironment env_with(std::vector<std::string> dirs) {
    ToolEnvironment env = tool_environment(sandbox.home());
    env.path_dirs = std::move(dirs);
    return env;
  }
};

TEST_F(ToolDetectionTest, ProgramWinsOverTheDesktopApplication) {
  const std::string bin = sandbox.path("bin");
  const std::string codex = fake_program("bin", "codex");
  fake_program("bin", "chatgpt");
  sandbox.set_env("PATH", bin);
  const auto found = detect_client_tool("codex", env_with({bin}));
  EXPECT_TRUE(found.detected);
  EXPECT_TRUE(found.has_executable);
  EXPECT_EQ(found.executable, codex);
  EXPECT_EQ(found.sources, (std::vector<std::string>{"path"}));
  EXPECT_FALSE(found.desktop_app);
  EXPECT_EQ(found.program, "codex");
}

TEST_F(ToolDetectionTest, DesktopApplicationAloneAndNothingAtAll) {
  const std::string bin = sandbox.path("apps");
  const std::string desktop = fake_program("apps", "claude-desktop");
  sandbox.set_env("QM_CLAUDE_CLI", std::nullopt);
  sandbox.set_env("PATH", bin);
  const auto app = detect_client_tool("claude", env_with({bin}));
  EXPECT_TRUE(app.detected);
  EXPECT_FALSE(app.has_executable);
  EXPECT_EQ(app.desktop_app, desktop);
  EXPECT_EQ(app.sources, (std::vector<std::string>{"desktop_app"}));

  const auto none = detect_client_tool("grok", env_with({bin}));
  EXPECT_FALSE(none.detected);
  EXPECT_TRUE(none.sources.empty());
  const auto unknown = detect_client_tool("no-such-tool", env_with({bin}));
  EXPECT_EQ(unknown.client, "no-such-tool");
  EXPECT_FALSE(unknown.detected);
  EXPECT_EQ(tool_detected_label("no-such-tool"), "no");
}

TEST_F(ToolDetectionTest, NonExecutableFilesDoNotCount) {
  const std::string bin = sandbox.path("bin");
  sandbox.write("bin/chatgpt", "x");
  ::chmod(sandbox.path("bin/chatgpt").c_str(), 0644);
  EXPECT_FALSE(detect_client_desktop_app("codex", env_with({bin})));
  EXPECT_FALSE(detect_client_desktop_app("grok", env_with({bin})));
}

}  // namespace
}  // namespace qm
