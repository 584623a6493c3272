// Wake launch planning, delivery and refusals, and the activation pass with
// its policy decisions and automatic-wake limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_policy.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/activation_pass.hpp"
#include "desktop/wake/delivery.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/recording.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using testing::Recorder;
// The fixed current time, in seconds. Ages are written as offsets from it, so limits can be tested
// to the exact second without a real clock.
constexpr std::uint64_t kNow = 1'000'000;

RuntimeEntry entry(std::string label, bool enabled = true, std::string tmpl = "claude") {
  return {std::move(label), std::move(tmpl), std::string("/work/dir"), enabled};
}
// A binding that is usable as it stands: it has a session and was updated 10 seconds ago. Each
// planning case then spoils one property, so the result can be traced to that property.
RoomSessionBinding binding(std::string runtime, std::optional<std::string> session = std::string("s-1"),
                           std::uint64_t updated = kNow - 10) {
  RoomSessionBinding b;
  b.room_id = "room-1";
  b.runtime_label = std::move(runtime);
  b.last_interaction_session_id = std::move(session);
  b.participant_id = "p-1";
  b.updated_at = updated;
  return b;
}

// Holds the inputs of one planning call, all empty at first, so a case adds just what it needs.
// The context has no state directory; registry, bindings, forks and markers reach the planner as
// these lists.
struct PlanWorld {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Built from `recorder`, which therefore has to be declared before it.
  WakeRuntimeContext context = testing::fake_context(recorder, std::nullopt);
  std::vector<RuntimeEntry> registry;
  std::vector<RoomSessionBinding> bindings;
  std::vector<WakeForkRecord> forks;
  std::vector<LiveSessionMarker> markers;
  std::optional<std::string> machine;

  WakeLaunchPlan plan(const std::string& runtime = "claude-code") {
    // The lists are passed by pointer, so the planner sees whatever the case has put in them up to
    // this call.
    return plan_wake_launch(context, {&registry, &bindings, &forks, &markers, machine},
                            testing::candidate("e1", runtime), kNow);
  }
  // A session the tool knows, open in a live process.
  void live_session(const std::string& runtime, const std::string& session, std::uint64_t used = kNow - 10) {
    // Three facts make a session resumable here: a transcript, a marker and a live process behind
    // the marker's pid. Cases that leave one out expect `session_unknown` without the transcript
    // and `process_gone` without the process.
    recorder->transcripts.emplace_back(runtime, session);
    // The last two numbers are submitted and completed turns. Equal counts mean an idle session;
    // the delivery tests raise the first one to make it busy.
    markers.push_back({session, runtime, 77, used, used, 1, 1});
    recorder->alive_pids.push_back(77);
  }
};

class WakePlanning : public ::testing::Test, public PlanWorld {};

