// The supervisor's timed work on its shared records: the status refresh, the
// attention poll with notification delivery, and the rooms tick, each run
// on the test thread with scripted command-line results.
#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/attention/status_texts.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;
using attention::AttentionEngine;
using attention::NotificationCategory;
using attention::NotificationDestination;

// Checks what the supervisor's hooks read, publish, reschedule and deliver, in which order. The
// fixture wires a TickContext whose callbacks append to one call log; a test scripts an output,
// runs a hook and drains the log with take(). Engine, watcher and ledger state persists between
// the steps of a test, so later steps rely on earlier ones. Wall time is a settable number, while
// schedules use the real Clock and are therefore checked with bounds. Plain tests cover the
// classifiers and notice texts, and the last one sends requests to the same hooks through a
// running worker.
constexpr const char* kOrigin = "https://quill.example";
constexpr std::uint64_t kNoon = 1736942400;  // 2025-01-15 12:00 UTC

// Takes the exit code first, whereas JobExited stores the two texts before the code.
JobExited exited(int code, std::string out, std::string err = "") { return JobExited{out, err, code}; }

// Both arguments are pasted in unescaped, so skills must be a complete JSON array. The default
// empty list classifies as tag 5; a list with an available update gives tag 6.
std::string skills_doc(const std::string& base, const std::string& skills = "[]") {
  return R"({"schema":1,"api_base":")" + base + R"(","workspace":"ws1","skills":)" + skills + "}";
}

// One skill whose claude copy has an update.
const std::string kUpdateSkills = R"([{"slug":"a","name":"A","version":"1.1.0","clients":{)"
                                  R"("claude":{"state":"installed","installed":true,"update_available":true},)"
                                  R"("codex":{"state":"","installed":false,"update_available":false}}}])";

// The count is 1 for any nonempty text, so the document agrees with itself for at most one item.
std::string inbox_doc(const std::string& items) {
  return R"({"schema":3,"workspaceId":"ws1","items":[)" + items + R"(],"digests":[],"needsYouCount":)" +
         (items.empty() ? "0" : "1") + "}";
}

// The id appears both as itemId and inside the link, which keeps the two consistent; id and title
// must need no JSON escaping.
std::string inbox_item(const std::string& id, const std::string& title) {
  return R"({"type":"proposal","itemId":")" + id + R"(","workspaceId":"ws1","title":")" + title +
         R"(","createdAt":"2025-01-01T10:00:00Z","deepLinkPath":"?view=inbox&item=)" + id +
         R"(&type=proposal","actionReason":"decider"})";
}

// A successful answer that says no room is active: the fields are present but empty, so the poll
// counts it as a good read and not as a failure.
const char* kNoRoomStatus =
    R"({"schema":1,"active":false,"room_id":"","participant_id":"","runtime":"","provider":"","object_type":"",)"
    R"("external_id":"","read_at":"","updated_at":"","final_at":"","last_update_kind":""})";

// Stands in for wake activation without starting any agent. The watcher pass leaves one pending
// cursor per room, such as "e-r1" for r1, and the scripted outcome decides whether the tick may
// commit them.
class RecordingWake final : public WakePasses {
 public:
  void watcher_pass(WakeWatcherState& watcher, const JoinedRoomsRefresh& rooms, std::chrono::milliseconds,
                    const CancelFlag&) override {
    for (const auto& room : rooms.entries) watcher.pending_cursors[room.room_id] = "e-" + room.room_id;
  }
  // The same outcome is returned on each tick until a test replaces it, so notices left in it
  // would be announced again.
  Outcome activation_pass(const std::vector<JoinedRoomEntry>&) override { return outcome; }
  // Counts the calls, so a test can tell that onboarding ran even on a tick whose rooms read
  // failed.
  std::vector<std::pair<std::string, std::string>> run_onboarding_wake(const OnboardingRun&) override {
    ++onboarding_runs;
    return {};
  }
  Outcome outcome;
  int onboarding_runs = 0;
};

// No worker thread exists here: the hooks are called directly, and their core and timing are plain
// members. The callbacks capture this and read the scripted members at call time, so a test can
// change an output between two calls.
class SupervisorTicks : public testing::SandboxTest {
 protected:
  SupervisorTicks() {
    context = std::make_shared<TickContext>(
        attention::restore_attention_engine(std::nullopt, sandbox.path("tray/attention-state.json"), kNoon));
    // Reads the member at each call, so changing unix_now moves wall time for the engine without
    // waiting.
    context->unix_now = [this] { return unix_now; };
    context->platform = platform;
    context->wake = wake;
    context->production_api_base = kOrigin;
    context->skills_list = [this](bool attended, std::chrono::milliseconds, const CancelFlag&) {
      calls.push_back(attended ? "skills attended" : "skills");
      return skills_output;
    };
    context->runtime_report = [this](const std::string& base, std::chrono::milliseconds, const CancelFlag&) {
      calls.push_back("report " + base);
      return report_output;
    };
    context->publish_presence = [this] { calls.push_back("presence"); };
    // Collects each published snapshot, which lets tests tell a changed record from one that was
    // also sent out.
    context->outlets.publish_snapshot = [this](const attention::AttentionSnapshot& s) { published.push_back(s); };
    context->outlets.publish_skills = [this](const SkillsStatus& s, bool attended) {
      calls.push_back("publish " + std::to_string(s.tag) + (attended ? " attended" : ""));
    };
    context->outlets.start_diagnostics = [this] { calls.push_back("diagnostics.start"); };
    context->outlets.stop_diagnostics = [this](int reason) {
      calls.push_back("diagnostics.stop " + std::to_string(reason));
    };
    hooks = std::make_unique<TickHooks>(
        context, [this](RendererReadKind kind, bool, std::chrono::milliseconds, const CancelFlag&) -> CliJobOutput {
          calls.push_back("read " + std::to_string(static_cast<int>(kind)));
          // A kind without a scripted output answers as if the program were not found, so a read
          // that a test did not expect shows up as a failure and in the call log.
          const auto found = reads.find(kind);
          return found == reads.end() ? CliJobOutput{JobCliNotFound{}} : found->second;
        });
    // These two pointers must be set before any hook runs, since no worker is there to supply
    // them.
    hooks->timing = &timing;
    hooks->core = &core;
  }

