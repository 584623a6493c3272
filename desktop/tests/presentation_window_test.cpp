// The main window and the window events. The window's failure path, the
// window and menu events and the watchdog's generations run on a fake
// application; TrayWindow runs a real shell under a display: the smoke
// marker after the first load, a close that hides, and showing it again.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "desktop/presentation/main_window.hpp"
#include "desktop/presentation/renderer_watchdog.hpp"
#include "desktop/presentation/window_events.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

// Three suites below share this fixture through aliases, so each test gets its own fake
// application, recorder and services. The member initialisers run before the constructor body, so
// the recorder and services already exist when they are handed to the application's state. The
// members keep shared ownership, which lets a test read them after the call.
class WindowFixture : public qm::testing::SandboxTest {
 protected:
  WindowFixture() {
    app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
    app.state().manage(services);
  }
  testing::FakeApplication app;
  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  std::shared_ptr<TrayServices> services = std::make_shared<TrayServices>();
};

using MainWindowFailure = WindowFixture;

TEST_F(MainWindowFailure, AFailedWebViewIsReportedAndTheTrayStaysUp) {
  // The variable's value comes back as the reason in the reported line, so the failure needs no
  // real web view.
  sandbox.set_env("QM_TRAY_TEST_WEBVIEW_FAILURE", "io");
  ::testing::internal::CaptureStderr();
  create_main_window(app, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quillmesh-tray] code=WebviewCreateFailed reason=io; tray stays up without a UI\n");
  EXPECT_TRUE(services->window_unavailable->load());
  // The whole list is compared, so an extra call, a missing one or a different order fails the
  // test.
  EXPECT_EQ(recorder->calls(), (std::vector<std::string>{
                                   "diagnostics.event 0",
                                   "menu.rebuild",
                                   "notify Quillmesh tray is running without its window auth_system_blocking",
                               }));
  // A later attempt tries again; the flag stays set.
  sandbox.set_env("QM_TRAY_TEST_WEBVIEW_FAILURE", std::nullopt);
  ::testing::internal::CaptureStderr();
  create_main_window(app, false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("reason=runtime"), std::string::npos)
      << "without a window toolkit the runtime refuses";
  EXPECT_TRUE(services->window_unavailable->load());
}

TEST_F(MainWindowFailure, NothingHappensWhileAnUninstallRuns) {
  // The same forced failure as in the test above is set here, so empty output and no recorded
  // calls show that the uninstall flag stops the attempt before the failure path is reached. The
  // quit at the end is held back by the same flag.
  services->uninstall_in_progress->store(true);
  sandbox.set_env("QM_TRAY_TEST_WEBVIEW_FAILURE", "io");
  ::testing::internal::CaptureStderr();
  create_main_window(app, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(recorder->calls().empty());
  quit_application(app);
  EXPECT_TRUE(app.exit_codes.empty());
}

using WindowEvents = WindowFixture;

TEST_F(WindowEvents, QuitMenuAndDestroyedWindows) {
  // Neither a different id nor one that is a single letter short may quit: the id has to match in
  // full.
  handle_application_menu_event(app, "bootstrap-quit");
  handle_application_menu_event(app, "application-qui");
  EXPECT_TRUE(app.exit_codes.empty());
  handle_application_menu_event(app, "application-quit");
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});

  auto supervisor = std::make_shared<SupervisorHandle>();
  int releases = 0;
  supervisor->release_tray = [&releases] { ++releases; };
  app.state().manage(supervisor);
  // Destroying a window with another label must neither release the tray nor set the hand-off
  // flag; the main window does both.
  handle_window_event(app, shell::WindowEvent{shell::WindowEvent::Kind::destroyed, "settings", {}});
  EXPECT_EQ(releases, 0);
  EXPECT_FALSE(supervisor->renderer_hand_off->load());
  handle_window_event(app, shell::WindowEvent{shell::WindowEvent::Kind::destroyed, "main", {}});
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(supervisor->renderer_hand_off->load());
  // Once the supervisor is stopping, a destroyed main window must not release again. The count
  // shows this, as the hand-off flag is already set from the event before.
  supervisor->stopping = true;
  handle_window_event(app, shell::WindowEvent{shell::WindowEvent::Kind::destroyed, "main", {}});
  EXPECT_EQ(releases, 1);
  bool prevented = false;
  handle_window_event(app,
                      shell::WindowEvent{shell::WindowEvent::Kind::close_requested, "main", [&] { prevented = true; }});
  EXPECT_TRUE(prevented);
}

