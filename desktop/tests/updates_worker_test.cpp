// The application update worker with scripted command outcomes: its checks,
// coalescing, retries, automatic applies, notices, persistence and stop; and
// the window's update commands on top of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/common/home.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/update_cli_stand_in.hpp"
#include "desktop/updates/package_commands.hpp"
#include "desktop/updates/update_records.hpp"
#include "desktop/updates/update_tray.hpp"
#include "desktop/updates/update_worker.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateCommandOutcome::Kind;

// Two build identifiers of 40 characters: start() gives the worker the first as its running build,
// and status_text() reports the second as the latest one when an update is on offer.
const std::string kBuildA(40, 'a');
const std::string kBuildB(40, 'b');

// Builds the JSON that `update status` would print. With `update` false, `latest` is ignored:
// version 1.2.0 and build A stand on both sides, so the state reads as up to date. With it true,
// the latest side becomes `latest` and build B. `automatic` decides whether the worker may apply
// the update by itself.
std::string status_text(bool update, bool automatic, const std::string& health = "ok",
                        const std::string& latest = "1.3.0") {
  return std::string(R"({"schema":1,"installation_owner":"linux-deb","update_mechanism":"app-owned-updater",)") +
         R"("update_action_kind":"apply-automatically","freshness":"fresh","installed_version":"1.2.0",)" +
         R"("installed_build_sha":")" + kBuildA + R"(","latest_version":")" + (update ? latest : "1.2.0") +
         R"(","latest_build_sha":")" + (update ? kBuildB : kBuildA) + R"(","update_available":)" +
         (update ? "true" : "false") + R"(,"automatic_apply_supported":)" + (automatic ? "true" : "false") +
         R"(,"application_updates_enabled":true,"check_supported":true,"automatic_apply_default":true,)" +
         R"("automatic_apply_setting_visible":true,"application_updates_recorded":true,)" +
         R"("default_enabled_notice":false,"checked_at":"2026-12-16T10:00:00Z","health":")" + health + "\"}";
}