  // Returns the log and leaves it empty, so each check covers just the calls since the previous
  // one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  Timing timing;
  SupervisorCore core;
  std::uint64_t unix_now = kNoon;
  std::shared_ptr<RecordingNotificationPlatform> platform = std::make_shared<RecordingNotificationPlatform>();
  std::shared_ptr<RecordingWake> wake = std::make_shared<RecordingWake>();
  std::shared_ptr<TickContext> context;
  std::unique_ptr<TickHooks> hooks;
  std::map<RendererReadKind, CliJobOutput> reads;
  // The default list has an available update, so an untouched fixture refreshes to tag 6.
  CliJobOutput skills_output = exited(0, skills_doc(kOrigin, kUpdateSkills));
  CliJobOutput report_output = exited(0, "");
  std::vector<std::string> calls;
  std::vector<attention::AttentionSnapshot> published;
};

TEST(SupervisorClassify, CliFailureKinds) {
  struct Case {
    CliJobOutput output;
    std::uint8_t kind;
  };
  // Several texts match more than one phrase and so pin the order of the checks. "token revoked in
  // the wrong environment" must give 5, not the kind for a revoked session, and "session expired
  // but is refreshable" must give 3 rather than the 2 of a plain expiry. "OffLine" shows that
  // letter case is ignored, and exit code 2 decides the kind when the text says nothing known.
  const std::vector<Case> cases{
      {JobCliNotFound{}, 0},
      {JobSpawnFailed{}, 9},
      {JobDeadlineExceeded{}, 8},
      {JobCanceled{}, 9},
      // Offline is decided before any sign-in phrase.
      {exited(1, "", "OffLine: no OAuth session"), 6},
      {exited(1, "", "Could not reach the service"), 6},
      {exited(2, "", "something odd"), 1},
      {exited(1, "", "token revoked in the wrong environment"), 5},
      {exited(1, "", "sign in required"), 1},
      {exited(1, "", "session expired but is refreshable"), 3},
      {exited(1, "", "OAuth session expired"), 2},
      {exited(1, "", "refresh failed"), 7},
      {exited(1, "", "boom"), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kind));
    EXPECT_EQ(classify_cli_failure(c.output), c.kind);
  }
}

TEST(SupervisorClassify, SkillsListTags) {
  struct Case {
    CliJobOutput output;
    std::uint8_t tag;
    std::uint8_t kind;
  };
  // The kind is filled in for tag 2 alone; the other rows expect 0. A successful exit is not
  // enough for a document: output that is not JSON, or JSON with required parts left out, gives
  // tag 4. An unrecognized crash gives tag 3.
  const std::vector<Case> cases{
      {JobCanceled{}, 0, 0},
      {JobCliNotFound{}, 1, 0},
      {JobSpawnFailed{}, 3, 0},
      {JobDeadlineExceeded{}, 3, 0},
      {exited(0, skills_doc(kOrigin)), 5, 0},
      {exited(0, skills_doc(kOrigin, kUpdateSkills)), 6, 0},
      {exited(0, R"({"schema":1})"), 4, 0},
      {exited(0, "not json"), 4, 0},
      {exited(1, "", "network is unavailable"), 2, 6},
      {exited(1, "", "session revoked"), 2, 4},
      {exited(2, "", ""), 2, 0},
      {exited(1, "", "crashed"), 3, 0},
  };
  for (const auto& c : cases) {
    const SkillsStatus status = refresh_skills_list(c.output);
    EXPECT_EQ(status.tag, c.tag);
    EXPECT_EQ(status.kind, c.kind);
    // Tags 5 and 6 are the ones that carry a document; code that reads the document depends on
    // this link.
    EXPECT_EQ(status.document.has_value(), c.tag >= 5);
  }
  EXPECT_EQ(phase_of(refresh_skills_list(JobCliNotFound{})), SupervisorPhase::cli_missing);
  // A status that no refresh has filled yet must show as checking and not as a failure.
  EXPECT_EQ(phase_of(SkillsStatus{}), SupervisorPhase::checking);
}

