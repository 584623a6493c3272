/*
 * Drives the diagnostics reporter from session marker to upload against a sandboxed state
 * directory and outbox. The reporter tests start it through a shared fixture, wait for its running
 * flag, record signals, and poll the outbox until the expected number of events is stored. Its
 * monotonic time comes from a counter that the tests advance by hand, so minute windows and retry
 * delays need no real waiting. TearDown stops with Exit, so a reporter that a test leaves running
 * ends before the fixture members it uses are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/diagnostics/reporter.hpp"
#include "testing/sandbox.hpp"

namespace qm::diagnostics {
namespace {

const std::string kRelease = "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567";

TEST(DiagnosticSessionMarker, WritesAndReadsBothForms) {
  SessionMarker marker;
  marker.event_id = "0123456789abcdef0123456789abcdef";
  marker.release = kRelease;
  marker.started_at = 1700000000;
  const std::string text = serialize_session_marker(marker);
  // Platform and arch are not set above, so the expected text also pins the values a marker
  // carries without them.
  EXPECT_EQ(text, R"({"schema":1,"event_id":"0123456789abcdef0123456789abcdef","release":")" + kRelease +
                      R"(","started_at":1700000000,"platform":"linux","arch":"x86_64"})");
  EXPECT_TRUE(parse_session_marker(text).has_value());
  // The array form holds the same six values by position: schema, event id, release, start time,
  // platform, arch.
  EXPECT_TRUE(parse_session_marker(R"([1,"0123456789abcdef0123456789abcdef",")" + kRelease +
                                   R"(",1700000000,"linux","aarch64"])")
                  .has_value());
  // Cutting the closing brace lets another member be appended. An unknown key is tolerated, while
  // a repeated known key or a byte after the closing brace is refused.
  EXPECT_TRUE(parse_session_marker(text.substr(0, text.size() - 1) + R"(,"other":true})").has_value());
  EXPECT_FALSE(parse_session_marker(text.substr(0, text.size() - 1) + R"(,"schema":1})").has_value());
  EXPECT_FALSE(parse_session_marker(text + "x").has_value());
  EXPECT_FALSE(parse_session_marker(R"({"schema":1})").has_value());
}

class DiagnosticReporter : public testing::SandboxTest {
 protected:
  void SetUp() override {
    state = sandbox.path("state");
    outbox = sandbox.path("data/app/diagnostics-v1");
    sandbox.write("state/active", "production\n");
    // Just the parent "data" is created here; "app/diagnostics-v1" below it is left for the
    // reporter to make.
    std::filesystem::create_directories(sandbox.path("data"));
    config.outbox_dir = outbox;
    config.state_dir = state;
    config.release = kRelease;
    // The reporter may call this from its own thread, so the list is written under the mutex and
    // tests lock it before reading.
    config.on_enabled = [this](bool on) {
      std::lock_guard lock(mutex);
      enabled.push_back(on);
    };
  }
  // Also runs after tests that have already stopped the reporter or never started one, so an extra
  // stop with Exit must do no harm.
  void TearDown() override { stop_diagnostics(&config, StopReason::Exit); }

  ReporterOptions options() {
    ReporterOptions o;
    // A short wait for signals keeps the reporter's loop turning, so a change of `mono` is noticed
    // after milliseconds.
    o.receive_wait = std::chrono::milliseconds(5);
    o.monotonic = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(mono.load())); };
    return o;
  }
  bool wait_for(const std::function<bool()>& done) {
    // Gives up after 12000 sleeps of 5 ms, about a minute. The last call of `done` decides the
    // result, so a condition met during the final sleep still counts.
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
  bool wait_running() {
    return wait_for([&] {
      // The handle is an optional guarded by this lock; it is tested for presence before its flag
      // is read.
      std::lock_guard lock(config.reporter_lock);
      return config.reporter && config.reporter->running->load();
    });
  }
  std::size_t stored() const { return list_diagnostic_outbox(outbox).size(); }
  static DiagnosticSignal signal(DiagnosticCode code, std::int32_t exit_code = 1) {
    DiagnosticSignal s;
    s.code = code;
    s.component = DiagnosticComponent::Cli;
    s.exit_code = exit_code;
    return s;
  }

  std::string state;
  std::string outbox;
  DiagnosticsConfig config;
  // Fake monotonic seconds, atomic because the reporter reads them while the test advances them.
  std::atomic<std::int64_t> mono{1000};
  std::mutex mutex;
  std::vector<bool> enabled;
};

TEST_F(DiagnosticReporter, DeduplicatesPerMinuteAndKeepsEventsOnExit) {
  start_diagnostics_reporter(&config, options());
  ASSERT_TRUE(wait_running());
  EXPECT_TRUE(std::filesystem::exists(outbox + "/session-active"));
  EXPECT_EQ(std::filesystem::status(outbox).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The hundred signals differ in exit code alone and share one fake second. If the exit code took
  // part in the comparison, the exact counts below would be exceeded.
  for (int i = 0; i < 100; ++i) record_diagnostic_event(&config, signal(DiagnosticCode::ChildTimeout, i));
  ASSERT_TRUE(wait_for([&] { return stored() == 1; }));
  // Another code within the same minute is stored, so the limit applies per code and not to the
  // reporter as a whole.
  record_diagnostic_event(&config, signal(DiagnosticCode::WorkerFailed));
  ASSERT_TRUE(wait_for([&] { return stored() == 2; }));
  // Moves the clock from 1000 to 1060: a repeat exactly 60 seconds later already counts as new.
  mono += 60;
  record_diagnostic_event(&config, signal(DiagnosticCode::ChildTimeout));
  ASSERT_TRUE(wait_for([&] { return stored() == 3; }));

  stop_diagnostics(&config, StopReason::Exit);
  EXPECT_FALSE(std::filesystem::exists(outbox + "/session-active"));
  EXPECT_EQ(stored(), 3U);
  std::lock_guard lock(mutex);
  // At least two calls are required, true first and false last; calls in between are left open.
  ASSERT_GE(enabled.size(), 2U);
  EXPECT_TRUE(enabled.front());
  EXPECT_FALSE(enabled.back());
}

TEST_F(DiagnosticReporter, WithdrawDeletesEverythingEvenWithoutAReporter) {
  start_diagnostics_reporter(&config, options());
  ASSERT_TRUE(wait_running());
  record_diagnostic_event(&config, signal(DiagnosticCode::ChildTimeout));
  ASSERT_TRUE(wait_for([&] { return stored() == 1; }));
  stop_diagnostics(&config, StopReason::Withdraw);
  EXPECT_EQ(stored(), 0U);
  EXPECT_FALSE(std::filesystem::exists(outbox + "/session-active"));

  // With the reporter already stopped, the event is written straight to the outbox to stand for
  // one left by an earlier run.
  Event left = build_diagnostic_event(kRelease, signal(DiagnosticCode::ChildTimeout));
  store_diagnostic_event(outbox, left);
  ASSERT_EQ(stored(), 1U);
  {
    // The lock must be released before the stop below: the callback takes the same mutex, and
    // holding it here would deadlock.
    std::lock_guard lock(mutex);
    enabled.clear();
  }
  stop_diagnostics(&config, StopReason::Withdraw);
  EXPECT_EQ(stored(), 0U);
  std::lock_guard lock(mutex);
  // Withdrawing without a reporter still reports the disabled state, exactly once.
  EXPECT_EQ(enabled, std::vector<bool>{false});
}

TEST_F(DiagnosticReporter, NotEligibleWithdrawsInsteadOfStarting) {
  // With "staging" in place of "production", a start acts as a withdrawal: no handle is set and
  // the event stored beforehand is deleted.
  sandbox.write("state/active", "staging");
  std::filesystem::create_directories(outbox);
  store_diagnostic_event(outbox, build_diagnostic_event(kRelease, signal(DiagnosticCode::ChildTimeout)));
  ASSERT_EQ(stored(), 1U);
  start_diagnostics_reporter(&config, options());
  EXPECT_FALSE(config.reporter.has_value());
  EXPECT_EQ(stored(), 0U);
}

TEST_F(DiagnosticReporter, AnUncleanPreviousSessionIsReportedOnce) {
  std::filesystem::create_directories(outbox);
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string marker = R"({"schema":1,"event_id":")" + id + R"(","release":")" + kRelease +
                             R"(","started_at":1700000000,"platform":"linux","arch":"aarch64"})";
  // The temporary stream closes at the end of the statement, so the marker is on disk before the
  // session begins.
  std::ofstream(outbox + "/session-active") << marker;
  ASSERT_TRUE(begin_diagnostics_session(outbox, kRelease));
  // The event takes its id from the marker and is stored under that id, which is why its file name
  // is known here. The arch checked below is the marker's too.
  auto event = read_diagnostic_event(outbox + "/" + id + ".json");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->code, DiagnosticCode::PreviousUnclean);
  EXPECT_EQ(event->operation, DiagnosticOperation::Startup);
  EXPECT_EQ(event->arch, DiagnosticArch::Aarch64);
  EXPECT_FALSE(event->source_file.has_value());
  // Read again: still one event.
  std::ofstream(outbox + "/session-active", std::ios::trunc) << marker;
  // The same marker yields the same event id, hence the same file, and the count stays at one.
  ASSERT_TRUE(begin_diagnostics_session(outbox, kRelease));
  EXPECT_EQ(stored(), 1U);

  // Start times outside the accepted range: 1700000000 passed above, so 1699999999 is one second
  // too early, and the other value is too far ahead. The session still begins, but no event is
  // made from the marker.
  for (const std::string& bad : {std::string("1699999999"), std::string("99999999999")}) {
    // Clears the event stored by the earlier part, which would otherwise be counted below.
    purge_diagnostic_outbox(outbox);
    std::string text = marker;
    text.replace(text.find("1700000000"), 10, bad);
    std::ofstream(outbox + "/session-active", std::ios::trunc) << text;
    ASSERT_TRUE(begin_diagnostics_session(outbox, kRelease));
    EXPECT_EQ(stored(), 0U) << bad;
  }
  // A directory in the marker's place fails the session start.
  std::filesystem::remove(outbox + "/session-active");
  std::filesystem::create_directory(outbox + "/session-active");
  EXPECT_FALSE(begin_diagnostics_session(outbox, kRelease));
}

TEST_F(DiagnosticReporter, SendsOneAtATimeAndBacksOff) {
  std::mutex sent_mutex;
  std::vector<std::int64_t> attempts;
  std::atomic<int> fail{1};
  ReporterOptions o = options();
  // Stands in for the upload: notes the fake time of the attempt and fails until `fail` is
  // cleared.
  o.send = [&](const Event&, const std::atomic<std::uint8_t>&) {
    std::lock_guard lock(sent_mutex);
    attempts.push_back(mono.load());
    return fail.load() != 0 ? CrashReportOutcome{CrashReportOutcomeKind::RetryLater}
                            : CrashReportOutcome{CrashReportOutcomeKind::Delivered};
  };
  start_diagnostics_reporter(&config, o);
  ASSERT_TRUE(wait_running());
  record_diagnostic_event(&config, signal(DiagnosticCode::ChildTimeout));
  const auto count = [&] {
    std::lock_guard lock(sent_mutex);
    return attempts.size();
  };
  ASSERT_TRUE(wait_for([&] { return count() == 1; }));
  // The wait doubles from 10 seconds and is capped at 300, where 320 would come next. The first
  // attempt is at 1000, so at 1009 nothing may be sent and at 1010 the second attempt must follow.
  for (const int step : {10, 20, 40, 80, 160, 300, 300}) {
    const std::size_t before = count();
    mono += step - 1;
    // Real time for several turns of the reporter's loop, so an attempt made too early would show
    // up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(count(), before) << step;
    mono += 1;
    ASSERT_TRUE(wait_for([&] { return count() == before + 1; })) << step;
  }
  // Cleared before the clock moves; in the other order the due attempt could still fail and start
  // another wait of 300 seconds.
  fail = 0;
  mono += 300;
  ASSERT_TRUE(wait_for([&] { return stored() == 0; }));
  // The sender writes to this test's locals: the reporter stops before they go.
  stop_diagnostics(&config, StopReason::Exit);
}

}  // namespace
}  // namespace qm::diagnostics