// Read together, the cases show the choice: a blocked wake for an unknown or disabled runtime or
// another machine, a resume for a recent binding with an open session, and otherwise a fresh
// launch. A fresh launch needs a registry entry, whether it is the first choice or the fallback.
TEST_F(WakePlanning, DecisionTable) {
  struct Case {
    std::string name;
    std::function<void(PlanWorld&)> setup;
    std::string runtime;
    std::function<bool(const WakeLaunchPlan&)> expect;
  };
  const auto blocked = [](WakeSkipReason r) {
    return [r](const WakeLaunchPlan& p) {
      return std::get_if<WakePlanBlocked>(&p) && std::get<WakePlanBlocked>(p).reason == r;
    };
  };
  // Checks the reason and the join flag together. In the table, a launch without any binding has
  // no reason and does not join first, while each fallback from an existing binding carries a
  // reason and joins first.
  const auto fresh = [](std::optional<BindingFallbackReason> r, bool join) {
    return [r, join](const WakeLaunchPlan& p) {
      const auto* f = std::get_if<WakePlanFresh>(&p);
      return f != nullptr && f->fallback_reason == r && f->join_first == join;
    };
  };
  // The session id is part of the check, so a resume of some other session would not pass.
  const auto resume = [](bool interactive) {
    return [interactive](const WakeLaunchPlan& p) {
      const auto* r = std::get_if<WakePlanResume>(&p);
      return r != nullptr && r->interactive == interactive && r->session_id == "s-1";
    };
  };
  using R = BindingFallbackReason;
  const std::vector<Case> cases{
      {"unknown runtime", [](auto&) {}, "aider", blocked(WakeSkipReason::runtime_not_registered)},
      {"disabled entry", [](auto& t) { t.registry = {entry("codex", false)}; }, "codex",
       blocked(WakeSkipReason::runtime_disabled)},
      {"no binding, registered", [](auto& t) { t.registry = {entry("claude-code")}; }, "claude-code",
       fresh(std::nullopt, false)},
      {"no binding, unregistered", [](auto&) {}, "claude-code",
       blocked(WakeSkipReason::fresh_launch_requires_registry_entry)},
      {"other machine",
       [](auto& t) {
         t.bindings = {binding("claude-code")};
         t.bindings[0].machine_id = "aaaaaaaaaaaaaaaa";
         t.machine = "bbbbbbbbbbbbbbbb";
       },
       "claude-code", blocked(WakeSkipReason::other_machine)},
      {"machine id unknown here",
       [](auto& t) {
         // `machine` stays unset. A binding that names a machine is refused when the local id is
         // unknown, because there is nothing to show that the two are the same.
         t.bindings = {binding("claude-code")};
         t.bindings[0].machine_id = "aaaaaaaaaaaaaaaa";
       },
       "claude-code", blocked(WakeSkipReason::other_machine)},
      {"binding updated 1800 s ago",
       [](auto& t) {
         // With the next case this fixes the age limit: 1800 seconds still resumes and 1801 is
         // stale, although the session is just as open in both.
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code", "s-1", kNow - 1800)};
         t.live_session("claude-code", "s-1");
       },
       "claude-code", resume(true)},
      {"binding updated 1801 s ago",
       [](auto& t) {
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code", "s-1", kNow - 1801)};
         t.live_session("claude-code", "s-1");
       },
       "claude-code", fresh(R::stale_binding, true)},
      {"no session",
       [](auto& t) {
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code", std::nullopt)};
       },
       "claude-code", fresh(R::session_unknown, true)},
      {"unsafe session id",
       [](auto& t) {
         // The transcript and the live process are both present, so the id itself causes the
         // refusal. An id that starts with dashes could be taken for an option on the agent's
         // command line.
         t.registry = {entry("codex")};
         t.bindings = {binding("codex", "--yolo")};
         t.live_session("codex", "--yolo");
       },
       "codex", fresh(R::session_unknown, true)},
      {"no transcript",
       [](auto& t) {
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code")};
         // A marker alone is not enough. The tool must also know the session, and the missing
         // transcript gives `session_unknown`, not `process_gone`.
         t.markers.push_back({"s-1", "claude-code", std::nullopt, kNow, kNow, 0, 0});
       },
       "claude-code", fresh(R::session_unknown, true)},
      {"marker process gone",
       [](auto& t) {
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code")};
         t.recorder->transcripts.emplace_back("claude-code", "s-1");
         // Pid 91 is not among the recorder's live processes. The transcript is there, so the
         // reason is the dead process.
         t.markers.push_back({"s-1", "claude-code", 91, kNow, kNow, 0, 0});
       },
       "claude-code", fresh(R::process_gone, true)},
      {"marker without a pid needs no probe",
       [](auto& t) {
         t.registry = {entry("claude-code")};
         t.bindings = {binding("claude-code")};
         t.recorder->transcripts.emplace_back("claude-code", "s-1");
         t.markers.push_back({"s-1", "claude-code", std::nullopt, kNow, kNow, 0, 0});
       },
       "claude-code", resume(true)},
      {"known runtime resumes without a registry entry",
       [](auto& t) {
         // The registry is empty, yet the open session can be resumed. In the last case of the
         // table the same runtime has no session, must launch afresh and is blocked for want of an
         // entry.
         t.bindings = {binding("codex")};
         t.live_session("codex", "s-1");
       },
       "codex", resume(true)},
      {"grok has no transcript store",
       [](auto& t) {
         t.registry = {entry("grok")};
         t.bindings = {binding("grok")};
         t.markers.push_back({"s-1", "grok", std::nullopt, kNow, kNow, 0, 0});
       },
       "grok", fresh(R::session_unknown, true)},
      {"fallback without a registry entry", [](auto& t) { t.bindings = {binding("codex", std::nullopt)}; }, "codex",
       blocked(WakeSkipReason::fresh_launch_requires_registry_entry)},
  };
  for (const auto& c : cases) {
    // Each case gets its own world, because the setups add to lists and to the recorder, and
    // leftovers would change later results.
    PlanWorld t;
    c.setup(t);
    EXPECT_TRUE(c.expect(t.plan(c.runtime))) << c.name;
  }
}

// "old" is superseded, which leaves its live forks "mid" and "new", created at 7 and 8, so "new"
// is chosen. The two records created at 99 are newer but belong to another room or another
// runtime, and must not be picked.
TEST_F(WakePlanning, ASupersededForkResumesTheNewestLiveFork) {
  registry = {entry("claude-code")};
  bindings = {binding("claude-code", "old")};
  forks = {{"old", "root", "room-1", "claude-code", std::nullopt, 5, std::uint64_t{9}},
           {"mid", "old", "room-1", "claude-code", std::nullopt, 7, std::nullopt},
           {"new", "old", "room-1", "claude-code", std::nullopt, 8, std::nullopt},
           {"elsewhere", "old", "room-2", "claude-code", std::nullopt, 99, std::nullopt},
           {"other-runtime", "old", "room-1", "codex", std::nullopt, 99, std::nullopt}};
  EXPECT_EQ(choose_resume_session(bindings[0], forks, "room-1"), "new");
}

