// The wake monitor: its thread settles finished launches on its own
// schedule and stops when asked; a suspended activation does no work.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/monitor_thread.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using testing::Recorder;

// A live launch of event `e1` whose child has already exited with 0.
void add_finished_launch(const WakeRuntimeContext& context, Recorder& recorder) {
  // The activation lock is held until the helper returns. It must be free again before a tick or
  // the monitor runs, as they need the same state.
  auto state = context.activation->lock();
  WakeForkLaunch spec;
  spec.command = {"claude"};
  spec.participant = "p-1";
  // A failed ASSERT leaves only this helper, not the test that called it; the live count checked
  // there would then be off.
  ASSERT_TRUE(launch_wake_fork(context, **state, testing::candidate("e1"), std::move(spec), recorder.now));
  (*state)->live_launches.begin()->second.room_outcome_seen = true;
  // The launch just made owns the newest fake child. With both an exit code and a seen room
  // outcome, the next tick has all it needs to settle it.
  recorder.children.back()->exit_code = 0;
}

// Returns 0 as well when the lock yields no state, so a zero count alone does not prove that a
// launch was settled.
std::size_t live_count(const WakeRuntimeContext& context) {
  auto state = context.activation->lock();
  return state ? (*state)->live_launches.size() : 0;
}

TEST(WakeMonitorThread, TurnsRepeatUntilStoppedAndNoneRunsAfter) {
  // The counter is atomic because the monitor's thread raises it while the test reads it.
  std::atomic<int> turns{0};
  WakeMonitorThread monitor([&] { ++turns; }, std::chrono::milliseconds(2));
  ASSERT_TRUE(monitor.running());
  EXPECT_TRUE(qm::testing::wait_until([&] { return turns.load() >= 3; }));
  monitor.stop();
  // Read only after `stop()` has returned; if the thread could outlive that call, a late turn
  // would make the two counts differ.
  const int seen = turns.load();
  EXPECT_FALSE(monitor.running());
  monitor.stop();  // a second stop does nothing
  EXPECT_EQ(turns.load(), seen);
}

// The wait comes before the first turn, so with an interval of one hour no turn is due. `stop()`
// has to wake the thread, or the test would hang for that hour.
TEST(WakeMonitorThread, AStopDuringTheWaitEndsTheThreadWithoutATurn) {
  std::atomic<int> turns{0};
  WakeMonitorThread monitor([&] { ++turns; }, std::chrono::hours(1));
  monitor.stop();
  EXPECT_EQ(turns.load(), 0);
}

// An exception that leaves a thread's function ends the whole process, so the monitor has to catch
// it. The count of exactly 1 shows that no further turn follows.
TEST(WakeMonitorThread, AThrowingTurnEndsOnlyTheMonitor) {
  std::atomic<int> turns{0};
  WakeMonitorThread monitor(
      [&] {
        ++turns;
        throw std::runtime_error("poisoned");
      },
      std::chrono::milliseconds(1));
  EXPECT_TRUE(qm::testing::wait_until([&] { return turns.load() >= 1; }));
  monitor.stop();
  EXPECT_EQ(turns.load(), 1);
}

class WakeMonitorService : public qm::testing::SandboxTest {};

TEST_F(WakeMonitorService, TheMonitorSettlesAFinishedLaunchAndWritesTheLedger) {
  auto recorder = std::make_shared<Recorder>();
  auto service = std::make_shared<WakeService>(testing::fake_context(recorder, sandbox.state_dir()));
  // The launch is in place before the thread starts, so the test never competes with the monitor
  // over adding it.
  add_finished_launch(service->context(), *recorder);
  service->start_monitor(std::chrono::milliseconds(5));
  ASSERT_TRUE(service->monitor_running());
  EXPECT_TRUE(qm::testing::wait_until([&] { return live_count(service->context()) == 0; }));
  service.reset();
  const std::string ledger = sandbox.read("state/wake-runs.json");
  EXPECT_NE(ledger.find("\"completed\""), std::string::npos) << ledger;
}

// With no state directory there is no place for a ledger, and starting the monitor is a quiet
// no-op, not an error.
TEST_F(WakeMonitorService, WithoutAStateDirectoryNoThreadRuns) {
  auto recorder = std::make_shared<Recorder>();
  WakeService service(testing::fake_context(recorder, std::nullopt));
  service.start_monitor(std::chrono::milliseconds(5));
  EXPECT_FALSE(service.monitor_running());
}

class WakeSuspended : public qm::testing::SandboxTest {};

TEST_F(WakeSuspended, ASuspendedTickLeavesFinishedLaunchesUntilResumedNever) {
  auto recorder = std::make_shared<Recorder>();
  auto context = testing::fake_context(recorder, sandbox.state_dir());
  add_finished_launch(context, *recorder);
  context.suspended->store(true);
  tick_wake_activation(context);
  // The launch could be settled, yet it stays live and nothing reaches the ledger while the flag
  // is up.
  EXPECT_EQ(live_count(context), 1U);
  EXPECT_EQ(sandbox.read("state/wake-runs.json"), "");
  // The same tick without the flag settles it: the flag alone held it back.
  context.suspended->store(false);
  tick_wake_activation(context);
  EXPECT_EQ(live_count(context), 0U);
}

TEST_F(WakeSuspended, TheUninstallHandOverSuspendsThenEndsTheLiveLaunches) {
  auto recorder = std::make_shared<Recorder>();
  auto context = testing::fake_context(recorder, sandbox.state_dir());
  add_finished_launch(context, *recorder);
  // Taking the exit code back turns the finished child into a running one, which suspending must
  // terminate itself.
  recorder->children.back()->exit_code.reset();  // still running
  suspend_wake_activation(context);
  EXPECT_TRUE(context.suspended->load());
  EXPECT_EQ(live_count(context), 0U);
  EXPECT_EQ(recorder->children.back()->terminated, 1);
  const auto ledger = nlohmann::json::parse(sandbox.read("state/wake-runs.json"));
  // The ledger keeps the reason for the end: the owner gave the launch up, it did not complete.
  EXPECT_EQ(ledger["records"][0]["outcome"]["state"], "owner_dropped");
  // From then on a monitor turn does nothing, whatever it finds.
  add_finished_launch(context, *recorder);
  tick_wake_activation(context);
  EXPECT_EQ(live_count(context), 1U);
  // An uninstall that failed gives the monitor back its work: the finished
  // launch is settled on the next turn.
  resume_wake_activation(context);
  EXPECT_FALSE(context.suspended->load());
  tick_wake_activation(context);
  // The launch added during the suspension was kept, not lost, and is settled by the first turn
  // after the resume.
  EXPECT_EQ(live_count(context), 0U);
}

}  // namespace
}  // namespace qm::tray::wake