// An outcome of a command that ran to its end. `kind` keeps its default, so a cancelled command
// needs an outcome built by hand, as query_update_status() does.
UpdateCommandOutcome exited(int code, std::string out, std::string err = "") {
  UpdateCommandOutcome o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

// Scripted commands: each call takes the next outcome of its kind (the last
// one repeats) and is logged; a held status command waits for `release`.
class ScriptedCommands final : public ApplicationUpdateCommands {
 public:
  // The call is logged before the hold is looked at, so wait_calls() can return while this check
  // is still in progress. Tests use that to act in the middle of a check.
  UpdateCommandOutcome query_update_status(std::chrono::milliseconds, const UpdateCancelFlag& cancel) override {
    std::unique_lock lock(m_mutex);
    m_calls.push_back("status");
    m_changed.notify_all();
    // The cancel flag is set without a notification: look at it every 5 ms.
    while (m_hold && !cancel->load()) m_changed.wait_for(lock, 5ms);
    // Cancelling wins over the script, held or not, and takes no outcome from the queue.
    if (cancel->load()) return UpdateCommandOutcome{Kind::canceled, {}, {}, {}};
    return next(m_status);
  }
  // Not scripted: a preference change succeeds at once, whatever hold() says, and only the log
  // shows which way it went.
  UpdateCommandOutcome set_update_preference(bool enabled, std::chrono::milliseconds,
                                             const UpdateCancelFlag&) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(enabled ? "preference on" : "preference off");
    m_changed.notify_all();
    return exited(0, "{}");
  }
  // Neither the hold nor the cancel flag is looked at here, so an apply never blocks; without a
  // script it fails with "nothing scripted".
  UpdateCommandOutcome apply_application_update(std::chrono::milliseconds, const UpdateCancelFlag&) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("apply");
    m_changed.notify_all();
    return next(m_apply);
  }

  // Replaces the whole queue, the repeating last outcome included. A status call that is held
  // right now takes its outcome after the release, so it already sees the new script.
  void script_status(std::vector<UpdateCommandOutcome> outcomes) {
    std::lock_guard lock(m_mutex);
    m_status.assign(outcomes.begin(), outcomes.end());
  }
  void script_apply(std::vector<UpdateCommandOutcome> outcomes) {
    std::lock_guard lock(m_mutex);
    m_apply.assign(outcomes.begin(), outcomes.end());
  }
  // Takes effect on status calls that are already waiting, too: releasing wakes them through the
  // same condition variable that announces new calls.
  void hold(bool held) {
    std::lock_guard lock(m_mutex);
    m_hold = held;
    m_changed.notify_all();
  }
  // Waits until `count` calls were made.
  bool wait_calls(std::size_t count) {
    std::unique_lock lock(m_mutex);
    // Counts calls of every kind since this object was made, and counts them when they begin, not
    // when they end. False means that 20 seconds went by without enough of them.
    return m_changed.wait_for(lock, 20s, [&] { return m_calls.size() >= count; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  // The caller holds m_mutex. With {ok, failed} scripted, the first call gets ok and every later
  // one gets failed, because the last entry is copied but not removed. An empty queue gives a
  // plain failure, so a forgotten script shows up as exit code 1 and not as a hang.
  static UpdateCommandOutcome next(std::deque<UpdateCommandOutcome>& queue) {
    if (queue.empty()) return exited(1, "", "nothing scripted");
    UpdateCommandOutcome o = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return o;
  }
  std::mutex m_mutex;
  // Signals both a new call and a change of the hold. The test and the worker can wait on it at
  // once for different reasons, hence notify_all everywhere.
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
  std::deque<UpdateCommandOutcome> m_status;
  std::deque<UpdateCommandOutcome> m_apply;
  bool m_hold = false;
};

// What the worker published, noticed and recorded, with two clocks the test moves.
struct Observed {
  // Guards the two vectors below; the atomics are read and written without it.
  std::mutex mutex;
  std::vector<ApplicationUpdateProjection> published;
  std::vector<UpdateNoticeKind> notices;
  std::atomic<int> diagnostics{0};
  // What the worker is told when it asks whether an update may be applied now. A test that wants
  // an update to stay waiting must clear it before start().
  std::atomic<bool> safe{true};
  // Added to both the wall clock and the monotonic one, so a test can jump a day ahead without
  // sleeping.
  std::atomic<std::int64_t> offset_seconds{0};

  // Returns a copy, so that a test can look through the states while the worker goes on
  // publishing.
  std::vector<ApplicationUpdateProjection> states() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::vector<UpdateNoticeKind> shown() {
    std::lock_guard lock(mutex);
    return notices;
  }
};

// Waits (up to 20 s) until `done` holds.
bool wait_until(const std::function<bool()>& done) {
  // 4000 rounds of 5 ms make the 20 seconds; the time `done` itself takes comes on top.
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Runs a real worker over scripted commands, recorded callbacks and a sandboxed state directory.
// Commands must be scripted before start(), because the worker begins its first check without
// being asked.
class UpdateWorker : public ::testing::Test {
 protected:
  // Starts one worker on the current `commands` and `seen`. The callbacks reach `seen` through
  // `this` at the time they run, so a test that replaces `seen` must first stop the old worker, or
  // its late reports would land in the new record.
  std::shared_ptr<ApplicationUpdateHandle> start() {
    ApplicationUpdateInputs inputs;
    inputs.running_version = "1.2.0";
    inputs.running_build_sha = kBuildA;
    inputs.commands = commands;
    // Both bases are taken once per worker. The clocks then stand still between real moments
    // except for what the test adds, and both jump by the same amount.
    const auto base_wall = std::chrono::system_clock::now();
    const auto base_mono = std::chrono::steady_clock::now();
    // The second function answers 0 each time, so nothing that depends on it varies from run to
    // run.
    inputs.timing = ApplicationUpdateTiming{
        [this, base_wall] { return base_wall + std::chrono::seconds(seen->offset_seconds.load()); },
        [] { return std::uint64_t{0}; },
        {3600s, 900s, 20s, 300s, 60s, 3600s}};
    inputs.monotonic_now = [this, base_mono] { return base_mono + std::chrono::seconds(seen->offset_seconds.load()); };
    inputs.safe_point = [this] { return seen->safe.load(); };
    inputs.publish = [this](const ApplicationUpdateProjection& p) {
      std::lock_guard lock(seen->mutex);
      seen->published.push_back(p);
    };
    inputs.present_notice = [this](UpdateNoticeKind kind, const ApplicationUpdateProjection&) {
      std::lock_guard lock(seen->mutex);
      seen->notices.push_back(kind);
    };
    inputs.record_diagnostic = [this] { ++seen->diagnostics; };
    // Workers started one after another in the same test share this directory, so the later one
    // begins from the state the earlier one left.
    inputs.state_dir = sandbox.state_dir();
    return start_application_updates(std::move(inputs));
  }

  qm::testing::Sandbox sandbox;
  std::shared_ptr<ScriptedCommands> commands = std::make_shared<ScriptedCommands>();
  std::shared_ptr<Observed> seen = std::make_shared<Observed>();
};

TEST(UpdateWorkerTiming, RetryAndCheckDelays) {
  // The delay doubles from 60 s with each failure: the sixth gives 60 * 32 = 1920 s. The seventh
  // would give 3840 s and is cut to the ceiling of 3600 s.
  const std::vector<long> expected = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::uint32_t n = 1; n <= expected.size(); ++n) {
    EXPECT_EQ(retry_delay(n, 60s, 3600s), std::chrono::seconds(expected[n - 1])) << n;
  }
  // Doubling this many times would overflow any integer, so the ceiling has to hold for huge
  // counts as well.
  EXPECT_EQ(retry_delay(UINT32_MAX, 60s, 3600s), 3600s);
  EXPECT_EQ(check_delay(0, 21600s, 900s), 21600s);
  // The first argument spreads the checks, in milliseconds, with both ends included: 900'000 adds
  // the full 900 s, giving 21600 + 900 = 22500 s, and 900'001 wraps round to no addition at all.
  EXPECT_EQ(check_delay(900'000, 21600s, 900s), 22500s);
  EXPECT_EQ(check_delay(900'001, 21600s, 900s), 21600s);
  // With no spread allowed the base comes back unchanged, whatever the number is; a remainder by
  // zero must not happen here.
  EXPECT_EQ(check_delay(12345, 21600s, 0s), 21600s);
}

TEST_F(UpdateWorker, StartsFromTheLastKnownStateAndChecksAtOnce) {
  ApplicationUpdateProjection stored;
  stored.checked_at = "2026-12-15T10:00:00Z";
  stored.health = "ok";
  stored.update_available = true;
  stored.latest_version = "1.3.0";
  // Written before the start, since the worker reads the stored state as it starts.
  write_application_update_state(application_update_state_path(sandbox.state_dir()), stored);
  // Keeps the first check open, so that the snapshot below shows what is published before any
  // fresh answer exists.
  commands->hold(true);
  commands->script_status({exited(0, status_text(false, true))});
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  const ApplicationUpdateProjection during = snapshot_application_update_state(*handle);
  EXPECT_EQ(during.health, "checking-with-last-known-state");
  EXPECT_EQ(during.freshness, "stale");
  // The stored state said an update was available. While it is stale the version is still shown,
  // but the update is not offered until a check confirms it.
  EXPECT_FALSE(during.update_available);
  // The stored state had no running build: this value comes from the program that is running now,
  // not from the file.
  EXPECT_EQ(during.running_build_sha, kBuildA);
  EXPECT_EQ(during.latest_version, "1.3.0");
  commands->hold(false);
  // Waits until a check has finished. False means that the check was carried out, even if its
  // result was a failure; true means that the worker could not take the request, as after a stop.
  ASSERT_FALSE(request_application_update_check(*handle));
  const ApplicationUpdateProjection after = snapshot_application_update_state(*handle);
  EXPECT_EQ(after.health, "ok");
  EXPECT_EQ(after.version_relationship, "up-to-date");
  EXPECT_FALSE(after.checking);
  // Every state went to the file and the publisher; the last one is the result.
  const auto states = seen->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_TRUE(states.front().checking);
  // Compares whole projections, so a field that is changed but not published would fail here.
  EXPECT_EQ(states.back(), after);
  EXPECT_EQ(load_application_update_state(application_update_state_path(sandbox.state_dir())).health, "ok");
}

TEST_F(UpdateWorker, LeftoverApplyWordsAreNotPublishedAgainAtStart) {
  // Once without and once with an earlier check on record, because a failed check falls back on
  // different stored values in the two cases.
  for (const std::string checked_at : {"", "2026-12-15T10:00:00Z"}) {
    ApplicationUpdateProjection stored;
    stored.checked_at = checked_at;
    // The words a tray leaves when it exits for the restart. Shown again at the next start, they
    // would claim that an apply is still under way.
    stored.health = "restarting-for-update";
    stored.applying = true;
    write_application_update_state(application_update_state_path(sandbox.state_dir()), stored);
    // The check fails on purpose: a successful one would replace the leftover words and hide
    // whether the start had dropped them.
    commands->script_status({exited(1, "", "offline")});
    auto handle = start();
    ASSERT_FALSE(request_application_update_check(*handle));
    // Stopping first means that the list of states is complete when it is read, and that the next
    // round's worker has the state file to itself.
    stop_application_updates(*handle);
    for (const auto& state : seen->states()) {
      EXPECT_NE(state.health, "restarting-for-update") << checked_at;
      EXPECT_FALSE(state.applying) << checked_at;
    }
    // A snapshot can still be taken from a stopped worker.
    EXPECT_EQ(snapshot_application_update_state(*handle).health, "check-failed");
  }
}

TEST_F(UpdateWorker, RequestsWaitingDuringACheckAreCoalescedAndDeferredInOrder) {
  commands->script_status({exited(0, status_text(false, true))});
  // The check at start is held, so everything sent below has to queue up behind it.
  commands->hold(true);
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  ASSERT_TRUE(send_application_update_command(*handle, RequestCheckCommand{}));
  ASSERT_TRUE(send_application_update_command(*handle, RequestCheckCommand{}));
  auto preference = std::make_shared<std::promise<std::optional<std::string>>>();
  auto apply = std::make_shared<std::promise<std::optional<std::string>>>();
  auto preference_done = preference->get_future();
  auto apply_done = apply->get_future();
  ASSERT_TRUE(send_application_update_command(*handle, SetPreferenceCommand{true, preference}));
  ASSERT_TRUE(send_application_update_command(*handle, ApplyCommand{apply}));
  // Drops the test's own references to the promises. Should the worker discard a command without
  // answering, the last reference goes and get() throws a broken promise instead of waiting for
  // ever.
  preference.reset();
  apply.reset();
  commands->hold(false);
  EXPECT_EQ(preference_done.get(), std::nullopt);
  // A refusal travels back as text through the promise; an empty optional, as for the preference
  // above, means that it was done.
  EXPECT_EQ(apply_done.get(), std::optional<std::string>("no app-owned update is available"));
  // The check that follows the refused apply has taken what was waiting.
  ASSERT_TRUE(commands->wait_calls(5));
  ASSERT_FALSE(request_application_update_check(*handle));
  // Before "preference on" there is the held check and just one more, so the two waiting requests
  // shared a single check. The refused apply never reached the command: no "apply" is in the log.
  EXPECT_EQ(commands->calls(),
            (std::vector<std::string>{"status", "status", "preference on", "status", "status", "status"}));
  // The refused apply raised the needs-attention notice once.
  EXPECT_EQ(seen->shown(), std::vector<UpdateNoticeKind>{UpdateNoticeKind::needs_attention});
}

TEST_F(UpdateWorker, FailedChecksRecordOneDiagnosticAtTheThirdInARow) {
  commands->script_status({exited(1, "", "  boom\n")});
  auto handle = start();
  // Once the first check has begun, a request can no longer join it and gets a check of its own.
  // The count of failures below depends on this.
  ASSERT_TRUE(commands->wait_calls(1));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(request_application_update_check(*handle));
  // The check at start and the two requests make three failures in a row, which give one
  // diagnostic; the fourth, below, adds none.
  EXPECT_EQ(seen->diagnostics.load(), 1);
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(seen->diagnostics.load(), 1);
  const ApplicationUpdateProjection failed = snapshot_application_update_state(*handle);
  EXPECT_EQ(failed.health, "check-failed");
  // The text on stderr is trimmed of its spaces and newline before it is joined to the exit code.
  EXPECT_EQ(failed.diagnostic, "update command exited 1: boom");
  // No check has succeeded yet, so there is nothing to call stale. After the success further down,
  // the same kind of failure gives "stale" instead.
  EXPECT_EQ(failed.freshness, "unknown");
  EXPECT_EQ(failed.version_relationship, "unavailable");

  // One success, then an exit code 0 with empty output that repeats. The success sets the count of
  // failures back, so two failures after it record nothing and the third records the second
  // diagnostic.
  commands->script_status({exited(0, status_text(false, true)), exited(0, "", "")});
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(snapshot_application_update_state(*handle).health, "ok");
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(seen->diagnostics.load(), 1);
  // Exit code 0 alone does not make a check succeed: output that cannot be parsed counts as a
  // failure like any other.
  EXPECT_EQ(snapshot_application_update_state(*handle).diagnostic, "update status is not valid JSON");
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(seen->diagnostics.load(), 2);
  EXPECT_EQ(snapshot_application_update_state(*handle).freshness, "stale");
}

TEST_F(UpdateWorker, AppliesAtTheSafePointAndHandsOffToTheRestart) {
  commands->script_status({exited(0, status_text(true, true))});
  commands->script_apply({exited(0, std::string(kHandoffStarted))});
  auto handle = start();
  // The worker applies the update by itself after its first check, so there is no request to wait
  // for and the published states have to be watched.
  ASSERT_TRUE(wait_until([&] {
    const auto states = seen->states();
    return !states.empty() && states.back().health == "restarting-for-update";
  }));
  const ApplicationUpdateProjection state = snapshot_application_update_state(*handle);
  EXPECT_TRUE(state.applying);
  // The hand-off ends the sequence: no check follows the apply, as the tray is about to exit.
  EXPECT_EQ(commands->calls(), (std::vector<std::string>{"status", "apply"}));
  const auto states = seen->states();
  ASSERT_GE(states.size(), 2u);
  // "applying" is published before the command runs, so a window can show it while the helper
  // works.
  EXPECT_EQ(states[states.size() - 2].health, "applying");
  EXPECT_TRUE(seen->shown().empty());
}

TEST_F(UpdateWorker, AutomaticApplyOutcomes) {
  struct Case {
    const char* name;
    UpdateCommandOutcome apply;
    // The first outcome answers the check at start, a later one the checks that follow the apply.
    std::vector<UpdateCommandOutcome> status;
    std::string health;
    UpdateNoticeKind notice;
    int diagnostics;
  };
  const std::vector<Case> cases = {
      {"helper failed",
       exited(1, "", "signature mismatch"),
       {exited(0, status_text(true, true))},
       "apply-failed",
       UpdateNoticeKind::needs_attention,
       1},
      {"handoff with a newline is no handoff",
       exited(0, std::string(kHandoffStarted) + "\n"),
       {exited(0, status_text(true, true)), exited(7, "", "gone")},
       "restart-required",
       UpdateNoticeKind::restart,
       0},
  };
  for (const auto& c : cases) {
    // Fresh records for each case, so that notices and diagnostics count from zero.
    seen = std::make_shared<Observed>();
    commands = std::make_shared<ScriptedCommands>();
    commands->script_status(c.status);
    commands->script_apply({c.apply});
    auto handle = start();
    // The notice serves as the sign that the outcome has been dealt with. The stored status must
    // not change after it, which is why the second case lets its later check fail:
    // "restart-required" has to survive that.
    ASSERT_TRUE(wait_until([&] { return !seen->shown().empty(); })) << c.name;
    const ApplicationUpdateProjection state = snapshot_application_update_state(*handle);
    EXPECT_EQ(state.health, c.health) << c.name;
    EXPECT_FALSE(state.applying) << c.name;
    EXPECT_EQ(seen->shown(), std::vector<UpdateNoticeKind>{c.notice}) << c.name;
    EXPECT_EQ(seen->diagnostics.load(), c.diagnostics) << c.name;
    // Has to come before the next round replaces `seen`, which this worker's callbacks still use.
    stop_application_updates(*handle);
  }
}

TEST_F(UpdateWorker, ReportedApplyFailureStopsAutomaticApplying) {
  // The update is on offer and may be applied automatically, but the status itself reports a
  // failed apply. Trying again would repeat the failure on every check, so no "apply" may appear
  // in the log.
  commands->script_status({exited(0, status_text(true, true, "apply-failed"))});
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(commands->calls(), (std::vector<std::string>{"status", "status"}));
  // Each of the two checks that report the failure records a diagnostic, while the notice to the
  // user is shown once.
  EXPECT_EQ(seen->diagnostics.load(), 2);
  EXPECT_EQ(seen->shown(), std::vector<UpdateNoticeKind>{UpdateNoticeKind::needs_attention});
}

TEST_F(UpdateWorker, AnUpdateHeldBackByWorkWaitsAndNoticesOnceAfterADay) {
  // Set before the start, since the first check would otherwise go straight on to the apply.
  seen->safe = false;
  commands->script_status({exited(0, status_text(true, true))});
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  ASSERT_FALSE(request_application_update_check(*handle));
  const auto first = snapshot_application_update_state(*handle).deferred_since;
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(seen->shown().empty());
  // One second short of a day (24 * 3600 = 86400): still no notice. At 86400 exactly it is shown,
  // and the second check at that time does not show it again.
  seen->offset_seconds = 86399;
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_TRUE(seen->shown().empty());
  seen->offset_seconds = 86400;
  ASSERT_FALSE(request_application_update_check(*handle));
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(seen->shown(), std::vector<UpdateNoticeKind>{UpdateNoticeKind::waiting});
  const auto later = snapshot_application_update_state(*handle).deferred_since;
  ASSERT_TRUE(later.has_value());
  // Later checks must not restart the wait, or the day would never be over; a difference of 1 is
  // accepted. The smaller value is taken from the larger one, so the result cannot fall below zero
  // and wrap.
  EXPECT_LE(*later > *first ? *later - *first : *first - *later, 1u);
  // The check at start and four requests: the update was never applied, although it stayed
  // available throughout.
  EXPECT_EQ(commands->calls().size(), 5u);
}

TEST_F(UpdateWorker, UpdateAvailableNoticeIsShownOncePerCandidateAndAcrossRestarts) {
  // Automatic applying is not supported here, so the worker can do no more than announce the
  // update.
  commands->script_status({exited(0, status_text(true, false))});
  {
    auto handle = start();
    ASSERT_FALSE(request_application_update_check(*handle));
    ASSERT_FALSE(request_application_update_check(*handle));
  }
  EXPECT_EQ(seen->shown(), std::vector<UpdateNoticeKind>{UpdateNoticeKind::update_available});
  auto handle = start();
  ASSERT_FALSE(request_application_update_check(*handle));
  // `seen` is shared by both workers, so this counts the notices of both. The second worker must
  // know from the stored state that 1.3.0 was already announced.
  EXPECT_EQ(seen->shown().size(), 1u);
  // Only the version differs from the earlier candidate, the build stays the same; that is enough
  // for a new notice.
  commands->script_status({exited(0, status_text(true, false, "ok", "1.4.0"))});
  ASSERT_FALSE(request_application_update_check(*handle));
  EXPECT_EQ(seen->shown().size(), 2u);
}

TEST_F(UpdateWorker, StopCancelsARunningCheckWithoutADiagnostic) {
  commands->script_status({exited(0, status_text(false, true))});
  commands->hold(true);
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  // Asked from another thread because the call blocks while the check is held. Whether it arrives
  // before or after the stop, it has to return true and not wait for ever.
  auto waiting = std::async(std::launch::async, [&] { return request_application_update_check(*handle); });
  stop_application_updates(*handle);
  EXPECT_TRUE(waiting.get());
  const ApplicationUpdateProjection state = snapshot_application_update_state(*handle);
  EXPECT_EQ(state.health, "check-failed");
  EXPECT_EQ(state.diagnostic, "application update command was canceled");
  // A cancelled check is shown as failed but is no fault worth a diagnostic.
  EXPECT_EQ(seen->diagnostics.load(), 0);
  // A second stop must return as quietly as the first. After it, commands are turned away at once
  // instead of queueing with nobody to answer them.
  stop_application_updates(*handle);
  EXPECT_FALSE(send_application_update_command(*handle, RequestCheckCommand{}));
  EXPECT_TRUE(request_application_update_check(*handle));
}

// An uninstall holds the worker while its cleanup removes the state
// directory: the hold waits for the check in progress, then no check runs
// and nothing is written there, whatever is asked; released, it checks again.
TEST_F(UpdateWorker, AnUninstallHoldKeepsTheWorkerOutOfTheStateDirectory) {
  commands->script_status({exited(0, status_text(false, true))});
  commands->hold(true);
  auto handle = start();
  ASSERT_TRUE(commands->wait_calls(1));
  // Runs on another thread since it blocks until the open check is done; the 100 ms below show
  // that it does wait. This holds the worker, whereas commands->hold() only keeps the scripted
  // status command from answering.
  auto holding = std::async(std::launch::async, [&] { hold_application_updates(*handle); });
  EXPECT_EQ(holding.wait_for(100ms), std::future_status::timeout);
  commands->hold(false);
  holding.get();
  const std::string state = application_update_state_path(sandbox.state_dir()).value();
  ASSERT_TRUE(std::filesystem::exists(state));
  // Plays the part of the uninstall's cleanup. From here on, the reappearance of the directory
  // means that the worker wrote to it during the hold.
  std::filesystem::remove_all(sandbox.state_dir());

  // No error is reported although no check runs; the log below still has its single entry.
  EXPECT_FALSE(request_application_update_check(*handle));
  EXPECT_TRUE(send_application_update_command(*handle, RequestCheckCommand{}));
  auto preference = std::make_shared<std::promise<std::optional<std::string>>>();
  auto refused = preference->get_future();
  // The command is accepted and then refused through its promise, so a caller waiting for an
  // answer gets one during the hold.
  ASSERT_TRUE(send_application_update_command(*handle, SetPreferenceCommand{false, preference}));
  EXPECT_EQ(refused.get(), std::optional<std::string>("Quillmesh uninstall is running"));
  EXPECT_EQ(commands->calls(), std::vector<std::string>{"status"});
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir()));

  release_application_updates(*handle);
  ASSERT_TRUE(commands->wait_calls(2));
  // The call is logged before its result is written, so the file may appear a little after the
  // second call.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(state); }));
  stop_application_updates(*handle);
}

TEST_F(UpdateWorker, NetworkWatcherAsksForACheckWhenTheHostComesBack) {
  std::atomic<int> probes{0};
  // Reachable, unreachable, then reachable again: one request, on the way back.
  const std::vector<bool> answers = {true, false, true, true};
  // Filled in by hand and not through start(): this worker gets no state directory, publisher or
  // notices, and the scripted commands are the one place where its actions show.
  ApplicationUpdateInputs inputs;
  inputs.commands = commands;
  inputs.timing = ApplicationUpdateTiming{{}, {}, {3600s, 0s, 20s, 300s, 3600s, 3600s}};
  // Counts its own calls from zero and answers true once the list is used up, so extra probes add
  // no further change.
  inputs.probe_app_host = [&] {
    const int i = probes++;
    // The first answer waits for the first check, so the request cannot join it.
    if (i == 0) (void)commands->wait_calls(1);
    return i < static_cast<int>(answers.size()) ? static_cast<bool>(answers[i]) : true;
  };
  // Short steps let the probes follow each other quickly enough for the test.
  inputs.watcher_step = 1ms;
  commands->script_status({exited(0, status_text(false, true))});
  auto handle = start_application_updates(std::move(inputs));
  ASSERT_TRUE(commands->wait_calls(2));
  while (probes.load() < 6) std::this_thread::sleep_for(1ms);
  stop_application_updates(*handle);
  // The change from unreachable to reachable at the third probe asked for the second check. The
  // later probes found the host still reachable and asked for nothing, and neither did the loss of
  // it.
  EXPECT_EQ(commands->calls().size(), 2u);
}

// The window's commands over a worker in the managed state.
class UpdateWindowCommands : public UpdateWorker {
 protected:
  // Looks the command up by its name and runs its body as the window "main" would. The bodies are
  // made anew for each call, so whatever lasts between calls lives in the application's managed
  // state.
  std::expected<json::Value, std::string> call(const std::string& name, json::Object args = {}) {
    CommandBodies bodies;
    add_application_update_command_bodies(bodies);
    const CommandBody* body = bodies.find(name);
    EXPECT_NE(body, nullptr);
    return (*body)(CommandCall{app, name, "main", std::move(args)});
  }
  // A member of the derived fixture, hence destroyed before the sandbox, commands and records of
  // the base.
  testing::FakeApplication app;
};

TEST_F(UpdateWindowCommands, AnswerTheStateAFreshCheckLeft) {
  // No worker has been put into the managed state yet, so the commands have to answer with an
  // error and not fail on a null handle.
  for (const char* name : {"tray_check_application_updates", "tray_apply_application_update"}) {
    const auto answer = call(name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "application update supervisor is unavailable");
  }
  commands->script_status({exited(0, status_text(true, false))});
  auto handle = start();
  app.state().manage(handle);
  auto checked = call("tray_check_application_updates");
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->find("latest_version")->as_string(), "1.3.0");
  // Pins the number of fields the window receives: one added to or dropped from the projection has
  // to be matched here.
  EXPECT_EQ(checked->as_object().size(), 38u);

  auto refused = call("tray_apply_application_update");
  ASSERT_FALSE(refused.has_value());
  // Version 1.3.0 is available, yet the apply is refused, since the status says that it cannot be
  // applied automatically.
  EXPECT_EQ(refused.error(), "no app-owned update is available");

  // Only calls logged after this point are searched, so that the status calls of earlier steps
  // cannot pass for the check after the preference.
  const auto before = commands->calls().size();
  auto set = call("tray_set_application_updates", json::Object{{"enabled", json::Value(false)}});
  ASSERT_TRUE(set.has_value()) << set.error();
  const auto calls = commands->calls();
  const auto preference = std::find(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(), "preference off");
  ASSERT_NE(preference, calls.end());
  EXPECT_NE(std::find(preference, calls.end(), "status"), calls.end());

  stop_application_updates(*handle);
  // After the stop each command fails with its own text; the check's differs from that of the
  // other two.
  EXPECT_EQ(call("tray_apply_application_update").error(), "application update supervisor is stopping");
  EXPECT_EQ(call("tray_set_application_updates", json::Object{{"enabled", json::Value(true)}}).error(),
            "application update supervisor is stopping");
  EXPECT_EQ(call("tray_check_application_updates").error(), "application update check could not start");
}

TEST_F(UpdateWindowCommands, AnApplyHandedToTheRestartAsksForNoFurtherCheck) {
  // Keeps the worker from applying the update by itself. The apply asked for by the window goes
  // ahead all the same, so a user's request does not wait for the safe point.
  seen->safe = false;
  commands->script_status({exited(0, status_text(true, true))});
  commands->script_apply({exited(0, std::string(kHandoffStarted))});
  auto handle = start();
  app.state().manage(handle);
  ASSERT_TRUE(commands->wait_calls(1));
  ASSERT_TRUE(call("tray_check_application_updates").has_value());
  auto applied = call("tray_apply_application_update");
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->find("health")->as_string(), "restarting-for-update");
  // One check at start, one for the window, then the apply. A further check would run while the
  // tray is being replaced.
  EXPECT_EQ(commands->calls(), (std::vector<std::string>{"status", "status", "apply"}));
}

// Nine digits of a nanosecond count.
std::string nanoseconds(long count) {
  // Pads with zeros on the left, because the digits go behind a decimal point: 1234567 becomes
  // 001234567, where ".1234567" would mean 123456700 ns. The count must be between 0 and
  // 999999999, or the length of the padding would wrap.
  std::string digits = std::to_string(count);
  return std::string(9 - digits.size(), '0') + digits;
}

// The command-line operations against a stand-in `quillmesh`.
class UpdateCliCommands : public ::testing::Test {
 protected:
  // Installs the script as `quillmesh` and runs one apply against it with the real command runner.
  // Each call overwrites the script of the one before; `$STATE` in a script is the sandbox's state
  // directory.
  UpdateCommandOutcome apply(const std::string& script, std::chrono::milliseconds timeout = 20s) {
    testing::install_update_cli_stand_in(sandbox, script);
    return make_cli_update_commands(sandbox.state_dir())->apply_application_update(timeout, cancel);
  }
  // The process the journal names, or none if the file is not JSON or has no such field. The
  // schema number is not looked at, so it also finds a helper whose journal the apply did not
  // accept.
  std::optional<long> journal_pid() {
    auto doc = json::parse(sandbox.read("state/application-updates/transaction/transaction.json"));
    if (!doc || !doc->find("helper_pid")) return std::nullopt;
    return doc->find("helper_pid")->to_i64();
  }

  qm::testing::Sandbox sandbox;
  UpdateCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UpdateCliCommands, StatusAndPreferenceRunTheCommandLineWithTheUpdateEnvironment) {
  // Set in the test's own environment, so that "unset" in the output below shows it was taken out
  // for the command line and did not merely happen to be missing.
  sandbox.set_env("QM_SKILLS_OAUTH_REFRESH_OWNER", "tray");
  testing::install_update_cli_stand_in(sandbox,
                                       R"(echo "$*|${QM_SKILLS_NO_OAUTH_REFRESH}|${QM_SKILLS_OAUTH_REFRESH_OWNER-unset}"
[ "$3" = off ] && { echo "cannot record" >&2; exit 3; }
exit 0
)");
  const auto commands = make_cli_update_commands(sandbox.state_dir());
  const auto status = commands->query_update_status(20s, cancel);
  ASSERT_EQ(status.kind, Kind::completed);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.stdout_text, "update status --json --initialize-default|1|unset\n");
  const auto on = commands->set_update_preference(true, 20s, cancel);
  EXPECT_EQ(on.stdout_text, "update preference on --json|1|unset\n");
  // The third argument is "off", which makes the script fail; its exit code and stderr end up in a
  // single line of text.
  const auto off = update_command_result(commands->set_update_preference(false, 20s, cancel));
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.text, "update command exited 3: cannot record");

  // A flag set before the call is enough: the commands report a cancel and not the output the
  // script would give.
  cancel->store(true);
  EXPECT_EQ(commands->query_update_status(20s, cancel).kind, Kind::canceled);
  EXPECT_EQ(commands->apply_application_update(20s, cancel).kind, Kind::canceled);
}