// Which session a binding resumes when its session was forked and superseded.
TEST_F(WakePlanning, ResumeSelectionFollowsTheLatestFork) {
  using Forks = std::vector<WakeForkRecord>;
  // Room and runtime are the same in all of these records, so parent, creation time and the
  // superseded mark alone decide the result.
  const auto fork_record = [](std::string id, std::string parent, std::uint64_t created, bool superseded) {
    return WakeForkRecord{std::move(id),
                          std::move(parent),
                          "room-1",
                          "claude-code",
                          std::nullopt,
                          created,
                          superseded ? std::optional<std::uint64_t>(9) : std::nullopt};
  };
  const auto with = [](std::optional<std::string> last, std::optional<std::string> joined,
                       std::optional<std::string> created) {
    RoomSessionBinding b = binding("claude-code", std::move(last));
    b.joined_session_id = std::move(joined);
    b.created_session_id = std::move(created);
    return b;
  };
  struct Case {
    const char* name;
    RoomSessionBinding binding;
    Forks forks;
    std::optional<std::string> expected;
  };
  // Children of a superseded session are tried first; if none is live, the walk goes up through
  // the parents. From "old" it passes the superseded "mid" and stops at "root", which has no fork
  // record. In the cycle x, y, x it has to notice the repeat, or it would not end.
  const Case cases[] = {
      {"only the created session", with(std::nullopt, std::nullopt, "c"), {}, "c"},
      {"an empty pointer does not fall through", with("", "joined", "c"), {}, std::nullopt},
      {"a live fork resumes itself", with("f", std::nullopt, std::nullopt), {fork_record("f", "p", 1, false)}, "f"},
      {"two live forks of one second: the later record",
       with("old", std::nullopt, std::nullopt),
       {fork_record("old", "root", 1, true), fork_record("a", "old", 7, false), fork_record("b", "old", 7, false)},
       "b"},
      {"no live fork: the parent that is no fork",
       with("old", std::nullopt, std::nullopt),
       {fork_record("old", "root", 5, true)},
       "root"},
      {"no live fork: past a superseded parent",
       with("old", std::nullopt, std::nullopt),
       {fork_record("old", "mid", 5, true), fork_record("mid", "root", 3, true)},
       "root"},
      {"a cycle of superseded forks ends at the start",
       with("x", std::nullopt, std::nullopt),
       {fork_record("x", "y", 5, true), fork_record("y", "x", 3, true)},
       "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_resume_session(c.binding, c.forks, "room-1"), c.expected) << c.name;
  }
}

// Adds what delivery changes: a sandbox for the files, the activation state with its run records,
// and the notices for the user. State and notices are passed in directly, so a test can inspect
// them without a lock.
struct DeliveryWorld : PlanWorld {
  // The base class is built before `box` exists, so its context has no state directory. The
  // replacement has to wait for the constructor body, when the sandbox is ready.
  DeliveryWorld() { context = testing::fake_context(recorder, box.state_dir()); }
  qm::testing::Sandbox box;
  WakeActivationState state;
  std::vector<WakeNotice> notices;

  void deliver(const WakeCandidate& c, const WakeLaunchPlan& p, WakeTrigger trigger = WakeTrigger::auto_wake) {
    deliver_wake(context, state, c, p, markers, trigger, 900, kNow, &notices);
  }
  // Needs an earlier delivery for exactly this event and runtime: the record is dereferenced
  // without a check.
  WakeRunOutcome outcome_of(const std::string& event, const std::string& runtime = "claude-code") {
    return find_run_record(state, testing::candidate(event, runtime))->outcome;
  }
};

class WakeDelivery : public ::testing::Test, public DeliveryWorld {};

// A wake for a session that the tray itself started is typed into that session instead of
// launching another. The test follows one session while it is idle, while it is working and when
// its input fails.
TEST_F(WakeDelivery, AnIdleTrackedSessionGetsThePromptTypedIn) {
  WakeForkLaunch first;
  first.command = {"claude"};
  first.interactive = true;
  first.agent_session = "s-1";
  first.participant = "p-1";
  ASSERT_TRUE(launch_wake_fork(context, state, testing::candidate("e1"), std::move(first), kNow - 50));
  auto& launch = state.live_launches.begin()->second;
  // Marks the first turn as finished. Without it the session would count as still working and the
  // next wake would be deferred, as happens to "e3" below.
  launch.completed_seen = true;
  // These counts are higher than the launch's own baseline of 1, so the baseline of 5 expected
  // below shows that the marker is taken into account.
  markers.push_back({"s-1", "claude-code", std::nullopt, kNow, kNow, 4, 3});
  auto c = testing::candidate("e2");
  // The title comes from the room and ends up in a terminal. An escape character could control the
  // terminal and a carriage return would submit the text early, so the checks below allow no
  // escape and a single return, at the very end.
  c.room_title = "Evil\x1b[2J\rtitle";
  deliver(c, WakePlanFresh{});
  const auto& typed = recorder->children.back()->typed;
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].back(), '\r');
  EXPECT_EQ(typed[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(typed[0].find('\r'), typed[0].size() - 1);
  EXPECT_EQ(outcome_of("e2").state, WakeRunState::sent);
  ASSERT_EQ(launch.queued_runs.size(), 1u);
  EXPECT_EQ(launch.queued_runs[0].turn_baseline, 5u);  // 1 + max(4, 3, own baseline 1)
  // While that wake is worked on, the next is deferred.
  deliver(testing::candidate("e3"), WakePlanFresh{});
  EXPECT_EQ(outcome_of("e3").state, WakeRunState::queued);
  EXPECT_EQ(state.deferred_wakes.size(), 1u);
  // A failed write defers as well.
  launch.queued_runs[0].completed_seen = true;
  recorder->children.back()->input_fails = true;
  deliver(testing::candidate("e4"), WakePlanFresh{});
  EXPECT_EQ(outcome_of("e4").state, WakeRunState::queued);
}

// Typing into someone else's process is not possible, so the runtime decides. Codex forks whether
// busy or idle, Claude Code forks when idle and waits when busy, and grok is skipped, with a
// notice to the user and a receipt to the sender.
TEST_F(WakeDelivery, ASessionOpenElsewhereIsForkedDeferredOrSkippedByRuntime) {
  struct Case {
    std::string runtime;
    bool busy;
    WakeRunState expected;
    bool forked;
  };
  const std::vector<Case> cases{{"claude-code", false, WakeRunState::sent, true},
                                {"codex", false, WakeRunState::sent, true},
                                {"codex", true, WakeRunState::sent, true},
                                {"claude-code", true, WakeRunState::queued, false},
                                {"grok", false, WakeRunState::skipped, false}};
  for (const auto& c : cases) {
    DeliveryWorld t;
    t.live_session(c.runtime, "s-1");
    // `live_session` leaves one submitted and one completed turn. Two submitted against one
    // completed means that a turn is in progress.
    if (c.busy) t.markers.back().submitted_turns = 2;
    WakePlanResume plan{{"x"}, true, {"claude", "/w"}, std::string("p-1"), "s-1"};
    t.deliver(testing::candidate("e1", c.runtime), plan);
    const std::string name = c.runtime + (c.busy ? " busy" : " idle");
    EXPECT_EQ(t.outcome_of("e1", c.runtime).state, c.expected) << name;
    EXPECT_EQ(!t.recorder->spawns.empty(), c.forked) << name;
    if (c.expected == WakeRunState::skipped) {
      ASSERT_EQ(t.notices.size(), 1u) << name;
      EXPECT_EQ(t.notices[0].kind, WakeNoticeKind::OpenSessionWoken);
      EXPECT_EQ(t.recorder->receipt_states(), (std::vector<std::string>{"undelivered:session_open_elsewhere"}));
    }
    if (c.forked) {
      const auto& spec = t.recorder->spawns[0];
      const bool codex = c.runtime == "codex";
      // The claude fork names its session and is recorded; the codex fork is matched by its variables.
      const auto has_env = [&](std::string_view name_) {
        return std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& p) { return p.first == name_; });
      };
      EXPECT_EQ(has_env(kForkCorrelationVariable), codex) << name;
      // The ledger is read back from disk, so the parent link of the Claude Code fork has to be
      // saved during delivery and not just kept in memory.
      const auto forks_file = load_wake_fork_ledger(*t.context.fork_ledger_path);
      EXPECT_EQ(forks_file.records.size(), codex ? 0u : 1u) << name;
      if (!codex) {
        EXPECT_EQ(forks_file.records[0].parent_session_id, "s-1");
      }
    }
  }
}

