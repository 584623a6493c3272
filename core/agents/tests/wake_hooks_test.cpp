#include "core/agents/wake_hooks.hpp"

#include <gtest/gtest.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

const std::string kCommand = wake_hook_command("claude-code");

std::string install_ok(std::optional<std::string_view> text, std::span<const WakeHookEvent> events) {
  auto installed = plan_wake_hooks_install(text, kCommand, events);
  EXPECT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(installed.has_value() && installed->has_value());
  return installed.value_or(std::nullopt).value_or("");
}

TEST(WakeHooksInstall, MissingFileGetsEveryEventInOrder) {
  const auto events = wake_hook_events("claude-code");
  ASSERT_EQ(events.size(), 5u);
  const std::string text = install_ok(std::nullopt, events);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  const json::Object& hooks = parsed->find("hooks")->as_object();
  ASSERT_EQ(parsed->as_object().size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : hooks) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"PostToolUse", "SessionStart", "SessionEnd", "UserPromptSubmit", "Stop"}));
  EXPECT_EQ(
      text.rfind("{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"matcher\": \".*quillmesh_.*\",\n", 0),
      0u)
      << text;
  EXPECT_EQ(json::write_compact(hooks.find("Stop")->as_array()[0]),
            R"({"hooks":[{"type":"command","command":")" + kCommand + R"(","timeout":30}]})");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(wake_hook_events("hermes").size(), 1u);

  // Installing again changes nothing; a file of white space counts as absent.
  EXPECT_EQ(plan_wake_hooks_install(text, kCommand, events).value(), std::nullopt);
  EXPECT_EQ(install_ok(" \r\n\t\f", events), text);
}

TEST(WakeHooksInstall, KeepsOtherHooksAndNumberTexts) {
  const std::string text =
      "{\n    \"model\": \"x\",\n    \"cost\": 1.50,\n    \"hooks\": {\n      \"PostToolUse\": [\n"
      "        {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"other-tool\"}]},\n"
      "        {\"hooks\": [{\"type\": \"command\", \"command\": \"" +
      kCommand + " --verbose\"}]}\n      ]\n    }\n}";
  const std::vector<WakeHookEvent> events = {{"PostToolUse", ".*quillmesh_.*"}, {"Stop", std::nullopt}};
  const std::string out = install_ok(text, events);
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_NE(out.find("\"cost\": 1.50,"), std::string::npos) << out;
  EXPECT_EQ(parsed->find("hooks")->find("PostToolUse")->as_array().size(), 2u);  // substring match: installed
  EXPECT_EQ(parsed->find("hooks")->find("Stop")->as_array().size(), 1u);
  // The file's own four-space indentation and key order stay, and it still
  // ends without a line feed, as it did.
  EXPECT_EQ(out.rfind("{\n    \"model\": \"x\",\n    \"cost\": 1.50,\n    \"hooks\": {\n        \"PostToolUse\"", 0),
            0u)
      << out;
  EXPECT_FALSE(out.ends_with('\n'));
}

TEST(WakeHooksInstall, AFileWithoutHooksGetsThemIndentedAsItIsAndLosesThemByteForByte) {
  const std::string text = "{\n\t\"theme\": \"dark\",\n\t\"model\": \"opus\"\n}\n";
  const std::vector<WakeHookEvent> events = {{"Stop", std::nullopt}};
  const std::string out = install_ok(text, events);
  EXPECT_EQ(out,
            "{\n\t\"theme\": \"dark\",\n\t\"model\": \"opus\",\n\t\"hooks\": {\n\t\t\"Stop\": [\n\t\t\t{\n"
            "\t\t\t\t\"hooks\": [\n\t\t\t\t\t{\n\t\t\t\t\t\t\"type\": \"command\",\n\t\t\t\t\t\t\"command\": \"" +
                kCommand + "\",\n\t\t\t\t\t\t\"timeout\": 30\n\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n\t\t]\n\t}\n}\n");
  ASSERT_TRUE(json::parse(out).has_value());
}

TEST(WakeHooksInstall, RefusedShapes) {
  const std::vector<WakeHookEvent> events = {{"PostToolUse", std::nullopt}, {"Stop", std::nullopt}};
  EXPECT_EQ(plan_wake_hooks_install(R"({"hooks":[]})", kCommand, events).error(),
            "existing 'hooks' field is not a JSON object");
  EXPECT_EQ(plan_wake_hooks_install(R"({"hooks":{"Stop":{}}})", kCommand, events).error(),
            "existing 'hooks.Stop' field is not a JSON array");
  EXPECT_EQ(plan_wake_hooks_install("[]", kCommand, events).error(), "existing file is not a JSON object");
  EXPECT_EQ(plan_wake_hooks_install("{", kCommand, events).error(),
            "existing file is not valid JSON: " + json::parse("{").error().to_string());
}

class WakeHooksRemoval : public qm::testing::SandboxTest {
 protected:
  ConfigPlan plan;
};