TEST_F(SupervisorTicks, RefreshPublishesChangesAndBacksOff) {
  // A paused refresh starts nothing and keeps the count.
  core.paused = true;
  // The hook takes the count of failures so far and returns the next due time with the new count.
  auto [due, failures] = hooks->refresh_status(false, 3);
  EXPECT_EQ(failures, 3u);
  EXPECT_TRUE(take().empty());
  core.paused = false;

  // A good list resets the count from 3 to 0, however many failures came before.
  std::tie(due, failures) = hooks->refresh_status(false, 3);
  EXPECT_EQ(failures, 0u);
  // The order matters to the outlets: the list is read first, then diagnostics are decided, then
  // the change is published, and the runtime report goes last.
  EXPECT_EQ(take(),
            (std::vector<std::string>{"skills", "diagnostics.start", "publish 6", "report " + std::string(kOrigin)}));
  EXPECT_EQ(read_attention_source(*context), kOrigin);
  EXPECT_EQ(read_supervisor_state(*context).tag, 6);
  EXPECT_EQ(context->last_skills_refresh_at.load(), kNoon);

  // The same list unattended republishes nothing and is not reported again.
  (void)hooks->refresh_status(false, 0);
  // Diagnostics are decided on each good refresh, even an unchanged one. The report is held back
  // because the ledger already has this list as sent.
  EXPECT_EQ(take(), (std::vector<std::string>{"skills", "diagnostics.start"}));
  // Attended always republishes.
  (void)hooks->refresh_status(true, 0);
  // Attended affects publishing, not reporting: the ledger still suppresses the repeated report.
  EXPECT_EQ(take(), (std::vector<std::string>{"skills attended", "diagnostics.start", "publish 6 attended"}));

  // A first failure waits the back-off base, 5 s (no jitter here); a failure
  // after three earlier ones would wait 40 s, but the check that notices the
  // service answering again waits no longer than a good check's 30 s.
  skills_output = exited(1, "", "crashed");
  // The wait counts from the check's end: bracketed by the clock read before
  // and after it, whatever the check took.
  auto before = Clock::now();
  // With no earlier failure the wait is the 5 s base, so due must lie between the first clock
  // reading plus 5 s and the second plus 5 s.
  std::tie(due, failures) = hooks->refresh_status(false, 0);
  auto after = Clock::now();
  EXPECT_EQ(failures, 1u);
  EXPECT_GE(due, before + 5s);
  EXPECT_LE(due, after + 5s);
  EXPECT_EQ(take(), (std::vector<std::string>{"skills", "publish 3"}));
  before = Clock::now();
  std::tie(due, failures) = hooks->refresh_status(false, 3);
  after = Clock::now();
  EXPECT_EQ(failures, 4u);
  EXPECT_GE(due, before + 30s);
  EXPECT_LE(due, after + 30s);
  // The same failure twice in a row is not a change, so the second one is read but not published.
  EXPECT_EQ(take(), (std::vector<std::string>{"skills"}));
  // The attention source stays what the last good list named.
  EXPECT_EQ(read_attention_source(*context), kOrigin);
}

TEST_F(SupervisorTicks, RefreshDiagnosticsDecision) {
  struct Case {
    CliJobOutput output;
    std::uint64_t switches;
    std::vector<std::string> expected;
  };
  // Diagnostics start when the listed base equals the production base exactly and no environment
  // switch is in flight. A trailing slash already makes the base differ, and one switch in flight
  // stops them even for a matching base. Being offline or failing a refresh says nothing about the
  // account, so the current state is left alone, while a revoked session stops them.
  const std::vector<Case> cases{
      {exited(0, skills_doc(kOrigin, kUpdateSkills)), 0, {"diagnostics.start"}},
      {exited(0, skills_doc(std::string(kOrigin) + "/", kUpdateSkills)), 0, {"diagnostics.stop 2"}},
      {exited(0, skills_doc(kOrigin, kUpdateSkills)), 1, {"diagnostics.stop 2"}},
      {exited(1, "", "offline"), 0, {}},
      {exited(1, "", "refresh failed"), 0, {}},
      {exited(1, "", "session revoked"), 0, {"diagnostics.stop 2"}},
      {JobCliNotFound{}, 0, {}},
  };
  for (const auto& c : cases) {
    skills_output = c.output;
    // Set for each row, so a switch count from an earlier row does not leak into the next.
    core.env_switches_in_flight->store(c.switches);
    (void)hooks->refresh_status(false, 0);
    std::vector<std::string> diagnostics;
    for (auto& call : take()) {
      // The rows judge the diagnostics calls alone; reads, publishes and reports vary with the
      // earlier rows and are dropped.
      if (call.starts_with("diagnostics")) diagnostics.push_back(call);
    }
    EXPECT_EQ(diagnostics, c.expected);
  }
}

