// The attention engine's decisions over successive polls: baselines, new
// keys announced once, quiet-hours deferral, grouping into one notification,
// the feed-unavailable notice once per outage, restore and the state file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/attention/engine.hpp"
#include "desktop/attention/notifications.hpp"
#include "desktop/attention/restored_state.hpp"
#include "desktop/attention/status_texts.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::attention {
namespace {

// Drives the attention engine through successive polls with fixed times counted from noon, so
// quiet hours and notice times come out exact. The helpers build entries and projections by hand
// and call the grouping step directly; other tests go through `run_attention_tick` with JSON text
// and a state file in a sandbox. An engine carries its state from poll to poll, so the order of
// the calls within a test matters. The last tests check the status texts and the payload built
// from a snapshot.
constexpr const char* kOrigin = "https://quill.example";
// 2025-01-15 12:00 UTC.
constexpr std::uint64_t kNoon = 1736942400;

// Leaves `room_activity` at its default, so `inbox_of` counts the entry as an item that needs the
// user. The id goes into the key, the label and the route, which makes each of them easy to
// predict.
AttentionMenuEntry needs_you(const std::string& id, std::optional<std::string> headline = std::nullopt) {
  AttentionMenuEntry e;
  e.key = "item:proposal:" + id;
  e.label = "Proposal — " + id;
  e.route = std::string(kOrigin) + "/?view=inbox&item=" + id + "&type=proposal";
  e.kind_label = "Proposal";
  e.subject = id;
  e.headline = std::move(headline);
  return e;
}

// Counts as room activity, not as an item. Every digest made here belongs to room r1 and differs
// from the others only in its key.
AttentionMenuEntry digest(const std::string& id) {
  AttentionMenuEntry e;
  e.key = "digest:" + id;
  e.label = "Room Launch: recent activity";
  e.route = std::string(kOrigin) + "/?view=rooms&id=r1";
  e.kind_label = "recent activity";
  e.subject = "Launch";
  e.room_id = "r1";
  e.room_activity = true;
  return e;
}

InboxProjection inbox_of(std::vector<AttentionMenuEntry> entries, std::string workspace = "ws1") {
  InboxProjection p;
  p.workspace_id = std::move(workspace);
  p.api_base = kOrigin;
  p.inbox_route = std::string(kOrigin) + "/?view=inbox";
  p.entries = std::move(entries);
  // Splits the entries: room activity goes to the total, the rest to the item count. The next line
  // adds the items to the total, so one item and one digest give `item_count` 1 and `total_count`
  // 2.
  for (const auto& e : p.entries) (e.room_activity ? p.total_count : p.item_count) += 1;
  p.total_count += p.item_count;
  return p;
}

// Reports both sources as fresh and passes no JSON and no state file. `room` stands for the entry
// that the room status source brings beside the inbox.
AttentionUpdate poll(AttentionEngine& engine, const InboxProjection& p, std::uint64_t now,
                     std::optional<AttentionMenuEntry> room = std::nullopt) {
  return group_attention_reviews(engine, p, room, SourcePollResult::fresh, SourcePollResult::fresh, now);
}

// Keeps the order of the records, so the comparisons check order as well as content.
std::vector<std::string> keys(const std::vector<DeliveryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.key);
  return out;
}

