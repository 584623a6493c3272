// The plan digest moves with what would be removed, and only with that.
#include "core/uninstall/uninstall_digest.hpp"

#include <gtest/gtest.h>

#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

class UninstallDigestTest : public InstallMachine {
 protected:
  void SetUp() override {
    InstallMachine::SetUp();
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME"}) {
      sandbox.set_env(name, std::nullopt);
    }
    make_standalone();
    store(user_record_path(), standalone_record());
    running_.reset();
    running_.emplace(*resolve_fully(standalone_exe()));
    for (const auto& file : builtin_skill_bundle())
      sandbox.write("home/.claude/skills/quillmesh/" + std::string(file.name), file.text);
  }
  std::string digest() {
    auto plan = build_uninstall_plan(true, false);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? uninstall_plan_digest(*plan, native_uninstall_items()) : std::string();
  }
};

TEST_F(UninstallDigestTest, StableUntilSomethingToRemoveChanges) {
  const std::string first = digest();
  ASSERT_EQ(first.size(), 64U);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest(), first);

  // The user's own state may change: its steps are not hashed.
  sandbox.write("state/logs/today.log", "more");
  sandbox.write("state/environments.json", "{}");
  EXPECT_EQ(digest(), first);

  // Inside the program root.
  sandbox.write("state/cli/bin/quillmesh.prev", "p1");
  const std::string program_changed = digest();
  EXPECT_NE(program_changed, first);

  // A new skill file outside the state directory.
  sandbox.write("home/.claude/skills/notes/SKILL.md", "a");
  sandbox.write("state/skills/notes.claude.provenance", "{\"slug\": \"notes\", \"client\": \"claude\", \"root\": \"" +
                                                            sandbox.home() +
                                                            "/.claude/skills/notes\", \"files\": \"SKILL.md\"}\n");
  const std::string skill_added = digest();
  EXPECT_NE(skill_added, program_changed);

  // One more client configuration change: an entry on the origin of the
  // user's environment in a chosen tool, which the uninstall takes.
  sandbox.write("state/envs/production/manifest.json", "{\"url\": \"https://mesh.example/mcp\"}");
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  EXPECT_EQ(digest(), skill_added);
  sandbox.write("home/.claude.json",
                "{\n  \"mcpServers\": {\n    \"quill-mesh\": {\"type\": \"http\", \"url\": "
                "\"https://mesh.example/mcp\"}\n  }\n}\n");
  EXPECT_NE(digest(), skill_added);
}

TEST_F(UninstallDigestTest, NativeItemsAndInvalidPathBytes) {
  auto plan = build_uninstall_plan(true, false);
  ASSERT_TRUE(plan) << plan.error();
  auto items = native_uninstall_items();
  ASSERT_EQ(items.size(), 4U);
  const std::string with_four = uninstall_plan_digest(*plan, items);
  items.pop_back();
  EXPECT_NE(uninstall_plan_digest(*plan, items), with_four);

  // Bytes that are not UTF-8 are hashed as U+FFFD, the same on every run.
  UninstallPlan bad = *plan;
  bad.record.executable_path = "/opt/q\xFFm/quillmesh";
  UninstallPlan replaced = *plan;
  replaced.record.executable_path = "/opt/q\xEF\xBF\xBDm/quillmesh";
  EXPECT_EQ(uninstall_plan_digest(bad, items), uninstall_plan_digest(replaced, items));
  EXPECT_NE(uninstall_plan_digest(bad, items), uninstall_plan_digest(*plan, items));
}

}  // namespace
}  // namespace qm