using WatchdogGenerationsThreads = WindowFixture;

// Each switch, off included, moves the generation on by one: on gives 1, off gives 2, on gives 3.
// Watchdogs therefore start for 1 and 3, and the first one ends because its number is no longer
// current.
TEST_F(WatchdogGenerationsThreads, OnOffOnLeavesOneCurrentWatchdog) {
  auto watchdog = std::make_shared<DiagnosticsWatchdog>();
  app.state().manage(watchdog);
  // Guards the set, which the watchdog bodies fill from their own threads while the test reads it.
  std::mutex mutex;
  std::set<std::uint64_t> started;
  std::atomic<int> ended{0};
  std::atomic<bool> finish{false};
  // Each watchdog runs while its generation is current (or the test ends).
  const WatchdogBody body = [&](Application&, std::uint64_t generation) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the generation is checked, so a body that gets to run only after its
      // generation has passed still counts as started.
      started.insert(generation);
    }
    while (watchdog->generation.load() == generation && !finish.load()) std::this_thread::yield();
    ++ended;
  };
  set_renderer_watchdog_enabled(app, true, body);
  set_renderer_watchdog_enabled(app, false, body);
  set_renderer_watchdog_enabled(app, true, body);
  EXPECT_EQ(watchdog->generation.load(), 3u);
  ASSERT_TRUE(qm::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return started.size() == 2;
  }));
  EXPECT_TRUE(qm::testing::wait_until([&] { return ended.load() == 1; })) << "the first watchdog ends";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, (std::set<std::uint64_t>{1, 3}));
  }
  // Generation 3 is still current, so its body would spin on without this flag. The wait that
  // follows matters because the body uses this test's locals by reference.
  finish = true;
  EXPECT_TRUE(qm::testing::wait_until([&] { return ended.load() == 2; }));
  ASSERT_EQ(app.emitted.size(), 3u);
  EXPECT_EQ(app.emitted[0].second, json::Value(true));
  EXPECT_EQ(app.emitted[1].second, json::Value(false));
  EXPECT_EQ(app.emitted[2].first, "tray-diagnostics-enabled");
}

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="font:24px sans-serif;background:#f4f6f4"><h1>Quillmesh</h1><p>main window</p></body></html>)";

class TrayWindow : public qm::testing::SandboxTest {};