// The open quote means that the template cannot be split into arguments, so delivery stops before
// starting a process. The fallback reason from the plan is still kept in the run record, next to
// the failure.
TEST_F(WakeDelivery, AnUnbalancedTemplateFailsBeforeAnySpawn) {
  deliver(testing::candidate("e1"),
          WakePlanFresh{{"claude 'oops", "/w"}, std::string("p-1"), true, BindingFallbackReason::process_gone});
  EXPECT_TRUE(recorder->spawns.empty());
  EXPECT_EQ(outcome_of("e1"), WakeRunOutcome::failed(WakeFailureReason::invalid_command));
  EXPECT_EQ(find_run_record(state, testing::candidate("e1"))->binding_fallback_reason,
            BindingFallbackReason::process_gone);
  // A broken template counts as a harness failure. A program that is not found, as in the next
  // test, does not.
  EXPECT_EQ(recorder->harness_failures, 1);
  ASSERT_EQ(recorder->receipts.size(), 1u);
  EXPECT_EQ(recorder->receipts[0].participant_id, "p-1");
  EXPECT_EQ(recorder->receipts[0].detail, "invalid_command");
}

TEST_F(WakeDelivery, AFreshLaunchStartsTheTemplateWithThePromptLast) {
  // The spawn is recorded but reports a missing program, so one test can check both the arguments
  // and the resulting failure.
  recorder->next_spawn = Recorder::Next::missing;
  deliver(testing::candidate("e1"),
          WakePlanFresh{{"claude --model 'big one'", "/w"}, std::nullopt, true, std::nullopt});
  ASSERT_EQ(recorder->spawns.size(), 1u);
  // The arguments exclude the program name. The quoted `'big one'` stays a single argument, and
  // the prompt follows as the last one; because the plan asks to join first, it includes that
  // instruction.
  EXPECT_EQ(recorder->spawns[0].args[0], "--model");
  EXPECT_EQ(recorder->spawns[0].args[1], "big one");
  EXPECT_NE(recorder->spawns[0].args[2].find("First join the room"), std::string::npos);
  EXPECT_EQ(outcome_of("e1"), WakeRunOutcome::failed(WakeFailureReason::launch_program_missing));
  EXPECT_EQ(recorder->harness_failures, 0);
}

