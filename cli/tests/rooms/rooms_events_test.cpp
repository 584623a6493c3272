// `rooms events` against the service double's room-events tool.
#include "cli/commands/rooms/rooms_events.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/router.hpp"
#include "cli/serve.hpp"
#include "core/mcp/outcome_codes.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/service_double/agent_rooms.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using Json = nlohmann::ordered_json;

// Upper case on purpose: the request check below shows that the id reaches the service as typed,
// not lowered.
constexpr std::string_view kRoom = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr std::string_view kEvent1 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kEvent2 = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Builds the expected result of a failure that is not wrapped. The empty stdout matters: where a
// test passes --json, it shows that no JSON envelope was printed.
CommandOutput err(std::string text, std::int32_t code) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(text), .exit_code = code};
}

class RoomsEvents : public testing::ConnectedSandbox {
 protected:
  // The rooms double is built on the base fixture's `service`, so the base set-up runs first.
  void SetUp() override {
    ConnectedSandbox::SetUp();
    rooms = std::make_unique<testing::AgentRoomsDouble>(*service);
    // The second event's payload has `z` before `a`, so output that sorted its keys would not
    // match.
    rooms->add_room(
        std::string(kRoom),
        Array{Object{{"id", std::string(kEvent1)}, {"type", "message"}},
              Object{{"id", std::string(kEvent2)}, {"type", "question"}, {"payload", Object{{"z", 1}, {"a", 2}}}}});
  }
  CommandOutput run(std::string_view room, std::string_view after, bool json = false) {
    std::vector<std::string_view> args{"rooms", "events", "--room", room, "--after-event-id", after};
    if (json) args.push_back("--json");
    return run_command_line(args);
  }
  std::unique_ptr<testing::AgentRoomsDouble> rooms;
};

TEST_F(RoomsEvents, PrintsTheServiceResultInItsOwnOrder) {
  // Both forms must print the same document: --json changes nothing on success.
  for (const bool json : {false, true}) {
    const auto out = run(kRoom, kEvent1, json);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text,
              "{\n  \"events\": [\n    {\n      \"id\": \"16fd2706-8baf-433b-82eb-8c7fada847da\",\n      \"type\": "
              "\"question\",\n      \"payload\": {\n        \"z\": 1,\n        \"a\": 2\n      }\n    }\n  ],\n  "
              "\"cursor\": \"16fd2706-8baf-433b-82eb-8c7fada847da\"\n}\n");
  }
  const auto calls = rooms->calls("quillmesh_wait_for_room_events");
  ASSERT_EQ(calls.size(), 2U);
  // Compared as compact text, which pins the key order and the zero timeout as well as the values.
  EXPECT_EQ(json::write_compact(calls[0]), R"({"room_id":")" + std::string(kRoom) +
                                               R"(","timeout_s":0,"after_event_id":")" + std::string(kEvent1) +
                                               R"("})");
  // A result holding one empty array is printed too.
  const auto last = run(kRoom, kEvent2);
  // With nothing after the given event, the cursor stays at that event's id.
  EXPECT_EQ(last.stdout_text, "{\n  \"events\": [],\n  \"cursor\": \"16fd2706-8baf-433b-82eb-8c7fada847da\"\n}\n");
}

TEST_F(RoomsEvents, IdentifierChecks) {
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The room is added a second time under its lower-case id, so that the accepted spelling has a
  // room to answer for it.
  rooms->add_room(lower, Array{Object{{"id", std::string(kEvent1)}}});
  EXPECT_EQ(run(lower, kEvent1).exit_code, 0);
  // Each value breaks the form in one way: no hyphens, added braces, one character too many, an
  // underscore for a hyphen, a G that is not a hex digit, and a plain word.
  for (const std::string bad : {"0F8FAD5BD9CB469FA16570867728950E", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                "0F8FAD5B-D9CB-469F-A165-70867728950E0", "0F8FAD5B-D9CB-469F-A165_70867728950E",
                                "0G8FAD5B-D9CB-469F-A165-70867728950E", "room-1"}) {
    SCOPED_TRACE(bad);
    // The event id is bad as well, yet the message names the room: the room id is checked first.
    EXPECT_EQ(run(bad, "also bad"), usage_error("error: rooms events: invalid room id '" + bad + "'.\n"));
  }
  EXPECT_EQ(run(kRoom, "e1"), usage_error("error: rooms events: invalid --after-event-id 'e1'.\n"));
  // Under --json the local refusals are the JSON envelope.
  const auto wrapped = run("room-1", kEvent1, true);
  EXPECT_EQ(wrapped.exit_code, 2);
  EXPECT_EQ(Json::parse(wrapped.stdout_text),
            Json::parse(R"({"error":"error: rooms events: invalid room id 'room-1'.",)"
                        R"("exit_code":2})"));
  // A missing connection wins over the identifiers, and is never wrapped.
  write_manifest("", "");
  EXPECT_EQ(run("bad", "bad", true),
            err("error: not connected - run 'quillmesh login --server https://<host>/mcp' first.\n", 2));
  // The single call is the accepted lower-case one, so none of the refusals above reached the
  // service.
  EXPECT_EQ(rooms->calls("quillmesh_wait_for_room_events").size(), 1U);
}

