// The attention state file: the exact bytes written, the round trip, the
// schema migrations, the checks that drop only the stored projection, and
// the faults that make the whole file unusable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/attention/feed.hpp"
#include "desktop/attention/state.hpp"
#include "desktop/attention/text_rules.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::attention {
namespace {

// Builds one well-filled state and uses it to check the state file from both ends. The tests
// serialize it, edit the text or the structure, parse it again and compare the result with the
// original. Parsing has three outcomes: the full state, the state without its projection, or
// nothing at all. Many edits search for exact text from this sample, so changing a value here can
// break tests further down. Each test builds its own copy, so no state passes between them.
PersistedAttentionState sample_state() {
  PersistedAttentionState s;
  // Differs from the default of true, so the migration test can tell a kept switch from a reset
  // one. The preferences below differ from their defaults for the same reason.
  s.notifications_enabled = false;
  s.notification_preferences.skills_updates = true;
  s.notification_preferences.quiet_hours = {true, 1320, 420, "Europe/Berlin"};
  s.notification_history = {{1700000000, NotificationCategory::agent_failed, NotificationStatus::suppressed,
                             NotificationDestination::room, NotificationReason::quiet_hours}};
  // One row has a next delivery time and one has none, so both the number and the null form get
  // written.
  s.notification_diagnostics = {
      {1700000000, NotificationCategory::agent_failed, NotificationReason::quiet_hours, 1700003600},
      {1699990000, NotificationCategory::room_activity, NotificationReason::no_new_items, std::nullopt}};
  PersistedProjection p;
  p.workspace_id = "ws1";
  p.api_base = "https://quill.example";
  p.inbox_route = "https://quill.example/?view=inbox";
  // The total may exceed the entries held: here 2 against 1. The tests of broken projections rely
  // on this room for one more entry.
  p.total_count = 2;
  p.item_count = 1;
  AttentionMenuEntry item;
  item.key = "item:proposal:i1";
  item.label = "Requested your decision — Plan é";
  item.route = "https://quill.example/?view=inbox&item=i1&type=proposal";
  item.kind_label = "Requested your decision";
  item.subject = "Plan é";
  item.raised_at = "2025-01-01T10:00:00Z";
  p.entries = {item};
  // The room entry comes from the real feed projection, so its key and route agree with each
  // other. Hand-written ones could fail the checks made on reading.
  const auto room = project_room_status_feed(
      R"({"schema":1,"active":true,"room_id":"r1","participant_id":"p1","runtime":"x","provider":"",)"
      R"("object_type":"","external_id":"","read_at":"","updated_at":"","final_at":"2025-01-01T10:00:00Z",)"
      R"("last_update_kind":"final"})",
      "https://quill.example");
  // Throws if the feed produced something other than an entry, which stops the test at once.
  p.room = std::get<AttentionMenuEntry>(room);
  s.projection = p;
  s.scope = AttentionScope{"https://quill.example", "ws1"};
  s.inbox_baseline = true;
  s.delivered = {{"item:proposal:i1", 1700000000}};
  s.pending = {{"item:proposal:i2", 1700000100}};
  s.last_failure_notice_at = 1699000000;
  return s;
}

// The timestamp rule trims white space of every kind before it measures.
TEST(AttentionTextRules, TimestampsAreTrimmedThenMeasured) {
  // The limits apply after trimming: six characters holding a lone 1 are refused, 2025 passes with
  // four, 40 characters pass and 41 do not. The lower-case t and z row fails on its letters, not
  // its length.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z"},
      {"  2025-01-01T10:00:00Z\n", "2025-01-01T10:00:00Z"},
      {"\t2025-01-01T10:00:00Z\u00a0", "2025-01-01T10:00:00Z"},
      {"2025", "2025"},
      {"   1  ", std::nullopt},
      {"2025-01-01t10:00:00z", std::nullopt},
      {std::string_view("1234567890123456789012345678901234567890"), "1234567890123456789012345678901234567890"},
      {"12345678901234567890123456789012345678901", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plausible_timestamp_text(text), expected) << text;
}

TEST(AttentionState, WritesTheCompactFormInKeyOrder) {
  // Comparing the whole text pins the key order as well as the defaults. Empty lists are written
  // as [] and unset optionals as null, so no key is left out.
  EXPECT_EQ(serialize_attention_state(PersistedAttentionState{}),
            R"({"schema":4,"notifications_enabled":true,"notification_preferences":{"human_decision_required":true,)"
            R"("agent_failed":true,"watched_agent_completed":false,"room_activity":true,"auth_system_blocking":true,)"
            R"("application_updates":true,"skills_updates":false,"quiet_hours":{"enabled":false,"start_minute":1320,)"
            R"("end_minute":420,"timezone":"system"}},"notification_history":[],"notification_diagnostics":[],)"
            R"("projection":null,"scope":null,"inbox_baseline":false,"room_baseline":false,"delivered":[],)"
            R"("pending":[],"last_failure_notice_at":null,"pending_failure_notice_at":null})");
  const std::string text = serialize_attention_state(sample_state());
  // The dash and the accented letter must appear as plain UTF-8, not as escapes. The closing
  // bracket in the pattern also proves that this is the only entry.
  EXPECT_NE(text.find(R"("entries":[{"key":"item:proposal:i1","label":"Requested your decision — Plan é",)"
                      R"("route":"https://quill.example/?view=inbox&item=i1&type=proposal","room_activity":false,)"
                      R"("cluster_size":1,"kind_label":"Requested your decision","subject":"Plan é",)"
                      R"("raised_at":"2025-01-01T10:00:00Z"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("next_delivery_at":1700003600},{"at":1699990000,"category":"room_activity",)"
                      R"("reason":"no_new_items","next_delivery_at":null}])"),
            std::string::npos);
}

TEST(AttentionState, RoundTripsByteForByteThroughTheFile) {
  qm::testing::Sandbox sandbox;
  const std::string path = sandbox.path("data/attention-state.json");
  const auto state = sample_state();
  ASSERT_TRUE(write_attention_state_file(path, state));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto read = parse_persisted_attention_state(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, state);
  // Equal structures could still come from differing text, so the bytes are compared too.
  EXPECT_EQ(serialize_attention_state(*read), *read_file(path));
  // A missing file gives no state, unlike an empty JSON object, which gives the defaults.
  EXPECT_FALSE(parse_persisted_attention_state(sandbox.path("missing.json")));

  // A second parser reads the same file, so a mistake shared by our writer and reader cannot hide
  // itself.
  const auto doc = qm::testing::read_with_independent_parser("json", path);
  EXPECT_EQ(doc["projection"]["entries"][0]["subject"], "Plan é");
  EXPECT_EQ(doc["notification_preferences"]["quiet_hours"]["timezone"], "Europe/Berlin");
  EXPECT_EQ(doc["pending"][0]["seen_at"], 1700000100);
  EXPECT_TRUE(doc["pending_failure_notice_at"].is_null());
}

TEST(AttentionState, SchemaMigrations) {
  std::string text = serialize_attention_state(sample_state());
  const auto with_schema = [&](const std::string& schema) {
    std::string t = text;
    // The 10 characters replaced are the quoted key, the colon and the digit 4. Only the number
    // changes; the body keeps its schema 4 content, so the test shows which keys each older schema
    // ignores.
    t.replace(t.find("\"schema\":4"), 10, "\"schema\":" + schema);
    return parse_attention_state_text(t);
  };
  const auto full = sample_state();
  EXPECT_EQ(with_schema("4"), full);

  auto three = with_schema("3");
  ASSERT_TRUE(three);
  // The parsed state reports the current schema, not the one found in the text.
  EXPECT_EQ(three->schema, 4);
  // The text still holds changed preferences, a history row and diagnostics; schema 3 must ignore
  // them all and keep the rest.
  EXPECT_EQ(three->notification_preferences, NotificationPreferences{});
  EXPECT_TRUE(three->notification_history.empty());
  EXPECT_TRUE(three->notification_diagnostics.empty());
  EXPECT_EQ(three->projection, full.projection);
  EXPECT_EQ(three->scope, full.scope);
  EXPECT_EQ(three->delivered, full.delivered);
  EXPECT_EQ(three->pending, full.pending);
  EXPECT_EQ(three->last_failure_notice_at, full.last_failure_notice_at);
  EXPECT_FALSE(three->notifications_enabled);

  // Schema 2 carries over the on/off switch and nothing else, while schema 1 does not keep even
  // that.
  PersistedAttentionState only_switch;
  only_switch.notifications_enabled = false;
  EXPECT_EQ(with_schema("2"), only_switch);
  EXPECT_EQ(with_schema("1"), PersistedAttentionState{});
  // 4.0 and 4e0 equal 4 in value but are not written as integers, so they are refused like the
  // out-of-range numbers.
  for (const char* bad : {"0", "5", "-1", "4.0", "\"4\"", "null", "4e0"}) EXPECT_FALSE(with_schema(bad)) << bad;

  // A text without a schema key is accepted and gives the defaults, and unknown keys are skipped
  // whatever they hold.
  EXPECT_EQ(parse_attention_state_text("{}"), PersistedAttentionState{});
  EXPECT_EQ(parse_attention_state_text(" {\"unknown\":{\"x\":[1]}}\n"), PersistedAttentionState{});
}

TEST(AttentionState, UnusableFiles) {
  const std::string text = serialize_attention_state(sample_state());
  // Changes the first match only. Were the pattern absent, the expectation would report it and the
  // replace call would then throw, so a stale pattern cannot pass unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // One bad field is enough to lose the whole file here, in contrast to the projection checks
  // below. The room_activity pattern hits the menu entry, because the preference of that name is
  // true in the sample. A start minute of 70000 does not fit in 16 bits, and the last row fails on
  // invalid UTF-8 even under an unknown key.
  const std::string cases[] = {
      text + "x",
      "[]",
      "null",
      R"({"schema":4,"schema":4})",
      replaced(R"("room_activity":false,)", ""),
      replaced(R"("destination":"room",)", ""),
      replaced(R"(,"seen_at":1700000000)", ""),
      replaced(R"("seen_at":1700000000)", R"("seen_at":-1)"),
      replaced(R"("seen_at":1700000000)", R"("seen_at":1.5)"),
      replaced(R"("reason":"quiet_hours")", R"("reason":"sleeping")"),
      replaced(R"("start_minute":1320)", R"("start_minute":70000)"),
      replaced(R"("inbox_baseline":true)", R"("inbox_baseline":null)"),
      replaced(R"("notifications_enabled":false)", R"("notifications_enabled":"no")"),
      std::string("{\"x\":\"\xFF\"}"),
  };
  for (const auto& t : cases) EXPECT_FALSE(parse_attention_state_text(t)) << t;

  // Stored values outside the clamps are read as they are; restore corrects them.
  const auto wide = parse_attention_state_text(replaced(R"("start_minute":1320)", R"("start_minute":2000)"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->notification_preferences.quiet_hours.start_minute, 2000);
}

// A label the cleaner cut just after a space ends in that space; cleaning it
// again trims it, and the stored entry still counts as clean.
TEST(AttentionState, AStoredLabelCutAtASpaceStaysClean) {
  const auto base = sample_state();
  // The input is 119 letters, a space and more text. Cut at 120 characters, it keeps the space as
  // its last one.
  const std::string cut = *sanitize_display_text(std::string(119, 'a') + " tail", 160, 120);
  // Fatal, because without the trailing space the rest of the test would prove nothing.
  ASSERT_EQ(cut.back(), ' ');
  auto s = base;
  s.projection->entries[0].label = cut;
  const auto read = parse_attention_state_text(serialize_attention_state(s));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->projection);
  EXPECT_EQ(read->projection->entries[0].label, cut);
  // A label with more than the cleaner would leave is still refused.
  s.projection->entries[0].label = "two  spaces";
  const auto refused = parse_attention_state_text(serialize_attention_state(s));
  // The file itself still parses; only the projection goes.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->projection);
}

TEST(AttentionState, BrokenProjectionIsDroppedAndTheRestKept) {
  const auto base = sample_state();
  // Serializing does not repair the mutated projection, so the reader has to catch it. Each call
  // works on a fresh copy of the base, and a fatal check leaves only this lambda, so the later
  // cases still run.
  const auto check = [&](auto mutate, const char* what) {
    auto s = base;
    mutate(*s.projection);
    const auto read = parse_attention_state_text(serialize_attention_state(s));
    ASSERT_TRUE(read) << what;
    EXPECT_FALSE(read->projection) << what;
    // Comparing with the base minus its projection proves that nothing else was lost along with
    // it.
    auto expected = base;
    expected.projection.reset();
    EXPECT_EQ(*read, expected) << what;
  };
  check([](PersistedProjection& p) { p.entries.resize(9, p.entries[0]); }, "nine entries");
  check(
      [](PersistedProjection& p) {
        p.entries.resize(3, p.entries[0]);
        p.total_count = 2;
      },
      "total below entries");
  // The stored base must be a bare origin, although the route parser accepts a base that has a
  // path.
  check([](PersistedProjection& p) { p.api_base = "https://quill.example/app"; }, "origin with a path");
  check([](PersistedProjection& p) { p.entries[0].label = "see https://x"; }, "label needing cleaning");
  check([](PersistedProjection& p) { p.room->key = "digest:r1"; }, "room not a room-status key");
  // This makes two entries against a total of 2, so the count is fine and the refusal is due to
  // the key: room status belongs in its own field.
  check([](PersistedProjection& p) { p.entries.push_back(*p.room); }, "room-status key among entries");
  check([](PersistedProjection& p) { p.entries[0].route = "https://other.example/?view=inbox"; }, "foreign route");
  check([](PersistedProjection& p) { p.inbox_route = "https://quill.example/?view=nope"; }, "bad inbox route");
  check([](PersistedProjection& p) { p.room->key = "room-final:r1|p1|t|done|||"; }, "room key of another kind");
  // The route is valid in itself but names r2, while the entry was built for r1.
  check([](PersistedProjection& p) { p.room->route = "https://quill.example/?view=rooms&id=r2"; },
        "room route of another room");
  // Stored times must already be in trimmed form; the reader does not trim them and carry on.
  check([](PersistedProjection& p) { p.entries[0].raised_at = " 2025-01-01"; }, "untrimmed time");

  // Missing optional entry keys take their defaults.
  std::string text = serialize_attention_state(base);
  for (const std::string drop : {R"("cluster_size":1,)", R"("kind_label":"Requested your decision",)"}) {
    text.replace(text.find(drop), drop.size(), "");
  }
  text.replace(text.find(R"("item_count":1,)"), std::string(R"("item_count":1,)").size(), "");
  const auto read = parse_attention_state_text(text);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->projection);
  // 1 is both the removed value and the default, so this shows only that the key may be absent.
  EXPECT_EQ(read->projection->entries[0].cluster_size, 1u);
  EXPECT_EQ(read->projection->entries[0].kind_label, "");
  // The count falls back to 0 though one entry is present: it is not worked out again from the
  // list, and the projection is still kept.
  EXPECT_EQ(read->projection->item_count, 0u);
}

}  // namespace
}  // namespace qm::tray::attention