TEST(AttentionEngine, BaselineThenNewKeysAnnouncedOnce) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  // The first poll of an engine without stored state is the baseline: what is already in the inbox
  // is recorded as delivered and not announced.
  auto update = poll(engine, inbox_of({needs_you("a"), needs_you("b")}), kNoon);
  EXPECT_FALSE(update.notification);
  EXPECT_EQ(update.snapshot.delivery_state, 9);
  EXPECT_EQ(keys(engine.state.delivered), (std::vector<std::string>{"item:proposal:a", "item:proposal:b"}));
  ASSERT_EQ(engine.state.notification_diagnostics.size(), 1u);  // consecutive baseline rows merge
  EXPECT_EQ(engine.state.notification_diagnostics[0].reason, NotificationReason::feed_cursor_baseline);

  // The same two keys again: both are known from the baseline, so nothing is new.
  update = poll(engine, inbox_of({needs_you("a"), needs_you("b")}), kNoon + 60);
  EXPECT_FALSE(update.notification);
  EXPECT_EQ(update.snapshot.delivery_state, 10);

  // "b" has left and "c" has come. The inbox still lists two items, but the title counts only the
  // one that was not announced before.
  update = poll(engine, inbox_of({needs_you("a"), needs_you("c")}), kNoon + 120);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->title, "1 item needs you");
  EXPECT_EQ(update.notification->body, "1 needs-you item — open Quillmesh to review.");
  EXPECT_EQ(update.notification->route, needs_you("c").route);
  // The delivery keys are a variant: item notifications carry the list of keys, the outage notice
  // carries a time.
  EXPECT_EQ(std::get<std::vector<std::string>>(update.delivery_keys), std::vector<std::string>{"item:proposal:c"});
  EXPECT_EQ(update.category, NotificationCategory::human_decision_required);
  EXPECT_EQ(update.destination, NotificationDestination::inbox);
  // Producing a notification does not count as showing it, so the key waits in `pending` and is
  // not yet in `delivered`.
  EXPECT_EQ(keys(engine.state.pending), std::vector<std::string>{"item:proposal:c"});

  // Not yet shown: the pending key is announced again by the next poll.
  update = poll(engine, inbox_of({needs_you("a"), needs_you("c")}), kNoon + 180);
  EXPECT_TRUE(update.notification);
}

// A notification about several new items leads to the Inbox that lists
// them; one about a single item, with room activity or not, to that item.
TEST(AttentionEngine, SeveralNewItemsLeadToTheInbox) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  (void)poll(engine, inbox_of({needs_you("a")}), kNoon);
  // Two keys are new against the baseline, so no single item route fits and the Inbox route is
  // used.
  auto update = poll(engine, inbox_of({needs_you("a"), needs_you("b"), needs_you("c")}), kNoon + 60);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->title, "2 items need you");
  EXPECT_EQ(update.notification->route, std::string(kOrigin) + "/?view=inbox");
  EXPECT_EQ(update.destination, NotificationDestination::inbox);
  // A second engine, because "b" and "c" are still pending in the first one and would join the
  // next notification.
  AttentionEngine single = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  (void)poll(single, inbox_of({needs_you("a")}), kNoon);
  // One new item beside one new digest: the digest does not turn the route into the Inbox, it
  // still leads to item "d".
  update = poll(single, inbox_of({needs_you("a"), needs_you("d"), digest("x")}), kNoon + 60);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->route, needs_you("d").route);
}

TEST(AttentionEngine, QuietHoursDeferUntilTheWindowEnds) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  NotificationPreferences prefs;
  prefs.quiet_hours = {true, 690, 750, "UTC"};  // 11:30 to 12:30
  (void)refresh_notification_mode(engine, prefs, kNoon);
  // Noon is minute 720, inside 690 to 750. Refreshing the mode is enough to change the delivery
  // state; no poll is needed.
  EXPECT_EQ(engine.snapshot.delivery_state, 2);
  (void)poll(engine, inbox_of({}), kNoon);  // baseline
  // The baseline was taken inside the quiet window, so "q" is new here and is held back by the
  // window alone.
  auto update = poll(engine, inbox_of({needs_you("q")}), kNoon + 60);
  EXPECT_FALSE(update.notification);
  EXPECT_EQ(update.snapshot.delivery_state, 2);
  // A deferred key must stay pending; if it were marked delivered, it would never be announced
  // after the window.
  EXPECT_EQ(keys(engine.state.pending), std::vector<std::string>{"item:proposal:q"});
  ASSERT_FALSE(engine.state.notification_diagnostics.empty());
  // The window ends at 12:30, which is 30 minutes after noon: 30 * 60 = 1800 seconds.
  EXPECT_EQ(engine.state.notification_diagnostics[0].next_delivery_at, kNoon + 1800);
  EXPECT_EQ(engine.state.notification_history.at(0).reason, NotificationReason::quiet_hours);

  // Exactly the end minute. The notification comes now, so the end of the window does not belong
  // to it.
  update = poll(engine, inbox_of({needs_you("q")}), kNoon + 1800);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(std::get<std::vector<std::string>>(update.delivery_keys), std::vector<std::string>{"item:proposal:q"});
}