// A timer on the main loop walks through the stages while the shell runs: wait for the load and
// close the window, check that it is hidden and show it again, then check that it is visible and
// exit. What each stage sees is collected and compared after the loop has ended.
TEST_F(TrayWindow, MarkerAfterLoadCloseHidesAndShowBringsItBack) {
  const std::string marker = sandbox.path("marker");
  sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", marker);
  auto assets = std::make_shared<shell::AssetTable>();
  assets->add("/index.html", std::string(kPage));
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.windowtest";
  config.unique = false;
  config.assets = assets;
  // Connects the real event handler, so the close request in the first stage goes through the code
  // under test.
  config.window_event = handle_window_event;
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  auto recorder = std::make_shared<testing::Recorder>();
  shell->state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
  shell->state().manage(std::make_shared<TrayServices>());

  // Lives in the test's frame and is reached by pointer from the posted call and the timer. That
  // holds because both run inside the blocking run call below.
  struct Steps {
    shell::GtkShell* shell;
    std::string marker;
    int stage = 0;
    int ticks = 0;
    std::vector<std::string> seen;
  } steps{shell.get(), marker};
  shell->post_to_main([&steps] { create_main_window(*steps.shell, true); });
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<Steps*>(data);
        // Gives up after 1200 ticks of 50 ms, about 60 seconds. The exit code 1 then fails the
        // check after the loop instead of leaving the test hanging.
        if (++s.ticks > 1200) {
          s.shell->exit(1);
          return G_SOURCE_REMOVE;
        }
        shell::WebviewWindow* window = main_webview(*s.shell);
        switch (s.stage) {
          case 0:
            // Both the marker file and the window must be there before the stage goes on; until
            // then the timer just fires again.
            if (!std::filesystem::exists(s.marker) || window == nullptr) return G_SOURCE_CONTINUE;
            s.seen.push_back(window->is_visible() ? "loaded visible" : "loaded hidden");
            if (GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window->widget())); bar != nullptr) {
              // The property getter returns an allocated copy, which has to be freed here. In the
              // expected value nothing stands before the colon, so all three buttons sit on the
              // right.
              gchar* layout = nullptr;
              g_object_get(bar, "decoration-layout", &layout, nullptr);
              s.seen.push_back(std::string("layout ") + (layout ? layout : ""));
              g_free(layout);
            }
            // Asks for a close as the title bar button does, rather than destroying the window.
            // The request is delivered later by the main loop, so the result is looked at on the
            // next tick.
            gtk_window_close(GTK_WINDOW(window->widget()));
            s.stage = 1;
            return G_SOURCE_CONTINUE;
          case 1:
            // Tells a destroyed window from a hidden one: the expected "hidden" means the window
            // object outlived the close.
            s.seen.push_back(window == nullptr ? "gone" : (window->is_visible() ? "still visible" : "hidden"));
            create_main_window(*s.shell, true);
            s.stage = 2;
            return G_SOURCE_CONTINUE;
          default:
            if (window == nullptr) return G_SOURCE_CONTINUE;
            s.seen.push_back(window->is_visible() ? "shown again" : "not shown");
            // The screenshot is optional and does not affect the result. The pixbuf is a new
            // reference owned here, hence the unref.
            if (const char* dir = std::getenv("QM_TRAY_SCREENSHOT_DIR"); dir != nullptr) {
              GdkWindow* native = gtk_widget_get_window(window->widget());
              if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native),
                                                               gdk_window_get_height(native))) {
                gdk_pixbuf_save(shot, (std::string(dir) + "/main-window.png").c_str(), "png", nullptr, nullptr);
                g_object_unref(shot);
              }
            }
            s.shell->exit(0);
            return G_SOURCE_REMOVE;
        }
      },
      &steps);
  const int code = shell->run(nullptr);
  EXPECT_EQ(code, 0) << "the window did not load in time";
  EXPECT_EQ(steps.seen,
            (std::vector<std::string>{"loaded visible", "layout :minimize,maximize,close", "hidden", "shown again"}));
  EXPECT_EQ(sandbox.read("marker"), kRendererSmokeMarker);
  EXPECT_EQ(kRendererSmokeMarker.size(), 44u);
}

}  // namespace
}  // namespace qm::tray

namespace qm::tray {
namespace {

// A scripted world for the watchdog: each sleep advances both clocks by the
// sleep (plus any jump the script adds) and may answer the ping.
struct WatchdogWorld {
  DiagnosticsWatchdog watchdog;
  // Both clocks start at zero and move only in the sleep hook, so the test takes no real waiting
  // time.
  std::chrono::steady_clock::time_point monotonic{};
  std::chrono::system_clock::time_point wall{};
  std::vector<std::uint64_t> pings;
  int records = 0;
  int sleeps = 0;
  int max_sleeps = 20;
  bool visible = true;
  // Zero stands for no failed ping; it cannot match a real sequence, which carries the generation
  // in its upper half.
  std::uint64_t failed = 0;
  // Twenty sleeps are ten rounds; the last ends at the generation change
  // without a verdict.
  // What happens during the verdict wait after the ping: answer it, answer
  // an older generation's sequence, jump the wall clock, or nothing.
  enum class During { pong, old_pong, wall_jump, suspend, eval_failed, nothing } during = During::nothing;