// Every refusal leaves a run record, but not every one leaves a receipt. A binding on another
// machine sends none, while a disabled runtime reports `undelivered` to the participant the wake
// was meant for.
TEST_F(WakeDelivery, RefusalsAndTheirReceipts) {
  auto c = testing::candidate("e1");
  record_blocked_wake(context, state, c, WakeTrigger::detected, WakeSkipReason::other_machine, kNow);
  EXPECT_TRUE(recorder->receipts.empty());
  EXPECT_EQ(outcome_of("e1"), WakeRunOutcome::skipped(WakeSkipReason::other_machine));
  c.target_participant_id = "p-9";
  record_blocked_wake(context, state, c, WakeTrigger::detected, WakeSkipReason::runtime_disabled, kNow);
  ASSERT_EQ(recorder->receipts.size(), 1u);
  EXPECT_EQ(recorder->receipts[0], (WakeReceipt{"room-1", std::string("p-9"), "claude-code", "e1", "undelivered",
                                                std::string("runtime_disabled")}));
  // A policy skip addressed to nobody names the runtime.
  record_skipped_wake(context, state, testing::candidate("e2"), WakeTrigger::detected, std::string(""), kNow);
  EXPECT_EQ(recorder->receipts[1].participant_id, std::nullopt);
  EXPECT_EQ(recorder->receipts[1].detail, "policy_off");
  // Two waiting wakes of one key: one approval entry with both events, one notice.
  record_waiting_wake(state, testing::candidate("e3"), WakeWaitReason::policy_ask, &notices);
  record_waiting_wake(state, testing::candidate("e4"), WakeWaitReason::policy_ask, &notices);
  // "e4" is repeated on purpose. The queue holds two wakes afterwards, not three, and no second
  // notice appears.
  record_waiting_wake(state, testing::candidate("e4"), WakeWaitReason::policy_ask, &notices);
  ASSERT_EQ(state.pending_approvals.size(), 1u);
  EXPECT_EQ(state.pending_approvals.begin()->second.size(), 2u);
  EXPECT_EQ(notices.size(), 1u);
}

class WakeOtherStateDir : public qm::testing::SandboxTest {};

// Both runtimes lack an entry in the current state directory but have one in the other. Codex is
// enabled there, so its skip reason changes and the directory is recorded; grok is disabled there
// and keeps the ordinary reason.
TEST_F(WakeOtherStateDir, ARegistryEntryEnabledElsewhereIsNamed) {
  sandbox.write(
      "other/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"codex","launch_command_template":"codex","working_directory":null,"enabled":true},)"
      R"({"runtime_label":"grok","launch_command_template":"grok","working_directory":null,"enabled":false}]})");
  auto recorder = std::make_shared<Recorder>();
  auto context = testing::fake_context(recorder, sandbox.state_dir());
  context.alternate_state_dirs = std::vector<AlternateStateDir>{{sandbox.path("other"), StateDirSource{}}};
  WakeActivationState state;
  for (const char* runtime : {"codex", "grok"}) {
    record_blocked_wake(context, state, testing::candidate("e1", runtime), WakeTrigger::detected,
                        WakeSkipReason::fresh_launch_requires_registry_entry, kNow);
  }
  const auto* codex = find_run_record(state, testing::candidate("e1", "codex"));
  EXPECT_EQ(codex->outcome, WakeRunOutcome::skipped(WakeSkipReason::fresh_launch_registry_entry_in_other_state_dir));
  EXPECT_EQ(codex->divergent_state_dir, sandbox.path("other"));
  const auto* grok = find_run_record(state, testing::candidate("e1", "grok"));
  EXPECT_EQ(grok->outcome, WakeRunOutcome::skipped(WakeSkipReason::fresh_launch_requires_registry_entry));
  // Codex is handled first in the loop, so the first receipt is its own and must carry the more
  // specific reason as well.
  EXPECT_EQ(recorder->receipts[0].detail, "fresh_launch_registry_entry_in_other_state_dir");
}

TEST(WakeDeferral, DeadlineKeptAttemptsCountedAndAmbientRules) {
  WakeActivationState state;
  auto direct = testing::candidate("e1");
  // The deadline is set by the first deferral, 100 + 900 = 1000. The second one, at 500, raises
  // the attempt count but does not move the deadline to 1400, so repeated deferrals cannot keep a
  // wake waiting without end.
  defer_wake(state, direct, WakeTrigger::auto_wake, 100);
  defer_wake(state, direct, WakeTrigger::auto_wake, 500);
  // The pointer leads into the run records, so it is read here, before the next deferral can add a
  // record and move them.
  const auto* record = find_run_record(state, direct);
  EXPECT_EQ(record->deferral_attempts, 2u);
  EXPECT_EQ(record->deferral_deadline, 1000u);
  auto& list = state.deferred_wakes.begin()->second;
  EXPECT_EQ(list.size(), 1u);
  auto ambient = testing::candidate("e2");
  ambient.ambient = true;
  defer_wake(state, ambient, WakeTrigger::auto_wake, 100);
  EXPECT_EQ(list.size(), 1u);  // dropped behind a direct wake
  WakeActivationState other;
  auto a1 = testing::candidate("a1");
  a1.ambient = true;
  auto a2 = testing::candidate("a2");
  a2.ambient = true;
  // With no direct wake waiting, the newer ambient wake replaces the older one. A direct wake then
  // replaces the ambient one, so the list holds a single entry throughout.
  defer_wake(other, a1, WakeTrigger::auto_wake, 1);
  defer_wake(other, a2, WakeTrigger::auto_wake, 1);
  ASSERT_EQ(other.deferred_wakes.begin()->second.size(), 1u);
  EXPECT_EQ(other.deferred_wakes.begin()->second[0].candidate.event_id, "a2");
  defer_wake(other, testing::candidate("d1"), WakeTrigger::auto_wake, 1);
  ASSERT_EQ(other.deferred_wakes.begin()->second.size(), 1u);
  EXPECT_EQ(other.deferred_wakes.begin()->second[0].candidate.event_id, "d1");
}

