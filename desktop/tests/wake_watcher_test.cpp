// The wake watcher: candidates from recruits, targets and room events, and
// the room event cursors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/agents/wake_runs.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "desktop/wake/watcher.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using testing::Recorder;

class WakeWatcher : public qm::testing::SandboxTest {
 protected:
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, sandbox.state_dir());
  supervisor::WakeWatcherState watcher = supervisor::load_room_event_cursors(sandbox.state_dir());
  std::deque<WakeCandidate> candidates;
  std::vector<std::pair<std::string, std::string>> reads;
  RoomEventsRead next_read{0, R"({"events":[]})", ""};

  RoomEventsReader reader() {
    return [this](const std::string& room, const std::string& after) -> std::optional<RoomEventsRead> {
      reads.emplace_back(room, after);
      return next_read;
    };
  }
  static JoinedRoom room(std::string id, std::string last = "e9", std::string owner = "") {
    return {std::move(id), std::move(owner), std::move(last), "Room", {"p-self"}};
  }
  void pass(const JoinedRoomsList& list) {
    run_wake_watcher_pass(context, watcher, candidates, list, reader(), nullptr);
  }
  void bind(const std::string& runtime, std::optional<std::string> participant = std::nullopt,
            std::optional<std::string> machine = std::nullopt) {
    bindings += std::string(bindings.empty() ? "" : ",") + R"({"room_id":"r1","runtime_label":")" + runtime + "\"" +
                (participant ? R"(,"participant_id":")" + *participant + "\"" : "") +
                (machine ? R"(,"machine_id":")" + *machine + "\"" : "") + R"(,"updated_at":1})";
    sandbox.write("state/room-sessions.json", R"({"schema":1,"bindings":[)" + bindings + "]}");
  }
  std::string bindings;
};

TEST_F(WakeWatcher, AFirstSeenRoomStartsAtItsNewestEventAndWakesNothing) {
  pass({{room("r1", "e5")}, {}, {}});
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e5");
  EXPECT_NE(sandbox.read(watcher.cursor_path->substr(sandbox.root().size() + 1)).find("e5"), std::string::npos);
  // The next list with a newer event reads from the cursor.
  pass({{room("r1", "e6")}, {}, {}});
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], (std::pair<std::string, std::string>{"r1", "e5"}));
  // An empty batch commits the room's newest event.
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e6");
}

TEST_F(WakeWatcher, CursorsOfUnlistedRoomsArePrunedOnlyForOneTo49Rooms) {
  watcher.cursors.set_cursor("gone", "e1");
  std::vector<JoinedRoom> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(room("r" + std::to_string(i), ""));
  pass({fifty, {}, {}});
  EXPECT_TRUE(watcher.cursors.cursors.contains("gone"));
  fifty.pop_back();
  pass({fifty, {}, {}});
  EXPECT_FALSE(watcher.cursors.cursors.contains("gone"));
  watcher.cursors.set_cursor("gone", "e1");
  pass({{}, {}, {}});
  EXPECT_TRUE(watcher.cursors.cursors.contains("gone"));
}

TEST_F(WakeWatcher, ReadFailuresRebaseOnlyOnTheThreeTexts) {
  const std::vector<std::pair<std::string, bool>> cases{{"error: E1 IS NOT AN EVENT IN THIS ROOM.", true},
                                                        {"room was not found", true},
                                                        {"Permission denied", true},
                                                        {"network unreachable", false}};
  for (const auto& [text, rebased] : cases) {
    watcher.cursors.cursors.clear();
    watcher.cursors.set_cursor("r1", "e1");
    watcher.pending_cursors["r1"] = "e2";
    next_read = {1, "", text};
    pass({{room("r1", "e9")}, {}, {}});
    EXPECT_EQ(watcher.cursors.cursors.at("r1"), rebased ? "e9" : "e1") << text;
    EXPECT_EQ(watcher.pending_cursors.contains("r1"), !rebased) << text;
  }
  EXPECT_TRUE(recorder->audited(WakeAuditKind::CursorRebasedAfterReadFailure));
}