TEST(AttentionEngine, GroupingTitlesBodiesAndCategories) {
  // One engine serves all the polls below, so each poll needs ids that were not used before in
  // order to count as new.
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  (void)poll(engine, inbox_of({}), kNoon);
  // With both kinds present the title names both, and the category is that of the item that needs
  // the user.
  auto update = poll(engine, inbox_of({needs_you("a"), digest("g1")}), kNoon + 1);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->title, "New needs-you and room activity");
  EXPECT_EQ(update.notification->body, "1 needs-you item and 1 room update — open Quillmesh to review.");
  EXPECT_EQ(update.category, NotificationCategory::human_decision_required);

  // "a" and "g1" were never marked as shown, yet they are no longer in the inbox, so only the two
  // new digests are announced.
  update = poll(engine, inbox_of({digest("g2"), digest("g3")}), kNoon + 2);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->title, "New activity in 2 rooms");
  EXPECT_EQ(update.category, NotificationCategory::room_activity);
  // Without an item that needs the user the destination is the room and not the inbox.
  EXPECT_EQ(update.destination, NotificationDestination::room);

  update = poll(engine, inbox_of({needs_you("h", "Ask bob@example.com about v1.2 @now ok.")}), kNoon + 3);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->body, "Ask bob example com about v1 2 @now ok. — open Quillmesh to review.");
  // "&", "<" and ">" stay as written (a service that reads markup gets them escaped).
  update = poll(engine, inbox_of({needs_you("k", "Ship R&D <draft> release notes?")}), kNoon + 4);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->body, "Ship R&D <draft> release notes? — open Quillmesh to review.");
}

TEST(AttentionEngine, RoomStatusFailureAndCategorySwitch) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  (void)poll(engine, inbox_of({}), kNoon);
  AttentionMenuEntry failed;
  // The fourth part of the key tells how the run ended; here it is "failure".
  failed.key = "room-final:r1|p1|t1|failure|||";
  failed.label = "Agent failed — Room r1 needs attention";
  failed.route = std::string(kOrigin) + "/?view=rooms&id=r1";
  failed.room_activity = true;
  // The inbox is empty, so the notification and the only entry in the snapshot come from the room
  // status alone: 0 from the inbox plus 1 gives the total.
  auto update = poll(engine, inbox_of({}), kNoon + 1, failed);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.category, NotificationCategory::agent_failed);
  EXPECT_EQ(update.snapshot.entries.at(0).key, failed.key);
  EXPECT_EQ(update.snapshot.total_count, 1u);

  // A completed run is watched_agent_completed, which is off by default.
  AttentionMenuEntry done = failed;
  // Only the key changes, to another run that ended with "final". The label copied from the failed
  // entry still says that the agent failed, so the category does not follow the label.
  done.key = "room-final:r1|p1|t2|final|||";
  update = poll(engine, inbox_of({}), kNoon + 2, done);
  EXPECT_FALSE(update.notification);
  // A category that is turned off leaves a trace: no notification, but a history row that gives
  // the reason.
  EXPECT_EQ(update.snapshot.delivery_state, 1);
  EXPECT_EQ(engine.state.notification_history.at(0).reason, NotificationReason::category_disabled);
}

TEST(AttentionEngine, ScopeChangesAndThePlaceholderProjection) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  NotificationPreferences prefs;
  // The quiet window is there to keep "q" pending, which the following steps need.
  prefs.quiet_hours = {true, 690, 750, "UTC"};
  (void)refresh_notification_mode(engine, prefs, kNoon);
  (void)poll(engine, inbox_of({}), kNoon);
  (void)poll(engine, inbox_of({needs_you("q")}), kNoon + 1);
  ASSERT_EQ(engine.state.pending.size(), 1u);

  // The inbox could not be read and only the room status came back: the
  // deferred item stays pending for the stored workspace.
  InboxProjection placeholder = inbox_of({}, "");
  (void)group_attention_reviews(engine, placeholder, std::nullopt, SourcePollResult::failed, SourcePollResult::fresh,
                                kNoon + 2);
  // The empty list of a failed read must not be taken for an empty inbox, or the deferred item
  // would be lost.
  EXPECT_EQ(keys(engine.state.pending), std::vector<std::string>{"item:proposal:q"});
  EXPECT_EQ(engine.state.scope->workspace_id, "ws1");

  // Another workspace starts over with a silent baseline.
  (void)poll(engine, inbox_of({needs_you("z")}, "ws2"), kNoon + 3);
  // "q" belonged to ws1 and goes with it, while "z" is recorded as delivered without an
  // announcement, as in any first poll.
  EXPECT_TRUE(engine.state.pending.empty());
  EXPECT_EQ(keys(engine.state.delivered), std::vector<std::string>{"item:proposal:z"});
  EXPECT_EQ(engine.state.scope->workspace_id, "ws2");

  // Copied before the reset, so that the comparison below shows the history came through
  // unchanged.
  const auto history = engine.state.notification_history;
  // A new origin clears what belongs to the old feed: scope, delivered keys and baseline. The
  // history and the user's preferences are not tied to an origin and stay.
  reset_attention_for_origin(engine, "https://other.example", kNoon + 4);
  EXPECT_FALSE(engine.state.scope);
  EXPECT_TRUE(engine.state.delivered.empty());
  EXPECT_FALSE(engine.state.inbox_baseline);
  EXPECT_EQ(engine.state.notification_history, history);
  EXPECT_EQ(engine.state.notification_preferences.quiet_hours.start_minute, 690);
  EXPECT_EQ(engine.snapshot.feed_code, kFeedChecking);
}

