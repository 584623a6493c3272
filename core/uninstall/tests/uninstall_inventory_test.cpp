/*
 * Compares the exact labels, order and JSON that the inventory functions give for hand-built paths
 * and plans. The plan is filled in memory and no step of it is applied, so the paths only need to
 * look right and nothing has to exist on disk.
 */
#include "core/uninstall/uninstall_inventory.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class UninstallInventoryTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The paths used below are the default ones under the home directory, so settings inherited
    // from the shell that runs the tests must not move a coding tool's folder.
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
};

TEST_F(UninstallInventoryTest, ClientChangeLabels) {
  const std::string home = sandbox.home();
  // Both arguments count: the path picks the coding tool, the description picks the kind of
  // change. A path that belongs to no known tool gets the general connection label, as the last
  // case shows.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {home + "/.agents/skills/quillmesh/SKILL.md", "remove Quillmesh skill file",
       "An Quillmesh skill file in the Codex settings"},
      {home + "/.claude.json", "update project trust", "Project trust for Claude Code"},
      {home + "/.claude/settings.json", "remove Quillmesh wake session hook",
       "The Quillmesh session hooks in the Claude Code settings"},
      {home + "/.codex/AGENTS.md", "remove managed guidance block",
       "The Quillmesh guidance block in the Codex settings"},
      {"/etc/unrelated.json", "remove Quillmesh MCP entry", "The Quillmesh connection"},
  };
  for (const auto& [path, description, label] : cases) EXPECT_EQ(client_change_label(path, description), label) << path;
}

TEST_F(UninstallInventoryTest, ItemsInOrderWithOneStateItem) {
  UninstallPlan plan;
  plan.record.owner = InstallOwner::LinuxDeb;
  plan.record.install_root = "/usr";
  const std::string state = sandbox.state_dir();
  // The first two steps lie inside the state directory and share one inventory item, placed where
  // the first stood. The rollback binary and the step for the directory itself keep items of their
  // own, so four steps give three items.
  plan.local_targets = {
      RemoveTreeStep{state + "/sessions", state, "user state requested by --purge", {}},
      RemoveFileStep{state + "/logs/autoupdate.log", "", "scheduled update log"},
      RemoveFileStep{state + "/cli/bin/quillmesh.prev", "", "retained standalone rollback binary"},
      RemoveDirIfEmptyStep{state, "odd"},
  };
  plan.owner_record_step = OwnerRecordStep{.kind = OwnerRecordStep::Kind::Remove, .path = state + "/installation.json"};
  // Items passed in by the caller follow those of the plan and precede the three closing entries
  // that say what stays.
  const std::vector<InventoryItem> native = {{"native_removable", "t", "l", true, "/p"}};
  const auto items = build_uninstall_inventory(plan, native);
  std::vector<std::string> targets;
  for (const auto& item : items) targets.push_back(item.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "native package: quill-mesh-tray",
                         "remove owned entries under " + state,
                         "remove retained standalone rollback binary: " + state + "/cli/bin/quillmesh.prev",
                         "remove odd if empty: " + state,
                         "remove " + state + "/installation.json: completed installation owner record",
                         "t",
                         "Your Quillmesh account, documents, workspaces, proposals, and Room history on the server",
                         "Coding-tool and shell configuration that Quillmesh did not write",
                         "System privacy databases and launchers you pinned yourself",
                     }));
  EXPECT_EQ(items[2].label, "Files kept for quillmesh command rollback");
  EXPECT_EQ(items[3].label, "Local Quillmesh state: sign-in, environments, history, schedules, and caches");
  // Comparing the text also fixes the order of the keys.
  EXPECT_EQ(json::write_compact(json::Value(inventory_item_json(items[0]))),
            "{\"classification\":\"os_owner_removable\",\"target\":\"native package: quill-mesh-tray\",\"label\":\"The "
            "Quillmesh package, removed by the system package manager\",\"path\":null}");
  // The owner record's item leaves the key out, while the package item above has an explicit null;
  // readers of this JSON meet both forms.
  EXPECT_FALSE(inventory_item_json(items[4]).contains("path"));
}

}  // namespace
}  // namespace qm