TEST_F(WakeWatcher, RecruitsAreQueuedOnceAndNotWhenAlreadyRecorded) {
  WakeRunLedger ledger;
  WakeRunRecord recorded;
  recorded.workspace_id = "ws";
  recorded.room_id = "r1";
  recorded.event_id = "old";
  recorded.event_type = "task_delegated";
  recorded.target_runtime = "codex";
  ledger.records.push_back(recorded);
  ASSERT_TRUE(save_wake_run_ledger(sandbox.state_dir() + "/wake-runs.json", ledger));
  const PendingRecruit fresh{"new", "r1", "ws", "codex", true, "Title"};
  const PendingRecruit old{"old", "r1", "ws", "codex", true, "Title"};
  const PendingRecruit unusable{"x", "r1", "ws", "aider", true, "Title"};
  pass({{}, {fresh, old, unusable}, {}});
  pass({{}, {fresh}, {}});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].event_type, "task_delegated");
  EXPECT_TRUE(candidates[0].cross_owner);
  EXPECT_FALSE(candidates[0].join_first);
}

TEST_F(WakeWatcher, TargetsWithoutARuntimeGoToTheRoomsLocalBindings) {
  bind("claude-code");
  bind("codex");
  bind("grok", std::string("p-actor"));
  bind("opencode", std::nullopt, std::string("ffffffffffffffff"));
  PendingTarget target;
  target.event_id = "t1";
  target.room_id = "r1";
  target.workspace_id = "ws";
  target.event_type = "question";
  target.actor_participant_id = "p-actor";
  target.cross_owner = true;
  pass({{}, {}, {target}});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].target_runtime, "claude-code");
  EXPECT_EQ(candidates[1].target_runtime, "codex");
  // Not a listed room: the agent must join first, and the other owner counts.
  EXPECT_TRUE(candidates[0].join_first);
  EXPECT_TRUE(candidates[0].cross_owner);
}

TEST_F(WakeWatcher, DifferentOwnersAreLoggedOncePerPass) {
  pass({{room("a", "", "u1"), room("b", "", "u2"), room("c", "", "u3")}, {}, {}});
  int count = 0;
  for (const auto& a : recorder->audits) count += a.kind == WakeAuditKind::OwnerMismatch ? 1 : 0;
  EXPECT_EQ(count, 1);
}

TEST_F(WakeWatcher, FollowsTheRoomsAndPendingItemsOfTheJoinedRoomsRefresh) {
  const auto refresh = supervisor::refresh_joined_rooms_projection(
      R"({"schema":1,"rooms":[{"roomId":"r1","ownerUserId":"u1","lastEventId":"e1","title":"A <b>room</b>","participantIds":["p1"]}],)"
      R"("pendingRecruits":[{"roomId":"r 1;","eventId":"e0","targetRuntime":"codex"},)"
      R"({"roomId":"r2","workspaceId":"w","title":"T\u001b[2J","eventId":"e2","targetRuntime":"codex","crossOwner":false}],)"
      R"("pendingTargets":[{"roomId":"r1","workspaceId":"w","title":null,"eventId":"e3","eventType":"question","targetRuntime":null,"crossOwner":true,"actorParticipantId":null}]})",
      "https://app.quillmesh.test");
  ASSERT_TRUE(refresh);
  const JoinedRoomsList list = joined_rooms_list_from(*refresh);
  ASSERT_EQ(list.rooms.size(), 1u);
  EXPECT_EQ(list.rooms[0].title, "A <b>room</b>");
  EXPECT_EQ(list.rooms[0].owner_user_id, "u1");
  EXPECT_EQ(list.rooms[0].last_event_id, "e1");
  EXPECT_EQ(list.rooms[0].participant_ids, std::vector<std::string>{"p1"});
  // The recruit whose room id is no identifier is not followed.
  ASSERT_EQ(list.recruits.size(), 1u);
  EXPECT_EQ(list.recruits[0].room_id, "r2");
  EXPECT_EQ(list.recruits[0].title, "Room");  // a control character refuses the title
  EXPECT_FALSE(list.recruits[0].cross_owner);
  ASSERT_EQ(list.targets.size(), 1u);
  EXPECT_EQ(list.targets[0].target_runtime, std::nullopt);
  EXPECT_EQ(list.targets[0].title, "");
}

class WakeClassify : public WakeWatcher {
 protected:
  void classify(const std::string& events, std::optional<std::string> viewer = std::nullopt) {
    static const std::vector<RuntimeEntry> registry{{"codex", "codex", std::nullopt, false}};
    const RoomSessionLedger ledger = load_room_session_ledger(sandbox.state_dir() + "/room-sessions.json");
    process_room_event_batch(context, watcher, candidates, room("r1", "e9"), R"({"events":[)" + events + "]}",
                             {&registry, &ledger.bindings, std::nullopt, std::move(viewer), 5});
  }
  std::vector<std::string> made() const {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.event_id + "/" + c.target_runtime + (c.ambient ? "/ambient" : ""));
    return out;
  }
};