TEST_F(UpdateCliCommands, NoCommandLineProgramIsReportedAsUnavailable) {
  const auto commands = make_cli_update_commands(sandbox.state_dir());
  EXPECT_EQ(update_command_result(commands->query_update_status(20s, cancel)).text, "Quillmesh CLI is unavailable");
  EXPECT_EQ(update_command_result(commands->apply_application_update(20s, cancel)).text,
            "Quillmesh CLI is unavailable");
}

TEST_F(UpdateCliCommands, ApplyWaitsForTheHelperToNameItselfInTheJournal) {
  // A journal an earlier apply left, naming another process.
  sandbox.write("state/application-updates/transaction/transaction.json", R"({"schema":1,"helper_pid":1})");
  // The old journal lies there for 0.6 s before the helper writes its own process number. An apply
  // that accepted just any journal would report the hand-off too early, with process 1 in it.
  const auto outcome = apply(R"(sleep 0.6
printf '{"schema":1,"helper_pid":%d}' $$ > "$STATE/application-updates/transaction/transaction.json"
sleep 3
)");
  ASSERT_EQ(outcome.kind, Kind::completed);
  // The script prints nothing on stdout: this text is put in by the apply once it recognises the
  // helper in the journal.
  EXPECT_EQ(outcome.stdout_text, kHandoffStarted);
  const auto pid = journal_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_NE(*pid, 1);
  // The helper runs on after the hand-off.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST_F(UpdateCliCommands, ApplyFailureReasons) {
  // The common end of two scripts, which set NEXT first. The reason comes from this file and not
  // from the helper's stderr, and a next action that is not empty is added after a space.
  const std::string recorded =
      R"(printf '{"status":"failed","diagnostic":"signature mismatch","next_action":"%s"}' "$NEXT" > "$STATE/application-updates/last-apply.json"
exit 1
)";
  const std::string no_reason = "the update helper stopped before it changed the application and recorded no reason";
  struct Case {
    const char* name;
    std::string script;
    // None when the helper was ended by a signal, as there is no exit code then.
    std::optional<int> code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"reason and next action", "NEXT='Retry later.'\n" + recorded, 1, "signature mismatch Retry later."},
      {"reason alone", "NEXT=''\n" + recorded, 1, "signature mismatch"},
      {"nothing recorded", "exit 4\n", 4, no_reason},
      {"a signal", "kill -9 $$\n", std::nullopt, no_reason},
      {"success", "exit 0\n", 0, ""},
  };
  for (const auto& c : cases) {
    // The scripts write into this folder without making it themselves.
    std::filesystem::create_directories(sandbox.path("state/application-updates"));
    const auto outcome = apply(c.script);
    ASSERT_EQ(outcome.kind, Kind::completed) << c.name;
    EXPECT_EQ(outcome.exit_code, c.code) << c.name;
    EXPECT_EQ(outcome.stderr_text, c.reason) << c.name;
    EXPECT_EQ(outcome.stdout_text, "") << c.name;
    // Keeps the cases apart: a recorded reason must not lie there for the next one.
    std::filesystem::remove(sandbox.path("state/application-updates/last-apply.json"));
  }
}