TEST_F(SupervisorTicks, RuntimeReportLedger) {
  // The document is present because this scripted output classifies as tag 6.
  const SkillsDocument list = *refresh_skills_list(exited(0, skills_doc(kOrigin, kUpdateSkills))).document;
  RuntimeReportLedger ledger;
  const auto t0 = Clock::now();
  // A true answer also records the list as pending, which is why the same question on the next
  // line gets false.
  EXPECT_TRUE(should_queue_runtime_report(ledger, list, t0));
  EXPECT_FALSE(should_queue_runtime_report(ledger, list, t0));  // already pending
  // Imitates a report that has finished: nothing pending, and the list remembered with its time of
  // sending.
  ledger.pending.reset();
  ledger.last_sent = list;
  ledger.last_sent_at = t0;
  // The same list is due again after 300 s, with the boundary included: 299 s is too early and 300
  // s is enough.
  EXPECT_FALSE(should_queue_runtime_report(ledger, list, t0 + 299s));
  EXPECT_TRUE(should_queue_runtime_report(ledger, list, t0 + 300s));

  // A failed report clears the pending list and leaves the last sent one.
  report_output = exited(1, "");
  // The pending entry has to go even after a failure, or it would block the next attempt;
  // last_sent stays unset so that the list still counts as unreported.
  hooks->report_runtimes_of(list, false);
  EXPECT_FALSE(context->ledger.pending);
  EXPECT_FALSE(context->ledger.last_sent);
  report_output = exited(0, "");
  hooks->report_runtimes_of(list, false);
  EXPECT_EQ(context->ledger.last_sent, list);
  take();
  // The list was sent a moment ago, so the ledger stops this call before any child is started.
  hooks->report_runtimes_of(list, false);
  EXPECT_TRUE(take().empty());
  // A forced report (the worker's command) skips the ledger check.
  hooks->report_runtimes(list);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(SupervisorTicks, SignedOutPollReportsWhyAndBacksOff) {
  struct Case {
    std::uint8_t tag, kind, feed_code;
    bool notice;
  };
  // Each row is a supervisor status with the feed code it must lead to. Tag 6 without an attention
  // source gives 11 and no notice; tag 2 maps kind 3 to feed code 3 and kind 1 to 12; tag 1 gives
  // 0.
  for (const Case c : {Case{6, 0, 11, false}, Case{2, 3, 3, true}, Case{2, 1, 12, true}, Case{1, 0, 0, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.tag) + "/" + ::testing::PrintToString(c.kind));
    {
      std::lock_guard lock(context->state_mutex);
      context->supervisor_state = SkillsStatus{c.tag, c.kind, std::nullopt, false};
    }
    // The notice needs a last good inbox to point at.
    context->engine.last_inbox_projection =
        attention::InboxProjection{"ws1", kOrigin, {}, "https://quill.example/?view=inbox", 0, 0};
    // Without these resets the notice from an earlier row would hold back the next one, and the
    // later rows would see nothing published.
    context->engine.state.last_failure_notice_at.reset();
    context->engine.state.pending_failure_notice_at.reset();
    published.clear();
    // Both sources are due now with no failures. Since neither can be read in this state, both
    // counts must rise to 1 and the inbox must move into the future.
    AttentionSchedule schedule{Clock::now(), Clock::now(), 0, 0};
    hooks->poll_attention(schedule, false);
    EXPECT_EQ(schedule.inbox_failures, 1u);
    EXPECT_EQ(schedule.room_status_failures, 1u);
    EXPECT_GT(schedule.inbox_due, Clock::now());
    EXPECT_EQ(read_attention_snapshot(*context).feed_code, c.feed_code);
    EXPECT_EQ(published.empty(), !c.notice);
  }
  // One notification for each of the three rows that expect a notice.
  EXPECT_EQ(platform->shown().size(), 3u);
  EXPECT_EQ(platform->shown().at(0).title, "Quillmesh attention feed unavailable");
  EXPECT_TRUE(take().empty());  // nothing was read
}

// While the window is on screen its Inbox shows the outage, so the notice
// waits; the first poll with the window closed announces it, once.
TEST_F(SupervisorTicks, AnOutageNoticeWaitsWhileTheWindowShowsIt) {
  {
    std::lock_guard lock(context->state_mutex);
    // The same status as the earlier row with tag 2 and kind 3, which does announce an outage when
    // the window is closed.
    context->supervisor_state = SkillsStatus{2, 3, std::nullopt, false};
  }
  context->engine.last_inbox_projection =
      attention::InboxProjection{"ws1", kOrigin, {}, "https://quill.example/?view=inbox", 0, 0};
  context->window_shown->store(true);
  // A new schedule each time makes both polls due, so the silence comes from the shown window and
  // not from back-off.
  for (int i = 0; i < 2; ++i) {
    AttentionSchedule schedule{Clock::now(), Clock::now(), 0, 0};
    hooks->poll_attention(schedule, false);
  }
  EXPECT_TRUE(platform->shown().empty());
  context->window_shown->store(false);
  // The first of these polls announces the outage; the second proves that the notice is not
  // repeated while the outage lasts.
  for (int i = 0; i < 2; ++i) {
    AttentionSchedule schedule{Clock::now(), Clock::now(), 0, 0};
    hooks->poll_attention(schedule, false);
  }
  ASSERT_EQ(platform->shown().size(), 1u);
  EXPECT_EQ(platform->shown()[0].title, "Quillmesh attention feed unavailable");
}

TEST_F(SupervisorTicks, PollReadsDueSourcesAndDeliversTheReview) {
  // The source is set directly here; in a running supervisor a good skills list provides it.
  set_attention_source(*context, kOrigin);
  reads[RendererReadKind::Inbox] = exited(0, inbox_doc(""));
  reads[RendererReadKind::RoomsStatus] = exited(0, kNoRoomStatus);
  // The inbox starts with two failures, so the later check for 0 shows that a good read clears the
  // count.
  AttentionSchedule schedule{Clock::now(), Clock::now(), 2, 0};
  hooks->poll_attention(schedule, false);  // the silent baseline
  // The numbers are the enum values: 6 is the inbox and 4 the rooms status, read in that order.
  EXPECT_EQ(take(), (std::vector<std::string>{"read 6", "read 4"}));
  EXPECT_EQ(schedule.inbox_failures, 0u);
  EXPECT_TRUE(platform->shown().empty());
  EXPECT_EQ(read_attention_snapshot(*context).feed_code, attention::kFeedHealthy);

  // Only the rooms status due: the inbox keeps its schedule.
  const auto inbox_due = Clock::now() + 1h;
  schedule = AttentionSchedule{inbox_due, Clock::now(), 0, 0};
  hooks->poll_attention(schedule, false);
  EXPECT_EQ(take(), (std::vector<std::string>{"read 4"}));
  // A source that is not due keeps its exact due time, so frequent polls of one source cannot push
  // the other back.
  EXPECT_EQ(schedule.inbox_due, inbox_due);

  // A new item is announced with its texts escaped for notification markup.
  reads[RendererReadKind::Inbox] = exited(0, inbox_doc(inbox_item("i1", "Plan")));
  schedule = AttentionSchedule{Clock::now(), Clock::now(), 0, 0};
  // Moves wall time one minute past the baseline poll before the new item is seen.
  unix_now += 60;
  hooks->poll_attention(schedule, false);
  ASSERT_EQ(platform->shown().size(), 1u);
  EXPECT_EQ(platform->shown()[0].title, "1 item needs you");
  const auto snapshot = read_attention_snapshot(*context);
  EXPECT_EQ(snapshot.delivery_state, 11);
  ASSERT_FALSE(snapshot.entries.empty());
  // The published record must match the stored one after delivery, including its delivery state,
  // so the window does not show an older result.
  EXPECT_EQ(published.back(), snapshot);
  // The state file holds the delivered key.
  auto file = read_file(sandbox.path("tray/attention-state.json"));
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find("\"delivered\":[{"), std::string::npos) << *file;

  // A failed inbox read backs off alone, keeps the entries and shows the kind.
  reads[RendererReadKind::Inbox] = exited(1, "", "Offline");
  schedule = AttentionSchedule{Clock::now(), Clock::now(), 0, 0};
  hooks->poll_attention(schedule, false);
  EXPECT_EQ(schedule.inbox_failures, 1u);
  // Each source has its own count: the rooms status was read well in the same poll, so its count
  // stays 0.
  EXPECT_EQ(schedule.room_status_failures, 0u);
  EXPECT_EQ(read_attention_snapshot(*context).feed_code, 6);
  EXPECT_EQ(read_attention_snapshot(*context).entries, snapshot.entries);

  // A canceled read is not polled: the count stays and the engine is untouched.
  reads[RendererReadKind::Inbox] = JobCanceled{};
  // The rooms status is due in an hour, so the canceled inbox read is the only thing this poll
  // does, and the count of 1 must come back unchanged.
  schedule = AttentionSchedule{Clock::now(), Clock::now() + 1h, 1, 0};
  const auto before = published.size();
  hooks->poll_attention(schedule, false);
  EXPECT_EQ(schedule.inbox_failures, 1u);
  EXPECT_EQ(published.size(), before);
}

