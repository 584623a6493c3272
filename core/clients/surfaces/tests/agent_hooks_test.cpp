// Session hooks: the merge into existing hooks files, its refusals, the mode
// and link rules of the rewrite, and the targets of install and repair.
#include "core/clients/surfaces/agent_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Fixture of the hook tests. CODEX_HOME is cleared first because the repair targets follow it: a
// value from the outer environment would move Codex's hooks file out of the sandbox home. A test
// that needs the variable sets it itself.
class AgentHooksTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override { sandbox.set_env("CODEX_HOME", std::nullopt); }
  // The result has three outcomes: an error text when the file is refused, true when the hooks
  // were written, false when they were already there. Command and events come from the same
  // runtime, so the two match.
  std::expected<bool, std::string> ensure(const std::string& path, std::string_view runtime = "claude-code") {
    const auto events = wake_hook_events(runtime);
    return ensure_agent_hook(path, wake_hook_command(runtime), events);
  }
};

TEST_F(AgentHooksTest, EmptyFilesGetTheFullStructure) {
  // None of these texts is valid JSON, yet each counts as an empty document and not as a parse
  // error, unlike the broken texts of the refusal test.
  for (const char* text : {"", "\n", " \r\n\t"}) {
    const std::string path = sandbox.write("home/.claude/settings.json", text);
    auto done = ensure(path);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    // The ordered variant keeps keys in file order. The plain json type would sort them, and the
    // check of the event order below would then prove nothing.
    const auto doc = nlohmann::ordered_json::parse(sandbox.read("home/.claude/settings.json"));
    std::vector<std::string> events;
    for (const auto& [name, _] : doc["hooks"].items()) events.push_back(name);
    EXPECT_EQ(events,
              (std::vector<std::string>{"PostToolUse", "SessionStart", "SessionEnd", "UserPromptSubmit", "Stop"}));
    EXPECT_EQ(doc["hooks"]["PostToolUse"][0]["matcher"], ".*quillmesh_.*");
    // The dump is compact and ordered, so this also fixes the key order inside the hook and shows
    // that the group has no matcher, unlike the PostToolUse one.
    EXPECT_EQ(
        doc["hooks"]["SessionStart"][0].dump(),
        R"({"hooks":[{"type":"command","command":"quillmesh agent hook-event --runtime claude-code","timeout":30}]})");
    EXPECT_TRUE(sandbox.read("home/.claude/settings.json").ends_with("}\n"));
  }
}

// Stop holds only a foreign command, so a second group is appended there. The PostToolUse command
// contains the wanted one between a path prefix and an extra flag, which counts as present even
// under the matcher "Bash", so that event stays at one group.
TEST_F(AgentHooksTest, MergeKeepsOtherContentAndCountsSubstringMatches) {
  const std::string path = sandbox.write("home/.claude/settings.json", R"({
  "env": {"SECRET": "x"},
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "other-tool stop"}]}],
    "PostToolUse": [{"matcher": "Bash", "hooks": [{"type": "command",
      "command": "/usr/local/bin/quillmesh agent hook-event --runtime claude-code --verbose"}]}]
  },
  "theme": "dark"
})");
  ASSERT_TRUE(*ensure(path));
  const auto doc = nlohmann::ordered_json::parse(sandbox.read("home/.claude/settings.json"));
  std::vector<std::string> top;
  for (const auto& [name, _] : doc.items()) top.push_back(name);
  EXPECT_EQ(top, (std::vector<std::string>{"env", "hooks", "theme"}));
  std::vector<std::string> events;
  for (const auto& [name, _] : doc["hooks"].items()) events.push_back(name);
  // Events already in the file keep their places, and the three it lacked follow in the order of
  // the full structure.
  EXPECT_EQ(events,
            (std::vector<std::string>{"Stop", "PostToolUse", "SessionStart", "SessionEnd", "UserPromptSubmit"}));
  EXPECT_EQ(doc["hooks"]["PostToolUse"].size(), 1u);
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "other-tool stop");
  EXPECT_EQ(doc["env"]["SECRET"], "x");
  // A second run changes nothing.
  const std::string before = sandbox.read("home/.claude/settings.json");
  auto again = ensure(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(sandbox.read("home/.claude/settings.json"), before);
}

TEST_F(AgentHooksTest, RefusesFilesOfTheWrongShapeAndLeavesThem) {
  // The cases go one level deeper each time: the text, the root, the hooks object, one event. The
  // first message ends in a colon because the parser's detail follows it, hence the prefix
  // comparison below.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{ nope", "existing file is not valid JSON: "},
      {"[]", "existing file is not a JSON object"},
      {R"({"hooks": []})", "existing 'hooks' field is not a JSON object"},
      {R"({"hooks": {"SessionStart": {}}})", "existing 'hooks.SessionStart' field is not a JSON array"},
  };
  for (const auto& [text, message] : cases) {
    const std::string path = sandbox.write("home/.claude/settings.json", text);
    auto refused = ensure(path);
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(refused.error().starts_with(message)) << refused.error();
    EXPECT_EQ(sandbox.read("home/.claude/settings.json"), text);
  }
  // A raw 0xff byte can't occur in UTF-8, so this text is refused although its brackets and quotes
  // are in order.
  const std::string bad = sandbox.write("home/.claude/settings.json", "{\"a\":\"\xff\"}");
  EXPECT_FALSE(ensure(bad));
}