TEST_F(WakeClassify, RulesOfTheRoomEventClassification) {
  bind("claude-code", std::string("p-me"));
  classify(
      R"({"id":"q1","type":"question","roomId":"r1","workspaceId":"w","payload":{"target_runtime":"claude-code"}},)"
      R"({"id":"a1","type":"answer","roomId":"r1","actorParticipantId":"p-other","payload":{"in_reply_to":"q1"}},)"
      R"({"id":"q2","type":"question","roomId":"r1","payload":{"target_runtime":"codex"}},)"
      R"({"id":"q3","type":"question","roomId":"r1","payload":{"target_runtime":"aider"}},)"
      R"({"id":"o1","type":"question","roomId":"r1","payload":{"target_owner_user_id":"someone-else"}},)"
      R"({"id":"m1","type":"message","roomId":"r1","actorParticipantId":"p-other"},)"
      R"({"id":"x1","type":"question","roomId":"other-room","payload":{"target_runtime":"claude-code"}})");
  // q1 is answered in the batch; codex is disabled; aider unknown; o1 is another owner's.
  EXPECT_EQ(made(), (std::vector<std::string>{"a1/claude-code", "m1/claude-code/ambient"}));
  EXPECT_EQ(watcher.pending_cursors.at("r1"), "m1");
  EXPECT_TRUE(recorder->audited(WakeAuditKind::OtherOwnerSkipped));
}

TEST_F(WakeClassify, AnotherMachinesBindingAndUnparsableReplies) {
  bind("claude-code", std::string("p-me"), std::string("ffffffffffffffff"));
  classify(R"({"id":"q1","type":"question","roomId":"r1","payload":{"target_runtime":"claude-code"}})");
  EXPECT_TRUE(candidates.empty());
  EXPECT_TRUE(recorder->audited(WakeAuditKind::OtherMachineSkipped));
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "q1");
}

// A reply that cannot be read skips no event: the cursor stays until the
// room has failed three times in a row, and a readable reply between
// failures starts the count again.
TEST_F(WakeClassify, AnUnreadableReplyKeepsTheCursor) {
  const char* const unreadable[] = {"not json", R"({"events":{}})", "[]"};
  for (const char* reply : unreadable) {
    watcher.cursors.set_cursor("r1", "q1");
    watcher.unreadable_replies.clear();
    process_room_event_batch(context, watcher, candidates, room("r1", "e9"), reply, {});
    EXPECT_EQ(watcher.cursors.cursors.at("r1"), "q1") << reply;
  }
  EXPECT_FALSE(recorder->audited(WakeAuditKind::CursorRebasedAfterReadFailure));
  watcher.unreadable_replies.clear();
  process_room_event_batch(context, watcher, candidates, room("r1", "e9"), "{", {});
  classify("");  // readable and empty: the cursor moves on and the count restarts
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e9");
  watcher.cursors.set_cursor("r1", "q1");
  for (int i = 0; i < 2; ++i) process_room_event_batch(context, watcher, candidates, room("r1", "e9"), "{", {});
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "q1");
  process_room_event_batch(context, watcher, candidates, room("r1", "e9"), "{", {});
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e9");
  EXPECT_TRUE(recorder->audited(WakeAuditKind::CursorRebasedAfterReadFailure));
}