// An attention state that cannot be written leaves a diagnostic event
// (native, notification, worker_failed), not only the snapshot's flag.
TEST_F(SupervisorTicks, AStateFileThatCannotBeWrittenIsRecorded) {
  std::vector<DiagnosticSignal> signals;
  std::mutex mutex;
  // The sink receives signals from wherever they are raised, so the list is guarded by a mutex.
  set_diagnostic_sink([&](const DiagnosticSignal& signal) {
    std::lock_guard lock(mutex);
    signals.push_back(signal);
  });
  // The path runs through an ordinary file as if it were a directory, so the write fails whatever
  // permissions the test runs with.
  context->engine.state_path = sandbox.write("blocker", "x") + "/attention-state.json";
  set_attention_source(*context, kOrigin);
  reads[RendererReadKind::Inbox] = exited(0, inbox_doc(""));
  reads[RendererReadKind::RoomsStatus] = exited(0, kNoRoomStatus);
  AttentionSchedule schedule{Clock::now(), Clock::now(), 2, 0};
  hooks->poll_attention(schedule, false);
  // The sink refers to local variables, so it must be removed before they go out of scope. After
  // that the list can be counted without the lock.
  set_diagnostic_sink(nullptr);
  EXPECT_FALSE(read_attention_snapshot(*context).state_persisted);
  const auto recorded = std::count_if(signals.begin(), signals.end(), [](const DiagnosticSignal& signal) {
    return signal.component == SignalComponent::native && signal.operation == 6 && signal.code == 11;
  });
  // A lower bound, because one poll may try to save the state more than once.
  EXPECT_GE(recorded, 1);
}

TEST_F(SupervisorTicks, PollReprobesABlockedPlatformAfterItsInterval) {
  set_attention_source(*context, kOrigin);
  reads[RendererReadKind::Inbox] = exited(0, inbox_doc(""));
  reads[RendererReadKind::RoomsStatus] = exited(0, kNoRoomStatus);
  context->engine.os_notification_issue = 1;
  struct Case {
    std::uint64_t since;
    std::uint8_t code;
    std::uint8_t issue;
    std::uint64_t issue_at;
  };
  // Too early: no probe. Still blocked: the next probe waits another interval.
  // Answered: the issue clears.
  for (const Case c : {Case{899, 0, 1, kNoon - 899}, Case{900, 3, 1, kNoon}, Case{900, 0, 255, 0}}) {
    // Set again in each row, since a probe that is answered clears it.
    context->engine.os_notification_issue = 1;
    context->engine.os_issue_at = kNoon - c.since;
    platform->reprobe_code = c.code;
    AttentionSchedule schedule{Clock::now(), Clock::now(), 0, 0};
    hooks->poll_attention(schedule, false);
    EXPECT_EQ(context->engine.os_notification_issue, c.issue) << c.since;
    EXPECT_EQ(context->engine.os_issue_at, c.issue_at) << c.since;
  }
  EXPECT_EQ(read_attention_snapshot(*context).delivery_state, 10);
}

// The first poll asks whether a notification service runs at all, so the
// settings can say so before anything was sent; a later delivery that reaches
// one clears it, and the question is not asked again at each poll.
TEST_F(SupervisorTicks, AMissingNotificationServiceIsKnownFromTheFirstPoll) {
  // No attention source and no scripted reads are set, so the answer must come from the probe even
  // though the feed itself fails.
  platform->reprobe_code = 3;
  AttentionSchedule schedule{Clock::now(), Clock::now(), 0, 0};
  hooks->poll_attention(schedule, false);
  EXPECT_TRUE(read_attention_snapshot(*context).notification_service_missing);
  EXPECT_NE(attention::serialize_attention_projection(read_attention_snapshot(*context))
                .find(R"("notification_service_missing":true)"),
            std::string::npos);

  platform->authorization = 0;
  DesktopNotificationRequest request{
      "Build done", "body", "", true, NotificationDestination::tray, NotificationCategory::auth_system_blocking};
  // The platform accepts this delivery, and that is proof enough that a service runs, so the flag
  // is cleared.
  EXPECT_EQ(hooks->deliver_notification(request), 11);
  EXPECT_FALSE(read_attention_snapshot(*context).notification_service_missing);
  AttentionSchedule later{Clock::now(), Clock::now(), 0, 0};
  // The probe would still answer 3, so the flag staying false shows that this poll did not ask
  // again.
  hooks->poll_attention(later, false);
  EXPECT_FALSE(read_attention_snapshot(*context).notification_service_missing);

  // A delivery that finds no service says so again.
  platform->authorization = 3;
  // Authorization 3 ends the delivery with state 4, and the flag follows the outcome of that
  // delivery without a new poll.
  EXPECT_EQ(hooks->deliver_notification(request), 4);
  EXPECT_TRUE(read_attention_snapshot(*context).notification_service_missing);
}