TEST_F(UpdateCliCommands, AFailureFileTheHelperLeftAloneIsNoReason) {
  // Left by an earlier apply. The helper below fails without touching it, so its reason must not
  // be given for the new failure.
  sandbox.write("state/application-updates/last-apply.json",
                R"({"status":"failed","diagnostic":"an earlier failure","next_action":""})");
  auto outcome = apply("exit 1\n");
  EXPECT_EQ(outcome.stderr_text, "the update helper stopped before it changed the application and recorded no reason");
  // Rewritten within the same time stamp, the new content counts.
  const std::string path = sandbox.path("state/application-updates/last-apply.json");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The script sets the file's time back to the old one, down to the nanosecond. A comparison of
  // times alone would take the file for unchanged, so the apply has to notice the new content.
  outcome = apply(
      "printf '{\"status\":\"failed\",\"diagnostic\":\"a new failure\"}' > "
      "\"$STATE/application-updates/last-apply.json\"\n"
      "touch -d @" +
      std::to_string(before.st_mtim.tv_sec) + "." + nanoseconds(before.st_mtim.tv_nsec) +
      " \"$STATE/application-updates/last-apply.json\"\nexit 1\n");
  EXPECT_EQ(outcome.stderr_text, "a new failure");
}

TEST_F(UpdateCliCommands, AHelperThatNeverHandsOffIsLeftRunningAtTheDeadline) {
  // Names itself in the journal, but with schema 2, which does not count as a hand-off. The helper
  // sleeps far beyond the deadline of 1 s, so the apply has to give up waiting.
  const auto outcome = apply(R"(printf '{"schema":2,"helper_pid":%d}' $$ > "$STATE/helper.json"
mkdir -p "$STATE/application-updates/transaction"
printf '{"schema":2,"helper_pid":%d}' $$ > "$STATE/application-updates/transaction/transaction.json"
sleep 30
)",
                             1s);
  ASSERT_EQ(outcome.kind, Kind::completed);
  // The helper has not ended, so there is no exit code. It is not killed either, as it could be in
  // the middle of its work; the test ends it below.
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_EQ(outcome.stderr_text,
            "the update helper did not report its handoff within 1 seconds; the installed release keeps running");
  const auto pid = journal_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

