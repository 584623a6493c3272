// The desktop notification platform against a stand-in notification service
// on the private session bus that with_display.sh gives each display suite,
// and the origin gate that decides which links open.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/common/tray_services.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/notify/notification_commands.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/notification_service.hpp"
#include "desktop/tests/private_bus.hpp"
#include "desktop/views/skills_publication.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::notify {
namespace {

using attention::NotificationCategory;
using testing::StandInService;

TEST(NotifyRoute, OpensOnlyWebAppRoutesOfTheOrigin) {
  struct Case {
    const char* origin;
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://app.example.test", "https://app.example.test/?view=inbox", true},
      {"https://app.example.test/", "https://app.example.test/?view=inbox", true},
      {"https://app.example.test", "https://other.example.test/?view=inbox", false},
      {"https://app.example.test", "https://app.example.test.evil.test/?view=inbox", false},
      {"https://app.example.test", "https://app.example.test/path?view=inbox", false},
      {"https://app.example.test", "https://app.example.test/?view=%00", false},
      {"", "https://app.example.test/?view=inbox", false},
      {"not an origin", "not an origin/?view=inbox", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    const bool result = open_attention_url(c.origin, c.url, [&](const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(result, c.opened) << c.origin << " " << c.url;
    EXPECT_EQ(opened.size(), c.opened ? 1U : 0U) << c.url;
    if (c.opened && !opened.empty()) {
      EXPECT_EQ(opened[0], c.url);
    }
  }
}

TEST(NotifyRoute, OnlyTheBodyAndTheOneActionOpen) {
  EXPECT_TRUE(action_opens_route("default"));
  EXPECT_TRUE(action_opens_route("open-quillmesh"));
  EXPECT_TRUE(action_opens_route("Open Quillmesh"));
  EXPECT_FALSE(action_opens_route("dismiss"));
  EXPECT_FALSE(action_opens_route(""));
}

TEST(NotifyRoute, TheSenderIsTheProgramsFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/quillmesh-tray", "quillmesh-tray"},
      // An update replaced the file while the program runs.
      {"/usr/bin/quillmesh-tray (deleted)", "quillmesh-tray"},
      {"/opt/Quillmesh/quillmesh-tray-renamed", "quillmesh-tray-renamed"},
      {"/", "quillmesh-tray"},
      {"", "quillmesh-tray"},
      {"/usr/bin/\xff\xfe", "quillmesh-tray"},
  };
  for (const auto& [link, name] : cases) EXPECT_EQ(sender_name_of_executable(link), name) << link;
}

TEST(NotifyRoute, NoOriginSourceOpensNothing) {
  std::vector<std::string> opened;
  FreedesktopNotificationPlatform platform([&](const std::string& url) { opened.push_back(url); });
  platform.open_route("https://app.example.test/?view=inbox");
  EXPECT_TRUE(opened.empty());
  platform.set_origin_source([] { return std::string("https://app.example.test"); });
  platform.open_route("https://app.example.test/?view=inbox");
  platform.open_route("https://elsewhere.test/?view=inbox");
  ASSERT_EQ(opened.size(), 1U);
}

// Records the diagnostic events the platform hands on.
struct Signals {
  std::mutex mutex;
  std::vector<DiagnosticSignal> seen;

  void add(const DiagnosticSignal& signal) {
    std::lock_guard lock(mutex);
    seen.push_back(signal);
  }
  std::vector<int> codes() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& signal : seen) {
      EXPECT_EQ(signal.component, SignalComponent::native);
      EXPECT_EQ(signal.operation, 6);
      EXPECT_TRUE(signal.source_line.has_value());
      out.push_back(signal.code);
    }
    return out;
  }
};

constexpr int kNotificationFailed = 12;

// Records what was opened.
struct Opened {
  std::mutex mutex;
  std::vector<std::string> urls;