TEST(AttentionEngine, FeedUnavailableNoticeOncePerOutage) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  auto update = report_attention_sources_unavailable(engine, 6, kNoon);
  EXPECT_FALSE(update.notification);  // no inbox was ever read: nowhere to send the user
  (void)poll(engine, inbox_of({}), kNoon + 1);

  // One good poll has supplied an inbox route since the first report, so the notice now has
  // somewhere to lead.
  update = report_attention_sources_unavailable(engine, 6, kNoon + 2);
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->body, "offline — refresh will retry — showing the last good tray state.");
  EXPECT_EQ(update.notification->route, std::string(kOrigin) + "/?view=inbox");
  // For this notice the variant holds the time it was raised, not a list of keys.
  EXPECT_EQ(std::get<std::uint64_t>(update.delivery_keys), kNoon + 2);
  EXPECT_EQ(update.snapshot.feed_code, 6);
  EXPECT_EQ(update.snapshot.delivery_state, 7);
  // Shown: the next outage poll stays silent until both sources recover.
  engine.state.last_failure_notice_at = engine.state.pending_failure_notice_at;
  engine.state.pending_failure_notice_at.reset();
  EXPECT_FALSE(report_attention_sources_unavailable(engine, 6, kNoon + 3).notification);
  EXPECT_EQ(report_attention_sources_unavailable(engine, 1, kNoon + 3).snapshot.feed_code, kFeedNotConnected);
  // Both flags are set by hand, as the outage ends only when both sources are well. The next poll
  // then clears the last notice time.
  engine.inbox_source_ok = engine.room_source_ok = true;
  (void)poll(engine, inbox_of({}), kNoon + 4);
  EXPECT_FALSE(engine.state.last_failure_notice_at);
  // With that time cleared, a new outage raises a notice again.
  EXPECT_TRUE(report_attention_sources_unavailable(engine, 6, kNoon + 5).notification);
}

