/*
 * Checks how raw room events in JSON become flat views. A field is looked up under several alias
 * names, the first value that is not empty or zero wins, and its text is reduced to a small set of
 * characters before it is stored. Each view also gets a resolved flag, worked out from the event
 * itself and from the set of ids already answered. The last test reads room ids from a room list,
 * with a stricter character set.
 */
#include "core/agents/room_events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a parse
// failure the caller goes on with an empty array.
qm::json::Array events(std::string_view text) {
  auto parsed = qm::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed && parsed->is_array() ? parsed->as_array() : qm::json::Array{};
}

qm::RoomEventView only_view(std::string_view event, const std::set<std::string>& answered = {}) {
  auto views = qm::room_event_views(events("[" + std::string(event) + "]"), answered);
  EXPECT_EQ(views.size(), 1U);
  // Calling front() on an empty vector is undefined, so a wrong count, already reported above,
  // ends in a default view.
  return views.empty() ? qm::RoomEventView{} : views.front();
}

TEST(FirstPresentValue, SkipsEmptyAndZeroValues) {
  // Every spelling of zero counts as absent, also -0 and 0.0e5, while 0.5 does not. The search
  // stops there and never reaches j.
  auto parsed = qm::json::parse(
      R"({"a": null, "b": false, "c": 0, "d": -0, "e": 0.0e5, "f": "", "g": [], "h": {}, "i": 0.5, "j": true})");
  ASSERT_TRUE(parsed);
  const auto* object = parsed->if_object();
  const auto* found = qm::first_present_value(object, {"missing", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  ASSERT_NE(found, nullptr);
  // A number keeps its source text, so it can be compared as a string.
  EXPECT_EQ(found->as_number().text, "0.5");
  EXPECT_EQ(qm::first_present_value(object, {"a", "b", "c", "d", "e", "f", "g", "h"}), nullptr);
  EXPECT_EQ(qm::first_present_value(nullptr, {"a"}), nullptr);
}

TEST(EventTokenText, KeepsOnlySafeCharacters) {
  auto parsed = qm::json::parse(R"([42, 1.50e3, "a b/c:d_e-f.g", true, ["x", 1], {"k": "v w"}, null, "ünï"])");
  ASSERT_TRUE(parsed);
  const auto& items = parsed->as_array();
  // Letters, digits, colon, underscore, hyphen and dot remain. Arrays and objects go through the
  // same filter as JSON text, so {"k": "v w"} loses braces, quotes and space and becomes k:vw.
  // Letters outside ASCII are dropped, which leaves only the n of the last item.
  const std::vector<std::string> expected = {"42", "1.50e3", "abc:d_e-f.g", "true", "x1", "k:vw", "", "n"};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(qm::event_token_text(&items[i]), expected[i]) << i;
  EXPECT_EQ(qm::event_token_text(nullptr), "");
}

TEST(RoomEventViews, FieldsFromEventAndPayloadAliases) {
  // The ids contain a space and a slash on purpose: "room 1" must come out as room1 and "ws/1" as
  // ws1.
  const auto view = only_view(R"({
    "id": 42, "type": "agent_joined", "roomId": "room 1", "workspaceId": "ws/1", "actorParticipantId": "p:1",
    "addressedToViewer": true,
    "payload": {"targetRuntime": "grok", "to_runtime": "codex", "toParticipantId": "p2",
                "taskRef": "T-9", "in_reply_to": "", "toOwnerUserId": "u1", "runtime": "claude"}})");
  EXPECT_EQ(view.event_id, "42");
  EXPECT_EQ(view.event_type, "agent_joined");
  EXPECT_EQ(view.room_id, "room1");
  EXPECT_EQ(view.workspace_id, "ws1");
  EXPECT_EQ(view.actor_participant_id, "p:1");
  EXPECT_EQ(view.target_runtime, "codex");  // alias order decides, not member order
  EXPECT_EQ(view.target_participant_id, "p2");
  EXPECT_EQ(view.in_reply_to, "T-9");  // the empty in_reply_to is not present
  EXPECT_EQ(view.target_owner_user_id, "u1");
  EXPECT_EQ(view.joined_runtime, "claude");
  EXPECT_TRUE(view.addressed_to_viewer);
  EXPECT_FALSE(view.resolved);

  // Counterpart to the event above. The payload runtime is taken as the joined runtime only for
  // agent_joined, the text "true" is not the boolean true, and an empty target_runtime lets the
  // next alias supply the value.
  const auto other = only_view(R"({"id": "e1", "type": "question", "addressedToViewer": "true",
                                   "payload": {"runtime": "claude", "target_runtime": "", "toRuntime": "grok"}})");
  EXPECT_EQ(other.joined_runtime, "");
  EXPECT_EQ(other.target_runtime, "grok");
  EXPECT_FALSE(other.addressed_to_viewer);
}

