// `rooms list` against the service double's Agent Room tools.
#include "cli/commands/rooms/rooms_list.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/service_double/agent_rooms.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using Json = nlohmann::ordered_json;

// Builds one element of the service's list reply. With an empty `last_event` the `lastEvent` key
// is left out, which is how the tests make rooms with no activity.
Object entry(const std::string& room_id, Object participant, Object last_event = {}, Object room_extra = {}) {
  Object room{{"id", room_id}};
  for (const auto& [k, v] : room_extra) room.set(k, v);
  Object out{{"room", room}, {"participant", std::move(participant)}};
  if (!last_event.empty()) out.push_back("lastEvent", std::move(last_event));
  return out;
}

class RoomsList : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    rooms = std::make_unique<testing::AgentRoomsDouble>(*service);
  }
  CommandOutput run(std::vector<std::string_view> args) { return run_command_line({"rooms", "list"}, args); }
  // For runs that must succeed: it checks the exit code, the empty stderr and the final newline
  // before parsing. Json is the ordered type, so the key order of the output survives the parse.
  Json document(std::vector<std::string_view> args = {"--json"}) {
    const CommandOutput out = run(args);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_TRUE(out.stdout_text.ends_with("}\n"));
    return Json::parse(out.stdout_text);
  }
  std::unique_ptr<testing::AgentRoomsDouble> rooms;
};

// Two memberships of one room fold into one row: labels merged and sorted,
// one shared action item counted once, the later key supplying the rest.
TEST_F(RoomsList, FoldMergesMembershipsOfOneRoom) {
  const Object shared_item{{"event", Object{{"id", "ev-1"}}}, {"kind", "question"}};
  Object older = entry("room-1", Object{{"id", "p-codex"}, {"runtime", "codex"}, {"ownerUserId", "u-old"}},
                       Object{{"id", "e1"}, {"type", "message"}, {"createdAt", "2025-01-01T00:00:00Z"}},
                       Object{{"title", "Old title"}, {"workspaceId", "ws-1"}});
  older.push_back("actionItems", Array{shared_item, Object{{"event", Object{{"id", "ev-2"}}}}});
  older.push_back("presence", Array{Object{{"participantId", "p-codex"}, {"live", true}}});
  Object newer = entry("room-1", Object{{"id", "p-claude"}, {"runtime", "claude-code"}, {"ownerUserId", "u-new"}},
                       Object{{"id", "e2"}, {"type", "question"}, {"createdAt", "2025-01-02T00:00:00Z"}},
                       Object{{"title", "New title"}});
  newer.push_back("actionItems", Array{shared_item});
  newer.push_back("presence", Array{Object{{"participantId", "p-claude"}, {"dirtyFiles", 3}}, Object{{"x", 1}}});
  // The newer entry comes first in the reply: the key decides, not the order.
  rooms->set_entries(Array{newer, older});
  const Json doc = document();
  ASSERT_EQ(doc["rooms"].size(), 1U);
  const Json& row = doc["rooms"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // The order is part of the expectation: a field that is moved, added or dropped fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"roomId", "ownerUserId", "workspaceId", "title", "status", "provider",
                                            "objectType", "externalId", "url", "lastEventType", "lastEventId",
                                            "lastEventAt", "updatedAt", "actionItemCount", "participants",
                                            "participantIds", "presence", "deepLinkPath", "participantCount"}));
  EXPECT_EQ(row["title"], "New title");
  EXPECT_EQ(row["ownerUserId"], "u-new");
  EXPECT_EQ(row["workspaceId"], "");  // the kept row's own fields only
  EXPECT_EQ(row["lastEventId"], "e2");
  // Three items were sent: ev-1 in both memberships and ev-2 in the older one. Counting ev-1 once
  // gives 2, and ev-2 counts although its membership supplied none of the other fields.
  EXPECT_EQ(row["actionItemCount"], 2);
  // The newer membership gives `claude-code` and the older one `codex`; the list is sorted by
  // name.
  EXPECT_EQ(row["participants"], Json::parse(R"(["claude-code","codex"])"));
  EXPECT_EQ(row["participantCount"], 2);
  EXPECT_EQ(row["participantIds"], Json::parse(R"(["p-claude","p-codex"])"));
  // Presence is not merged: the older membership's live `p-codex` is gone. The element holding
  // just `x` is dropped because it names no participant, and absent fields are filled with an
  // empty string, false or null.
  EXPECT_EQ(row["presence"], Json::parse(R"([{"participantId":"p-claude","runtime":"","ownerUserId":"","live":false,)"
                                         R"("machineLabel":"","repo":null,"branch":null,"headSha":null,)"
                                         R"("dirtyFiles":3,"lastTurnAt":null,"updatedAt":""}])"));
  EXPECT_EQ(row["deepLinkPath"], "?view=rooms&id=room-1");

  // With equal keys the later entry wins.
  Object first = entry("room-1", Object{{"runtime", "a"}}, {}, Object{{"title", "First"}, {"updatedAt", "2025-03-01"}});
  Object second =
      entry("room-1", Object{{"runtime", "b"}}, {}, Object{{"title", "Second"}, {"updatedAt", "2025-03-01"}});
  // Both rooms have the same `updatedAt` and no last event, so their keys tie and the position in
  // the reply decides.
  rooms->set_entries(Array{first, second});
  EXPECT_EQ(document()["rooms"][0]["title"], "Second");
  // Neither participant has an id, which gives an empty list rather than a null.
  EXPECT_EQ(document()["rooms"][0]["participantIds"], Json::array());
}