// The command-line program reports a feed the service answered 404 for as
// "wrong-environment" for the named workspace; a session of another
// environment names none. Only the second is a wrong environment to the user.
TEST(AttentionEngine, AMissingWorkspaceFeedIsNotCalledAWrongEnvironment) {
  struct Case {
    const char* name;
    const char* document;
    const char* reason;
  };
  // The two documents report the same connection state. What sets them apart for the engine is
  // whether `workspaceId` names a workspace.
  const Case cases[] = {
      {"feed answered 404",
       R"({"schema":4,"workspaceId":"acme","not_connected":true,"connection_state":"wrong-environment",)"
       R"("environment_profile":"dev"})",
       "workspace feed not found"},
      {"session of another environment",
       R"({"schema":4,"workspaceId":"","not_connected":true,"connection_state":"wrong-environment",)"
       R"("environment_profile":"staging"})",
       "wrong environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
    AttentionTickInput good;
    good.origin = kOrigin;
    // A good first tick is needed: it gives the engine the inbox route and a last good state,
    // without which the failure would raise no notice.
    good.inbox_stdout = R"({"schema":4,"workspaceId":"ws1","items":[],"digests":[],"needsYouCount":0})";
    (void)run_attention_tick(engine, good, kNoon);
    AttentionTickInput failed = good;
    failed.inbox_stdout = c.document;
    const auto update = run_attention_tick(engine, failed, kNoon + 60);
    // Both cases end in the same feed code, so only the reason text tells them apart.
    EXPECT_EQ(update.snapshot.feed_code, 5);
    ASSERT_TRUE(update.notification);
    EXPECT_EQ(update.notification->body, std::string(c.reason) + " — showing the last good tray state.");
    EXPECT_EQ(build_attention_status_texts(update.snapshot).reason, std::optional<std::string>(c.reason));
    // A good read afterwards clears it.
    EXPECT_FALSE(run_attention_tick(engine, good, kNoon + 120).snapshot.workspace_feed_missing);
  }
}

TEST(AttentionEngine, RestoreClampsAndCuts) {
  PersistedAttentionState stored;
  // Both minutes lie past 1439, the last minute of a day, and the time zone does not exist.
  stored.notification_preferences.quiet_hours = {true, 2000, 3000, "Nowhere/Zone"};
  // Forty rows of each kind, newest first with times from 1000 down to 961, which is more than
  // either list may keep.
  for (std::uint64_t i = 0; i < 40; ++i) {
    stored.notification_history.push_back({1000 - i, NotificationCategory::room_activity, NotificationStatus::delivered,
                                           NotificationDestination::room, NotificationReason::delivered});
    stored.notification_diagnostics.push_back(
        {1000 - i, NotificationCategory::room_activity, NotificationReason::delivered, std::nullopt});
  }
  PersistedProjection p;
  p.workspace_id = "ws1";
  p.api_base = kOrigin;
  p.inbox_route = std::string(kOrigin) + "/?view=inbox";
  for (int i = 0; i < 8; ++i) p.entries.push_back(needs_you("e" + std::to_string(i)));
  // The counts exceed the eight listed entries on purpose: they are stored numbers and must not be
  // recomputed from the list.
  p.total_count = 10;
  p.item_count = 9;
  AttentionMenuEntry room;
  room.key = "room-final:r1|p1|2025|final|||";
  room.label = "Agent finished — Room r1 ready for review";
  room.route = std::string(kOrigin) + "/?view=rooms&id=r1";
  room.room_activity = true;
  p.room = room;
  stored.projection = p;
  stored.last_failure_notice_at = 5;

  // Goes through the serialized text, so the limits are checked on what a stored file would bring
  // in.
  const auto engine = restore_attention_engine(serialize_attention_state(stored), std::nullopt, kNoon);
  // 2000 and 3000 are both cut to 1439, and the unknown zone falls back to "system".
  EXPECT_EQ(engine.state.notification_preferences.quiet_hours, (QuietHours{true, 1439, 1439, "system"}));
  EXPECT_EQ(engine.state.notification_history.size(), 32u);
  EXPECT_EQ(engine.state.notification_diagnostics.size(), 24u);
  // The newest row is still at the front, so the cut took the oldest ones.
  EXPECT_EQ(engine.state.notification_history.front().at, 1000u);
  ASSERT_EQ(engine.snapshot.entries.size(), 8u);
  // The room entry is placed first. The list holds eight, so e0 to e6 follow it and e7 drops out,
  // which is why the last key is e6.
  EXPECT_EQ(engine.snapshot.entries[0].key, room.key);
  EXPECT_EQ(engine.snapshot.entries[7].key, "item:proposal:e6");
  // The room entry adds one to the total, 10 + 1 = 11, but it is not an item that needs the user,
  // so the item count stays at 9.
  EXPECT_EQ(engine.snapshot.total_count, 11u);
  EXPECT_EQ(engine.snapshot.item_count, 9u);
  // After the clamp start and end are equal, which the engine takes as a window that lasts all
  // day.
  EXPECT_EQ(engine.snapshot.quiet_hours_explanation,
            "Quiet hours are active all day; durable attention stays in the tray");
  // Source health is not restored: until a source has been read in this run, the feed counts as
  // being checked.
  EXPECT_FALSE(engine.inbox_source_ok);
  EXPECT_EQ(engine.snapshot.feed_code, kFeedChecking);

  // Text that does not parse gives the default state instead of an error.
  const auto fresh = restore_attention_engine(std::string("{broken"), std::nullopt, kNoon);
  EXPECT_EQ(fresh.state, PersistedAttentionState{});
  EXPECT_EQ(fresh.snapshot.delivery_state, 9);
  EXPECT_EQ(fresh.snapshot.quiet_hours_explanation, "Quiet hours are off");
}

TEST(AttentionEngine, TickPersistsAndRestoresAcrossARestart) {
  qm::testing::Sandbox sandbox;
  const std::string path = sandbox.path("tray/attention-state.json");
  AttentionEngine engine = restore_attention_engine(std::nullopt, path, kNoon);
  const std::string doc = R"({"schema":3,"workspaceId":"ws1","items":[{"type":"proposal","itemId":"i1",)"
                          R"("workspaceId":"ws1","title":"Plan","createdAt":"2025-01-01T10:00:00Z",)"
                          R"("deepLinkPath":"?view=inbox&item=i1&type=proposal","actionReason":"decider"}],)"
                          R"("digests":[],"needsYouCount":1})";
  // An empty inbox makes the baseline, so that item i1 is new when it appears after the restart.
  AttentionTickInput input{std::string(R"({"schema":3,"workspaceId":"ws1","items":[],"digests":[],"needsYouCount":0})"),
                           std::nullopt, kOrigin};
  (void)run_attention_tick(engine, input, kNoon);  // baseline
  EXPECT_TRUE(engine.snapshot.state_persisted);

  // Stands for the restart: a second engine built from the file that the first one wrote.
  auto restored = restore_attention_engine(*read_file(path), path, kNoon + 10);
  input.inbox_stdout = doc;
  auto update = run_attention_tick(restored, input, kNoon + 20);
  // The first tick of the restored engine announces the item, so the baseline came back with the
  // file; without it this poll would have been a silent baseline.
  ASSERT_TRUE(update.notification);
  EXPECT_EQ(update.notification->title, "1 item needs you");
  // The label is built from the action reason "decider" and the title, not taken over from the
  // document.
  EXPECT_EQ(update.snapshot.entries.at(0).label, "Requested your decision — Plan");

  // An unreadable inbox keeps the last good entries and reports the failure.
  input.inbox_stdout = "{}";
  input.room_status_stdout.reset();
  update = run_attention_tick(restored, input, kNoon + 30);
  EXPECT_EQ(update.snapshot.feed_code, 10);
  EXPECT_EQ(update.snapshot.entries.at(0).label, "Requested your decision — Plan");

  // A state directory that cannot be written only clears the persisted flag.
  AttentionEngine blocked = restore_attention_engine(std::nullopt, sandbox.write("file", "x") + "/state.json", kNoon);
  (void)run_attention_tick(blocked, input, kNoon);
  // The parent in this path is a regular file, so the state file cannot be created there. The tick
  // itself still completes.
  EXPECT_FALSE(blocked.snapshot.state_persisted);
}

// After a restart the engine knows the last good projection it restored: a
// feed that fails at once keeps the restored "needs you" entries, and a feed
// that is down from the start raises the outage notice.
TEST(AttentionEngine, ARestoredEngineKeepsItsEntriesWhenTheFeedFails) {
  qm::testing::Sandbox sandbox;
  const std::string path = sandbox.path("tray/attention-state.json");
  const std::string doc = R"({"schema":3,"workspaceId":"ws1","items":[{"type":"proposal","itemId":"i1",)"
                          R"("workspaceId":"ws1","title":"Plan","createdAt":"2025-01-01T10:00:00Z",)"
                          R"("deepLinkPath":"?view=inbox&item=i1&type=proposal","actionReason":"decider"}],)"
                          R"("digests":[],"needsYouCount":1})";
  {
    // The block ends this engine's life before the file is read, so only the file carries the
    // state on.
    AttentionEngine engine = restore_attention_engine(std::nullopt, path, kNoon);
    (void)run_attention_tick(engine, {doc, std::nullopt, kOrigin}, kNoon);
    // The baseline poll lists the item although it does not announce it, and this listed entry is
    // what has to survive.
    ASSERT_EQ(engine.snapshot.entries.size(), 1U);
  }
  const std::string saved = *read_file(path);
  struct Case {
    const char* name;
    AttentionTickInput input;
  };
  // One source fails while the other answers that no run is active, so a partial failure is
  // covered beside the full one.
  AttentionTickInput unreadable_inbox{std::string("{}"), std::string(R"({"schema":1,"active":false})"), kOrigin};
  AttentionTickInput both_down{std::nullopt, std::nullopt, kOrigin, 9, 9};
  const Case cases[] = {{"inbox unreadable, room status fresh", unreadable_inbox}, {"both reads fail", both_down}};
  for (const auto& c : cases) {
    // Each case starts from the same saved text, so the first cannot affect the second.
    AttentionEngine restored = restore_attention_engine(saved, path, kNoon + 10);
    const auto update = run_attention_tick(restored, c.input, kNoon + 20);
    ASSERT_EQ(update.snapshot.entries.size(), 1U) << c.name;
    EXPECT_EQ(update.snapshot.entries[0].label, "Requested your decision — Plan") << c.name;
    // Nothing has been read since the restart, so the route that the notice needs comes from the
    // restored projection.
    ASSERT_TRUE(update.notification.has_value()) << c.name;
    EXPECT_EQ(update.notification->title, "Quillmesh attention feed unavailable") << c.name;
    // What the failing poll wrote still holds the entry for the next start.
    const auto again = restore_attention_engine(*read_file(path), path, kNoon + 30);
    EXPECT_EQ(again.snapshot.entries.size(), 1U) << c.name;
    // The failing tick wrote to the file, so it is put back for the next case. The assertion is on
    // the returned path, which must not be empty.
    ASSERT_TRUE(sandbox.write("tray/attention-state.json", saved).size() > 0);
  }
}

TEST(AttentionStatusTexts, StatusLabelComposition) {
  struct Case {
    std::uint8_t feed;
    std::uint64_t total, items;
    std::uint8_t delivery;
    bool blocked, persisted;
    const char* state;
    const char* label;
  };
  // The label is built in order from the feed text, the delivery text and the saving problem,
  // joined by a middle dot. Delivery states 9, 10 and 11 add no text here, while 2, 3 and 7 do.
  // The last row has codes outside the known ones and must read as checking.
  const Case cases[] = {
      {11, 0, 0, 9, false, true, "checking", "Checking needs-you and room activity…"},
      {12, 0, 0, 10, false, true, "not_connected", "Needs-you feed not connected"},
      {13, 0, 0, 10, false, true, "connected", "No new needs-you or room activity"},
      {13, 2, 0, 10, false, true, "connected", "No decisions waiting — recent room activity only"},
      {13, 3, 1, 11, false, true, "connected", "1 item needs you"},
      {13, 3, 3, 2, false, true, "connected",
       "3 items need you · Quiet hours are active — attention stays in the tray"},
      {6, 0, 0, 7, false, true, "stale",
       "Attention feed stale — offline — refresh will retry · Attention feed disconnected — refresh will retry"},
      {10, 2, 0, 10, false, true, "stale", "1 item — feed stale (feed response was unreadable)"},
      {10, 5, 4, 10, false, true, "stale", "4 items — feed stale (feed response was unreadable)"},
      {13, 1, 1, 3, true, false, "connected",
       "1 item needs you · Notifications blocked by the system — allow them in System Settings · Attention state "
       "could not be saved — the toggle and delivery history will not survive a restart"},
      {13, 1, 1, 3, false, true, "connected",
       "1 item needs you · Notifications blocked by the OS — check notification settings"},
      {200, 0, 0, 250, false, true, "checking", "Checking needs-you and room activity…"},
  };
  for (const auto& c : cases) {
    // Starts from the defaults and sets only the fields the label depends on; a blocked label
    // given by the platform replaces the general text for state 3.
    AttentionSnapshot s;
    s.feed_code = c.feed;
    s.total_count = c.total;
    s.item_count = c.items;
    s.delivery_state = c.delivery;
    s.state_persisted = c.persisted;
    if (c.blocked)
      s.notifications_blocked_label = "Notifications blocked by the system — allow them in System Settings";
    const auto texts = build_attention_status_texts(s);
    EXPECT_EQ(texts.feed_state, c.state) << c.label;
    EXPECT_EQ(texts.status_label, c.label);
  }
  AttentionSnapshot odd;
  // An unknown delivery state must give readable words instead of failing or reading past a table.
  odd.delivery_state = 99;
  EXPECT_EQ(build_attention_status_texts(odd).delivery_state_word, "unknown");
  EXPECT_EQ(build_attention_status_texts(odd).delivery_state_label, "Notification status unknown");
}

// What a projection left out reaches the window's payload with the poll that
// brought it, and goes with a poll that leaves nothing out.
TEST(AttentionStatusTexts, LeftOutEntriesAreCounted) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  auto p = inbox_of({needs_you("a")});
  // The skipped count is set apart from the entries, so it must arrive in the snapshot without
  // changing the list, which still has one entry.
  p.skipped_count = 2;
  (void)poll(engine, p, kNoon);
  EXPECT_EQ(engine.snapshot.skipped_count, 2u);
  EXPECT_EQ(engine.snapshot.entries.size(), 1u);
  // Comparing the end of the text also fixes the place of these two fields as the last ones of the
  // payload.
  EXPECT_TRUE(serialize_attention_projection(engine.snapshot)
                  .ends_with(R"("skipped_count":2,"notification_service_missing":false})"));
  (void)poll(engine, inbox_of({needs_you("a")}), kNoon + 60);
  EXPECT_TRUE(serialize_attention_projection(engine.snapshot)
                  .ends_with(R"("skipped_count":0,"notification_service_missing":false})"));
}