TEST_F(RoomsEvents, ServiceRefusalsByClass) {
  const std::string other = "11111111-2222-3333-4444-555555555555";
  const std::string hidden = "99999999-2222-3333-4444-555555555555";
  // The false makes the double refuse access to a room that does exist, which must read
  // differently from an unknown one.
  rooms->add_room(hidden, Array{}, false);
  // These failures come back from the service. Unlike the local identifier refusals they exit with
  // 1, and --json does not wrap them.
  EXPECT_EQ(run(other, kEvent1, true), err("error: rooms events: room '" + other + "' was not found.\n", 1));
  EXPECT_EQ(run(hidden, kEvent1), err("error: rooms events: permission denied for room '" + hidden + "'.\n", 1));
  EXPECT_EQ(run(kRoom, other, true),
            err("error: rooms events: --after-event-id '" + other + "' is not an event in this room.\n", 1));

  // From here on the tool is replaced for the rest of the test, so the cases that need the rooms
  // double's own answers have to come before this line.
  service->add_tool("quillmesh_wait_for_room_events", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::text("{not json");
  });
  EXPECT_EQ(run(kRoom, kEvent1), err("error: could not parse room events.\n", 1));
  service->add_tool("quillmesh_wait_for_room_events", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::error("Something else broke");
  });
  EXPECT_EQ(run(kRoom, kEvent1), err("error: room events request failed.\n", 1));
  // Drops the connection itself, so the tool's answer no longer matters and the transport message
  // is expected.
  testing::Fault fault;
  fault.close_connection = true;
  service->set_fault("POST", "/mcp", fault);
  EXPECT_EQ(run(kRoom, kEvent1, true), err("error: rooms events transport failed.\n", 1));
  // Lifted before the last case, so that the credential is the only thing wrong there.
  service->clear_faults();

  // No credential: the Agent Rooms sign-in line, exit 2, no envelope.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  EXPECT_EQ(run(kRoom, kEvent1, true),
            err("error: no OAuth session available for Agent Rooms - run 'quillmesh login'.\n", 2));
}

TEST(RoomsEventsClass, FirstMatchingRowWins) {
  struct Case {
    std::string message;
    std::string code;
    std::string stderr_text;
  };
  // The order of the checks shows where a message fits two rows. The first case holds both "room
  // not found" and "not a participant", and the former wins. The third and fourth share one code:
  // a known text beats the code, and the code decides when the text says nothing known. Letter
  // case is ignored.
  const std::vector<Case> cases = {
      {"error: ROOM NOT FOUND and not a participant\n", "x", "error: rooms events: room 'R' was not found.\n"},
      {"error: After_Event_Id is not an event\n", "x",
       "error: rooms events: --after-event-id 'E' is not an event in this room.\n"},
      {"error: Room not found\n", std::string(mcp::kClientRetryExhausted),
       "error: rooms events: room 'R' was not found.\n"},
      {"error: the service is busy\n", std::string(mcp::kClientRetryExhausted),
       "error: rooms events transport failed.\n"},
      {"error: Could not read MCP response\n", "x", "error: rooms events transport failed.\n"},
      {"error: MCP request transport failed for 'x'.\n", "x", "error: rooms events transport failed.\n"},
      {"error: teapot\n", "x", "error: room events request failed.\n"},
  };
  for (const auto& c : cases) {
    mcp::McpError error = mcp::mcp_error("", c.code);
    // Set after construction, so the text being classified is exactly the one in the table, prefix
    // and newline included.
    error.message = c.message;
    EXPECT_EQ(rooms_events_failure(error, "R", "E"), err(c.stderr_text, 1)) << c.message;
  }
}

// The serve channel's request runs the command in-process with --json.
TEST_F(RoomsEvents, ThroughTheServeChannel) {
  // `serve_reply_line` takes the function that runs the command as an argument; this one passes
  // the call on to the real router.
  const auto dispatch = [](const std::vector<std::string_view>& argv, bool no_refresh) {
    return dispatch_command(argv, no_refresh);
  };
  const auto ok =
      Json::parse(serve_reply_line(R"({"schema":1,"id":"e","cmd":"room-events","attended":false,)"
                                   R"("room_id":")" +
                                       std::string(kRoom) + R"(","after_event_id":")" + std::string(kEvent1) + R"("})",
                                   dispatch));
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  // The reply carries the command's output as a string, so it is parsed a second time to reach the
  // events.
  EXPECT_EQ(Json::parse(ok["stdout"].get<std::string>())["events"][0]["type"], "question");
  const auto refused = Json::parse(serve_reply_line(
      R"({"schema":1,"id":"f","cmd":"room-events","attended":false,"room_id":"room-1","after_event_id":"e1"})",
      dispatch));
  // Both identifiers are bad here; as on the command line, the room is the one reported.
  EXPECT_EQ(refused["exit_code"], 2);
  EXPECT_EQ(Json::parse(refused["stdout"].get<std::string>())["error"],
            "error: rooms events: invalid room id 'room-1'.");
}

}  // namespace
}  // namespace qm::cli