TEST(RoomEventViews, OnlyObjectsMakeViews) {
  // A payload that is not an object does not discard its event; the view merely has no payload
  // fields.
  const auto views = qm::room_event_views(events(R"([1, "x", {"id": "a", "payload": "not an object"}, null])"), {});
  ASSERT_EQ(views.size(), 1U);
  EXPECT_EQ(views[0].event_id, "a");
  EXPECT_EQ(views[0].target_runtime, "");
}

TEST(RoomEventViews, ResolutionRule) {
  struct Case {
    const char* event;
    std::set<std::string> answered;
    bool resolved;
  };
  // An answered id resolves a question but not an answer. The resolved flag must be a real
  // boolean, in the event or its payload. A resolution text counts unless it is empty or, in any
  // letter case, pending, open or unresolved. A delegated task is matched by its taskRef, and by
  // its event id only when there is no taskRef, so {"e7"} does not resolve the task T-1.
  const std::vector<Case> cases = {
      {R"({"id": "e7", "type": "question"})", {"e7"}, true},
      {R"({"id": "e7", "type": "question"})", {}, false},
      {R"({"id": "e7", "type": "answer"})", {"e7"}, false},
      {R"({"id": "e7", "resolved": true})", {}, true},
      {R"({"id": "e7", "resolved": "yes"})", {}, false},
      {R"({"id": "e7", "payload": {"resolved": true}})", {}, true},
      {R"({"id": "e7", "payload": {"resolution": "Pending"}})", {}, false},
      {R"({"id": "e7", "payload": {"resolution": "OPEN"}})", {}, false},
      {R"({"id": "e7", "payload": {"resolution": "unresolved"}})", {}, false},
      {R"({"id": "e7", "payload": {"resolution": "done"}})", {}, true},
      {R"({"id": "e7", "payload": {"resolution": ""}})", {}, false},
      {R"({"id": "e7", "payload": {"resolution": null}})", {}, false},
      {R"({"id": "e7", "payload": {"resolution": 1}})", {}, false},
      {R"({"id": "e7", "type": "task_delegated", "payload": {"taskRef": "T-1"}})", {"T-1"}, true},
      {R"({"id": "e7", "type": "task_delegated", "payload": {"taskRef": "T-1"}})", {"e7"}, false},
      {R"({"id": "e7", "type": "task_delegated", "payload": {}})", {"e7"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(only_view(c.event, c.answered).resolved, c.resolved) << c.event;
}

TEST(RoomIdsFromList, ReadsRoomIds) {
  // Colons are removed here, unlike in event tokens, so r:1/x becomes r1x. The ids false and 0
  // count as absent and are skipped, but "::" is present and stays in the list as an empty string
  // after filtering.
  EXPECT_EQ(qm::room_ids_from_list(
                R"({"rooms": [{"room": {"id": "r:1/x"}}, {"room": {"id": false}}, {"room": {"id": 0}},
                              {"room": "r2"}, 5, {"room": {"id": 17}}, {"room": {"id": "::"}}]})"),
            (std::vector<std::string>{"r1x", "17", ""}));
  // Unparseable text, a missing or wrongly typed rooms member and a bare array all give an empty
  // list.
  for (const char* text : {"not json", R"({"other": []})", R"({"rooms": {"room": {"id": "a"}}})", "[]"}) {
    EXPECT_TRUE(qm::room_ids_from_list(text).empty()) << text;
  }
}

}  // namespace