// A full queue drops nothing it holds; the pending cursor stops after the
// last event whose candidates all went in, so the rest is read again.
TEST_F(WakeClassify, TheQueueCapNeverLetsTheCursorPassACandidate) {
  bind("claude-code", std::string("p-me"));
  bind("opencode", std::string("p-two"));
  // Each message of another participant asks both bound agents.
  const auto messages = [](int from, int to) {
    std::string events;
    for (int i = from; i < to; ++i) {
      events += std::string(events.empty() ? "" : ",") + R"({"id":"m)" + std::to_string(i) +
                R"(","type":"message","roomId":"r1","actorParticipantId":"p-other"})";
    }
    return events;
  };
  watcher.cursors.set_cursor("r1", "m0");
  for (int i = 0; i < 251; ++i) candidates.push_back(testing::candidate("old" + std::to_string(i), "codex"));
  classify(messages(1, 10));
  // Room for five: two whole events of two candidates each.
  ASSERT_EQ(candidates.size(), 255U);
  EXPECT_EQ(candidates.front().event_id, "old0");
  EXPECT_EQ(candidates.back().event_id, "m2");
  EXPECT_EQ(watcher.pending_cursors.at("r1"), "m2");
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "m0");
  // The queue holds no room for a whole event: nothing goes in and no cursor moves.
  watcher.pending_cursors.clear();
  classify(messages(3, 10));
  EXPECT_EQ(candidates.size(), 255U);
  EXPECT_FALSE(watcher.pending_cursors.contains("r1"));
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "m0");
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// The rooms tick's wake step: cursors move on only after the wake records
// are on disk, and events read again are not woken twice.
class WakeRoomsStep : public qm::testing::SandboxTest {};