  void add(const std::string& url) {
    std::lock_guard lock(mutex);
    urls.push_back(url);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// Runs its action once: when asked, or at the latest when it goes out of
// scope, so that a test that stops early still stops what it started.
class AtEnd {
 public:
  explicit AtEnd(std::function<void()> action) : m_action(std::move(action)) {}
  ~AtEnd() { run(); }
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;
  void run() {
    if (m_action) std::exchange(m_action, nullptr)();
  }

 private:
  std::function<void()> m_action;
};

// Waits until every notification thread has ended (its notification closed).
// Each opens and closes its own bus connections, which on a loaded machine
// can take seconds for sixteen of them; the deadline only ends a hang.
bool threads_ended() {
  return qm::testing::wait_until([] { return live_notification_threads() == 0; }, std::chrono::seconds(120));
}

class NotifyBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
  }
};

constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kRoute = "https://app.example.test/?view=inbox";

TEST_F(NotifyBus, DeliversWithTheOneActionAndOpensItsRouteOnActivation) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });

  EXPECT_EQ(platform.reprobe(), 0);
  EXPECT_EQ(platform.probe_authorization(), 0);
  EXPECT_EQ(platform.submit("Review & merge", "Ada asks <you>", kRoute, NotificationCategory::human_decision_required),
            255);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].app_name, "qm_tray_tests");
  // The summary never takes markup; this service reads markup in bodies.
  EXPECT_EQ(calls[0].title, "Review & merge");
  EXPECT_EQ(calls[0].body, "Ada asks &lt;you&gt;");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"open-quillmesh", "Open Quillmesh"}));
  EXPECT_TRUE(calls[0].hint_keys.empty());
  EXPECT_EQ(calls[0].timeout, 600000);

  // A signal for another notification changes nothing; the first action of
  // this one opens the route and ends its thread.
  service.invoke_action(2, "default");
  service.close_notification(2);
  service.invoke_action(1, "open-quillmesh");
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(opened->seen(), (std::vector<std::string>{kRoute}));
  EXPECT_TRUE(service.closed().empty());
}

TEST_F(NotifyBus, ABodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  struct Case {
    bool markup;
    const char* body;
  };
  for (const Case& c : {Case{true, "Open Details &amp; Log &lt;now&gt;"}, Case{false, "Open Details & Log <now>"}}) {
    StandInService service(false, false);
    ASSERT_TRUE(service.owns_name());
    service.set_lists_body_markup(c.markup);
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    ASSERT_EQ(
        platform.submit("Setup & sign-in", "Open Details & Log <now>", kRoute, NotificationCategory::agent_failed),
        255);
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1U) << c.markup;
    EXPECT_EQ(calls[0].title, "Setup & sign-in") << c.markup;
    EXPECT_EQ(calls[0].body, c.body) << c.markup;
    ASSERT_TRUE(threads_ended());
  }
}

TEST_F(NotifyBus, ActivationKeysAndADismissal) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });
  // Each action ends its notification's thread; the count is of the routes opened so far.
  const std::pair<const char*, std::size_t> keys[] = {{"default", 1}, {"Open Quillmesh", 2}, {"dismiss", 2}};
  guint32 id = 0;
  for (const auto& [key, opened_so_far] : keys) {
    ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::agent_failed), 255);
    service.invoke_action(++id, key);
    ASSERT_TRUE(threads_ended()) << key;
    EXPECT_EQ(opened->seen().size(), opened_so_far) << key;
  }
  ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::agent_failed), 255);
  service.close_notification(++id);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(opened->seen().size(), 2U);
}

TEST_F(NotifyBus, ANotificationStillOpenAtTheEndOfItsLifetimeIsClosed) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  NotifierTimings timings;
  timings.lifetime = std::chrono::milliseconds(200);
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); }, timings);
  platform.set_origin_source([] { return std::string(kOrigin); });
  ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::agent_failed), 255);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(service.closed(), std::vector<guint32>{1});
  EXPECT_EQ(service.calls().at(0).timeout, 200);
  EXPECT_TRUE(opened->seen().empty());
}

// The tray's quit ends the watch of every shown notification, so that no
// notification thread is still at work when the process exits; a
// notification shown afterwards is not watched. A suite of its own: the end
// holds for the rest of the process.
using NotifyQuit = NotifyBus;
TEST_F(NotifyQuit, TheQuitEndsEveryWatchAndStartsNoOther) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });
  ASSERT_EQ(platform.submit("one", "b", kRoute, NotificationCategory::agent_failed), 255);
  ASSERT_EQ(platform.submit("two", "b", kRoute, NotificationCategory::agent_failed), 255);
  EXPECT_EQ(live_notification_threads(), 2);
  EXPECT_TRUE(end_notification_watches(std::chrono::seconds(10)));
  EXPECT_EQ(live_notification_threads(), 0);
  ASSERT_EQ(platform.submit("three", "b", kRoute, NotificationCategory::agent_failed), 255);
  EXPECT_TRUE(threads_ended());
  EXPECT_EQ(service.calls().size(), 3U);
  // The notifications stay with the service, neither closed nor opened.
  EXPECT_TRUE(service.closed().empty());
  EXPECT_TRUE(opened->seen().empty());
}

