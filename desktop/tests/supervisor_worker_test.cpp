// The supervisor's worker loop, renderer lease and lifecycle, with recording
// hooks and fake runners in place of the command-line children.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/supervisor/worker.hpp"
#include "testing/run.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

// Drives the worker loop on its own thread and checks it from two logs: the hook calls recorded
// here and the child runs noted by the fixture's fake runners. A test starts the thread, sends
// commands into the channel and blocks on a promise until the worker answers, then compares the
// logs. Each log has its own mutex, because the worker writes while the test reads. Commands that
// wait for an answer need start() first. The backoff and closed-channel tests do without the
// fixture.
class RecordingHooks : public WorkerHooks {
 public:
  std::pair<Clock::time_point, std::uint32_t> refresh_status(bool attended, std::uint32_t failures) override {
    record(attended ? "refresh attended" : "refresh");
    {
      // A scripted refresh: its failure count, due again 50 ms later.
      std::lock_guard lock(mutex);
      // Scripted counts are used up from the front and replace the count passed in; once they run
      // out the base class answers. The lock is taken after record(), which locks the same
      // non-recursive mutex.
      if (!refresh_failure_counts.empty()) {
        const std::uint32_t count = refresh_failure_counts.front();
        refresh_failure_counts.erase(refresh_failure_counts.begin());
        return {Clock::now() + 50ms, count};
      }
    }
    return WorkerHooks::refresh_status(attended, failures);
  }
  void rooms_tick(RoomsSchedule& schedule) override {
    // Logged just when due, so a turn with nothing to do leaves no entry. The check comes before
    // the base call, which takes the schedule by reference and may move the due time.
    if (schedule.due <= Clock::now()) record("rooms");
    WorkerHooks::rooms_tick(schedule);
  }
  void poll_attention(AttentionSchedule& schedule, bool attended) override {
    if (schedule.inbox_due <= Clock::now()) record(attended ? "attention attended" : "attention");
    std::function<void()> hold;
    {
      std::lock_guard lock(mutex);
      // Taking the hook out makes it run once. It runs after the lock is released, since it may
      // block for long and a test calling saw() or take() meanwhile would hang.
      hold = std::exchange(hold_next_poll, nullptr);
    }
    if (hold) hold();
    WorkerHooks::poll_attention(schedule, attended);
  }
  // Runs `hold` inside the worker's next attention poll, which waits for it.
  void hold_poll(std::function<void()> hold) {
    std::lock_guard lock(mutex);
    hold_next_poll = std::move(hold);
  }
  void publish_skills_check_result(bool attended) override { record(attended ? "publish attended" : "publish"); }
  void stop_diagnostics(int reason) override { record("diagnostics.stop " + std::to_string(reason)); }

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the log as it returns it, so a later saw() finds only calls made since.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  bool saw(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<void()> hold_next_poll;
  std::vector<std::uint32_t> refresh_failure_counts;
};

struct Ran {
  std::string what;
  std::chrono::milliseconds deadline;
};

class SupervisorWorker : public ::testing::Test {
 protected:
  SupervisorWorker() {
    WorkerSetup setup;
    setup.hooks = hooks;
    setup.read = [this](RendererReadKind kind, bool, std::chrono::milliseconds deadline, const CancelFlag&) {
      note({"read " + std::to_string(static_cast<int>(kind)), deadline});
      return CliJobOutput(JobExited{"{}", "", 0});
    };
    setup.job = [this](const CliJob& job, std::chrono::milliseconds deadline, const CancelFlag&, const SwitchCounter&) {
      note({"job " + std::to_string(static_cast<int>(job.kind)), deadline});
      // Runs with ran_mutex already released, so the callback may take as long as it likes. No
      // lock guards on_job itself: set it before start().
      if (on_job) on_job();
      return CliJobOutput(JobExited{"", "", 0});
    };
    core = build_supervisor_core(std::move(setup));
  }
  // The runners capture this, and the logs they write to are declared after core and so destroyed
  // before it. The worker has to be stopped while those members still exist.
  ~SupervisorWorker() override { stop_supervisor(*core); }