// A status of a package-managed installation.
std::string package_status(const std::string& action, const std::string& mechanism, bool update) {
  // Starts from the app-owned status and swaps two values. The quotes are part of the search text,
  // so that only a complete JSON string matches, and both texts must be present in what
  // status_text() gives.
  std::string text = status_text(update, false);
  const auto put = [&](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  put("\"app-owned-updater\"", "\"" + mechanism + "\"");
  put("\"apply-automatically\"", "\"" + action + "\"");
  return text;
}

// The package commands with a recording platform.
class UpdatePackageCommands : public UpdateWindowCommands {
 protected:
  // Replaces the clipboard, the dialogs and the terminal with recorders whose answers the tests
  // set through the members below.
  void SetUp() override {
    PackageUpdatePlatform platform;
    platform.write_clipboard = [this](const std::string& text) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      if (clipboard_broken) return std::unexpected(std::string("no display"));
      clipboard = text;
      return {};
    };
    platform.confirm = [this](shell::Application&, const std::string& title, const std::string& message,
                              const std::string& confirm, const std::string& cancel) {
      std::lock_guard lock(mutex);
      dialogs.push_back(title + "|" + message + "|" + confirm + "|" + cancel);
      // The dialog was added just before, so its index is size - 1 and picks the answer at the
      // same place. No answers at all means Cancel; otherwise there must be one for each dialog
      // since `dialogs` was last cleared.
      return answers.empty() ? false : answers[dialogs.size() - 1];
    };
    platform.launch_terminal = [this](const wake::TerminalLaunchRequest& request) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Recorded before the failure is returned, so `launched` also holds attempts that found no
      // terminal.
      launched.push_back(request);
      if (!terminal) return std::unexpected(std::string("no terminal application was found"));
      return {};
    };
    // Brings the check after the terminal launch forward, so that a test can wait for it.
    platform.follow_up_delay = 1ms;
    add_package_update_command_bodies(bodies, std::move(platform));
  }
  std::expected<json::Value, std::string> package_call(const std::string& name) {
    return (*bodies.find(name))(CommandCall{app, name, "main", {}});
  }

  CommandBodies bodies;
  std::mutex mutex;
  std::string clipboard;
  bool clipboard_broken = false;
  std::vector<std::string> dialogs;
  std::vector<bool> answers;
  std::vector<wake::TerminalLaunchRequest> launched;
  bool terminal = true;
};

