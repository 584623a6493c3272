#include "cli/commands/rooms/rooms_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/agents/rooms_watch.hpp"
#include "core/service/api_request.hpp"

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;

// The command with a scripted service behind a connected sandbox.
class RoomsWatchCommand : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    services.call_tool = [this](std::string_view tool, std::string_view arguments,
                                std::uint64_t) -> mcp::McpResult<std::string> {
      tools.emplace_back(tool);
      if (tool == "quillmesh_list_my_agent_rooms") {
        EXPECT_EQ(arguments, R"({"limit":50})");
        return list_reply;
      }
      return std::string(R"({"events":[]})");
    };
    services.sleep = [](std::chrono::milliseconds) {};
    services.write_out = [this](std::string_view text) { out += text; };
    services.write_err = [this](std::string_view text) { err += text; };
    services.workspace_state_dir = sandbox.path("ws");
  }
  std::int32_t run(std::vector<std::string_view> args) {
    out.clear();
    err.clear();
    tools.clear();
    return cmd_rooms_watch(args, services);
  }

  rooms::RoomsWatchServices services;
  mcp::McpResult<std::string> list_reply = std::string(R"({"rooms":[]})");
  std::vector<std::string> tools;
  std::string out;
  std::string err;
};

TEST_F(RoomsWatchCommand, UsageErrors) {
  const std::string long_id(129, 'r');
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--room", long_id, "--json"}, "rooms watch: invalid --room id: " + long_id},
      {{"--room", "a/b", "--json"}, "rooms watch: invalid --room id: a/b"},
      {{"--json", "--room", "a:b"}, "rooms watch: invalid --room id: a:b"},
      {{"--runtime", "x y", "--json"}, "rooms watch: invalid --runtime: x y"},
      {{"--json", "--room"}, "rooms watch: --room needs a room id."},
      {{"--json", "--runtime"}, "rooms watch: --runtime needs a value."},
      {{"--json", "--on-event"}, "rooms watch: --on-event needs a command."},
      {{"--json", "--event-types"}, "rooms watch: --event-types needs a comma list."},
      {{"--json", "--room=r1"}, "unknown flag for rooms watch: --room=r1"},
      {{}, "rooms watch: pass --on-event <cmd> and/or --json (nothing to do otherwise)."},
      {{"--on-event", "", "--once"}, "rooms watch: pass --on-event <cmd> and/or --json (nothing to do otherwise)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.message;
    EXPECT_EQ(err, "error: " + c.message + "\n");
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(tools.empty());
}

TEST_F(RoomsWatchCommand, ConnectionAndCredentialChecks) {
  sandbox.write("state/manifest.json", R"({"url":""})");
  EXPECT_EQ(run({"--json", "--once"}), 2);
  EXPECT_EQ(err, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  write_manifest(service->mcp_url(), "");
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  EXPECT_EQ(run({"--json", "--once"}), 2);
  EXPECT_EQ(err, "error: no OAuth session available for room events — run 'quillmesh login'.\n");
  EXPECT_TRUE(tools.empty());
}

TEST_F(RoomsWatchCommand, Discovery) {
  EXPECT_EQ(run({"--json", "--once"}), 0);
  EXPECT_EQ(err, "  no joined rooms to watch.\n");
  EXPECT_EQ(run({"--on-event", "true", "--once"}), 0);
  EXPECT_EQ(out, "  no joined rooms to watch.\n");

  std::string list = R"({"rooms":[{"room":{"id":"/"}})";
  for (int i = 0; i < 50; ++i) list += ",{\"room\":{\"id\":\"r" + std::to_string(i) + "\"}}";
  list_reply = list + "]}";
  EXPECT_EQ(run({"--json", "--once"}), 0);
  EXPECT_EQ(err,
            "  warn room auto-discovery is capped at 50 joined rooms; rooms beyond that are NOT watched. Pass "
            "explicit --room <id> for those.\n");
  EXPECT_EQ(tools.size(), 51U);  // the list, then one wait for each of the 50 rooms (the empty id dropped)

  mcp::McpError failure;
  failure.message = "error: down\n";
  list_reply = std::unexpected(failure);
  EXPECT_EQ(run({"--json", "--once"}), 1);
  EXPECT_EQ(err, "error: could not list joined rooms (discovery call failed).\n");
  failure.credential = SessionCredentialState::wrong_env(std::nullopt);
  list_reply = std::unexpected(failure);
  EXPECT_EQ(run({"--json", "--once"}), 2);
  EXPECT_EQ(err, "error: OAuth session belongs to a different environment; run 'quillmesh env use <name>'.\n");
}

TEST_F(RoomsWatchCommand, OnceFailsAtTheEndWhenARoomFailed) {
  services.call_tool = [this](std::string_view, std::string_view arguments,
                              std::uint64_t) -> mcp::McpResult<std::string> {
    tools.emplace_back(arguments);
    if (arguments.find("\"bad\"") != std::string_view::npos) return std::unexpected(mcp::McpError{});
    return std::string(R"({"events":[]})");
  };
  EXPECT_EQ(run({"--room", "bad", "--room", "good", "--room", "good", "--json", "--once"}), 1);
  EXPECT_EQ(tools.size(), 3U);  // repeats are kept; the failure does not stop the others
  EXPECT_EQ(err, "error: rooms watch --once: wait failed for room bad (pending events not drained).\n");
}

// The built program against the double's MCP endpoint.
class E2eRoomsWatch : public testing::ConnectedSandbox {};

TEST_F(E2eRoomsWatch, OnceJsonAndHookAgainstTheService) {
  std::mutex mutex;
  std::vector<std::string> waits;
  service->add_tool("quillmesh_wait_for_room_events", [&](const json::Value& arguments, const DoubleRequest&) {
    std::lock_guard lock(mutex);
    waits.push_back(json::write_compact(arguments));
    if (arguments.find("after_event_id") != nullptr) return testing::ToolResult::text(R"({"events":[]})");
    return testing::ToolResult::text(
        R"({"events":[{"id":"q1","type":"question","roomId":"r1","workspaceId":"w1","addressedToViewer":true,)"
        R"("payload":{"target_runtime":"claude"}}]})");
  });
  const std::string marker = sandbox.path("hook.txt");
  auto result = testing::run({.argv = {QM_CLI_PROGRAM, "rooms", "watch", "--room", "r1", "--once", "--json",
                                       "--on-event", "echo \"$QM_EVENT_ID\" >> '" + marker + "'"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            R"({"room_id":"r1","event_id":"q1","event_type":"question","target_runtime":"claude","workspace_id":"w1"})"
            "\n");
  EXPECT_EQ(sandbox.read("hook.txt"), "q1\n");
  std::lock_guard lock(mutex);
  ASSERT_EQ(waits.size(), 2U);
  EXPECT_EQ(waits[0], R"({"room_id":"r1","timeout_s":0.0})");
  EXPECT_EQ(waits[1], R"({"room_id":"r1","timeout_s":0.0,"after_event_id":"q1"})");

  waits.clear();
}

TEST_F(E2eRoomsWatch, ResumesFromTheCursor) {
  std::mutex mutex;
  std::vector<std::string> waits;
  service->add_tool("quillmesh_wait_for_room_events", [&](const json::Value& arguments, const DoubleRequest&) {
    std::lock_guard lock(mutex);
    waits.push_back(json::write_compact(arguments));
    return testing::ToolResult::text(R"({"events":[]})");
  });
  // Resumed from the cursor: nothing is handled twice.
  const std::string cursor = rooms::room_watch_cursor_path(service::current_workspace_state_dir(), "r1");
  std::filesystem::create_directories(std::filesystem::path(cursor).parent_path());
  std::ofstream(cursor) << "q1\r\n";
  auto result =
      testing::run({.argv = {QM_CLI_PROGRAM, "--dry-run", "rooms", "watch", "--room", "r1", "--once", "--json"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  std::lock_guard lock(mutex);
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits.back(), R"({"room_id":"r1","timeout_s":0.0,"after_event_id":"q1"})");
}

}  // namespace
}  // namespace qm::cli