// Tests the two limits on automatic wakes: how many started within the window, and how many in a
// row without the user stepping in.
TEST(WakeLimits, RollingWindowAndConsecutiveWalk) {
  const auto c = testing::candidate("new");
  const auto run = [&](std::string event, WakeTrigger trigger, std::optional<std::uint64_t> started,
                       std::string runtime = "claude-code") {
    WakeRunRecord r;
    r.workspace_id = "ws-1";
    r.room_id = "room-1";
    r.event_id = std::move(event);
    r.target_runtime = std::move(runtime);
    r.trigger = trigger;
    r.started_at = started;
    return r;
  };
  WakeLimits limits;  // 15 per 3600 s, 10 consecutive
  std::vector<WakeRunRecord> records;
  // Fifteen starts exactly 3600 seconds old still lie in the window and reach the limit of 15.
  // They also exceed 10 in a row, so the result shows that the window is checked first.
  for (int i = 0; i < 15; ++i) records.push_back(run("a" + std::to_string(i), WakeTrigger::auto_wake, kNow - 3600));
  EXPECT_EQ(check_auto_wake_limits(records, c, limits, kNow), AutoWakeLimit::rolling_window);
  // The same records do not count against another runtime; each has its own allowance.
  EXPECT_EQ(check_auto_wake_limits(records, testing::candidate("x", "codex"), limits, kNow), AutoWakeLimit::within);
  records[0].started_at = kNow - 3601;
  // 14 in the window, but 15 consecutive automatic starts.
  EXPECT_EQ(check_auto_wake_limits(records, c, limits, kNow), AutoWakeLimit::consecutive);
  // An action by the user ends the run of automatic starts, and with 14 of them left in the window
  // both limits are met.
  records.push_back(run("u", WakeTrigger::user_action, kNow - 5));
  records.push_back(run("w", WakeTrigger::auto_wake, std::nullopt));  // never started: never counts
  EXPECT_EQ(check_auto_wake_limits(records, c, limits, kNow), AutoWakeLimit::within);
  // Zero switches a limit off instead of forbidding all wakes. Once the two newest records are
  // removed, 15 automatic starts in a row remain, and the result is still `within`.
  limits.max_auto_wakes = 0;
  limits.max_consecutive_auto = 0;
  records.pop_back();
  records.pop_back();
  EXPECT_EQ(check_auto_wake_limits(records, c, limits, kNow), AutoWakeLimit::within);
  // Clamps: a stored window below 60 s acts as 60 s, counts above their caps as the caps.
  limits.max_auto_wakes = 500;
  limits.auto_wake_window_seconds = 1;
  std::vector<WakeRunRecord> many;
  // With 500 cut to 100 and the window raised to 60 seconds, these 100 starts, 59 seconds old,
  // just reach the limit. Without either clamp they would be allowed, as the consecutive limit is
  // still off.
  for (int i = 0; i < 100; ++i) many.push_back(run("m" + std::to_string(i), WakeTrigger::auto_wake, kNow - 59));
  EXPECT_EQ(check_auto_wake_limits(many, c, limits, kNow), AutoWakeLimit::rolling_window);
}

// Runs whole activation passes against files in the sandbox. Both runtimes are registered and
// enabled, and no binding is written, so an allowed wake can be launched afresh.
class WakePass : public qm::testing::SandboxTest {
 protected:
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, sandbox.state_dir());
  void SetUp() override {
    // The pass takes its time from the recorder, and the deferral deadlines below are computed
    // from the same `kNow`.
    recorder->now = kNow;
    sandbox.write(
        "state/runtimes.json",
        R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":"claude","working_directory":"/w","enabled":true},)"
        R"({"runtime_label":"codex","launch_command_template":"codex","working_directory":"/w","enabled":true}]})");
  }
  void policy(const std::string& text) { sandbox.write("state/wake-policy.json", text); }
  WakeRunOutcome outcome(const std::string& event, const std::string& runtime = "claude-code") {
    // Takes the activation lock itself, so a test has to call this before taking the lock or after
    // releasing it.
    auto state = context.activation->lock();
    const auto* record = find_run_record(**state, testing::candidate(event, runtime));
    return record != nullptr ? record->outcome : WakeRunOutcome::of(WakeRunState::yielded);
  }
};

