// Following running wake launches: turn counters, child states and the
// held-back settlement of unconfirmed turns.
#include <gtest/gtest.h>

#include "core/agents/live_sessions.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using testing::FakeChildScript;
using testing::Recorder;

class WakeSettle : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, std::nullopt);
  WakeActivationState state;

  // A launch started at `started` through the fake spawn; returns its child's script.
  std::shared_ptr<FakeChildScript> launch(std::uint64_t started, bool interactive, std::string room = "room-1",
                                          std::optional<std::string> template_text = std::nullopt) {
    WakeForkLaunch spec;
    spec.command = {"claude"};
    spec.interactive = interactive;
    spec.child_timeout = 900;
    spec.participant = "p-1";
    spec.agent_session = "s-1";
    spec.launch_template = std::move(template_text);
    auto c = testing::candidate("e1", "claude-code", std::move(room));
    EXPECT_TRUE(launch_wake_fork(context, state, c, std::move(spec), started));
    recorder->receipts.clear();
    return recorder->children.back();
  }
  WakeRunOutcome outcome(const std::string& event = "e1", const std::string& room = "room-1") {
    return find_run_record(state, testing::candidate(event, "claude-code", room))->outcome;
  }
};

TEST_F(WakeSettle, ChildStatesAndTheirOutcomes) {
  struct Case {
    std::string name;
    std::uint64_t age;
    std::optional<int> exit;
    bool poll_fails;
    bool room_outcome;
    WakeRunOutcome expected;
    std::vector<std::string> receipts;
  };
  const std::vector<Case> cases{
      {"poll failure",
       5,
       std::nullopt,
       true,
       false,
       WakeRunOutcome::failed(WakeFailureReason::wait_failed),
       {"undelivered:wait_failed"}},
      {"idle below the time-out", 899, std::nullopt, false, false, WakeRunOutcome::of(WakeRunState::running), {}},
      {"idle at the time-out",
       900,
       std::nullopt,
       false,
       false,
       WakeRunOutcome::of(WakeRunState::timed_out),
       {"undelivered:timed_out"}},
      {"idle with the room outcome seen",
       900,
       std::nullopt,
       false,
       true,
       WakeRunOutcome::of(WakeRunState::completed),
       {}},
      {"exited with the room outcome seen", 40, 0, false, true, WakeRunOutcome::of(WakeRunState::completed), {}},
  };
  for (const auto& c : cases) {
    state = {};
    recorder->receipts.clear();
    auto script = launch(1000, false);
    script->exit_code = c.exit;
    script->poll_fails = c.poll_fails;
    state.live_launches.begin()->second.room_outcome_seen = c.room_outcome;
    (void)settle_wake_run(context, state, 1000 + c.age);
    EXPECT_EQ(outcome(), c.expected) << c.name;
    EXPECT_EQ(recorder->receipt_states(), c.receipts) << c.name;
    if (c.expected.state != WakeRunState::running) {
      EXPECT_TRUE(state.live_launches.empty()) << c.name;
    }
  }
}

TEST_F(WakeSettle, AnUnconfirmedExitIsHeldFor120SecondsThenFails) {
  auto script = launch(1000, true);
  script->exit_code = 0;
  EXPECT_TRUE(settle_wake_run(context, state, 1100));
  EXPECT_TRUE(recorder->receipts.empty());
  EXPECT_EQ(state.pending_settlements.size(), 1u);
  EXPECT_TRUE(recorder->audited(WakeAuditKind::SettleWaiting));
  EXPECT_FALSE(settle_wake_run(context, state, 1219));
  EXPECT_EQ(outcome().state, WakeRunState::sent);
  EXPECT_TRUE(settle_wake_run(context, state, 1220));
  EXPECT_EQ(outcome(), WakeRunOutcome::failed(WakeFailureReason::turn_unconfirmed));
  EXPECT_EQ(recorder->receipt_states(), (std::vector<std::string>{"undelivered:turn_unconfirmed"}));
  EXPECT_TRUE(state.pending_settlements.empty());
}

TEST_F(WakeSettle, AnEarlyNonZeroExitFallsBackOnceToAFreshLaunch) {
  auto script = launch(1000, true, "room-1", "claude --model x");
  script->exit_code = 1;
  EXPECT_TRUE(settle_wake_run(context, state, 1030));
  EXPECT_TRUE(recorder->audited(WakeAuditKind::ResumeFailed));
  ASSERT_EQ(recorder->spawns.size(), 2u);
  EXPECT_EQ(recorder->spawns[1].program, "claude");
  EXPECT_EQ(recorder->spawns[1].args.front(), "--model");
  ASSERT_EQ(state.live_launches.size(), 1u);
  // The fallback launch carries no template: a second fast failure is held, not relaunched.
  recorder->children.back()->exit_code = 1;
  EXPECT_TRUE(settle_wake_run(context, state, 1035));
  EXPECT_EQ(recorder->spawns.size(), 2u);
  EXPECT_EQ(state.pending_settlements.size(), 1u);
}