  // Moves the starter out of the core, so this works once per core; a second call would find the
  // optional empty.
  void start() {
    std::optional<std::function<std::thread()>> starter;
    {
      std::lock_guard lock(core->start_mutex);
      starter.swap(core->worker_starter);
    }
    std::lock_guard lock(core->join_mutex);
    core->worker_thread = (*starter)();
  }
  void note(Ran ran) {
    std::lock_guard lock(ran_mutex);
    runs.push_back(std::move(ran));
  }
  // Sends a command with a fresh promise and blocks for its answer. The reply the caller passes, a
  // nullptr in these tests, is overwritten.
  template <class T, class Cmd>
  T ask(Cmd command) {
    auto reply = std::make_shared<std::promise<T>>();
    auto answer = reply->get_future();
    command.reply = reply;
    core->commands->send(std::move(command));
    return answer.get();
  }
  // Fits renderer reads and jobs. Another command would go out without the callback, and the wait
  // would not end.
  CliJobOutput call(SupervisorCommand command) {
    auto done = std::make_shared<std::promise<CliJobOutput>>();
    auto answer = done->get_future();
    auto callback = [done](CliJobOutput out) { done->set_value(std::move(out)); };
    if (auto* read = std::get_if<CmdRendererRead>(&command)) read->done = callback;
    if (auto* job = std::get_if<CmdRunJob>(&command)) job->done = callback;
    core->commands->send(std::move(command));
    return answer.get();
  }
  // Reads the generation at the moment of the call, so the claim is current; a test for a stale
  // claim sends an older number itself.
  ClaimReply claim() { return ask<ClaimReply>(CmdClaimTray{core->claim_generation.load(), nullptr}); }

  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<SupervisorCore> core;
  std::function<void()> on_job;
  std::mutex ran_mutex;
  std::vector<Ran> runs;
};

TEST(SupervisorBackoff, NextPollInterval) {
  Timing timing;
  timing.jitter_ms = [] { return std::uint64_t{1234}; };
  struct Case {
    bool connected;
    bool ok;
    std::uint32_t failures;
    std::chrono::milliseconds expected;
  };
  // The failed cases are 5 s, doubled for each failure after the first, plus 1234 ms of jitter:
  // two failures give 10 s + 1.234 s, six give 160 s + 1.234 s. Seven would give 320 s and are
  // held at 300 s, as is a count far too large to shift by. Zero failures count as one.
  const std::vector<Case> cases{
      {false, true, 0, 30s},      {true, true, 0, 300s},
      {false, false, 1, 6234ms},  {false, false, 0, 6234ms},
      {false, false, 2, 11234ms}, {false, false, 6, 161234ms},
      {false, false, 7, 300s},    {false, false, 4'000'000'000u, 300s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_poll_interval(timing, c.connected, c.ok, c.failures), c.expected) << c.failures;
  }
  // Of a jitter this large just 3 s count: 5 s + 3 s = 8 s.
  timing.jitter_ms = [] { return std::uint64_t{999'999}; };
  EXPECT_EQ(next_poll_interval(timing, false, false, 1), 8s);
  timing.poll_interval = 600s;
  EXPECT_EQ(next_poll_interval(timing, true, true, 0), 600s);
}

TEST_F(SupervisorWorker, FirstTurnRefreshesTicksAndPolls) {
  start();
  // The attention poll is the last of the three steps, so once it is logged the other two are as
  // well. Later turns may add more, hence the comparison of the first three.
  ASSERT_TRUE(testing::wait_until([&] { return hooks->saw("attention"); }));
  const auto calls = hooks->take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"refresh", "rooms", "attention"}));
}

// The status check fails once and then answers again: the inbox is read at
// once, not at its next turn 30 s after the first read.
TEST_F(SupervisorWorker, AServiceAnsweringAgainIsReadAtOnce) {
  // Set before the thread starts, so the first refresh already takes the 0; the failure follows
  // about 50 ms later and the recovery 50 ms after that.
  hooks->refresh_failure_counts = {0, 1, 0};
  start();
  const auto count = [&](const std::string& call) {
    std::lock_guard lock(hooks->mutex);
    return std::count(hooks->calls.begin(), hooks->calls.end(), call);
  };
  // The first turn reads everything once; the check answering again brings
  // the second read of the inbox and of the rooms.
  EXPECT_TRUE(testing::wait_until([&] { return count("attention") >= 2; }, 60s)) << "no read after the outage";
  // Needs no wait of its own, because the rooms tick comes before the attention poll in a turn.
  EXPECT_GE(count("rooms"), 2) << "the rooms are not read again";
}

TEST_F(SupervisorWorker, ReadsAndJobsNeedTheLeaseAndGetTheirDeadlines) {
  start();
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(call(CmdRendererRead{RendererReadKind::Inbox, false, nullptr})));
  CliJob plan;
  plan.kind = CliJobKind::SetupPlan;
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(call(CmdRunJob{plan, nullptr})));
  {
    // Both calls have been answered by now, so an empty list shows that the runners were not
    // reached without a lease.
    std::lock_guard lock(ran_mutex);
    EXPECT_TRUE(runs.empty());
  }
  const ClaimReply claimed = claim();
  EXPECT_TRUE(claimed.claimed);
  EXPECT_EQ(claimed.claim_id, 1u);
  EXPECT_EQ(call(CmdRendererRead{RendererReadKind::Inbox, false, nullptr}), CliJobOutput(JobExited{"{}", "", 0}));
  // The repair runs as long as a state-changing job; its preview is a read.
  (void)call(CmdRendererRead{RendererReadKind::RepairApply, true, nullptr});
  (void)call(CmdRendererRead{RendererReadKind::RepairDryRun, true, nullptr});
  CliJob apply;
  apply.kind = CliJobKind::SetupApply;
  CliJob login;
  login.kind = CliJobKind::Login;
  for (const auto& job : {plan, apply, login}) (void)call(CmdRunJob{job, nullptr});
  std::lock_guard lock(ran_mutex);
  ASSERT_EQ(runs.size(), 6u);
  // The numbers are the enumerators' values, so inserting a kind before them changes these
  // strings.
  EXPECT_EQ(runs[0].what, "read 6");
  EXPECT_EQ(runs[0].deadline, 15s);
  EXPECT_EQ(runs[1].what, "read 9");
  EXPECT_EQ(runs[1].deadline, 300s);
  EXPECT_EQ(runs[2].what, "read 8");
  EXPECT_EQ(runs[2].deadline, 15s);
  EXPECT_EQ(runs[3].deadline, 15s);
  EXPECT_EQ(runs[4].deadline, 300s);
  EXPECT_EQ(runs[5].what, "job 10");
  EXPECT_TRUE(hooks->saw("diagnostics.stop 2"));
}