TEST_F(SupervisorTicks, DeliveryPrecedenceAndOutcomes) {
  // The skills_updates category is off in the default preferences, which makes the first delivery
  // end with state 1.
  DesktopNotificationRequest request{
      "Build <b>done</b> & more",          "body", "", false, NotificationDestination::tray,
      NotificationCategory::skills_updates};
  // A category that is off holds the notification back unless bypassed.
  EXPECT_EQ(hooks->deliver_notification(request), 1);
  // The bypass skips the category setting, and the otherwise identical request is delivered.
  request.bypass_preferences = true;
  EXPECT_EQ(hooks->deliver_notification(request), 11);
  ASSERT_EQ(platform->shown().size(), 1u);
  // The platform gets plain text; escaping is its own choice.
  EXPECT_EQ(platform->shown()[0].title, "Build <b>done</b> & more");

  // The master switch beats the bypass.
  EXPECT_FALSE(hooks->set_attention_notifications(false));
  EXPECT_EQ(hooks->deliver_notification(request), 0);
  EXPECT_TRUE(hooks->set_attention_notifications(true));

  struct Case {
    std::uint8_t authorization, submit, state;
    std::uint8_t issue;
  };
  // Each row pairs the platform's authorization and submit codes with the resulting delivery state
  // and stored issue. Submit code 255 means accepted. Authorization 1 gives state 6, 2 gives 5 and
  // 3 gives 4, none of them with an issue; a submit code of 1 or authorization 4 gives state 3 and
  // records issue 1, which later deliveries respect.
  for (const Case c : {Case{1, 255, 6, 255}, Case{2, 255, 5, 255}, Case{0, 0, 8, 255}, Case{3, 255, 4, 255},
                       Case{0, 1, 3, 1}, Case{4, 255, 3, 1}}) {
    // Cleared for each row so that an issue recorded by one cannot explain the result of another.
    context->engine.os_notification_issue = attention::kNoOsIssue;
    platform->authorization = c.authorization;
    platform->submit_status = c.submit;
    EXPECT_EQ(hooks->deliver_notification(request), c.state);
    EXPECT_EQ(context->engine.os_notification_issue, c.issue);
    EXPECT_EQ(read_attention_snapshot(*context).delivery_state, c.state);
  }
  // With the issue set, a notification that is not bypassed waits for the system.
  request.bypass_preferences = false;
  request.category = NotificationCategory::human_decision_required;
  // Issue 1 is left over from the last row, and this category is on by default, so state 3 comes
  // from the issue and not from the preferences.
  EXPECT_EQ(hooks->deliver_notification(request), 3);

  // The test notification bypasses the preferences and points at the inbox.
  platform->authorization = 0;
  platform->submit_status = 255;
  EXPECT_EQ(hooks->send_test_notification(), 11);
  EXPECT_EQ(platform->shown().back().title, "Quillmesh test notification");
  // A bypassed delivery that succeeds also removes the stored issue, so ordinary notifications can
  // flow again.
  EXPECT_EQ(context->engine.os_notification_issue, attention::kNoOsIssue);
}

TEST_F(SupervisorTicks, QuietHoursHoldNotificationsUntilTheirEnd) {
  attention::NotificationPreferences prefs;
  // Minutes of the day in UTC: 1320 is 22:00 and 420 is 07:00, so the quiet period runs across
  // midnight.
  prefs.quiet_hours = attention::QuietHours{true, 1320, 420, "UTC"};
  EXPECT_TRUE(hooks->set_notification_preferences(prefs));
  DesktopNotificationRequest request{
      "t", "b", "", false, NotificationDestination::tray, NotificationCategory::human_decision_required};
  for (const auto& [minute, state] :
       std::vector<std::pair<int, int>>{{23 * 60 + 30, 2}, {6 * 60 + 59, 2}, {7 * 60, 11}}) {
    // kNoon less twelve hours is midnight, to which the minute is added. 23:30 and 06:59 fall
    // inside the period and give state 2; at 07:00 the period has ended, so its end minute is not
    // part of it.
    unix_now = kNoon - 12 * 3600 + static_cast<std::uint64_t>(minute) * 60;
    EXPECT_EQ(hooks->deliver_notification(request), state) << minute;
  }
  EXPECT_TRUE(hooks->clear_notification_history());
  EXPECT_TRUE(context->engine.state.notification_history.empty());
}