TEST_F(WakeSettle, ANonZeroExitAt31SecondsIsHeldAndAnEmptyRoomFailsAtOnce) {
  auto held = launch(1000, true, "room-1", "claude");
  held->exit_code = 1;
  (void)settle_wake_run(context, state, 1031);
  EXPECT_EQ(recorder->spawns.size(), 1u);
  EXPECT_EQ(state.pending_settlements.size(), 1u);
  state = {};
  auto roomless = launch(1000, true, "");
  roomless->exit_code = 1;
  (void)settle_wake_run(context, state, 1100);
  EXPECT_TRUE(state.pending_settlements.empty());
  EXPECT_EQ(outcome("e1", ""), WakeRunOutcome::failed(WakeFailureReason::nonzero_exit));
  EXPECT_TRUE(recorder->receipts.empty());
}

TEST_F(WakeSettle, TurnCountersMarkRunningThenCompletedWithOneReceipt) {
  launch(1000, true);
  std::vector<LiveSessionMarker> markers{{"s-1", "claude-code", std::nullopt, 1000, 1500, 1, 1}};
  EXPECT_TRUE(refresh_running_wake_runs(context, state, markers, 1600));
  EXPECT_EQ(outcome().state, WakeRunState::completed);
  EXPECT_EQ(recorder->receipt_states(), (std::vector<std::string>{"running"}));
  EXPECT_EQ(state.live_launches.begin()->second.last_activity_at, 1500u);
  EXPECT_FALSE(refresh_running_wake_runs(context, state, markers, 1700));
  // Activity keeps it alive: 899 s after the last use it stays, at 900 s it is settled.
  EXPECT_FALSE(settle_wake_run(context, state, 2399));
  EXPECT_TRUE(settle_wake_run(context, state, 2400));
  EXPECT_EQ(outcome().state, WakeRunState::completed);
}

TEST_F(WakeSettle, ALaunchWithoutAKnownSessionIgnoresMarkers) {
  launch(1000, true);
  state.live_launches.begin()->second.agent_session.reset();
  std::vector<LiveSessionMarker> markers{{"s-1", "claude-code", std::nullopt, 1000, 1500, 5, 5}};
  EXPECT_FALSE(refresh_running_wake_runs(context, state, markers, 1600));
  EXPECT_EQ(outcome().state, WakeRunState::sent);
}

class WakeTick : public qm::testing::SandboxTest {};

TEST_F(WakeTick, WithoutAStateDirectoryOrLaunchesNothingHappens) {
  auto recorder = std::make_shared<Recorder>();
  auto context = testing::fake_context(recorder, std::nullopt);
  tick_wake_activation(context);
  auto with_dir = testing::fake_context(recorder, sandbox.state_dir());
  tick_wake_activation(with_dir);
  EXPECT_TRUE(recorder->audits.empty());
  EXPECT_EQ(sandbox.read("state/wake-runs.json"), "");
}

TEST_F(WakeTick, AFinishedChildIsSettledAndTheLedgerWritten) {
  auto recorder = std::make_shared<Recorder>();
  auto context = testing::fake_context(recorder, sandbox.state_dir());
  {
    auto state = context.activation->lock();
    WakeForkLaunch spec;
    spec.command = {"claude"};
    spec.participant = "p-1";
    ASSERT_TRUE(launch_wake_fork(context, **state, testing::candidate("e1"), std::move(spec), recorder->now));
    (*state)->live_launches.begin()->second.room_outcome_seen = true;
  }
  recorder->children.back()->exit_code = 0;
  tick_wake_activation(context);
  const std::string ledger = sandbox.read("state/wake-runs.json");
  EXPECT_NE(ledger.find("\"completed\""), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("\"room_outcome_confirmed\": true"), std::string::npos);
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

TEST(WakeRoomOutcome, AnAgentJoinedEventOfTheParticipantMarksTheLaunch) {
  auto recorder = std::make_shared<testing::Recorder>();
  auto context = testing::fake_context(recorder, std::nullopt);
  {
    auto state = context.activation->lock();
    for (const char* participant : {"p-1", "p-2"}) {
      WakeForkLaunch spec;
      spec.command = {"claude"};
      spec.participant = participant;
      auto c = testing::candidate("e1", participant == std::string("p-1") ? "claude-code" : "codex");
      ASSERT_TRUE(launch_wake_fork(context, **state, c, std::move(spec), 1));
    }
  }
  note_agent_joined(context, "room-1",
                    R"({"events":[{"id":"j1","type":"agent_joined","roomId":"room-1","actorParticipantId":"p-1"},)"
                    R"({"id":"j2","type":"agent_joined","roomId":"room-2","actorParticipantId":"p-2"}]})");
  auto state = context.activation->lock();
  for (const auto& [key, launch] : (*state)->live_launches) {
    EXPECT_EQ(launch.room_outcome_seen, *launch.participant == "p-1") << *launch.participant;
  }
}

}  // namespace
}  // namespace qm::tray::wake
