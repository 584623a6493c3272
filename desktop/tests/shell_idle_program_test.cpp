// The built quillmesh-tray started at login beside a tray host: until its
// window is first opened it neither opens the display nor makes a web
// context, so none of GTK's or WebKit's graphics set-up is loaded into the
// process; opening the window from the menu then does both and the page
// loads from the application's own scheme.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/fake_status_watcher.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using std::chrono::seconds;

bool maps_name(pid_t pid, std::string_view library) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(library) != std::string::npos;
}

// WebKit's display connection loads the GL vendor's EGL library (Mesa's
// libEGL_mesa here); GTK opening the X display probes GLX through the
// vendor's GLX library.
bool web_graphics_loaded(pid_t pid) { return maps_name(pid, "libEGL_"); }
bool display_opened(pid_t pid) { return maps_name(pid, "libGLX_"); }

class TrayIdle : public qm::testing::SandboxTest, protected testing::TrayItemCaller {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", sandbox.path("marker"));
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  testing::FakeWatcher watcher;
  pid_t pid = -1;
};

TEST_F(TrayIdle, TheWebContextWaitsForTheFirstWindow) {
  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.err"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return !watcher.registrations().empty(); }, seconds(60)))
      << sandbox.read("tray.err");
  item = watcher.registrations().back();
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("tray.err").find("window=closed") != std::string::npos; }, seconds(60)))
      << sandbox.read("tray.err");
  // Setup has run and the tray idles with its window closed.
  std::this_thread::sleep_for(seconds(2));
  EXPECT_FALSE(web_graphics_loaded(pid)) << "the web context was made with no window open";
  EXPECT_FALSE(display_opened(pid)) << "the display was opened with no window open";

  ASSERT_TRUE(click("Open Quillmesh")) << layout();
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("marker") == "settings webview rendered by host WebKitGTK\n"; }, seconds(120)))
      << sandbox.read("tray.err");
  EXPECT_TRUE(web_graphics_loaded(pid));
  EXPECT_TRUE(display_opened(pid));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  EXPECT_TRUE(qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(60)))
      << sandbox.read("tray.err");
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.err");
}

}  // namespace
}  // namespace qm::tray