// Without a directory there is nowhere to keep the run ledger, so the pass does nothing with the
// candidate: no launch, no notice and no write.
TEST_F(WakePass, WithoutAStateDirectoryAnEmptyReport) {
  auto none = testing::fake_context(recorder, std::nullopt);
  const auto report = run_wake_activation_pass(none, {testing::candidate("e1")});
  EXPECT_TRUE(report.notices.empty());
  EXPECT_FALSE(report.ledger_written);
  EXPECT_TRUE(recorder->spawns.empty());
}

// A missing policy file means `auto`, but one that cannot be parsed means `ask`, so a damaged file
// does not start agents unasked. For a wake from another owner the default `auto` is not enough:
// it has to be set for the workspace or the room, and the room's setting wins over the workspace's
// `ask`.
TEST_F(WakePass, PolicyDecisionTable) {
  struct Case {
    std::string name;
    std::string policy_text;  // empty: no file
    bool cross_owner;
    WakeRunState expected;
  };
  const std::vector<Case> cases{
      {"no policy file: auto", "", false, WakeRunState::running},
      {"off", R"({"schema":1,"workspaces":{"ws-1":{"policy":"off"}}})", false, WakeRunState::skipped},
      {"ask", R"({"schema":1,"workspaces":{"ws-1":{"policy":"ask"}}})", false, WakeRunState::waiting_for_user},
      {"unparsable file: ask", "{broken", false, WakeRunState::waiting_for_user},
      {"other owner, auto only by default: ask", "", true, WakeRunState::waiting_for_user},
      {"other owner, auto set for the workspace", R"({"schema":1,"workspaces":{"ws-1":{"policy":"auto"}}})", true,
       WakeRunState::running},
      {"other owner, room override auto",
       R"({"schema":1,"workspaces":{"ws-1":{"policy":"ask","room_overrides":{"room-1":"auto"}}}})", true,
       WakeRunState::running},
  };
  for (const auto& c : cases) {
    // A sandbox for each case keeps policy files and run records apart. Since all cases use event
    // "e1", a shared ledger would make the later ones count as already handled.
    qm::testing::Sandbox box;
    box.write(
        "state/runtimes.json",
        R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":"claude","working_directory":"/w","enabled":true}]})");
    if (!c.policy_text.empty()) box.write("state/wake-policy.json", c.policy_text);
    auto rec = std::make_shared<Recorder>();
    auto ctx = testing::fake_context(rec, box.state_dir());
    auto cand = testing::candidate("e1");
    cand.cross_owner = c.cross_owner;
    const auto report = run_wake_activation_pass(ctx, {cand});
    EXPECT_TRUE(report.ledger_written) << c.name;
    auto state = ctx.activation->lock();
    EXPECT_EQ(find_run_record(**state, cand)->outcome.state, c.expected) << c.name;
    if (c.expected == WakeRunState::waiting_for_user) {
      ASSERT_EQ(report.notices.size(), 1u) << c.name;
      EXPECT_EQ(report.notices[0].kind, WakeNoticeKind::ApprovalNeeded);
      // The notice passes on whether the wake came from another owner, so the two kinds of
      // approval can be told apart.
      EXPECT_EQ(report.notices[0].cross_owner, c.cross_owner);
    }
  }
}

// Seven candidates shrink to two. The second "d0" is a duplicate, "a1" and "a2" give way to "d0",
// and "a3" gives way to "d1" both when it comes before and when it comes after it.
TEST_F(WakePass, CandidatesAreMergedAndDecidedOnce) {
  auto ambient1 = testing::candidate("a1");
  ambient1.ambient = true;
  auto ambient2 = testing::candidate("a2");
  ambient2.ambient = true;
  auto ambient3 = testing::candidate("a3", "codex");
  ambient3.ambient = true;
  auto direct = testing::candidate("d1", "codex");
  // Under `ask` nothing is launched, so the records show the merging alone.
  policy(R"({"schema":1,"workspaces":{"ws-1":{"policy":"ask"}}})");
  (void)run_wake_activation_pass(
      context, {testing::candidate("d0"), testing::candidate("d0"), ambient1, ambient2, ambient3, direct, ambient3});
  auto state = context.activation->lock();
  std::vector<std::string> events;
  for (const auto& r : (*state)->ledger.records) events.push_back(r.event_id);
  // The claude ambient wake behind the direct one is dropped; of the codex ones the direct wins.
  EXPECT_EQ(events, (std::vector<std::string>{"d0", "d1"}));
}

TEST_F(WakePass, ARecordedEventProducesNothingAgain) {
  (void)run_wake_activation_pass(context, {testing::candidate("e1")});
  // Counted after the first pass, so the comparisons below concern the second one. The run record
  // is what marks the event as handled; without it, each pass that sees the same event would
  // launch it again.
  const auto receipts = recorder->receipts.size();
  const auto spawns = recorder->spawns.size();
  const auto report = run_wake_activation_pass(context, {testing::candidate("e1")});
  EXPECT_TRUE(report.notices.empty());
  EXPECT_EQ(recorder->receipts.size(), receipts);
  EXPECT_EQ(recorder->spawns.size(), spawns);
}

