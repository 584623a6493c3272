/*
 * Checks how an agent's command line program is found on disk and how found programs become
 * registry entries. The fixture clears the variables that steer the search and points PATH into a
 * sandbox, and the tests then plant small executable files and ask which one wins. Variables and
 * files change in the middle of a test, so the order of the steps matters. The last test goes on
 * from the search to the registry file and checks what is added, kept or refused.
 */
#include "core/agents/agent_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/agents/runtime_registry.hpp"
#include "testing/sandbox.hpp"

namespace {

class AgentDiscoveryTest : public qm::testing::SandboxTest {
 protected:
  // The sandbox PATH is set after the clearing loop, which also removes PATH. Without both steps,
  // tools installed on the machine running the tests could be found and change the results.
  AgentDiscoveryTest() {
    for (const char* name : {"PATH", "QM_CLAUDE_CLI", "QM_GROK_CLI", "CODEX_HOME", "HERMES_HOME", "OPENCLAW_STATE_DIR",
                             "PNPM_HOME", "APPDATA", "LOCALAPPDATA"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("PATH", sandbox.path("usr-bin"));
  }
  std::string program(const std::string& relative_to_home, mode_t mode = 0755) {
    const std::string path = sandbox.write("home/" + relative_to_home, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The environment is built anew for each lookup, so a `set_env` made between two `find` calls
  // takes effect in the second.
  qm::ToolEnvironment env() const { return qm::tool_environment(sandbox.home()); }
  std::optional<qm::FoundAgentExecutable> find(const std::string& name) const {
    return qm::find_agent_executable(name, qm::agent_cli_program(name), env());
  }
  std::string registry() const { return sandbox.state_dir() + "/runtimes.json"; }
};

TEST_F(AgentDiscoveryTest, OverridesAreUsedAsTheyStand) {
  EXPECT_EQ(qm::agent_cli_program("claude"), "claude");
  EXPECT_EQ(qm::agent_cli_program("codex"), "codex");
  // A set but empty override still counts and gives an empty program name, whereas one that is not
  // valid UTF-8 is passed over for the plain name.
  sandbox.set_env("QM_CLAUDE_CLI", "");
  EXPECT_EQ(qm::agent_cli_program("claude"), "");
  sandbox.set_env("QM_GROK_CLI", "\xff");
  EXPECT_EQ(qm::agent_cli_program("grok"), "grok");

  // The override names a program outside the usual folders, while a second `claude` in
  // `.local/bin` would be found by its plain name. The result must be the first, reported with
  // source `path`.
  const std::string tool = program("opt/tools/claude");
  program(".local/bin/claude");
  sandbox.set_env("QM_CLAUDE_CLI", tool);
  EXPECT_EQ(find("claude"), (qm::FoundAgentExecutable{tool, "path"}));
  // A missing override is never replaced by the plain name.
  sandbox.set_env("QM_CLAUDE_CLI", sandbox.path("nowhere/claude"));
  EXPECT_EQ(find("claude"), std::nullopt);
}

TEST_F(AgentDiscoveryTest, PathComesFirstThenTheToolsOwnFolders) {
  const std::string grok = program(".grok/bin/grok");
  EXPECT_EQ(find("grok"), (qm::FoundAgentExecutable{grok, "install_dir"}));
  // The copy in `.grok/bin` stays in place, so this second lookup proves the precedence of PATH
  // and not just that a program is found.
  const std::string on_path = sandbox.write("usr-bin/grok", "");
  ::chmod(on_path.c_str(), 0755);
  EXPECT_EQ(find("grok"), (qm::FoundAgentExecutable{on_path, "path"}));

  const std::string codex = program(".codex/packages/standalone/current/bin/codex");
  program(".local/bin/codex");
  EXPECT_EQ(find("codex"), (qm::FoundAgentExecutable{codex, "install_dir"}));
  // Moving CODEX_HOME to a folder without a program takes the default `.codex` copy out of the
  // search, and the lookup falls through to `.local/bin`.
  sandbox.set_env("CODEX_HOME", sandbox.path("codex-home"));
  EXPECT_EQ(find("codex")->path, sandbox.home() + "/.local/bin/codex");

  program(".hermes/bin/hermes", 0644);  // not executable
  EXPECT_EQ(find("hermes"), std::nullopt);
}

TEST_F(AgentDiscoveryTest, VersionManagersAndPnpm) {
  program(".nvm/versions/node/v20.1.0/bin/opencode");
  // The expected winner is neither the highest nor the lowest version. The names compare as text,
  // where `v18.19.0` comes before `v20.1.0` and `v9.11.2` because 1 < 2 < 9.
  const std::string v18 = program(".nvm/versions/node/v18.19.0/bin/opencode");
  program(".nvm/versions/node/v9.11.2/bin/opencode");
  EXPECT_EQ(find("opencode")->path, v18);
  const std::string volta = program(".volta/bin/opencode");
  EXPECT_EQ(find("opencode")->path, volta);

  const std::string pnpm = program(".local/share/pnpm/hermes");
  // An empty PNPM_HOME acts like an unset one, so the default pnpm folder is searched.
  sandbox.set_env("PNPM_HOME", "");
  EXPECT_EQ(find("hermes")->path, pnpm);
  const std::string custom = program("pnpm-home/hermes");
  sandbox.set_env("PNPM_HOME", sandbox.home() + "/pnpm-home");
  EXPECT_EQ(find("hermes")->path, custom);

  const auto dirs = qm::agent_install_dirs("claude", env());
  const std::string h = sandbox.home();
  EXPECT_EQ(dirs.front(), h + "/.claude/local");
  EXPECT_EQ(dirs[1], h + "/.local/bin");
  EXPECT_EQ(dirs.back(), h + "/pnpm-home");
}

TEST_F(AgentDiscoveryTest, RelativePathEntriesGiveAbsolutePaths) {
  const std::string tool = sandbox.write("rel/bin/codex", "");
  ::chmod(tool.c_str(), 0755);
  // The working directory belongs to the whole process. It is restored right after the lookup and
  // before the result is asserted, because a failing ASSERT returns at once and would leave later
  // tests in the wrong folder.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(sandbox.path("rel").c_str()), 0);
  sandbox.set_env("PATH", "bin");
  const auto found = find("codex");
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, tool);
  EXPECT_EQ(found->detection_source, "path");
}

TEST_F(AgentDiscoveryTest, RegistrationAddsOnlyNewRuntimes) {
  // Nothing found: the missing registry stays missing.
  auto added = qm::register_detected_runtimes(registry(), env());
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(::access(registry().c_str(), F_OK), -1);

  program(".local/bin/claude");
  program(".local/bin/codex");
  // `codex` is both installed and registered, with a custom template and disabled. Registration
  // must leave that entry as it is and add just `claude-code`, which sorts in front of it.
  ASSERT_TRUE(qm::save_runtime_registry(
      registry(), qm::RuntimeRegistry{1, {qm::RuntimeEntry{"codex", "my-codex run", "/work", false}}}));
  added = qm::register_detected_runtimes(registry(), env());
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, std::vector<std::string>{"claude-code"});
  auto loaded = qm::load_runtime_registry(registry());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->runtimes, (std::vector<qm::RuntimeEntry>{
                                  {"claude-code", "claude --allowedTools mcp__quill-mesh -p", std::nullopt, true},
                                  {"codex", "my-codex run", "/work", false}}));

  // Nothing new: the file is not rewritten.
  struct stat before {};
  ::stat(registry().c_str(), &before);
  // A trailing space is still valid JSON, but a rewrite would drop it, so its survival shows that
  // the file was not written.
  sandbox.write("state/runtimes.json", sandbox.read("state/runtimes.json") + " ");
  added = qm::register_detected_runtimes(registry(), env());
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());
  EXPECT_TRUE(sandbox.read("state/runtimes.json").ends_with("}\n "));

  // A registry that does not load is reported and left alone.
  sandbox.write("state/runtimes.json", "{\"schema\": 2}");
  program(".local/bin/grok");
  EXPECT_FALSE(qm::register_detected_runtimes(registry(), env()));
  EXPECT_EQ(sandbox.read("state/runtimes.json"), "{\"schema\": 2}");
}

}  // namespace