TEST_F(RoomsList, EntriesSkippedDefaultsAndOrder) {
  Object with_work = entry("room-spec", Object{}, {}, Object{{"title", ""}});
  // The first element is not an object, so the title, provider and workspace have to come from the
  // second.
  with_work.push_back(
      "workObjects",
      Array{"not an object", Object{{"title", "Spec"}, {"provider", "github"}, {"workspaceId", "ws-work"}}});
  // Of these ten entries four give a row. Dropped are the ids with a space, with 161 characters,
  // with two dots in a row and with no characters, the room that is not an object, and the entry
  // that is not one.
  rooms->set_entries(Array{
      entry("room-old", Object{{"ownerEmail", "a@example.com"}, {"runtime", "codex"}},
            Object{{"createdAt", "2025-01-01T00:00:00Z"}}),
      entry("room-new", Object{}, Object{{"createdAt", "2025-01-02T00:00:00Z"}}),
      with_work,
      Object{{"room", Object{{"id", "bare"}}}},  // no participant, no work object
      entry("room with space", Object{}),
      entry(std::string(161, 'r'), Object{}),
      entry("a..b", Object{}),
      Object{{"room", Object{{"id", ""}}}},
      Object{{"room", "not an object"}},
      json::Value("not an entry"),
  });
  const Json doc = document();
  std::vector<std::string> ids;
  for (const auto& row : doc["rooms"]) ids.push_back(row["roomId"]);
  // By recency; rows without a key come last, in ascending id order.
  EXPECT_EQ(ids, (std::vector<std::string>{"room-new", "room-old", "bare", "room-spec"}));
  // An owner's email takes precedence over the runtime `codex`; with neither, the name falls back
  // to "Agent".
  EXPECT_EQ(doc["rooms"][1]["participants"], Json::parse(R"(["a@example.com"])"));
  EXPECT_EQ(doc["rooms"][0]["participants"], Json::parse(R"(["Agent"])"));
  EXPECT_EQ(doc["rooms"][2]["participants"], Json::parse(R"(["Agent"])"));
  EXPECT_EQ(doc["rooms"][2]["title"], "bare");  // no work object: the room id
  // The room's own title is empty, which counts as missing, so the work object's title is used.
  EXPECT_EQ(doc["rooms"][3]["title"], "Spec");
  EXPECT_EQ(doc["rooms"][3]["workspaceId"], "ws-work");
  EXPECT_EQ(doc["rooms"][3]["provider"], "github");
}

TEST_F(RoomsList, PendingViews) {
  // Two of these recruits produce no row: r3 has no event id, and the last has an empty room id.
  rooms->set_pending(Array{Object{{"room_id", "r1"},
                                  {"event_id", "e1"},
                                  {"title", ""},
                                  {"cross_owner", false},
                                  {"target_runtime", "codex"}},
                           Object{{"room_id", "r2"}, {"event_id", "e2"}, {"title", 7}}, Object{{"room_id", "r3"}},
                           Object{{"room_id", ""}, {"event_id", "e4"}}},
                     Array{Object{{"room_id", "r5"},
                                  {"event_id", "e5"},
                                  {"event_type", "question"},
                                  {"actor_participant_id", "p"},
                                  {"workspace_id", "w"},
                                  {"created_at", "2025-01-01"}}});
  const Json doc = document();
  // An empty title stays empty, but one that is a number or absent becomes null. `crossOwner` is
  // true unless the service says false, as r2 shows.
  EXPECT_EQ(doc["pendingRecruits"],
            Json::parse(R"([{"roomId":"r1","workspaceId":"","title":"","eventId":"e1","targetRuntime":"codex",)"
                        R"("crossOwner":false,"createdAt":""},)"
                        R"({"roomId":"r2","workspaceId":"","title":null,"eventId":"e2","targetRuntime":null,)"
                        R"("crossOwner":true,"createdAt":""}])"));
  EXPECT_EQ(
      doc["pendingTargets"],
      Json::parse(R"([{"roomId":"r5","workspaceId":"w","title":null,"eventId":"e5","eventType":"question",)"
                  R"("targetRuntime":null,"crossOwner":true,"actorParticipantId":"p","createdAt":"2025-01-01"}])"));
  // Presence elements: a negative or fractional count is null.
  for (const auto& [value, expected] : std::vector<std::pair<json::Value, Json>>{
           {json::Number{"-1"}, nullptr}, {json::Number{"1.5"}, nullptr}, {json::Number{"0"}, 0}, {"4", nullptr}}) {
    const auto view = presence_row(Object{{"participantId", "p"}, {"dirtyFiles", value}});
    // The view can be empty, so it is checked before it is dereferenced. The participant id is
    // given because an element without one yields no row.
    ASSERT_TRUE(view);
    EXPECT_EQ(Json::parse(json::write_compact(*view))["dirtyFiles"], expected);
  }
}