TEST_F(SupervisorWorker, ClaimAndReleaseGenerations) {
  start();
  const std::uint64_t old_generation = core->claim_generation.load();
  const ClaimReply first = claim();
  ASSERT_TRUE(first.claimed);
  const ClaimReply second = claim();
  EXPECT_TRUE(second.claimed);
  // A claim while the lease is held takes it over under the next id. The first holder's release is
  // then refused and leaves the lease in place.
  EXPECT_EQ(second.claim_id, first.claim_id + 1);
  EXPECT_FALSE(ask<bool>(CmdReleaseTray{first.claim_id, nullptr}));
  EXPECT_TRUE(core->renderer_claimed.load());
  EXPECT_TRUE(ask<bool>(CmdReleaseTray{second.claim_id, nullptr}));
  EXPECT_FALSE(core->renderer_claimed.load());
  // The two claims left the generation alone; the accepted release raised it by one, which makes
  // old_generation stale below.
  EXPECT_EQ(core->claim_generation.load(), old_generation + 1);
  EXPECT_TRUE(hooks->saw("publish"));

  // Set by hand to show that even a refused claim clears the pause and the cancel request.
  core->paused = true;
  core->cancel_requested->store(true);
  const ClaimReply stale = ask<ClaimReply>(CmdClaimTray{old_generation, nullptr});
  EXPECT_FALSE(stale.claimed);
  EXPECT_EQ(stale.claim_id, second.claim_id);
  EXPECT_FALSE(core->paused.load());
  EXPECT_FALSE(core->cancel_requested->load());
  // Without an id a release is accepted even with no lease held.
  EXPECT_TRUE(ask<bool>(CmdReleaseTray{std::nullopt, nullptr}));
  EXPECT_EQ(core->claim_generation.load(), old_generation + 2);
}

