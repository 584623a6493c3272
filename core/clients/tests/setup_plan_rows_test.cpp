/*
 * Checks the JSON rows built for a setup plan: a row for each client with its state, a row for
 * each planned action, and the cursor walk that picks out migration actions.
 */
#include "core/clients/setup_plan_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

json::Value J(std::string_view text) { return json::parse(text).value(); }

// A match needs an object key spelled exactly linear or github, nested in objects or arrays, and
// its value may be null. The string value "linear" does not count, nor do the keys "GitHub" and
// "linear-mcp".
TEST(SetupPlanRows, LinearOrGithubKeys) {
  EXPECT_TRUE(config_mentions_linear_or_github(J(R"({"mcpServers":{"github":{"url":"x"}}})")));
  EXPECT_FALSE(config_mentions_linear_or_github(J(R"([{"name":"linear"}])")));
  EXPECT_TRUE(config_mentions_linear_or_github(J(R"([1,{"linear":null}])")));
  EXPECT_FALSE(config_mentions_linear_or_github(J(R"({"linear-mcp":{},"GitHub":1})")));
}

TEST(SetupPlanRows, ToolResultsAndActions) {
  const std::vector<std::string> clients = {"claude", "codex"};
  auto inspect = [](const std::string& client) {
    ClientSurfaceReport r;
    r.client = client;
    if (client == "claude") {
      r.mcp_entry_url = "https://q.example/mcp";
      r.guidance_block = r.builtin_skill = true;
      r.detection_evidence = {"path"};
    }
    return r;
  };
  const std::vector<std::string> changed = {"codex"};
  const auto rows =
      setup_tool_results_json(clients, inspect, "https://q.example/mcp", changed, {{"claude", "provisioned"}});
  // The codex report holds nothing but the client name, which yields not_detected, and its row has
  // no credential member because the credential map names claude alone.
  EXPECT_EQ(json::write_compact(json::Value(rows)),
            R"([{"tool":"claude","state":"configured","changed":false,"credential":"provisioned"},)"
            R"({"tool":"codex","state":"not_detected","changed":true}])");
  const std::vector<SetupPlanAction> actions = {{"/p/\xFF", "d", "write", "client", std::nullopt},
                                                {"/m", "m", "move", "migration", "codex"}};
  // The byte FF is not valid UTF-8, so it comes out as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(
      json::write_compact(json::Value(setup_actions_json(actions))),
      "[{\"action\":\"write\",\"scope\":\"client\",\"tool\":null,\"path\":\"/p/\xEF\xBF\xBD\",\"description\":\"d\"},"
      "{\"action\":\"move\",\"scope\":\"migration\",\"tool\":\"codex\",\"path\":\"/m\",\"description\":\"m\"}]");
  std::size_t cursor = 0;
  // The client action at index 0 is passed over and the cursor moves past index 1, so the second
  // call finds nothing.
  EXPECT_EQ(next_migration_action(actions, cursor), actions[1]);
  EXPECT_EQ(next_migration_action(actions, cursor), std::nullopt);
}

}  // namespace
}  // namespace qm