TEST_F(UpdatePackageCommands, CopyTheUpgradeCommandOfThePackageManager) {
  EXPECT_EQ(package_call("tray_copy_package_update_command").error(), "application update supervisor is unavailable");
  struct Case {
    std::string action;
    // What must be on the clipboard; empty means that the command has to be refused for this
    // action.
    std::string copied;
  };
  const std::vector<Case> cases = {
      {"apt-upgrade", "quillmesh update package"},
      {"dnf-upgrade", "quillmesh update package"},
      {"homebrew-upgrade", "brew upgrade --cask halvorn-labs/tap/quillmesh"},
      {"restart", ""},
      {"repair", ""},
      {"none", ""},
      {"apply-automatically", ""},
  };
  for (const auto& c : cases) {
    commands = std::make_shared<ScriptedCommands>();
    // No update is available in any of these cases: copying the command depends on the action
    // alone, whereas opening the terminal also needs an update.
    commands->script_status({exited(0, package_status(c.action, "apt", false))});
    auto handle = start();
    // Each case has an application of its own for its worker, and `app` stays without one until
    // the clipboard failure below.
    testing::FakeApplication installation;
    installation.state().manage(handle);
    ASSERT_FALSE(request_application_update_check(*handle));
    clipboard.clear();
    const auto copied = (*bodies.find("tray_copy_package_update_command"))(
        CommandCall{installation, "tray_copy_package_update_command", "main", {}});
    if (c.copied.empty()) {
      ASSERT_FALSE(copied.has_value()) << c.action;
      EXPECT_EQ(copied.error(), "this installation has no package-manager command") << c.action;
    } else {
      ASSERT_TRUE(copied.has_value()) << c.action << ": " << copied.error();
      EXPECT_TRUE(copied->is_null());
      EXPECT_EQ(clipboard, c.copied) << c.action;
    }
  }
  commands->script_status({exited(0, package_status("apt-upgrade", "apt", false))});
  auto handle = start();
  app.state().manage(handle);
  ASSERT_FALSE(request_application_update_check(*handle));
  clipboard_broken = true;
  EXPECT_EQ(package_call("tray_copy_package_update_command").error(), "the clipboard write failed: no display");
}