TEST_F(SupervisorWorker, PendingRefreshKickIsAttendedOnce) {
  start();
  ASSERT_TRUE(testing::wait_until([&] { return hooks->saw("attention"); }));
  hooks->take();
  {
    // Drops a request left from the first turn, so that the refresh counted below comes from the
    // kicks.
    std::lock_guard lock(core->pending_mutex);
    core->pending_refresh.reset();
  }
  // Both kicks come while the worker is busy in a poll, so that the worker
  // meets them as one request: a kick after it took the first is a new one.
  std::promise<void> entered;
  std::promise<void> go;
  auto go_signal = go.get_future().share();
  // The future is shared because std::function needs a copyable callable, which a plain
  // std::future captured by value would not give.
  hooks->hold_poll([&entered, go_signal] {
    entered.set_value();
    go_signal.wait();
  });
  // Sent by hand, not through ask(), which would block here while the held poll waits for go.
  auto polled = std::make_shared<std::promise<void>>();
  auto poll_done = polled->get_future();
  core->commands->send(CmdCheckAttention{false, polled});
  entered.get_future().wait();
  kick_pending_refresh(*core);
  kick_pending_refresh(*core);
  go.set_value();
  poll_done.wait();
  ASSERT_TRUE(testing::wait_until([&] { return hooks->saw("refresh attended"); }));
  (void)ask<void>(CmdCheckAttention{false, nullptr});
  const auto calls = hooks->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh attended"), 1);
}

TEST_F(SupervisorWorker, StopBeforeStartAndFromTwoCallers) {
  // Never started: stopped at once, and a second call returns.
  auto idle = build_supervisor_core(WorkerSetup{});
  stop_supervisor(*idle);
  EXPECT_TRUE(idle->stopped);
  stop_supervisor(*idle);

  start();
  int children_stopped = 0;
  core->stop_children.emplace_back([&] { ++children_stopped; });
  std::thread other([&] { stop_supervisor(*core); });
  stop_supervisor(*core);
  // Joined before the count is read, so both stops are over and a second run of the callback would
  // show as 2.
  other.join();
  EXPECT_EQ(children_stopped, 1);
  std::lock_guard lock(core->stopped_mutex);
  EXPECT_TRUE(core->stopped);
}

TEST_F(SupervisorWorker, StopFromTheWorkerDoesNotWaitForItself) {
  // The stop runs inside the job runner. The claim below is needed for that: without the lease the
  // job is canceled before it reaches the runner.
  on_job = [this] { stop_supervisor(*core); };
  start();
  (void)claim();
  CliJob job;
  job.kind = CliJobKind::TrayInstall;
  // The job's own stop request cancels; the worker answers and then sees Stop.
  (void)call(CmdRunJob{job, nullptr});
  // The job's answer can arrive before the loop has ended, so the flag is polled.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(core->stopped_mutex);
    return core->stopped;
  }));
  EXPECT_TRUE(core->cancel_requested->load());
}

TEST(SupervisorChannel, ClosedChannelEndsTheLoopAndIsReported) {
  std::vector<int> codes;
  std::vector<diagnostics::DiagnosticSourceFile> sources;
  std::mutex mutex;
  set_diagnostic_sink([&](const DiagnosticSignal& s) {
    std::lock_guard lock(mutex);
    codes.push_back(s.code);
    if (const auto mapped = diagnostics::to_diagnostic_signal(s)) sources.push_back(mapped->source_file);
  });
  auto core = build_supervisor_core(WorkerSetup{});
  core->commands.reset();  // the last sender goes
  std::thread worker;
  {
    std::lock_guard lock(core->start_mutex);
    worker = (*core->worker_starter)();
    core->worker_starter.reset();
  }
  // Returns without a stop request: the closed channel alone ends the loop. After the join the
  // results can be read without locks.
  worker.join();
  // The sink refers to locals of this test, so it is removed before they go out of scope.
  set_diagnostic_sink(nullptr);
  EXPECT_TRUE(core->stopped);
  EXPECT_EQ(codes, std::vector<int>{static_cast<int>(DiagCode::worker_failed)});
  // The worker is no labelled module: its report carries no location.
  EXPECT_EQ(sources, std::vector<diagnostics::DiagnosticSourceFile>{diagnostics::DiagnosticSourceFile::None});
}

}  // namespace
}  // namespace qm::tray::supervisor