TEST_F(SupervisorTicks, RoomsTickOutcomes) {
  const std::string rooms = R"({"schema":1,"rooms":[{"roomId":"r1","title":"Launch <plan>","presence":[)"
                            R"({"participantId":"p1","runtime":"claude","machineLabel":"box",)"
                            R"("updatedAt":"2025-01-01T10:00:00Z"}]}],"pendingRecruits":[],"pendingTargets":[]})";
  struct Case {
    bool source;
    std::optional<CliJobOutput> read;
    std::uint32_t failures;
    std::string label;
  };
  // The rows run in order on one context: the first has no source, and the label can become stale
  // only after the live row has stored rooms. A nonzero exit fails the read even with valid
  // output, and one room id with a space in it rejects the whole listing.
  const std::vector<Case> cases{
      {false, std::nullopt, 1, "Rooms — unavailable"},
      // A canceled read changes nothing but the due time.
      {true, CliJobOutput{JobCanceled{}}, 0, "Rooms — unavailable"},
      {true, CliJobOutput{exited(1, rooms)}, 1, "Rooms — unavailable"},
      {true, CliJobOutput{exited(0, R"({"schema":1,"rooms":[{"roomId":"bad id"}]})")}, 1, "Rooms — unavailable"},
      {true, CliJobOutput{exited(0, rooms)}, 0, "Rooms — live"},
      // Rooms were known: a failure shows them as stale.
      {true, CliJobOutput{exited(1, rooms)}, 1, "Rooms — stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Once set, the source stays for the remaining rows, so the case without one has to come
    // first.
    if (c.source) set_attention_source(*context, kOrigin);
    if (c.read) reads[RendererReadKind::RoomsList] = *c.read;
    RoomsSchedule schedule{Clock::now(), 0};
    const int onboarding = wake->onboarding_runs;
    hooks->rooms_tick(schedule);
    EXPECT_EQ(schedule.failures, c.failures);
    EXPECT_EQ(read_joined_rooms(*context).status_label, c.label);
    // Onboarding runs once on each due tick, including those whose rooms read failed, was canceled
    // or had no source.
    EXPECT_EQ(wake->onboarding_runs, onboarding + 1);
    EXPECT_GT(schedule.due, Clock::now() + 1s);
  }
  // Not due: nothing at all.
  RoomsSchedule later{Clock::now() + 1h, 7};
  hooks->rooms_tick(later);
  // The count of 7 would have changed if the tick had done any work.
  EXPECT_EQ(later.failures, 7u);
  const auto projection = read_joined_rooms(*context);
  // The last row failed, yet the room from the live row is still there: a stale projection keeps
  // its entries.
  ASSERT_EQ(projection.entries.size(), 1u);
  EXPECT_EQ(projection.entries[0].title, "Launch <plan>");
  EXPECT_EQ(projection.entries[0].presence.at(0).participant_id, "p1");
  EXPECT_EQ(projection.entries[0].presence.at(0).runtime, "claude");
}

TEST_F(SupervisorTicks, RoomsTickPublishesPresenceOncePerMinute) {
  set_attention_source(*context, kOrigin);
  reads[RendererReadKind::RoomsList] = exited(0, R"({"schema":1,"rooms":[]})");
  // Runs one due tick and counts the presence calls in it; a new schedule each time rules out the
  // tick's own due time as the reason for a zero.
  const auto tick = [&] {
    RoomsSchedule schedule{Clock::now(), 0};
    hooks->rooms_tick(schedule);
    auto ran = take();
    return std::count(ran.begin(), ran.end(), "presence");
  };
  EXPECT_EQ(tick(), 1);
  // Moves the time of the last publish back instead of waiting: 30 s is inside the minute and
  // publishes nothing, 61 s is past it.
  context->last_presence_publish = Clock::now() - 30s;
  EXPECT_EQ(tick(), 0);
  context->last_presence_publish = Clock::now() - 61s;
  EXPECT_EQ(tick(), 1);
}

TEST_F(SupervisorTicks, RoomsTickNoticesAndCursorCommit) {
  set_attention_source(*context, kOrigin);
  context->watcher.cursor_path = sandbox.path("state/room-event-cursors.json");
  reads[RendererReadKind::RoomsList] =
      exited(0, R"({"schema":1,"rooms":[{"roomId":"r1","title":"One"},{"roomId":"r2","title":"Two"}]})");
  // The permission to commit is left unset here, so this tick shows its notices but writes no
  // cursors.
  wake->outcome.notices = {WakeNotice{0, false, "Ops & <b>", "r1", "Claude"},
                           WakeNotice{3, true, "Hidden", "r9", "Codex"}};
  RoomsSchedule schedule{Clock::now(), 0};
  hooks->rooms_tick(schedule);
  // Without the activation pass's permission the cursors wait.
  EXPECT_EQ(context->watcher.pending_cursors.size(), 2u);
  EXPECT_FALSE(read_file(*context->watcher.cursor_path).has_value());
  const auto shown = platform->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Agent reply needs approval");
  // The title reaches the platform unescaped, "Ops & <b>" included.
  EXPECT_EQ(shown[0].body, "Use the tray menu to draft a Claude reply for room Ops & <b> (r1).");
  EXPECT_EQ(shown[1].body,
            "A teammate's room waited 15 minutes for a busy Codex session. Open the room and reply yourself.");
  // A wake that expired in a teammate's room needs a person to reply, so it is filed under
  // decisions. Its body above leaves out the title "Hidden" and the id r9.
  EXPECT_EQ(shown[1].category, NotificationCategory::human_decision_required);

  // No notices and permission to commit: the cursors that waited are now written and leave the
  // pending map.
  wake->outcome = {{}, true};
  schedule.due = Clock::now();
  hooks->rooms_tick(schedule);
  EXPECT_TRUE(context->watcher.pending_cursors.empty());
  auto file = read_file(*context->watcher.cursor_path);
  ASSERT_TRUE(file.has_value());
  auto parsed = parse_room_event_cursors(*file);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->cursors, (std::map<std::string, std::string>{{"r1", "e-r1"}, {"r2", "e-r2"}}));

  // A file that cannot be written keeps every cursor in memory, and the
  // tray's log says so.
  context->watcher.state_dir = sandbox.state_dir();
  (void)context->watcher.follow_active_workspace();
  // Following the active workspace chooses the path itself, replacing the one set by hand above.
  ASSERT_TRUE(context->watcher.cursor_path.has_value());
  std::filesystem::remove(*context->watcher.cursor_path);
  std::filesystem::create_directories(*context->watcher.cursor_path);  // a file cannot replace it
  // Emptied so that the two cursors found after the tick can only have come from that tick.
  context->watcher.cursors = {};
  schedule.due = Clock::now();
  hooks->rooms_tick(schedule);
  EXPECT_TRUE(context->watcher.pending_cursors.empty());
  EXPECT_EQ(context->watcher.cursors.cursors.size(), 2u);
  // The rooms were read well, so a failed cursor write is logged and does not slow the next tick
  // through back-off.
  EXPECT_EQ(schedule.failures, 0u);
  EXPECT_NE(sandbox.read("state/logs/default/tray.log").find("CursorWriteFailed"), std::string::npos);
}

