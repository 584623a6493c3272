#include "core/setup/setup_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(SetupApplyTexts, MissingToolsMessageNamesEveryTool) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {{"codex"}, "Codex is not installed on this machine; install Codex, then run setup plan again"},
      {{"codex", "grok"}, "Codex and Grok are not installed on this machine; install them, then run setup plan again"},
      {{"codex", "grok", "hermes"},
       "Codex, Grok and Hermes are not installed on this machine; install them, then run setup plan again"},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_tools_message(c.keys), c.message);
}

TEST(SetupApplyTexts, TextReportListsActionsAndWarnings) {
  SetupApplySummary summary;
  summary.actions.push_back(PlanChange{"/h/.codex/config.toml", "add the MCP entry", "add", "mcp", "codex"});
  summary.warnings = {"harness credential for codex deferred until sign-in"};
  summary.clients = {"codex", "claude"};
  EXPECT_EQ(setup_apply_text(summary),
            "Quillmesh setup apply\n  clients: claude,codex\n  add /h/.codex/config.toml: add the MCP entry\n"
            "  warn harness credential for codex deferred until sign-in\n  ok Setup is complete.\n");
  summary.clients.clear();
  summary.actions.clear();
  summary.warnings.clear();
  EXPECT_EQ(setup_apply_text(summary), "Quillmesh setup apply\n  clients: none\n  ok Setup is complete.\n");
}

class SetupRecordRewrite : public testing::SandboxTest {};

TEST_F(SetupRecordRewrite, UnchangedRecordKeepsItsTimeAndChangedOneIsRewritten) {
  const SetupRecord first{"codex", "2026-01-01T00:00:00Z", "0.5.92", "", false};
  ASSERT_TRUE(write_setup_record_if_changed(first));
  const std::string stored = sandbox.read("state/setup.json");
  SetupRecord later = first;
  later.completed_at = "2026-02-02T00:00:00Z";
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_EQ(sandbox.read("state/setup.json"), stored);
  later.clients = "";
  later.completed_without_tools = true;
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_NE(sandbox.read("state/setup.json").find("2026-02-02T00:00:00Z"), std::string::npos);
  // A record of another schema counts as absent.
  sandbox.write("state/setup.json", R"({"schema":2,"clients":"","completed_at":"x"})");
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_NE(sandbox.read("state/setup.json").find("\"schema\": 1"), std::string::npos)
      << sandbox.read("state/setup.json");
}

}  // namespace
}  // namespace qm
