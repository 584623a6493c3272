// Coding-tool detection with fake programs on PATH.
#include "core/clients/surfaces/tool_detection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/clients/surfaces/client_choice.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Tests how coding tools are found, with small scripts standing in for the real programs. A test
// puts them into a sandbox folder, makes that folder the search path and asks the detection
// functions for one tool or the list parser for a whole choice. Detection goes by executable files
// of known names, while the list also counts a tool the user chose whose setup is still there.
// PATH is set as well as the environment object, so that programs installed on the developer's
// machine do not change the results.
class ToolDetectionTest : public qm::testing::SandboxTest {
 protected:
  std::string fake_program(std::string_view dir, std::string_view name) {
    // The mode has to be set after the write, since a file without the execute bit does not count
    // as a program.
    const std::string path = sandbox.write(std::string(dir) + "/" + std::string(name), "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Takes the normal environment for the sandbox home and replaces just the search folders, so
  // that only the given ones are looked through.
  ToolEnvironment env_with(std::vector<std::string> dirs) {
    ToolEnvironment env = tool_environment(sandbox.home());
    env.path_dirs = std::move(dirs);
    return env;
  }
};

TEST_F(ToolDetectionTest, ProgramWinsOverTheDesktopApplication) {
  const std::string bin = sandbox.path("bin");
  const std::string codex = fake_program("bin", "codex");
  // The desktop application is present too. The checks below want it left unreported: once the
  // program is found, path is the only source and desktop_app stays empty.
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
  // Unset so that a Claude program named there on the developer's machine cannot turn this into a
  // case with an executable.
  sandbox.set_env("QM_CLAUDE_CLI", std::nullopt);
  sandbox.set_env("PATH", bin);
  // The desktop application alone makes the tool detected, but has_executable stays false, so
  // detected by itself does not mean there is a program to run.
  const auto app = detect_client_tool("claude", env_with({bin}));
  EXPECT_TRUE(app.detected);
  EXPECT_FALSE(app.has_executable);
  EXPECT_EQ(app.desktop_app, desktop);
  EXPECT_EQ(app.sources, (std::vector<std::string>{"desktop_app"}));

  // The same folder holds claude-desktop, which must not count for another tool.
  const auto none = detect_client_tool("grok", env_with({bin}));
  EXPECT_FALSE(none.detected);
  EXPECT_TRUE(none.sources.empty());
  // An unknown key is no error: the result carries the key back and says not detected.
  const auto unknown = detect_client_tool("no-such-tool", env_with({bin}));
  EXPECT_EQ(unknown.client, "no-such-tool");
  EXPECT_FALSE(unknown.detected);
  EXPECT_EQ(tool_detected_label("no-such-tool"), "no");
}

TEST_F(ToolDetectionTest, NonExecutableFilesDoNotCount) {
  const std::string bin = sandbox.path("bin");
  // The right name for Codex's desktop application, so the missing execute bit is the only reason
  // it is not found.
  sandbox.write("bin/chatgpt", "x");
  ::chmod(sandbox.path("bin/chatgpt").c_str(), 0644);
  EXPECT_FALSE(detect_client_desktop_app("codex", env_with({bin})));
  EXPECT_FALSE(detect_client_desktop_app("grok", env_with({bin})));
}

// What `all` stands for: a tool whose program is found, or one the user
// chose that still holds its setup; never a tool whose folders hold only
// what Quillmesh wrote into them while nobody chose it.
class ToolListTest : public ToolDetectionTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH", "QM_CLAUDE_CLI"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // Both programs are present, but only claude is also in the recorded choice. Codex thus shows
    // that a program is enough without being chosen.
    fake_program("bin", "claude");
    fake_program("bin", "codex");
    sandbox.set_env("PATH", sandbox.path("bin"));
    // Grok's program is gone, but the user chose it and its setup is there;
    // OpenCode holds the skill a sync wrote while nobody chose it.
    sandbox.write("home/.grok/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n");
    sandbox.write("home/.config/opencode/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n");
    // Hermes is recorded without any file of its own, the counterpart to OpenCode, which has a
    // file but is not recorded. Each lacks one of the two things a tool without a program needs.
    ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "grok", "hermes"}));
  }
};

TEST_F(ToolListTest, AToolIsInstalledByItsProgramOrAsAChosenToolStillSetUp) {
  const ToolEnvironment env = tool_environment(sandbox.home());
  struct Case {
    const char* client;
    bool installed;
  };
  // Hermes is chosen but neither its program nor its setup is there.
  for (const Case& c : {Case{"claude", true}, Case{"codex", true}, Case{"grok", true}, Case{"opencode", false},
                        Case{"hermes", false}, Case{"openclaw", false}}) {
    // Grok is the case that needs both halves of the rule: no program, but chosen and with its
    // skill file still in place.
    EXPECT_EQ(tool_installed(c.client, env), c.installed) << c.client;
  }
}

TEST_F(ToolListTest, AllStandsForTheInstalledToolsAndNamesTheOthers) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* text;
    Names keys;
    Names left_out;
  };
  // The word all is expanded where it stands, and a key already named is not repeated: hermes,all
  // gives hermes first and then the three installed tools. Naming a tool also takes it out of
  // left_out. Without all or both nothing is reported as left out, and empty parts between commas
  // are skipped, so a lone ",," succeeds with no keys.
  const Case cases[] = {
      {"all", {"claude", "codex", "grok"}, {"opencode", "hermes", "openclaw"}},
      {"both", {"claude", "codex", "grok"}, {"opencode", "hermes", "openclaw"}},
      // A tool named by its key stays, installed or not: the command judges it.
      {"hermes,all", {"hermes", "claude", "codex", "grok"}, {"opencode", "openclaw"}},
      {"all,openclaw,", {"claude", "codex", "grok", "openclaw"}, {"opencode", "hermes"}},
      {"opencode,codex", {"opencode", "codex"}, {}},
      {",,", {}, {}},
  };
  for (const Case& c : cases) {
    // No environment is passed in, so the result rests on the PATH and the recorded choice made in
    // SetUp.
    auto listed = parse_tool_list(c.text);
    ASSERT_TRUE(listed) << c.text << ": " << listed.error();
    EXPECT_EQ(listed->keys, c.keys) << c.text;
    EXPECT_EQ(listed->left_out, c.left_out) << c.text;
  }
  // One unknown key fails the whole list, although claude is valid, and the message names the key
  // and the ones that are accepted.
  auto unknown = parse_tool_list("claude,vscode");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown client 'vscode' (use claude,codex,grok,opencode,hermes,openclaw)");
  // A single name stands alone; with three, a comma parts the first two and "and" joins the last.
  // Keys are turned into display names, and the option given by the caller opens the line.
  EXPECT_EQ(left_out_not_installed_line("--clients", Names{"grok"}),
            "--clients all left out Grok: not installed on this machine");
  EXPECT_EQ(left_out_not_installed_line("--install-clients", Names{"opencode", "hermes", "openclaw"}),
            "--install-clients all left out OpenCode, Hermes and OpenClaw: not installed on this machine");
}

}  // namespace
}  // namespace qm
