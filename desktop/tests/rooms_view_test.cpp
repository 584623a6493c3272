// The joined rooms view: the strict reading of the rooms list, the refresh
// rules (identifiers, titles, presence rows, merge, sort, caps), the
// projection's states and the window's answer.
#include "desktop/supervisor/rooms_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::supervisor {
namespace {

constexpr const char* kBase = "https://app.quillmesh.test";

// Each argument is the text of a JSON array, pasted in unchecked, so a test can leave out keys or
// give them wrong types.
std::string doc(const std::string& rooms, const std::string& recruits = "[]", const std::string& targets = "[]") {
  return R"({"schema":1,"rooms":)" + rooms + R"(,"pendingRecruits":)" + recruits + R"(,"pendingTargets":)" + targets +
         "}";
}

// Decoding is all or nothing: one bad field deep in a room refuses the whole document. Checks on
// the content, such as the form of an id, come later in the refresh.
TEST(JoinedRoomsDecode, AcceptsAndRefusesWholeDocuments) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Null counts as absent only where a field is optional: the presence fields listed here and a
  // target's runtime, but not a recruit's. Counts must be plain unsigned integers, so 2.0 and 1e3
  // are refused although their values are whole. The largest accepted count is 2^64 - 1, and one
  // more is refused rather than wrapped. Unknown keys are ignored, while a repeated key is an
  // error.
  const std::vector<Case> cases{
      {"schema only", R"({"schema":1})", true},
      {"surrounding white space", " \n\t{\"schema\":1}\r\n ", true},
      {"no schema", R"({"rooms":[]})", false},
      {"schema 2", R"({"schema":2})", false},
      {"schema as text", R"({"schema":"1"})", false},
      {"schema 1.0", R"({"schema":1.0})", false},
      {"trailing note", R"({"schema":1} cut short)", false},
      {"empty text", "  ", false},
      {"rooms null", R"({"schema":1,"rooms":null})", false},
      {"null title", doc(R"([{"roomId":"r","title":null}])"), false},
      {"null participant", doc(R"([{"roomId":"r","participants":[null]}])"), false},
      {"null presence optionals",
       doc(R"([{"presence":[{"repo":null,"branch":null,"headSha":null,"dirtyFiles":null,"lastTurnAt":null}]}])"), true},
      {"count -1", doc(R"([{"actionItemCount":-1}])"), false},
      {"count 2.0", doc(R"([{"actionItemCount":2.0}])"), false},
      {"count 1e3", doc(R"([{"actionItemCount":1e3}])"), false},
      {"count max", doc(R"([{"actionItemCount":18446744073709551615}])"), true},
      {"count over max", doc(R"([{"actionItemCount":18446744073709551616}])"), false},
      {"dirty files -3", doc(R"([{"presence":[{"dirtyFiles":-3}]}])"), false},
      {"crossOwner null", doc("[]", R"([{"crossOwner":null}])"), false},
      {"recruit runtime null", doc("[]", R"([{"targetRuntime":null}])"), false},
      {"target runtime null", doc("[]", "[]", R"([{"targetRuntime":null}])"), true},
      {"unlisted keys", doc(R"([{"roomId":"r","workspaceId":"w","url":{"x":[1]},"deepLinkPath":"?a"}])"), true},
      {"repeated key", doc(R"([{"roomId":"r","roomId":"s"}])"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_joined_rooms_list(c.text).has_value(), c.accepted) << c.name;

  // An object without keys decodes, and what is missing takes a default. cross_owner defaults to
  // true, so a sender that leaves it out is treated as crossing owners.
  const auto defaults = decode_joined_rooms_list(doc("[{}]", "[{}]", "[{}]"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->rooms.at(0).action_item_count, 0u);
  EXPECT_TRUE(defaults->rooms.at(0).room_id.empty());
  EXPECT_TRUE(defaults->pending_recruits.at(0).cross_owner);
  EXPECT_TRUE(defaults->pending_targets.at(0).cross_owner);
  EXPECT_FALSE(defaults->pending_targets.at(0).target_runtime);
  const auto presence = decode_joined_rooms_list(doc(R"([{"presence":[{}]}])"));
  ASSERT_TRUE(presence);
  EXPECT_FALSE(presence->rooms[0].presence.at(0).live);
}

TEST(JoinedRoomsRefresh, EntriesTakeCleanTextsAndTheirFallbacks) {
  const auto refresh = refresh_joined_rooms_projection(
      doc(R"([{"roomId":"r1","title":"  ","externalId":"","updatedAt":"2025-01-02"},)"
          R"({"roomId":"r2","title":"a\tb","status":"open <now>","lastEventType":"question","lastEventAt":"2025-01-03"},)"
          R"({"roomId":"r3","title":"Plan","externalId":"PR-7","actionItemCount":1,"lastEventAt":"2025-01-04",)"
          R"("participants":["Zed","Amy","Zed","\u0007"],"participantIds":["p2","p1","bad id"],"ownerUserId":"u 1"},)"
          R"({"roomId":"r4","title":"Four","actionItemCount":3,"lastEventAt":"2025-01-04"}])"),
      kBase);
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->entries.size(), 4u);
  // Newest activity first, ties by room id.
  const auto& r3 = refresh->entries[0];
  // r3 and r4 share the time 2025-01-04, so the room id decides between them.
  const auto& r4 = refresh->entries[1];
  const auto& r2 = refresh->entries[2];
  const auto& r1 = refresh->entries[3];
  EXPECT_EQ(r3.room_id, "r3");
  EXPECT_EQ(r4.room_id, "r4");
  // A blank title falls back to the room id, since the external id is empty too.
  EXPECT_EQ(r1.title, "r1");
  EXPECT_EQ(r1.label, "r1");
  EXPECT_EQ(r1.status, "active");
  // Without lastEventAt, the activity time is taken from updatedAt.
  EXPECT_EQ(r1.activity_at, "2025-01-02");
  // A title with a control character is not repaired; it becomes the fixed word "Room", unlike the
  // blank title of r1.
  EXPECT_EQ(r2.title, "Room");
  EXPECT_EQ(r2.status, "open <now>");
  // With no action items, the label ends with the last event type.
  EXPECT_EQ(r2.label, "Room — question");
  EXPECT_EQ(r3.title, "Plan");
  EXPECT_EQ(r3.work_object_id, "PR-7");
  EXPECT_EQ(r3.subject, "PR-7");
  // The external id takes the title's place in the label, and a count of 1 uses the singular.
  EXPECT_EQ(r3.label, "PR-7 — 1 action item");
  // The bell character is replaced by "Agent", the second Zed is dropped and the rest is sorted.
  EXPECT_EQ(r3.participant_labels, (std::vector<std::string>{"Agent", "Amy", "Zed"}));
  EXPECT_EQ(r3.participant_ids, (std::vector<std::string>{"p1", "p2"}));
  // The owner id "u 1" also has a space and is emptied, yet the room itself stays.
  EXPECT_EQ(r3.owner_user_id, "");
  EXPECT_EQ(r3.key, "joined-room:r3");
  EXPECT_EQ(r3.url, std::string(kBase) + "/?view=rooms&id=r3");
  EXPECT_EQ(r4.label, "Four — 3 action items");
}

TEST(JoinedRoomsRefresh, RefusedDocumentsGiveNone) {
  EXPECT_FALSE(refresh_joined_rooms_projection(R"({"schema":2})", kBase));
  EXPECT_FALSE(refresh_joined_rooms_projection(R"({"schema":1}x)", kBase));
  // The base must be a bare origin; one with a path is refused even though the document is fine.
  EXPECT_FALSE(refresh_joined_rooms_projection(R"({"schema":1})", "https://app.quillmesh.test/api"));
  // A non-empty list from which no entry survives.
  EXPECT_FALSE(refresh_joined_rooms_projection(doc(R"([{"roomId":""}])"), kBase));
  // An id with a space is as unusable as an empty one.
  EXPECT_FALSE(refresh_joined_rooms_projection(doc(R"([{"roomId":"a b"}])"), kBase));
  // An empty list is a valid answer with no rooms, so a caller can tell it from a refused
  // document.
  const auto empty = refresh_joined_rooms_projection(R"({"schema":1})", kBase);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(JoinedRoomsRefresh, PresenceRowsKeepOnlyWellFormedFields) {
  // A bad participant id, machine label or update time drops the whole row, while a bad optional
  // field is only cleared.
  const auto refresh = refresh_joined_rooms_projection(
      doc(R"([{"roomId":"r","presence":[)"
          R"({"participantId":"p2","machineLabel":" box-1 ","updatedAt":" 2025-01-01T10:00:00Z ","runtime":"codex",)"
          R"("repo":"quill.mesh","branch":"feat/x+y","headSha":"abcdef","dirtyFiles":4,"lastTurnAt":"yesterday","live":true},)"
          R"({"participantId":"p1","machineLabel":"m","updatedAt":"2025-01-01T09:00:00Z","repo":"a/b",)"
          R"("branch":"/x","headSha":"ABCDEF1"},)"
          R"({"participantId":"p1","machineLabel":"later","updatedAt":"2025-01-01T11:00:00Z"},)"
          R"({"participantId":"p3","machineLabel":"  ","updatedAt":"2025-01-01T10:00:00Z"},)"
          R"({"participantId":"p4","machineLabel":"m","updatedAt":"2025-01-01"},)"
          R"({"participantId":"p 5","machineLabel":"m","updatedAt":"2025-01-01T10:00:00Z"},)"
          R"({"participantId":"p6","machineLabel":"m","updatedAt":"2025-01-01T10:00:00Z","branch":"a..b"}]}])"),
      kBase);
  ASSERT_TRUE(refresh);
  const auto& rows = refresh->entries.at(0).presence;
  // Seven rows go in. p3 has a blank label, p4 a date without a time, "p 5" a space in its id, and
  // the second p1 is a repeat, which leaves p1, p2 and p6, sorted by participant id.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].participant_id, "p1");
  // Position decides here, not time: the dropped row is newer, 11:00 against 09:00.
  EXPECT_EQ(rows[0].machine_label, "m");  // the first of two rows for one participant
  // "a/b" is refused as a repo for its slash. A branch may contain a slash, as feat/x+y does, but
  // may not begin with one.
  EXPECT_FALSE(rows[0].repo);
  EXPECT_FALSE(rows[0].branch);
  // Seven hexadecimal digits are enough, and capitals are kept as sent.
  EXPECT_EQ(rows[0].head_sha, "ABCDEF1");
  EXPECT_EQ(rows[1].participant_id, "p2");
  EXPECT_EQ(rows[1].machine_label, "box-1");
  EXPECT_EQ(rows[1].updated_at, "2025-01-01T10:00:00Z");
  EXPECT_EQ(rows[1].runtime, "codex");
  EXPECT_EQ(rows[1].repo, "quill.mesh");
  EXPECT_EQ(rows[1].branch, "feat/x+y");
  EXPECT_FALSE(rows[1].head_sha);  // six hexadecimal digits are too few
  EXPECT_EQ(rows[1].dirty_files, 4u);
  // "yesterday" is not a timestamp, so the field is cleared and the row stays.
  EXPECT_FALSE(rows[1].last_turn_at);
  EXPECT_TRUE(rows[1].live);
  EXPECT_EQ(rows[2].participant_id, "p6");
  // The two dots in "a..b" make the branch invalid.
  EXPECT_FALSE(rows[2].branch);
}

TEST(JoinedRoomsRefresh, DuplicateRoomIdsMerge) {
  // Three entries for one room become one. The entry with the newest activity gives the title and
  // time, whatever its position; the other fields are combined by their own rules.
  const auto refresh = refresh_joined_rooms_projection(
      doc(R"([{"roomId":"r","title":"Old","ownerUserId":"u1","actionItemCount":5,"participants":["A"],)"
          R"("participantIds":["p1"],"lastEventAt":"2025-01-01",)"
          R"("presence":[{"participantId":"p1","machineLabel":"m","updatedAt":"2025-01-01T00:00:00Z"}]},)"
          R"({"roomId":"r","title":"New","ownerUserId":"u2","actionItemCount":2,"participants":["B"],)"
          R"("participantIds":["p2"],"lastEventAt":"2025-01-02"},)"
          R"({"roomId":"r","title":"Older","actionItemCount":1,"lastEventAt":"2024-12-31"}])"),
      kBase);
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->entries.size(), 1u);
  const auto& e = refresh->entries[0];
  EXPECT_EQ(e.title, "New");
  EXPECT_EQ(e.activity_at, "2025-01-02");
  // The largest of 5, 2 and 1 is kept, not the count of the newest entry, and the label is built
  // from that merged count.
  EXPECT_EQ(e.action_item_count, 5u);
  EXPECT_EQ(e.label, "New — 5 action items");
  // u1 and u2 disagree, so no owner is claimed.
  EXPECT_EQ(e.owner_user_id, "");
  // Participants and their ids are joined from the entries, not replaced by the newest.
  EXPECT_EQ(e.participant_labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(e.participant_ids, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(e.presence.size(), 1u);  // the later entry had none: the old rows stay
  EXPECT_EQ(e.presence[0].participant_id, "p1");
}

TEST(JoinedRoomsRefresh, PendingItemsAreCheckedSortedAndCapped) {
  std::string recruits = "[";
  // 50 valid recruits, then a 51st that would sort first.
  for (int i = 0; i < 50; ++i) {
    // The ids run from r10 to r59, all with two digits, so their text order is also their number
    // order.
    recruits += R"({"roomId":"r)" + std::to_string(10 + i) + R"(","eventId":"e","targetRuntime":"codex"},)";
  }
  recruits += R"({"roomId":"a0","eventId":"e","targetRuntime":"codex"}])";
  // e2 is refused for the capital in its event type, e4 for its empty workspace and e5 for the
  // actor id with a space. That leaves e1, e3 and e0.
  const std::string targets =
      R"([{"roomId":"r","workspaceId":"w","eventId":"e1","eventType":"question","createdAt":"1"},)"
      R"({"roomId":"r","workspaceId":"w","eventId":"e2","eventType":"Question","createdAt":"9"},)"
      R"({"roomId":"r","workspaceId":"w","eventId":"e3","eventType":"task_delegated","createdAt":"5","targetRuntime":""},)"
      R"({"roomId":"r","workspaceId":"","eventId":"e4","eventType":"question","createdAt":"6"},)"
      R"({"roomId":"r","workspaceId":"w","eventId":"e5","eventType":"question","createdAt":"5","actorParticipantId":"bad id"},)"
      R"({"roomId":"r","workspaceId":"w","eventId":"e0","eventType":"question","createdAt":"5","title":"  Hi  "}])";
  const auto refresh = refresh_joined_rooms_projection(doc("[]", recruits, targets), kBase);
  ASSERT_TRUE(refresh);
  ASSERT_EQ(refresh->pending_recruits.size(), 50u);
  // The cap takes the first 50 valid recruits in document order and sorting comes after, so a0 is
  // cut although it would sort to the front.
  EXPECT_EQ(refresh->pending_recruits.front().room_id, "r10");
  std::vector<std::string> order;
  for (const auto& t : refresh->pending_targets) order.push_back(t.event_id);
  // Newest first: e0 and e3 tie at "5" and are ordered by event id, then e1 at "1". Had e2 been
  // accepted, its "9" would have put it first.
  EXPECT_EQ(order, (std::vector<std::string>{"e0", "e3", "e1"}));
  EXPECT_EQ(refresh->pending_targets[0].title, "Hi");
  EXPECT_FALSE(refresh->pending_targets[1].target_runtime);  // empty is taken as absent
}

TEST(JoinedRoomsProjectionStates, LiveStaleUnavailableReconnecting) {
  // One view is taken through its states in order, so each step depends on the ones before it. A
  // new view has no label at all.
  JoinedRoomsView view;
  EXPECT_EQ(read_joined_rooms_snapshot(view).status_label, "");
  EXPECT_FALSE(note_joined_rooms_api_base(view, kBase));  // a first base changes nothing else
  // What a failure shows depends on the entries held: with none the label is unavailable, with
  // some it is stale.
  mark_joined_rooms_unavailable(view);
  EXPECT_EQ(read_joined_rooms_snapshot(view).status_label, "Rooms — unavailable");
  auto refresh = refresh_joined_rooms_projection(doc(R"([{"roomId":"r1"}])"), kBase);
  ASSERT_TRUE(refresh);
  publish_joined_rooms_refresh(view, kBase, refresh->entries);
  auto snap = read_joined_rooms_snapshot(view);
  EXPECT_EQ(snap.status_label, "Rooms — live");
  EXPECT_FALSE(snap.stale);
  // The same call as above, now with one entry held: the room stays on show and is marked stale.
  mark_joined_rooms_unavailable(view);
  snap = read_joined_rooms_snapshot(view);
  EXPECT_EQ(snap.status_label, "Rooms — stale");
  EXPECT_TRUE(snap.stale);
  EXPECT_EQ(snap.entries.size(), 1u);
  EXPECT_FALSE(note_joined_rooms_api_base(view, kBase));  // the same base again
  // Rooms from one base mean nothing under another, so a changed base clears the entries and
  // returns true.
  EXPECT_TRUE(note_joined_rooms_api_base(view, "https://other.quillmesh.test"));
  snap = read_joined_rooms_snapshot(view);
  EXPECT_EQ(snap.status_label, "Rooms — reconnecting");
  EXPECT_TRUE(snap.entries.empty());
  EXPECT_TRUE(snap.stale);
  EXPECT_EQ(snap.api_base, "https://other.quillmesh.test");
  // The base change left no entries to fall back on, so this failure gives unavailable and not
  // stale.
  mark_joined_rooms_unavailable(view);
  EXPECT_EQ(read_joined_rooms_snapshot(view).status_label, "Rooms — unavailable");
}

// The window gets at most 50 entries, while total_count still gives the number of rooms held, here
// 60.
TEST(JoinedRoomsWindowAnswer, ListsFiftyAndCountsAll) {
  std::string rooms = "[";
  for (int i = 0; i < 60; ++i) {
    // The last two digits run from 10 to 69, so each room has its own activity text and r59 is the
    // newest. Values past 59 are no real seconds, but they pass through unchanged and sort as
    // text.
    rooms += std::string(i == 0 ? "" : ",") + R"({"roomId":"r)" + std::to_string(i) +
             R"(","title":"T","participants":["Bo"],"lastEventAt":"2025-01-01T00:00:)" + std::to_string(10 + i) + "\"}";
  }
  rooms += "]";
  auto refresh = refresh_joined_rooms_projection(doc(rooms), kBase);
  ASSERT_TRUE(refresh);
  JoinedRoomsView view;
  publish_joined_rooms_refresh(view, kBase, refresh->entries);
  const std::string text = json::write_compact(joined_rooms_window_answer(read_joined_rooms_snapshot(view)));
  // An independent reading of the answer.
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("total_count")->to_u64(), 60u);
  ASSERT_EQ(parsed->find("entries")->as_array().size(), 50u);
  // Compared as text because parsing would hide the order of the keys: the label and the count
  // come before the entries.
  EXPECT_EQ(text.substr(0, text.find("\"entries\"")), R"({"status_label":"Rooms — live","total_count":60,)");
  const std::string first = json::write_compact(parsed->find("entries")->as_array().front());
  // The work object id falls back to the room id. An unknown event type is sent as an empty string
  // and not left out, and the label has no suffix since there is neither an event nor an action
  // item.
  EXPECT_EQ(first, R"({"key":"joined-room:r59","label":"T","title":"T","work_object_id":"r59","status":"active",)"
                   R"("activity_at":"2025-01-01T00:00:69","last_event_type":"","action_item_count":0,)"
                   R"("participant_labels":["Bo"]})");
  // The tail is exactly 15 characters long, so this also shows that stale is the last key.
  EXPECT_EQ(text.substr(text.size() - 15), R"(,"stale":false})");
}

}  // namespace
}  // namespace qm::tray::supervisor