TEST_F(NotifyBus, ARouteOutsideTheOriginIsNotOpenedOnActivation) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });
  ASSERT_EQ(platform.submit("t", "b", "https://evil.test/?view=inbox", NotificationCategory::agent_failed), 255);
  ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::agent_failed), 255);
  service.invoke_action(1, "default");
  service.invoke_action(2, "default");
  service.close_notification(1);
  service.close_notification(2);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(opened->seen(), (std::vector<std::string>{kRoute}));
}

TEST_F(NotifyBus, AServiceWithoutActionsAndOneThatRefuses) {
  {
    StandInService service(false, false);
    ASSERT_TRUE(service.owns_name());
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    EXPECT_EQ(platform.reprobe(), 0);
    EXPECT_EQ(platform.probe_authorization(), 2);
    // Shown without the action, and nothing waits for it or closes it.
    EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255);
    ASSERT_TRUE(threads_ended());
    ASSERT_EQ(service.calls().size(), 1U);
    EXPECT_TRUE(service.calls()[0].actions.empty());
    EXPECT_TRUE(service.closed().empty());
  }
  {
    StandInService service(true, true);
    ASSERT_TRUE(service.owns_name());
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    auto signals = std::make_shared<Signals>();
    platform.set_diagnostic_sink([signals](const DiagnosticSignal& signal) { signals->add(signal); });
    EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
    EXPECT_EQ(service.calls().size(), 1U);
    ASSERT_TRUE(threads_ended());
    EXPECT_EQ(signals->codes(), std::vector<int>{kNotificationFailed});
  }
}

TEST_F(NotifyBus, SixteenOpenNotificationsRefuseASeventeenthWithoutCallingTheService) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  FreedesktopNotificationPlatform platform([](const std::string&) {});
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255) << i;
  }
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
  EXPECT_EQ(service.calls().size(), 16U);
  for (guint32 id = 1; id <= 16; ++id) service.close_notification(id);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255);
  service.close_notification(17);
  ASSERT_TRUE(threads_ended());
}

// A notification counts as shown only once the service returned its id while
// the worker still waited. One the service answers after the worker gave up
// is reported as not shown, so that its keys stay pending for the next poll,
// and it is closed at once rather than left on screen; one the service
// refuses late records the thread's failure as well.
TEST_F(NotifyBus, AServiceSlowerThanTheWaitIsReportedAsNotShown) {
  struct Case {
    bool refuses;
    std::vector<guint32> closed;
    std::vector<int> codes;
  };
  const Case cases[] = {{false, {1}, {kNotificationFailed}}, {true, {}, {kNotificationFailed, kNotificationFailed}}};
  for (const auto& c : cases) {
    // The service answers the Notify only once the worker has given up on
    // it: past the worker's wait, within the call's own time limit (twice
    // the wait, the default five seconds here).
    StandInService service(true, c.refuses);
    ASSERT_TRUE(service.owns_name());
    service.hold_notifies();
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    auto signals = std::make_shared<Signals>();
    platform.set_diagnostic_sink([signals](const DiagnosticSignal& signal) { signals->add(signal); });
    EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0) << c.refuses;
    service.release_held();
    ASSERT_TRUE(threads_ended());
    EXPECT_EQ(service.calls().size(), 1U) << c.refuses;
    EXPECT_EQ(service.closed(), c.closed) << c.refuses;
    EXPECT_EQ(signals->codes(), c.codes) << c.refuses;
  }
}

// A service that answers within the wait is shown: the worker gets 255 as
// soon as the id came back, not after its waits. The wait is long enough that
// a worker sitting it out stands out on any machine.
TEST_F(NotifyBus, AServiceWithinTheWaitIsShownAtOnce) {
  NotifierTimings timings;
  timings.wait = std::chrono::seconds(60);
  StandInService service(true, false, std::chrono::milliseconds(300));
  ASSERT_TRUE(service.owns_name());
  FreedesktopNotificationPlatform platform([](const std::string&) {}, timings);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255);
  EXPECT_LT(std::chrono::steady_clock::now() - start, timings.wait / 2);
  service.close_notification(1);
  ASSERT_TRUE(threads_ended());
  EXPECT_TRUE(service.closed().empty());
}