// The policy is off, so none of these wakes is launched, yet the direct delegation is still
// reported as observed: that receipt says the wake was seen, not that it was delivered. An ambient
// question and an ordinary answer get none.
TEST_F(WakePass, ObservedReceiptsForFreshDirectDelegationsAndQuestions) {
  policy(R"({"schema":1,"workspaces":{"ws-1":{"policy":"off"}}})");
  auto task = testing::candidate("t1");
  task.event_type = "task_delegated";
  auto ambient = testing::candidate("q2", "codex");
  ambient.ambient = true;
  auto reply = testing::candidate("r1", "codex", "room-2");
  reply.event_type = "answer";
  (void)run_wake_activation_pass(context, {task, ambient, reply});
  std::vector<std::string> observed;
  for (const auto& r : recorder->receipts) {
    // Skipped wakes can leave `undelivered` receipts too, so the list has to be filtered by state.
    if (r.state == "observed") observed.push_back(r.event_id);
  }
  EXPECT_EQ(observed, (std::vector<std::string>{"t1"}));
}

// The queue starts as e1, e2, e3. The first expires, the second is tried and goes back to the end,
// and the third is left for a later pass, which gives e3, e2. Moving the retried wake to the end
// lets the others have their turn.
TEST_F(WakePass, DeferredWakesExpireOrAreRetriedOnePerKey) {
  {
    auto state = context.activation->lock();
    WakeForkLaunch running;
    running.command = {"claude"};
    // This launch occupies the key, so the retried wake cannot be delivered and has to be deferred
    // again.
    ASSERT_TRUE(launch_wake_fork(context, **state, testing::candidate("e0"), std::move(running), kNow - 10));
    defer_wake(**state, testing::candidate("e1"), WakeTrigger::auto_wake, kNow - 900);  // deadline = now
    defer_wake(**state, testing::candidate("e2"), WakeTrigger::user_action, kNow - 10);
    defer_wake(**state, testing::candidate("e3"), WakeTrigger::auto_wake, kNow - 10);
  }
  const auto report = run_wake_activation_pass(context, {});
  EXPECT_EQ(outcome("e1"), WakeRunOutcome::failed(WakeFailureReason::deferral_expired));
  ASSERT_EQ(report.notices.size(), 1u);
  EXPECT_EQ(report.notices[0].kind, WakeNoticeKind::DeferralExpired);
  // e2 was retried (and deferred again behind the running launch), e3 waits.
  auto state = context.activation->lock();
  const auto& list = (*state)->deferred_wakes.begin()->second;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].candidate.event_id, "e3");
  EXPECT_EQ(list[1].candidate.event_id, "e2");
  EXPECT_EQ(find_run_record(**state, testing::candidate("e2"))->deferral_attempts, 2u);
}

// The policy is `off`, which would skip a new wake. This one was approved before it was deferred,
// so the retry goes straight to delivery and the user is not asked twice.
TEST_F(WakePass, AnApprovedDeferredWakeIsDeliveredWithoutThePolicy) {
  policy(R"({"schema":1,"workspaces":{"ws-1":{"policy":"off"}}})");
  {
    auto state = context.activation->lock();
    // The trigger is stored with the deferred wake. It is how the later pass knows that the user
    // has already approved it.
    defer_wake(**state, testing::candidate("e1"), WakeTrigger::user_action, kNow - 10);
  }
  (void)run_wake_activation_pass(context, {});
  EXPECT_EQ(outcome("e1").state, WakeRunState::running);
  auto state = context.activation->lock();
  EXPECT_EQ(find_run_record(**state, testing::candidate("e1"))->trigger, WakeTrigger::user_action);
}

// The user has opened the session that a wake launch is using. The tray gives way: it stops its
// own process, records the run as yielded and tells the user.
TEST_F(WakePass, AUserOpeningTheSessionTakesItOver) {
  {
    auto state = context.activation->lock();
    WakeForkLaunch running;
    running.command = {"claude"};
    running.interactive = true;
    // The launch and the marker written below name the same session, and that is how the takeover
    // is recognised.
    running.agent_session = "s-1";
    ASSERT_TRUE(launch_wake_fork(context, **state, testing::candidate("e0"), std::move(running), kNow - 10));
  }
  sandbox.write(
      "state/live-sessions.json",
      R"({"schema":1,"markers":[{"session_id":"s-1","runtime_label":"claude-code","pid":5151,"opened_at":1,"last_used_at":1,"submitted_turns":0,"completed_turns":0}]})");
  // The marker's process is gone: the launch runs on.
  auto report = run_wake_activation_pass(context, {});
  EXPECT_TRUE(report.notices.empty());
  // The marker file is unchanged between the passes; just the process behind its pid comes alive.
  // A marker left by an ended process must therefore not stop a running wake.
  recorder->alive_pids.push_back(5151);
  report = run_wake_activation_pass(context, {});
  ASSERT_EQ(report.notices.size(), 1u);
  EXPECT_EQ(report.notices[0].kind, WakeNoticeKind::SessionTakenOver);
  EXPECT_EQ(outcome("e0").state, WakeRunState::yielded);
  // Exactly one termination: the first pass must leave the child alone, and the second must stop
  // it once.
  EXPECT_EQ(recorder->children.back()->terminated, 1);
}

}  // namespace
}  // namespace qm::tray::wake
