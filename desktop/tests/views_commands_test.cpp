// The rooms and skills window commands and the skills publication through
// the tray's dispatcher and a real supervisor worker whose skills list and
// runtime report runners are scripted: the answers, the errors, the
// "skills-projection" events, the desktop notifications the worker hands to
// its platform, the tray menu refresh and the runtime report queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/views/skills_publication.hpp"
#include "desktop/views/views_commands.hpp"
#include "testing/run.hpp"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;

// A reply flattened for comparison: with ok set, text is the result as compact JSON, so an empty
// result reads "null"; otherwise text is the error message.
struct Answer {
  bool ok = false;
  std::string text;
};

// Sends one command through the dispatcher and blocks until its reply arrives. It runs no main
// tasks while it waits, so a body whose answer depended on one would hang here. The body has to
// reply exactly once: a second reply would set the promise twice and throw, and no reply leaves
// the wait without an end, because this function itself keeps the promise alive.
Answer call(shell::Application& app, const std::string& command, const std::string& args) {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  {
    shell::Invocation invocation;
    invocation.command = command;
    // The parse result is dereferenced directly, so args must be valid JSON text.
    invocation.args = *json::parse(args);
    invocation.webview_label = "main";
    invocation.reply = std::make_shared<shell::Reply>([answered](shell::ReplyValue value) {
      answered->set_value(Answer{value.has_value(), value ? json::write_compact(*value) : value.error()});
    });
    // The bodies and the invocation are gone at the end of this scope, before the wait. A reply
    // from another thread still works because the callback shares ownership of the promise.
    CommandBodies bodies;
    views::add_views_command_bodies(bodies);
    // True means that the command was recognised and handled. Failures still count as handled and
    // come back through the reply.
    EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  }
  return future.get();
}

// Compared as exact text, so the member order and the compact spacing matter. Note that checking
// is already true before a check has run.
constexpr const char* kPolling =
    R"({"phase":{"kind":"polling"},"last_successful_check_at":0,"checking":true,"in_flight_update_count":0})";

TEST(ViewsCommands, WithoutASupervisor) {
  FakeApplication app;
  for (const char* command : {"tray_skills_snapshot", "tray_joined_rooms_snapshot"}) {
    const auto answer = call(app, command, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "skills supervisor is unavailable") << command;
  }
  EXPECT_EQ(call(app, "tray_check_skills", R"({"attended":true})").text, "skills supervisor is unavailable");
  // A reported count has nobody to go to here, yet the command succeeds with null instead of
  // giving the error the others give.
  const auto report = call(app, "tray_report_skills_update", R"({"count":2})");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.text, "null");
}

// There is no supervisor, so a tray_check_skills body that ran would answer with the unavailable
// error; another text proves that the arguments were refused first. The tray_report_skills_update
// body would succeed here, so for that command the failed answer is the proof. The cases cover
// missing, mistyped, negative and fractional values.
TEST(ViewsCommands, ArgumentsAreCheckedBeforeTheBody) {
  FakeApplication app;
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"tray_check_skills", "{}"},
                                                        {"tray_check_skills", R"({"attended":"yes"})"},
                                                        {"tray_report_skills_update", R"({"count":-1})"},
                                                        {"tray_report_skills_update", R"({"count":1.5})"},
                                                        {"tray_report_skills_update", "{}"}}) {
    const auto answer = call(app, command, args);
    EXPECT_FALSE(answer.ok) << command << args;
    EXPECT_NE(answer.text, "skills supervisor is unavailable") << command << args;
  }
}

class TrayMenuRecorder final : public TrayIcon {
 public:
  std::expected<void, std::string> build_menu(Application&, bool, const SupervisorStatus&,
                                              const std::shared_ptr<AttentionState>&) override {
    return {};
  }
  std::expected<void, std::string> create_icon(Application&, const TrayIconSpec&) override { return {}; }
  void rebuild_menu(Application&, bool) override { ++rebuilds; }
  // Atomic, so a rebuild on another thread can be counted while a test reads the number.
  std::atomic<int> rebuilds{0};
};

// One skill with two client entries, of which just the first has update_available set. The tests
// expect an update_count of 1 from it, and api_base as the argument of the runtime report.
const std::string kUpdateDocument =
    R"({"schema":1,"api_base":"https://app.quillmesh.test","workspace":"team-a","skills":[)"
    R"({"slug":"notes","name":"Notes","version":"1.2.0","clients":{)"
    R"("claude":{"state":"installed","installed":true,"update_available":true},)"
    R"("codex":{"state":"","installed":false,"update_available":false}}}]})";