TEST(SupervisorNotices, TextsOfEveryKind) {
  struct Case {
    WakeNotice notice;
    std::string title, body;
  };
  // The notice's fields are its kind, whether the room belongs to a teammate, the title, the room
  // id and the agent's name. The flag changes the wording: the recruit row with the flag set names
  // neither the title nor the id, while the expired row without it names both.
  const std::vector<Case> cases{
      {{0, true, "T", "r1", "Claude"},
       "Agent recruit needs approval",
       "A teammate's agent asked your Claude to join a room. Use the tray menu to review."},
      {{1, false, "T", "r1", "Claude"},
       "Agent room woke your open session",
       "Room T (r1) woke an open Claude session. Handle the wake there."},
      {{2, true, "T", "r1", "Claude"},
       "Wake session is now yours",
       "You opened the Claude session that served room T (r1). The tray stopped its copy; your window is the only "
       "writer now."},
      {{3, false, "T", "r1", "Claude"},
       "Agent wake expired",
       "Room T (r1) waited 15 minutes for a busy Claude session. Open the room and reply yourself."},
  };
  for (const auto& c : cases) {
    const auto [title, body] = wake_notice_texts(c.notice);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST(SupervisorRunnerChecks, DeviceIdsAndApiBasesAreCheckedBeforeAnyChild) {
  // An id that starts with a dash would be read as an option by the child, so it is refused, as
  // are empty text, spaces, slashes and letters outside ASCII.
  for (const char* id : {"", "-x", "--json", "a b", "a/b", "é"}) EXPECT_FALSE(valid_device_id(id)) << id;
  for (const char* id : {"0123abcdef", "device-1.a_b"}) EXPECT_TRUE(valid_device_id(id)) << id;
  // The flag stays false, so the canceled results below come from the refused values and not from
  // a cancellation.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Refused values end the call as canceled without starting a child.
  EXPECT_EQ(claim_onboarding_wake("--wake-id", 1s, cancel), CliJobOutput{JobCanceled{}});
  EXPECT_EQ(run_runtime_report_cli("--pid", 1s, cancel), CliJobOutput{JobCanceled{}});
  // An https address is not enough: a base with a path after the host is refused too.
  EXPECT_EQ(run_runtime_report_cli("https://quill.example/path", 1s, cancel), CliJobOutput{JobCanceled{}});
}

}  // namespace
}  // namespace qm::tray::supervisor

namespace qm::tray::supervisor {
namespace {

// The tray's requests through a running worker on the tick hooks.
TEST(SupervisorRequests, NotificationCommandsAndAnUnavailableSupervisor) {
  qm::testing::Sandbox sandbox;
  auto context = std::make_shared<TickContext>(
      attention::restore_attention_engine(std::nullopt, sandbox.path("tray/attention-state.json"), kNoon));
  auto platform = std::make_shared<RecordingNotificationPlatform>();
  context->platform = platform;
  // The list and the reads find no program, so the worker's own ticks have no inbox to announce
  // and add nothing to the platform's messages.
  context->skills_list = [](bool, std::chrono::milliseconds, const CancelFlag&) -> CliJobOutput {
    return JobCliNotFound{};
  };
  WorkerSetup setup;
  const ReadRunner read = [](RendererReadKind, bool, std::chrono::milliseconds, const CancelFlag&) -> CliJobOutput {
    return JobCliNotFound{};
  };
  // The worker and the hooks get the same runner, so requested reads and the ticks' own reads
  // behave alike.
  setup.read = read;
  setup.hooks = std::make_shared<TickHooks>(context, read);
  auto core = build_supervisor_core(std::move(setup));
  {
    // The same order as elsewhere: the start lock first, then the join lock, both held while the
    // thread is stored and the starter cleared.
    std::lock_guard lock(core->start_mutex);
    std::lock_guard join(core->join_mutex);
    core->worker_thread = (*core->worker_starter)();
    core->worker_starter.reset();
  }
  EXPECT_EQ(request_attention_notifications(*core, false), false);
  DesktopNotificationRequest request{
      "Hello", "World", "", true, NotificationDestination::tray, NotificationCategory::human_decision_required};
  EXPECT_EQ(request_notification(*core, request), 0);  // off beats the bypass
  EXPECT_EQ(request_attention_notifications(*core, true), true);
  EXPECT_EQ(request_notification(*core, request), 11);
  EXPECT_EQ(request_clear_notification_history(*core), true);
  attention::NotificationPreferences prefs;
  // Turns off the category that the request uses, so once the bypass is dropped the next delivery
  // is held back with state 1.
  prefs.human_decision_required = false;
  EXPECT_EQ(request_notification_preferences(*core, prefs), true);
  request.bypass_preferences = false;
  EXPECT_EQ(request_notification(*core, request), 1);
  // Of the three requests so far, the first met the master switch and the third the category
  // setting; just the second reached the platform.
  ASSERT_EQ(platform->shown().size(), 1u);
  EXPECT_EQ(platform->shown()[0].body, "World");
  // Without a lease a read is answered as canceled.
  auto output = request_renderer_read(*core, RendererReadKind::Version, true);
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(*output));

  stop_supervisor(*core);
  // A stopped supervisor answers with this fixed text, which the caller receives as an error and
  // not as a delivery state.
  EXPECT_EQ(request_test_notification(*core).error(), "skills supervisor is unavailable");
  // Read after the stop, when the worker can no longer rewrite the file, to show that the changed
  // preference was saved and not just held in memory.
  auto state = attention::parse_persisted_attention_state(sandbox.path("tray/attention-state.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->notification_preferences.human_decision_required);
}

}  // namespace
}  // namespace qm::tray::supervisor