  // The hooks point back into this object, so it must stay in place and outlive them.
  WatchdogHooks hooks() {
    WatchdogHooks h;
    h.sleep = [this](std::chrono::seconds delay) {
      monotonic += delay;
      wall += delay;
      // The ten-second sleep is the wait for a verdict; other sleeps just advance the clocks. The
      // check for an empty list keeps the script from reading a last ping that was never sent, as
      // with a hidden window.
      if (delay == std::chrono::seconds(10) && !pings.empty()) {
        switch (during) {
          case During::pong:
            watchdog.last_pong = pings.back();
            break;
          case During::old_pong:
            // With generation 2 this gives (1 << 32) + 1, while the first ping is (2 << 32) + 1,
            // so the answer must not count.
            watchdog.last_pong = ((watchdog.generation.load() - 1) << 32) + 1;
            break;
          case During::wall_jump:
            // The wall clock moves 15 seconds and the monotonic one 10, so the two disagree about
            // the same wait.
            wall += std::chrono::seconds(5);
            break;
          case During::suspend:
            // Both clocks move 25 seconds for a 10-second wait. They agree with each other, so the
            // overlong wait itself has to reveal the suspension.
            monotonic += std::chrono::seconds(15);
            wall += std::chrono::seconds(15);
            break;
          case During::eval_failed:
            failed = pings.back();
            break;
          case During::nothing:
            break;
        }
      }
      // Ends the run: without the generation change the watchdog loop would have no reason to
      // return.
      if (++sleeps >= max_sleeps) watchdog.generation.fetch_add(1);
    };
    h.monotonic = [this] { return monotonic; };
    h.wall = [this] { return wall; };
    h.diagnostics_running = [] { return true; };
    h.window_visible = [this] { return visible; };
    h.ping = [this](std::uint64_t sequence) {
      pings.push_back(sequence);
      return true;
    };
    h.ping_failed = [this](std::uint64_t sequence) { return failed == sequence; };
    h.record_unresponsive = [this] { ++records; };
    return h;
  }
};

TEST(RendererWatchdog, VerdictTable) {
  using During = WatchdogWorld::During;
  // The last column is the number of unresponsive records. A round takes two sleeps, so 20 sleeps
  // make ten rounds; the tenth is cut off by the generation change, which leaves 9 verdicts.
  const std::vector<std::tuple<std::string, During, bool, int>> cases{
      {"pong answered", During::pong, true, 0},
      {"no pong", During::nothing, true, 9},
      {"pong of an older generation", During::old_pong, true, 9},
      {"wall clock jumped", During::wall_jump, true, 0},
      {"suspended", During::suspend, true, 0},
      {"ping script failed to run", During::eval_failed, true, 0},
      {"window hidden", During::nothing, false, 0},
  };
  for (const auto& [name, during, visible, records] : cases) {
    WatchdogWorld world;
    world.watchdog.generation = 2;
    world.during = during;
    world.visible = visible;
    run_watchdog(world.watchdog, 2, world.hooks());
    EXPECT_EQ(world.records, records) << name;
    if (visible) {
      ASSERT_FALSE(world.pings.empty()) << name;
      // A sequence holds the generation in its upper 32 bits and a counter from 1 below, here
      // 8589934593.
      EXPECT_EQ(world.pings.front(), (std::uint64_t{2} << 32) + 1) << name;
    } else {
      EXPECT_TRUE(world.pings.empty()) << name;
    }
  }
}

TEST(RendererWatchdog, EndsWhenItsGenerationIsNoLongerCurrent) {
  WatchdogWorld world;
  world.watchdog.generation = 5;
  int sleeps = 0;
  auto hooks = world.hooks();
  // Replaces just the sleep; the other hooks still work on the world. The first sleep passes
  // normally, and the second, after the ping, changes the generation from 5 to 6.
  hooks.sleep = [&](std::chrono::seconds) {
    if (++sleeps == 2) world.watchdog.generation = 6;
  };
  run_watchdog(world.watchdog, 5, hooks);
  EXPECT_EQ(sleeps, 2) << "the ping's verdict wait sees the change and ends without a verdict";
  EXPECT_EQ(world.records, 0);
}

}  // namespace
}  // namespace qm::tray