// Builds a real supervisor but leaves its worker thread unstarted until start(). A test can
// therefore change report_code, renderer_claimed or stopping first, without racing the worker.
class ViewsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    job = supervisor::make_job_supervisor();
    SupervisorInputs inputs;
    inputs.timing.durations = {30s, 900s, 15s, 300s, 5s, 300s, 3s};
    inputs.timing.jitter_ms = [] { return 0; };
    handle = job->build(app, inputs);
    ASSERT_TRUE(handle);
    // The commands find the supervisor through the application's managed state; without this they
    // answer that it is unavailable.
    app.state().manage(handle);
    app.state().manage(std::make_shared<TrayServices>());
    auto subsystems = std::make_shared<Subsystems>();
    subsystems->skills_view = std::make_shared<views::TraySkillsView>();
    subsystems->tray_icon = menu;
    app.state().manage(subsystems);
    // The hooks below are replaced before the worker exists, so it runs with the scripted ones
    // from its first refresh.
    ticks = supervisor::supervisor_ticks(*handle);
    core = supervisor::supervisor_core(*handle);
    ticks->platform = platform;
    {
      // Skills update notifications are off until the user turns them on.
      std::lock_guard lock(ticks->engine_mutex);
      ticks->engine.state.notification_preferences.skills_updates = true;
    }
    ticks->publish_presence = [] {};
    // A fixed clock lets a test compare last_successful_check_at exactly.
    ticks->unix_now = [] { return std::uint64_t{1'800'000'000}; };
    // Called from the worker while tests read the records, hence the lock. It captures the
    // fixture, as does the report runner below.
    ticks->skills_list = [this](bool attended, std::chrono::milliseconds, const supervisor::CancelFlag&) {
      std::lock_guard lock(mutex);
      lists.push_back(attended);
      return supervisor::CliJobOutput{supervisor::JobExited{skills_stdout, "", 0}};
    };
    ticks->runtime_report = [this](const std::string& base, std::chrono::milliseconds, const supervisor::CancelFlag&) {
      std::lock_guard lock(mutex);
      reports.push_back(base);
      return supervisor::CliJobOutput{supervisor::JobExited{"", "", report_code}};
    };
  }
  // The worker must stop before the fixture's members are destroyed, since the scripted runners
  // use them. The handle is null when the assertion in SetUp failed, as TearDown still runs then.
  // Main tasks left in the queue are run last.
  void TearDown() override {
    if (handle) job->stop(*handle);
    app.run_main_tasks();
  }
  void start() {
    std::lock_guard lock(handle->worker_join_mutex);
    handle->worker_thread = (*handle->worker_start)();
  }
  // Returns a copy taken under the lock, because the worker may append at any moment.
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return reports;
  }
  // Keeps the order of emission, so the last element is the latest projection.
  std::vector<std::pair<std::string, json::Value>> projections() {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& e : app.emitted) {
      if (e.first == "skills-projection") out.push_back(e);
    }
    return out;
  }

  FakeApplication app;
  std::shared_ptr<Supervisor> job;
  std::shared_ptr<SupervisorHandle> handle;
  std::shared_ptr<supervisor::TickContext> ticks;
  std::shared_ptr<supervisor::SupervisorCore> core;
  std::shared_ptr<TrayMenuRecorder> menu = std::make_shared<TrayMenuRecorder>();
  std::shared_ptr<supervisor::RecordingNotificationPlatform> platform =
      std::make_shared<supervisor::RecordingNotificationPlatform>();
  // Guards lists and reports.
  std::mutex mutex;
  std::string skills_stdout = kUpdateDocument;
  // Exit code of the scripted runtime report; nonzero makes the report fail.
  int report_code = 0;
  std::vector<bool> lists;
  std::vector<std::string> reports;
};

TEST_F(ViewsWorker, BeforeAnyCheckTheSnapshotIsPollingAndAStoppedSupervisorChecksNothing) {
  EXPECT_EQ(call(app, "tray_skills_snapshot", "{}").text, kPolling);
  const auto rooms = call(app, "tray_joined_rooms_snapshot", "{}");
  EXPECT_EQ(rooms.text, R"({"status_label":"","total_count":0,"entries":[],"stale":false})");
  // No worker is running in this test, so the check has to be refused by the command itself, and
  // the skills list runner is not called.
  handle->stopping = true;
  const auto check = call(app, "tray_check_skills", R"({"attended":true})");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.text, "native Skills check failed to start");
  EXPECT_TRUE(lists.empty());
}