TEST_F(WakeRoomsStep, ACursorWaitsForAWrittenLedger) {
  sandbox.write("state/active", "dev\n");
  sandbox.write(
      "state/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"codex","launch_command_template":"codex","working_directory":"/w","enabled":true}]})");
  // The workspace directory cannot be made: the ledger write fails.
  sandbox.write("state/workspaces/keep", "");
  ASSERT_EQ(::symlink("nowhere", sandbox.path("state/workspaces/dev--ws").c_str()), 0);
  auto recorder = std::make_shared<testing::Recorder>();
  auto context = testing::fake_context(recorder, sandbox.state_dir());
  auto watcher = supervisor::load_room_event_cursors(sandbox.state_dir());
  watcher.cursors.set_cursor("r1", "e1");
  std::deque<WakeCandidate> candidates;
  int reads = 0;
  const RoomEventsReader reader = [&](const std::string&, const std::string& after) -> std::optional<RoomEventsRead> {
    ++reads;
    EXPECT_EQ(after, "e1");
    return RoomEventsRead{
        0,
        R"({"events":[{"id":"e2","type":"question","roomId":"r1","workspaceId":"ws","payload":{"target_runtime":"codex"}}]})",
        ""};
  };
  const JoinedRoomsList list{{{"r1", "", "e2", "Room", {}}}, {}, {}};
  (void)run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr);
  EXPECT_EQ(recorder->spawns.size(), 1u);
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e1");
  EXPECT_EQ(watcher.pending_cursors.at("r1"), "e2");
  // The pending cursor says nothing new is left to read; drop it as a restart would.
  watcher.pending_cursors.clear();
  (void)run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(recorder->spawns.size(), 1u);  // the in-memory ledger knows the event
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e1");
  ::unlink(sandbox.path("state/workspaces/dev--ws").c_str());
  (void)run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr);
  EXPECT_EQ(watcher.cursors.cursors.at("r1"), "e2");
  EXPECT_TRUE(watcher.pending_cursors.empty());
  EXPECT_NE(sandbox.read("state/workspaces/dev--ws/wake-runs.json").find("\"e2\""), std::string::npos);
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// Wake activation as the supervisor's rooms tick runs it: the joined-rooms
// read feeds the watcher, the question starts one agent, and the cursor is
// saved only once the wake record is on disk.
class WakeInRoomsTick : public qm::testing::SandboxTest {
 protected:
  WakeInRoomsTick() {
    sandbox.write("state/active", "dev\n");
    sandbox.write(
        "state/runtimes.json",
        R"({"schema":1,"runtimes":[{"runtime_label":"codex","launch_command_template":"codex","working_directory":"/w","enabled":true}]})");
    ticks = std::make_shared<supervisor::TickContext>(
        attention::restore_attention_engine(std::nullopt, sandbox.path("tray/attention-state.json"), 1'000'000));
    ticks->watcher = supervisor::load_room_event_cursors(sandbox.state_dir());
    ticks->watcher.cursors.set_cursor("r1", "e1");
    ticks->publish_presence = [] {};
    supervisor::set_attention_source(*ticks, "https://quill.example");
    wake = std::make_shared<WakeService>(testing::fake_context(recorder, sandbox.state_dir()),
                                         [this](std::chrono::milliseconds, const supervisor::CancelFlag&) {
                                           return [this](const std::string& room, const std::string& after) {
                                             reads.push_back(room + ">" + after);
                                             return std::optional<RoomEventsRead>(events);
                                           };
                                         });
    // Installed as the tray's supervisor does it.
    const std::shared_ptr<tray::WakeActivation> activation = wake;
    ticks->wake = std::dynamic_pointer_cast<supervisor::WakePasses>(activation);
    hooks = std::make_unique<supervisor::TickHooks>(
        ticks,
        [](supervisor::RendererReadKind, bool, std::chrono::milliseconds,
           const supervisor::CancelFlag&) -> supervisor::CliJobOutput {
          return supervisor::JobExited{
              R"({"schema":1,"rooms":[{"roomId":"r1","title":"Room One","lastEventId":"e2"}]})", "", 0};
        });
    hooks->timing = &timing;
    hooks->core = &core;
  }
  void rooms_tick() {
    supervisor::RoomsSchedule schedule;
    schedule.due = supervisor::Clock::now() - std::chrono::seconds(1);
    hooks->rooms_tick(schedule);
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  supervisor::Timing timing;
  supervisor::SupervisorCore core;
  std::shared_ptr<supervisor::TickContext> ticks;
  std::shared_ptr<WakeService> wake;
  std::unique_ptr<supervisor::TickHooks> hooks;
  std::vector<std::string> reads;
  RoomEventsRead events{
      0,
      R"({"events":[{"id":"e2","type":"question","roomId":"r1","workspaceId":"ws","payload":{"target_runtime":"codex"}}]})",
      ""};
};

TEST_F(WakeInRoomsTick, AQuestionLaunchesOnceAndTheCursorIsSaved) {
  ASSERT_TRUE(ticks->wake != nullptr);
  rooms_tick();
  ASSERT_EQ(recorder->spawns.size(), 1u);
  EXPECT_EQ(recorder->spawns[0].program, "codex");
  EXPECT_EQ(reads, (std::vector<std::string>{"r1>e1"}));
  EXPECT_EQ(ticks->watcher.cursors.cursors.at("r1"), "e2");
  EXPECT_TRUE(ticks->watcher.pending_cursors.empty());
  EXPECT_NE(sandbox.read("state/workspaces/dev--ws/wake-runs.json").find("\"e2\""), std::string::npos);
  EXPECT_EQ(supervisor::load_room_event_cursors(sandbox.state_dir()).cursors.cursors.at("r1"), "e2");

  // A room whose newest event is the cursor is not read again.
  rooms_tick();
  EXPECT_EQ(reads, (std::vector<std::string>{"r1>e1"}));
  // The same event read again (an older cursor) starts nothing more.
  {
    std::lock_guard lock(ticks->watcher_mutex);
    ticks->watcher.cursors.set_cursor("r1", "e1");
  }
  rooms_tick();
  EXPECT_EQ(reads, (std::vector<std::string>{"r1>e1", "r1>e1"}));
  EXPECT_EQ(recorder->spawns.size(), 1u);

  // The worker's wake tick follows the launch: its child ended, so it is no longer live.
  recorder->children.at(0)->exit_code = 0;
  hooks->tick_wake_activation();
  auto state = wake->context().activation->lock();
  EXPECT_TRUE((*state)->live_launches.empty());
}

TEST(WakeNoticeForTray, KindsPartyAndRoomTitle) {
  supervisor::JoinedRoomEntry room_one;
  room_one.room_id = "r1";
  room_one.title = "Room One";
  const std::vector<supervisor::JoinedRoomEntry> rooms{room_one};
  struct Case {
    WakeNoticeKind kind;
    std::string room;
    std::uint8_t tray_kind;
    std::string title;
  };
  const std::vector<Case> cases{{WakeNoticeKind::ApprovalNeeded, "r1", 0, "Room One"},
                                {WakeNoticeKind::OpenSessionWoken, "r1", 1, "Room One"},
                                {WakeNoticeKind::SessionTakenOver, "r2", 2, "r2"},
                                {WakeNoticeKind::DeferralExpired, "r1", 3, "Room One"}};
  for (const auto& c : cases) {
    const WakeNotice notice{"ws", c.room, "question", "codex", true, c.kind};
    const auto shown = supervisor_notice(notice, rooms);
    EXPECT_EQ(shown.kind, c.tray_kind);
    EXPECT_EQ(shown.room_title, c.title);
    EXPECT_EQ(shown.room_id, c.room);
    EXPECT_EQ(shown.runtime_label, "codex");
    EXPECT_TRUE(shown.other_party);
  }
}

}  // namespace
}  // namespace qm::tray::wake