// A notification service that is not running but that the bus starts on
// demand is started by the first call, as a desktop's service file does.
TEST_F(NotifyBus, AServiceStartedOnDemandShowsTheNotification) {
  qm::testing::Sandbox sandbox;
  testing::ActivatingSessionBus bus(sandbox.path("bus"), {});
  ASSERT_FALSE(bus.address().empty());
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  NotifierTimings timings;
  timings.lifetime = std::chrono::milliseconds(500);
  // The bus starts the service program for the first call, which a loaded
  // machine can take longer to do than a desktop's usual wait.
  timings.wait = std::chrono::seconds(60);
  FreedesktopNotificationPlatform platform([](const std::string&) {}, timings);
  EXPECT_EQ(platform.probe_authorization(), 0);
  EXPECT_EQ(platform.submit("Started on demand", "b", kRoute, NotificationCategory::room_activity), 255);
  // Its lifetime over, the expiry thread closes it, which ends its thread.
  ASSERT_TRUE(threads_ended());
  const auto log = bus.log();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(json::write_compact(json::Value(log[0])), R"({"notify":1,"title":"Started on demand","body":"b"})");
  EXPECT_EQ(json::write_compact(json::Value(log[1])), R"({"closed":1})");
}

// One probe at a time in the process: while one waits on a service that
// does not answer, every other probe answers unavailable without asking.
TEST_F(NotifyBus, AProbeWhileAnotherHangsAnswersUnavailable) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  // The service never answers the first probe within its wait (the default
  // five seconds), in which the others are asked.
  service.hold_capabilities();
  FreedesktopNotificationPlatform platform([](const std::string&) {});
  std::uint8_t first = 0;
  std::thread waiting([&] { first = platform.probe_authorization(); });
  EXPECT_TRUE(qm::testing::wait_until([&] { return service.capability_calls() > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(platform.reprobe(), 3);
  EXPECT_EQ(platform.probe_authorization(), 3);
  EXPECT_EQ(service.capability_calls(), 1);
  waiting.join();
  EXPECT_EQ(first, 3);
  // Once the hung probe has given up, a probe asks again and gets the
  // answer; no probe of this test is left in flight for the next one.
  service.release_held();
  EXPECT_TRUE(qm::testing::wait_until([&] { return platform.reprobe() == 0; }, std::chrono::seconds(60)));
}

TEST_F(NotifyBus, AnAbsentServiceShowsNothing) {
  FreedesktopNotificationPlatform platform([](const std::string&) {});
  auto signals = std::make_shared<Signals>();
  platform.set_diagnostic_sink([signals](const DiagnosticSignal& signal) { signals->add(signal); });
  EXPECT_EQ(platform.reprobe(), 3);
  EXPECT_EQ(platform.probe_authorization(), 3);
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(signals->codes(), std::vector<int>{kNotificationFailed});
}

// The clipboard of the running shell, reached from a task thread as the copy
// command reaches it: each operation runs on the main thread.
TEST(NotifyClipboard, TheShellsClipboardKeepsWhatATaskWrote) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoDisplay;
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.clipboardtest";
  config.unique = false;
  auto gtk = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(gtk, nullptr);
  auto holder = std::make_shared<std::atomic<shell::GtkShell*>>(nullptr);
  const Clipboard before = main_thread_clipboard(holder);
  EXPECT_EQ(before.write("x").error(), "the clipboard is not available");
  holder->store(gtk.get());
  const Clipboard clipboard = main_thread_clipboard(holder);
  std::expected<void, std::string> written;
  std::expected<std::string, std::string> read;
  std::thread task([&] {
    written = clipboard.write("support report \u2014 line 1\nline 2");
    read = clipboard.read();
    gtk->exit(0);
  });
  EXPECT_EQ(gtk->run(nullptr), 0);
  task.join();
  EXPECT_TRUE(written.has_value());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "support report \u2014 line 1\nline 2");
}