TEST_F(ViewsWorker, ACheckPublishesNotifiesOnceAndReportsTheRuntimeOnce) {
  start();
  const auto check = call(app, "tray_check_skills", R"({"attended":false})");
  ASSERT_TRUE(check.ok) << check.text;
  const auto parsed = json::parse(check.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("phase")->find("kind")->as_string(), "ready");
  EXPECT_EQ(parsed->find("phase")->find("snapshot")->find("update_count")->to_u64(), 1u);
  EXPECT_EQ(parsed->find("last_successful_check_at")->to_u64(), 1'800'000'000u);
  EXPECT_FALSE(parsed->find("checking")->as_bool());

  // The worker's first refresh changed the status: the update notification
  // went to the worker's platform, once, and the tray menu was rebuilt.
  ASSERT_TRUE(qm::testing::wait_until([&] {
    // Queued main tasks are run on every poll, because the work that leads to the notification may
    // be waiting there.
    app.run_main_tasks();
    return !platform->shown().empty();
  }));
  const auto shown = platform->shown();
  EXPECT_EQ(shown[0].title, "1 skill update or install option available");
  EXPECT_EQ(shown[0].body, "Open Quillmesh to review and apply them.");
  EXPECT_EQ(shown[0].category, attention::NotificationCategory::skills_updates);
  // A lower bound, as the test does not fix how many refreshes lead to a rebuild.
  EXPECT_GE(menu->rebuilds.load(), 1);
  // The same document was reported once, for its API base.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !reported().empty(); }));
  (void)call(app, "tray_check_skills", R"({"attended":true})");
  // The second check publishes an unchanged document, so both the report list and the
  // notifications must stay at one entry.
  app.run_main_tasks();
  EXPECT_EQ(reported(), std::vector<std::string>{"https://app.quillmesh.test"});
  EXPECT_EQ(platform->shown().size(), 1u);
  // The window never claimed the tray in this test, so no projection is emitted to it.
  EXPECT_TRUE(projections().empty());
}

TEST_F(ViewsWorker, AFailedReportIsQueuedAgainOnTheNextPublication) {
  report_code = 1;
  start();
  // No command has been sent yet: this first report comes from the worker's own refresh.
  ASSERT_TRUE(qm::testing::wait_until([&] { return reported().size() == 1; }));
  (void)call(app, "tray_check_skills", R"({"attended":true})");
  // Unlike a successful report, a failed one does not settle the document, so publishing the same
  // document again leads to another attempt.
  ASSERT_TRUE(qm::testing::wait_until([&] { return reported().size() >= 2; }));
}

TEST_F(ViewsWorker, WhileTheWindowHoldsTheTrayTheSnapshotGoesToTheWindow) {
  // Set before the start so that the worker's first refresh already goes to the window; otherwise
  // it could rebuild the menu and spoil the zero expected below.
  core->renderer_claimed = true;
  start();
  const auto check = call(app, "tray_check_skills", R"({"attended":true})");
  ASSERT_TRUE(check.ok) << check.text;
  app.run_main_tasks();
  const auto events = projections();
  ASSERT_GE(events.size(), 2u);
  // The attended check shows that it runs, then its outcome.
  const auto& early = events[events.size() - 2].second;
  EXPECT_TRUE(early.find("checking")->as_bool());
  const auto& last = events.back().second;
  EXPECT_FALSE(last.find("checking")->as_bool());
  EXPECT_EQ(last.find("phase")->find("kind")->as_string(), "ready");
  EXPECT_EQ(menu->rebuilds.load(), 0);

  // While the window holds the tray, a reported count emits exactly one projection, and it is
  // there without running main tasks.
  const std::size_t before = projections().size();
  EXPECT_EQ(call(app, "tray_report_skills_update", R"({"count":3})").text, "null");
  ASSERT_EQ(projections().size(), before + 1);
  EXPECT_EQ(projections().back().second.find("in_flight_update_count")->to_u64(), 3u);
  core->renderer_claimed = false;
  EXPECT_EQ(call(app, "tray_report_skills_update", R"({"count":0})").text, "null");
  EXPECT_EQ(projections().size(), before + 1);
  // With the claim released, the count of 0 emitted nothing but was still stored; had it been
  // dropped, the snapshot would show 3.
  const auto snapshot = json::parse(call(app, "tray_skills_snapshot", "{}").text);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->find("in_flight_update_count")->to_u64(), 0u);
}

}  // namespace
}  // namespace qm::tray