TEST_F(UpdatePackageCommands, OpenTheTerminalAfterACheckAndAConfirmation) {
  commands->script_status({exited(0, package_status("dnf-upgrade", "dnf", true))});
  auto handle = start();
  app.state().manage(handle);
  // Lets the check at start begin first, so that the one made by the command counts as a separate
  // call.
  ASSERT_TRUE(commands->wait_calls(1));
  answers = {true};
  const auto opened = package_call("tray_open_package_update_terminal");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0],
            "Update Quillmesh in Terminal|DNF owns updates for this installation.\n\nInstalled: 1.2.0\nAvailable: "
            "1.3.0\n\nQuillmesh will open Terminal and run:\n\nquillmesh update package\n\nDNF owns the update and "
            "rollback.|Update in Terminal|Cancel");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, "quillmesh");
  // The program and its arguments are handed over separately, not as one line for a shell to
  // split.
  EXPECT_EQ(launched[0].args, (std::vector<std::string>{"update", "package"}));
  EXPECT_EQ(launched[0].working_directory, ensure_usable_home().home.value_or(""));
  EXPECT_TRUE(launched[0].env.empty());
  // The check before the dialog and the follow-up afterwards.
  EXPECT_TRUE(commands->wait_calls(3));

  // Cancelled: nothing is launched.
  answers = {false, false};
  // Cleared together with the new answers, because an answer is found by the number of dialogs
  // shown so far.
  dialogs.clear();
  // Cancelling is an ordinary end and gives null, not an error.
  EXPECT_TRUE(package_call("tray_open_package_update_terminal")->is_null());
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(UpdatePackageCommands, NoTerminalOffersTheCommandToCopy) {
  commands->script_status({exited(0, package_status("homebrew-upgrade", "homebrew-cask", true))});
  auto handle = start();
  app.state().manage(handle);
  terminal = false;
  // The first answer agrees to open the terminal, the second to copy the command after that has
  // failed.
  answers = {true, true};
  ASSERT_TRUE(package_call("tray_open_package_update_terminal").has_value());
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1],
            "Terminal is unavailable|Quillmesh could not open a supported Terminal.\n\nCopy this fixed command "
            "instead?\n\nbrew upgrade --cask halvorn-labs/tap/quillmesh|Copy command|Cancel");
  EXPECT_EQ(clipboard, "brew upgrade --cask halvorn-labs/tap/quillmesh");
  // The terminal is asked to run `quillmesh update package` for this package manager too, while
  // the text offered for copying is its own upgrade command.
  EXPECT_EQ(launched.at(0).args, (std::vector<std::string>{"update", "package"}));

  dialogs.clear();
  answers = {true, false};
  // With the copy declined as well, the user has got nothing, so the reason for the failure is
  // returned as an error. After a copy the same failure counts as success.
  EXPECT_EQ(package_call("tray_open_package_update_terminal").error(),
            "could not open a supported terminal: no terminal application was found");
}