TEST_F(AgentHooksTest, RewriteKeepsModeAndWritesThroughALink) {
  // The settings path is a link into another folder. A rewrite that renamed a new file over the
  // link would leave a plain file there and the real one stale.
  const std::string real = sandbox.write("dotfiles/claude-settings.json", "{\"env\":{\"K\":\"v\"}}\n");
  ::chmod(real.c_str(), 0600);
  ::mkdir(sandbox.path("home/.claude").c_str(), 0700);
  const std::string link = sandbox.path("home/.claude/settings.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(*ensure(link));
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the file behind it.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(sandbox.read("dotfiles/claude-settings.json").find("hook-event"), std::string::npos);
}

// With CODEX_HOME set, the home targets still name .codex under the home folder, while the repair
// targets name the folder of the variable.
TEST_F(AgentHooksTest, HomeTargetsIgnoreCodexHomeWhileRepairFollowsIt) {
  sandbox.set_env("CODEX_HOME", sandbox.path("codex"));
  auto targets = home_hook_targets();
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<HookTarget>{{sandbox.home() + "/.claude/settings.json", "claude-code"},
                                               {sandbox.home() + "/.codex/hooks.json", "codex"}}));
  EXPECT_TRUE(managed_hook_clients().empty());
  // Grok is a client in the manifest but yields no hook target, so only Codex is left.
  sandbox.write("state/manifest.json", R"({"clients":"codex,grok"})");
  EXPECT_EQ(managed_hook_clients(), (std::vector<HookTarget>{{sandbox.path("codex") + "/hooks.json", "codex"}}));
  ensure_agent_hooks_current();
  EXPECT_NE(sandbox.read("codex/hooks.json").find("--runtime codex"), std::string::npos);
  // The manifest doesn't name Claude, so the repair must not create its settings file.
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.claude/settings.json"));
  // An empty HOME leaves no folder to build the paths from, which is an error and not an empty
  // list.
  sandbox.set_env("HOME", "");
  EXPECT_FALSE(home_hook_targets());
}

// Without a usable manifest the repair follows the product's traces in the
// hook clients' own files; traces in other clients' files add no target.
TEST_F(AgentHooksTest, RepairTargetsFollowTracesWhenTheManifestNamesNoClient) {
  sandbox.write("home/.claude.json",
                R"({"mcpServers": {"quill-mesh": {"type": "http", "url": "https://q.example/mcp"}}})");
  sandbox.write("home/.grok/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://q.example/mcp\"\n");
  // Entries at a server none of the user's environments is on are the
  // user's own: no hook goes anywhere for them. On an environment's origin an
  // entry without a credential is Quillmesh's only where a record names its
  // tool.
  EXPECT_TRUE(managed_hook_clients().empty());
  const std::vector<HookTarget> claude_only{{sandbox.home() + "/.claude/settings.json", "claude-code"}};
  // The URL makes the Claude entry one on an environment's origin, but it has no credential and no
  // record names its tool, so it still gives no target.
  sandbox.write("state/manifest.json", R"({"url":"https://q.example/mcp"})");
  EXPECT_TRUE(managed_hook_clients().empty());
  // An unknown name in the list is passed over and doesn't spoil the known one beside it.
  sandbox.write("state/manifest.json", R"({"url":"https://q.example/mcp","clients":"claude,bogus"})");
  EXPECT_EQ(managed_hook_clients(), claude_only);
  // A manifest that names Codex decides alone: Codex is a target without any file of its own, and
  // the Claude entry adds none.
  sandbox.write("state/manifest.json", R"({"url":"https://q.example/mcp","clients":"codex"})");
  EXPECT_EQ(managed_hook_clients(), (std::vector<HookTarget>{{sandbox.home() + "/.codex/hooks.json", "codex"}}));
}

// The repair call gives back no result to check, so the proof is that it returns and that the
// file, valid JSON with an array at its root, keeps its bytes.
TEST_F(AgentHooksTest, RepairSwallowsABrokenFile) {
  sandbox.write("state/manifest.json", R"({"clients":"claude"})");
  sandbox.write("home/.claude/settings.json", "[1]");
  ensure_agent_hooks_current();
  EXPECT_EQ(sandbox.read("home/.claude/settings.json"), "[1]");
}

}  // namespace
}  // namespace qm