TEST_F(WakeHooksRemoval, RemovesOnlyWholeProductGroups) {
  const std::string mixed = R"({"type":"command","command":"other"})";
  const std::string mine = R"({"type":"command","command":")" + kCommand + R"(","timeout":30})";
  const std::string path =
      sandbox.write("settings.json", R"({"hooks":{"PostToolUse":[{"matcher":"anything","hooks":[)" + mine +
                                         R"(]},{"hooks":[)" + mine + "," + mixed + R"(]}],"SessionStart":[{"hooks":[)" +
                                         mine + R"(]}],"Other":[{"hooks":[)" + mine + R"(]}],"Stop":[{"hooks":[]}]}})");
  const auto events = wake_hook_events("claude-code");
  auto removed = plan_wake_hook_removal(plan, path, kCommand, events);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "remove Quillmesh wake session hook");
  auto parsed = json::parse(*plan.changes[0].after);
  ASSERT_TRUE(parsed.has_value());
  const json::Value& hooks = *parsed->find("hooks");
  EXPECT_EQ(json::write_compact(*hooks.find("PostToolUse")), "[{\"hooks\":[" + mine + "," + mixed + "]}]");
  EXPECT_EQ(hooks.find("SessionStart"), nullptr);         // held only ours: goes
  EXPECT_EQ(hooks.find("Other")->as_array().size(), 1u);  // not an event asked for
  EXPECT_EQ(hooks.find("Stop")->as_array().size(), 1u);   // empty group is not the product's

  // Committed, a second removal finds nothing.
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  plan = {};
  EXPECT_EQ(plan_wake_hook_removal(plan, path, kCommand, events).value(), false);
  EXPECT_TRUE(plan.empty());
}

TEST_F(WakeHooksRemoval, NothingToRemove) {
  const auto events = wake_hook_events("codex");
  const std::string missing = sandbox.path("missing.json");
  EXPECT_EQ(plan_wake_hook_removal(plan, missing, "", events).value(), false);  // before the command check
  const std::string ws = sandbox.write("ws.json", "  \n");
  EXPECT_EQ(plan_wake_hook_removal(plan, ws, kCommand, events).value(), false);
  EXPECT_EQ(plan_wake_hook_removal(plan, ws, "", events).error().reason, "empty hook command");
  for (const char* text : {"[]", R"({"a":1})", R"({"hooks":[]})", R"({"hooks":{"Stop":{}}})"}) {
    const std::string p = sandbox.write("shape.json", text);
    EXPECT_EQ(plan_wake_hook_removal(plan, p, kCommand, events).value(), false) << text;
  }
  const std::string bad = sandbox.write("bad.json", "{,");
  EXPECT_EQ(
      plan_wake_hook_removal(plan, bad, kCommand, events).error().reason.rfind("existing file is not valid JSON: ", 0),
      0u);
  EXPECT_TRUE(plan.empty());
}

TEST_F(WakeHooksRemoval, InstallThenRemoveGivesBackTheUsersFile) {
  // A user's settings file, as written by hand or by the tool, before setup.
  const std::string mine = wake_hook_command("claude-code");
  const std::string own_hook =
      "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"Stop\": [\n      {\"hooks\": [{\"type\": \"command\", "
      "\"command\": \"notify-send done\"}]}\n    ],\n    \"Notification\": []\n  }\n}\n";
  struct Case {
    const char* name;
    std::string before;
    // The removal's text when it is not the file as it was before setup.
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"no hooks", "{\"theme\": \"dark\"}\n", std::nullopt},
      {"no hooks, several members, CRLF",
       "{\r\n\t\"model\": \"opus\",\r\n\t\"cost\": 1.50,\r\n\t\"env\": {\"A\": \"1\"}\r\n}\r\n", std::nullopt},
      {"empty object", "{}", std::nullopt},
      // The user's own hook and own empty list stay; only our lists go.
      {"own hooks", own_hook,
       "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"type\": \"command\",\n            \"command\": \"notify-send done\"\n          }\n        ]\n    "
       "  }\n"
       "    ],\n    \"Notification\": []\n  }\n}\n"},
  };
  const auto events = wake_hook_events("claude-code");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan = {};
    const std::string path = sandbox.write("settings.json", c.before);
    const std::string installed = install_ok(c.before, events);
    ASSERT_TRUE(json::parse(installed).has_value()) << installed;
    ASSERT_EQ(sandbox.write("settings.json", installed), path);
    auto removed = plan_wake_hook_removal(plan, path, mine, events);
    ASSERT_TRUE(removed.has_value() && *removed);
    ASSERT_EQ(plan.changes.size(), 1u);
    EXPECT_EQ(*plan.changes[0].after, c.after.value_or(c.before));
  }
}

TEST_F(WakeHooksRemoval, KeepsTheUsersEmptyListsAndHooksObject) {
  // Our groups removed from a planned install of a file whose "hooks" held
  // an empty list of the user's: the lists that held only ours go, the
  // user's empty list and the object holding it stay.
  const std::string path = sandbox.write("hooks.json", "{\n  \"hooks\": {\"Stop\": []}\n}\n");
  const std::string codex = wake_hook_command("codex");
  const std::vector<WakeHookEvent> events = {{"PostToolUse", ".*quillmesh_.*"}, {"SessionStart", std::nullopt}};
  auto installed = plan_wake_hooks_install(*read_file(path), codex, events);
  ASSERT_TRUE(installed.has_value() && installed->has_value());
  ASSERT_TRUE(plan_file_edit(plan, path, **installed, kInstallWakeHooksLabel, false).has_value());
  // Removal in the same plan works on the planned install.
  EXPECT_EQ(plan_wake_hook_removal(plan, path, codex, events).value(), true);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].after, "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n");
}

}  // namespace
}  // namespace qm