TEST_F(RoomsList, ToolArgumentsAndRuntimeCheck) {
  EXPECT_EQ(run({}).exit_code, 0);
  EXPECT_EQ(run({"--runtime", "codex", "--json"}).exit_code, 0);
  const auto calls = rooms->calls("quillmesh_list_my_agent_rooms");
  ASSERT_EQ(calls.size(), 2U);
  // Without --runtime the argument is left out of the request altogether, not sent as empty or
  // null.
  EXPECT_EQ(json::write_compact(calls[0]), R"({"limit":50,"include_archived":true})");
  EXPECT_EQ(json::write_compact(calls[1]), R"({"limit":50,"runtime":"codex","include_archived":true})");

  // Takes the longest accepted length, 64; the list below starts refusing at 65.
  for (const std::string& accepted : std::vector<std::string>{"claude-code", "codex", std::string(64, 'a')}) {
    EXPECT_EQ(run({"--runtime", accepted}).exit_code, 0) << accepted;
  }
  // One fault each: an upper-case letter, a leading hyphen, an underscore, no characters, and 65
  // characters.
  for (const std::string& refused : std::vector<std::string>{"Codex", "-codex", "code_x", "", std::string(65, 'a')}) {
    SCOPED_TRACE(refused);
    const auto text = run({"--runtime", refused});
    EXPECT_EQ(text, usage_error("error: rooms list: invalid --runtime: " + refused + "\n"));
    const auto json_out = run({"--json", "--runtime", refused});
    EXPECT_EQ(json_out.exit_code, 2);
    // The empty value is the one that leaves a trailing space, so its expected text ends in
    // "--runtime:".
    std::string message = "error: rooms list: invalid --runtime: " + refused;
    while (message.back() == ' ') message.pop_back();  // the envelope trims the line
    EXPECT_EQ(Json::parse(json_out.stdout_text)["error"], message);
  }
  // Two calls from the start of the test and three accepted runtimes make five: the refused values
  // never reached the service.
  EXPECT_EQ(rooms->calls("quillmesh_list_my_agent_rooms").size(), 5U);
}

TEST_F(RoomsList, TableCellsAreSanitisedAndCut) {
  EXPECT_EQ(run({}).stdout_text, "No joined Agent Rooms.\n");
  EXPECT_EQ(run({"--json"}).stdout_text,
            "{\n  \"schema\": 1,\n  \"rooms\": [],\n  \"pendingRecruits\": [],\n  \"pendingTargets\": []\n}\n");
  const std::string long_ws(70, 'w');
  // The first two entries are one room. The first has the later key because the second has no
  // timestamp, so its workspace is shown and the one with the tab is not. Both participants are
  // listed.
  rooms->set_entries(Array{
      entry("room-a", Object{{"runtime", "line\nbreak"}}, {},
            Object{{"workspaceId", long_ws}, {"updatedAt", "2025-01-02T00:00:00.000000000000000Z-extra"}}),
      entry("room-a", Object{{"ownerEmail", "é@example.com"}}, {}, Object{{"workspaceId", "tab\there"}}),
      entry("room-b", Object{{"runtime", "codex"}}, {}, Object{{"workspaceId", "ws\xc2\x85"}}),
  });
  // The workspace is cut from 70 characters to 64, the timestamp to 32. Each control character
  // becomes one `?`, including U+0085, which is two bytes in UTF-8, while `é` passes through.
  // `line?break` sorts before `é` by byte value. `room-b` has no timestamp, so its line ends with
  // an empty cell after the tab.
  EXPECT_EQ(run({}).stdout_text,
            "Quillmesh rooms\n"
            "  ROOM ID\tWORKSPACE\tPARTICIPANTS\tUPDATED\n"
            "  room-a\t" +
                std::string(64, 'w') +
                "\tline?break, é@example.com\t2025-01-02T00:00:00.000000000000\n"
                "  room-b\tws?\tcodex\t\n");
}