// A skills list with an update, published by the supervisor worker's
// refresh, reaches the desktop's notification service once; an attended
// check of the same list adds nothing.
TEST_F(NotifyBus, TheSkillsUpdateNotificationReachesTheServiceOnce) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  testing::FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  SupervisorInputs inputs;
  inputs.timing.durations = {std::chrono::seconds(30),  std::chrono::seconds(900), std::chrono::seconds(15),
                             std::chrono::seconds(300), std::chrono::seconds(5),   std::chrono::seconds(300),
                             std::chrono::seconds(3)};
  inputs.timing.jitter_ms = [] { return 0; };
  auto handle = job->build(app, inputs);
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  app.state().manage(std::make_shared<TrayServices>());
  auto subsystems = std::make_shared<Subsystems>();
  subsystems->skills_view = std::make_shared<views::TraySkillsView>();
  app.state().manage(subsystems);
  auto ticks = supervisor::supervisor_ticks(*handle);
  auto platform = std::make_shared<FreedesktopNotificationPlatform>([](const std::string&) {});
  platform->set_origin_source([] { return std::string(kOrigin); });
  ticks->platform = platform;
  {
    std::lock_guard lock(ticks->engine_mutex);
    ticks->engine.state.notification_preferences.skills_updates = true;
  }
  ticks->publish_presence = [] {};
  ticks->runtime_report = [](const std::string&, std::chrono::milliseconds, const supervisor::CancelFlag&) {
    return supervisor::CliJobOutput{supervisor::JobExited{"", "", 0}};
  };
  ticks->skills_list = [](bool, std::chrono::milliseconds, const supervisor::CancelFlag&) {
    return supervisor::CliJobOutput{supervisor::JobExited{
        R"({"schema":1,"api_base":"https://app.example.test","workspace":"team-a","skills":[)"
        R"({"slug":"notes","name":"Notes","version":"2.0.0","clients":{)"
        R"("claude":{"state":"installed","installed":true,"update_available":true,"tool_detected":true},)"
        R"("codex":{"state":"installed","installed":true,"update_available":true}}}]})",
        "", 0}};
  };
  {
    std::lock_guard lock(handle->worker_join_mutex);
    handle->worker_thread = (*handle->worker_start)();
  }
  // The worker uses `app` and the service: it stops before they go.
  AtEnd stop_worker([&] { job->stop(*handle); });
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        app.run_main_tasks();
        return !service.calls().empty();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(supervisor::request_skills_check(*supervisor::supervisor_core(*handle), true).has_value());
  app.run_main_tasks();
  stop_worker.run();
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].app_name, "qm_tray_tests");
  EXPECT_EQ(calls[0].title, "2 skill update or install options available");
  EXPECT_EQ(calls[0].body, "Open Quillmesh to review and apply them.");
  // Dismissed, as a person would: its thread ends, so none is still at work
  // (in a main loop of its own, on a bus connection) when the process exits.
  service.close_notification(1);
  EXPECT_TRUE(threads_ended());
}

// An attended check is the window's own, and the window shows its result:
// neither the publication that shows it running nor its result raises a
// notification.
TEST_F(NotifyBus, AnAttendedCheckWhoseResultTheWindowShowsAnnouncesNothing) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  testing::FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  SupervisorInputs inputs;
  inputs.timing.durations = {std::chrono::seconds(30),  std::chrono::seconds(900), std::chrono::seconds(15),
                             std::chrono::seconds(300), std::chrono::seconds(5),   std::chrono::seconds(300),
                             std::chrono::seconds(3)};
  inputs.timing.jitter_ms = [] { return 0; };
  auto handle = job->build(app, inputs);
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  app.state().manage(std::make_shared<TrayServices>());
  auto subsystems = std::make_shared<Subsystems>();
  subsystems->skills_view = std::make_shared<views::TraySkillsView>();
  app.state().manage(subsystems);
  auto ticks = supervisor::supervisor_ticks(*handle);
  auto platform = std::make_shared<FreedesktopNotificationPlatform>([](const std::string&) {});
  platform->set_origin_source([] { return std::string(kOrigin); });
  ticks->platform = platform;
  ticks->publish_presence = [] {};
  std::atomic<int> listings{0};
  ticks->skills_list = [&listings](bool, std::chrono::milliseconds, const supervisor::CancelFlag&) {
    ++listings;
    return supervisor::CliJobOutput{supervisor::JobCliNotFound{}};
  };
  {
    std::lock_guard lock(handle->worker_join_mutex);
    handle->worker_thread = (*handle->worker_start)();
  }
  // The worker uses `app` and the service: it stops before they go.
  AtEnd stop_worker([&] { job->stop(*handle); });
  // The first, unattended refresh finds no CLI and announces nothing.
  ASSERT_TRUE(qm::testing::wait_until([&] { return listings.load() >= 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(supervisor::request_skills_check(*supervisor::supervisor_core(*handle), true).has_value());
  app.run_main_tasks();
  // Whatever else the check queued has been handed to the worker by now.
  ASSERT_TRUE(supervisor::request_skills_check(*supervisor::supervisor_core(*handle), false).has_value());
  app.run_main_tasks();
  stop_worker.run();
  EXPECT_GE(listings.load(), 3);
  EXPECT_TRUE(service.calls().empty()) << service.calls()[0].title;
}

}  // namespace
}  // namespace qm::tray::notify