TEST_F(UpdatePackageCommands, NoPackageManagedUpdateShowsNoDialog) {
  commands->script_status({exited(0, package_status("apt-upgrade", "apt", false))});
  auto handle = start();
  app.state().manage(handle);
  EXPECT_EQ(package_call("tray_open_package_update_terminal").error(),
            "no package-managed application update is available");
  // The check comes before the first question, so the user is not asked about an update that does
  // not exist.
  EXPECT_TRUE(dialogs.empty());
  stop_application_updates(*handle);
  EXPECT_EQ(package_call("tray_open_package_update_terminal").error(), "the package update check could not start");
}

// A registration that fails or succeeds as the test says.
class ScriptedInstall final : public DesktopInstall {
 public:
  // Has three results: an error if the registration could not be carried out, a text if it ran and
  // reported a problem, and an empty optional if all went well.
  std::expected<std::optional<std::string>, std::string> run_preflight(Application&) override { return next; }
  std::expected<std::optional<std::string>, std::string> next = std::optional<std::string>();
};

TEST_F(UpdatePackageCommands, ConvergeReportsTheRegistrationOutcome) {
  // Without the managed state there is nothing to register with, and this is the one case here
  // where the call itself fails.
  EXPECT_EQ(package_call("tray_converge_package_cli").error(), "tray state is unavailable");
  auto install = std::make_shared<ScriptedInstall>();
  auto subsystems = std::make_shared<Subsystems>();
  subsystems->desktop_install = install;
  app.state().manage(subsystems);
  app.state().manage(std::make_shared<TrayServices>());
  app.state().manage(std::make_shared<notify::CliConvergence>());
  struct Case {
    std::expected<std::optional<std::string>, std::string> outcome;
    // Both kinds of failure end up as the same plain text, and success as null.
    json::Value error;
  };
  const std::vector<Case> cases = {
      {std::unexpected(std::string("the desktop package does not contain quillmesh")),
       json::Value("the desktop package does not contain quillmesh")},
      {std::optional<std::string>("packaged toolkit registration failed"),
       json::Value("packaged toolkit registration failed")},
      {std::optional<std::string>(), json::Value()},
  };
  for (const auto& c : cases) {
    install->next = c.outcome;
    const auto answer = package_call("tray_converge_package_cli");
    // A failed registration is still an answer: the window gets the full report, with the failure
    // in one field of it.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->is_object());
    ASSERT_FALSE(answer->as_object().empty());
    // Checks the order too: the object keeps its members in the order they were added, and this
    // one comes first.
    EXPECT_EQ(answer->as_object().members()[0].first, "bundled");
    EXPECT_EQ(*answer->find("converge_error"), c.error);
  }
}

}  // namespace
}  // namespace qm::tray::updates