TEST(RoomRecency, KeysAndStableDescendingByteOrder) {
  EXPECT_EQ(room_recency_key(json::Value("x")), "");
  // An empty `lastEventAt` counts as missing, so `updatedAt` supplies the key.
  EXPECT_EQ(room_recency_key(Object{{"lastEventAt", ""}, {"updatedAt", "u"}}), "u");
  // Numbers are not converted to text; a row with neither field as a string has the empty key.
  EXPECT_EQ(room_recency_key(Object{{"lastEventAt", 5}, {"updatedAt", 6}}), "");
  const auto row = [](std::string id, json::Value last, json::Value updated) {
    return Object{{"roomId", std::move(id)}, {"lastEventAt", std::move(last)}, {"updatedAt", std::move(updated)}};
  };
  // Keys compare as bytes, not as times. `whole` precedes `fraction` because `Z` is greater than
  // `.`, although the fraction is half a second later. `mar-1` ranks last of the March rows: its
  // `lastEventAt` is used, and its much later `updatedAt` is ignored.
  std::vector<Object> rows = {
      row("none-1", "", ""),
      row("mar-2", "2025-03-02T10:00:00Z", ""),
      row("updated", "", "2025-03-01T09:30:00Z"),
      row("mar-1", "2025-03-01T09:00:00Z", "2025-03-09T00:00:00Z"),
      row("none-2", nullptr, 7),
      row("mar-3", "2025-03-03T08:00:00Z", ""),
      row("whole", "2025-03-01T10:00:00Z", ""),
      row("fraction", "2025-03-01T10:00:00.5Z", ""),
  };
  // More than twenty rows with one key keep their order.
  for (int i = 0; i < 25; ++i) rows.push_back(row("same-" + std::to_string(i), "2024-01-01T00:00:00Z", ""));
  sort_rooms_by_recency(rows);
  std::vector<std::string> ids;
  for (const Object& r : rows) ids.push_back(std::string(r.find("roomId")->as_string()));
  std::vector<std::string> expected = {"mar-3", "mar-2", "whole", "fraction", "updated", "mar-1"};
  for (int i = 0; i < 25; ++i) expected.push_back("same-" + std::to_string(i));
  // An empty key is smaller than any timestamp, so in descending order these two end up last,
  // still in the order they were added.
  expected.insert(expected.end(), {"none-1", "none-2"});
  EXPECT_EQ(ids, expected);
  std::vector<Object> one = {row("only", "", "")};
  sort_rooms_by_recency(one);
  EXPECT_EQ(one.size(), 1u);
}

TEST_F(RoomsList, NotConnectedAndFailures) {
  // The fixture starts out connected; an empty server URL in the manifest takes that away.
  write_manifest("", "");
  for (const auto& args : std::vector<std::vector<std::string_view>>{{}, {"--json"}}) {
    const auto out = run(args);
    // The same text is expected with and without --json: this refusal is not wrapped.
    EXPECT_EQ(out, (CommandOutput{.stdout_text = {},
                                  .stderr_text = "error: not connected - run 'quillmesh login --server "
                                                 "https://<host>/mcp' first.\n",
                                  .exit_code = 2}));
  }
  // The connection is checked before any request goes out.
  EXPECT_TRUE(rooms->calls("quillmesh_list_my_agent_rooms").empty());

  // A failed call is printed as it is, never inside the JSON envelope.
  write_manifest(service->mcp_url(), "");
  service->add_tool("quillmesh_list_my_agent_rooms",
                    [](const json::Value&, const testing::DoubleRequest&) { return testing::ToolResult::error("x"); });
  EXPECT_EQ(run({"--json"}),
            (CommandOutput{.stdout_text = {}, .stderr_text = "error: could not list joined rooms.\n", .exit_code = 1}));
  // The failing tool is still in place, yet the expected message is the sign-in one: a missing
  // credential is reported ahead of the tool's own failure, and with exit code 2 instead of 1.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  EXPECT_EQ(run({"--json"}), (CommandOutput{.stdout_text = {},
                                            .stderr_text = "error: no OAuth session available for Agent Rooms - run "
                                                           "'quillmesh login'.\n",
                                            .exit_code = 2}));
}

}  // namespace
}  // namespace qm::cli