TEST(AttentionStatusTexts, ProjectionPayload) {
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, kNoon);
  (void)poll(engine, inbox_of({}), kNoon);
  auto item = needs_you("a", "Head\tline");
  item.preview = "quote \" and \x01";
  (void)poll(engine, inbox_of({item}), kNoon + 1);
  // Recorded directly, two seconds after noon, so the time in the payload is 1736942400 + 2 =
  // 1736942402. One call fills both a history row and a diagnostic row.
  record_notification_suppressed(engine, NotificationCategory::room_activity, NotificationDestination::room,
                                 SuppressionCause::category_off, kNoon + 2);
  const std::string text = serialize_attention_projection(engine.snapshot);
  EXPECT_TRUE(
      text.starts_with(R"({"feed_health":{"state":"connected","reason":null},"status_label":"1 item needs you",)"
                       R"("total_count":1,"item_count":1,"entries":[{"key":"item:proposal:a","label":"Proposal — a",)"
                       R"("room_activity":false,"category":"human_decision_required","cluster_size":1,)"
                       R"("kind_label":"Proposal","subject":"a","room_id":null,"raised_at":null,)"
                       R"("preview":"quote \" and \u0001","headline":"Head\tline"}],"has_inbox":true,)"
                       R"("notifications_enabled":true,"notification_preferences":{"human_decision_required":true,)"))
      << text;
  EXPECT_NE(text.find(R"("notification_history":[{"at":1736942402,"category":"room_activity","status":"suppressed",)"
                      R"("status_label":"Suppressed","destination":"room","destination_label":"Room",)"
                      R"("reason":"category_disabled","reason_label":"This notification category is turned off"}],)"
                      R"("notification_diagnostics":[{"at":1736942402,"category":"room_activity",)"
                      R"("reason":"category_disabled","reason_label":"This notification category is turned off",)"
                      R"("next_delivery_at":null}])"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with(R"("quiet_hours_active":false,"quiet_hours_next_delivery_at":null,)"
                     R"("quiet_hours_explanation":"Quiet hours are off","notifications_authorized":true,)"
                     R"("notifications_blocked_label":null,"notification_delivery_state":"no_new_items",)"
                     R"("notification_delivery_label":"No new notifications","state_persisted":true,"skipped_count":0,)"
                     R"("notification_service_missing":false})"))
      << text;
  // The entry does have a route that begins with the origin, so finding no address shows that the
  // route was left out.
  EXPECT_EQ(text.find("https://"), std::string::npos);  // routes stay inside the tray
}

TEST(AttentionEngine, RestoredStateForTheSetupStep) {
  qm::testing::Sandbox sandbox;
  PersistedAttentionState stored;
  // Two fields differ from the defaults, so the comparison below cannot pass with a state that was
  // never read.
  stored.notifications_enabled = false;
  stored.inbox_baseline = true;
  const std::string path = sandbox.write("data/attention-state.json", serialize_attention_state(stored));
  const auto restored = restore_attention_state(path);
  EXPECT_EQ(restored->engine().state, stored);
  // The engine keeps the path it was restored from, which is where later state belongs.
  EXPECT_EQ(restored->engine().state_path, path);
  // With notifications turned off in the stored state, the snapshot already shows delivery state 0
  // before any poll.
  EXPECT_EQ(restored->engine().snapshot.delivery_state, 0);
  // No path and a missing file are treated alike: both give the default state and no error.
  EXPECT_EQ(restore_attention_state(std::nullopt)->engine().state, PersistedAttentionState{});
  EXPECT_EQ(restore_attention_state(sandbox.path("missing.json"))->engine().state, PersistedAttentionState{});
}

}  // namespace
}  // namespace qm::tray::attention
