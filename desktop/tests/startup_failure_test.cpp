// A tray that cannot start says why on screen: the dialog's texts, and the
// built quillmesh-tray copied beside the built quillmesh without an
// installation owner record, under a display and a session bus.
#include "desktop/tray/startup_failure.hpp"
#include "desktop/tests/display_needs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "desktop/tests/screen_shot.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace qm::tray {
namespace {

using namespace std::chrono_literals;

TEST(StartupFailureText, TheReasonReadsAsASentenceFollowedByTheCommandThatInstallsTheTray) {
  struct Case {
    const char* error;
    const char* reason;
  };
  const Case cases[] = {
      // An internal record's name becomes what it means to the user.
      {"the Linux package installation owner record is missing",
       "This copy of the Quillmesh tray was not installed by the Quillmesh installer, so it cannot check that its "
       "files belong together."},
      {"the desktop package does not contain quillmesh", "The desktop package does not contain quillmesh."},
      {"the bundled toolkit identity does not match the desktop (expected version 1.2.0, build aa; found version "
       "1.2.0, build bb)",
       "The bundled toolkit identity does not match the desktop (expected version 1.2.0, build aa; found version "
       "1.2.0, build bb)."},
      // A toolkit's own message keeps its stop, and is trimmed of the line end it was printed with.
      {"  Refusing the state directory.\n", "Refusing the state directory."},
      {"/opt/q/quillmesh: permission denied", "/opt/q/quillmesh: permission denied."},
      {" \n", "The tray could not finish its start-up."},
  };
  for (const auto& c : cases) {
    const StartupFailureText text = startup_failure_text(c.error);
    EXPECT_EQ(text.reason, c.reason) << c.error;
    EXPECT_EQ(text.title, "Quillmesh tray");
    EXPECT_EQ(text.headline, "Quillmesh tray cannot start");
    EXPECT_NE(text.next_step.find("\n    quillmesh tray install\n"), std::string::npos) << text.next_step;
  }
}

// The viewable top-level windows of the display whose title is `title`.
std::vector<Window> windows_titled(Display* display, const std::string& title) {
  std::vector<Window> found;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return found;
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* name = nullptr;
    if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &name) == Success &&
        name != nullptr) {
      if (std::string(reinterpret_cast<char*>(name), items) == title) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Closes `window` as a window manager's close button does.
void close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class TrayStartupFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    display = XOpenDisplay(nullptr);
    if (display == nullptr) GTEST_FAIL() << qm::tray::testing::kNoDisplay;
    // A window the tray destroys while the test reads it is not the test's error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("XDG_CACHE_HOME", sandbox.path("cache"));
    // No system package put an owner record here.
    std::filesystem::create_directories(sandbox.path("system-state"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system-state"));
    // The unpacked layout of a package, copied by hand: the tray and its
    // command-line program side by side, nothing installed.
    std::filesystem::create_directories(sandbox.path("app"));
    place(QM_TRAY_PROGRAM, "app/quillmesh-tray");
    place(QM_CLI_PROGRAM, "app/quillmesh");
  }
  void TearDown() override {
    for (const pid_t pid : pids) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (display != nullptr) XCloseDisplay(display);
  }

  void place(const std::string& from, const std::string& to) {
    std::error_code linked;
    std::filesystem::create_hard_link(from, sandbox.path(to), linked);
    if (linked) std::filesystem::copy_file(from, sandbox.path(to));
  }

  // Starts the copied tray with `args`, its standard error in `log`; its slot in `pids`.
  std::size_t start(std::vector<std::string> args, const std::string& log) {
    ProcessSpec spec;
    spec.program = sandbox.path("app/quillmesh-tray");
    spec.args = std::move(args);
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stderr_file = sandbox.path(log);
    pids.push_back(start_process(spec).value_or(-1));
    return pids.size() - 1;
  }

  // The exit status of the tray in `slot` once it has ended within `limit`.
  std::optional<int> wait_exit(std::size_t slot, std::chrono::seconds limit) {
    int status = 0;
    const pid_t pid = pids[slot];
    if (!qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    pids[slot] = -1;
    return status;
  }

  std::size_t dialogs() { return windows_titled(display, "Quillmesh tray").size(); }

  qm::testing::Sandbox sandbox;
  Display* display = nullptr;
  std::vector<pid_t> pids;
};

TEST_F(TrayStartupFailure, ACopiedTrayWithoutAnOwnerRecordSaysWhyOnScreenAndExitsWhenTheDialogCloses) {
  const std::string line =
      "[quillmesh-tray] error while building Quillmesh tray: the Linux package installation owner record is missing\n";

  // At login nobody is there to close a dialog: the start ends by itself with its line.
  const std::size_t at_login = start({"--quillmesh-unattended-launch"}, "login.err");
  ASSERT_GT(pids[at_login], 0);
  const auto login_status = wait_exit(at_login, 120s);
  ASSERT_TRUE(login_status.has_value()) << "the unattended start waits on something\n" << sandbox.read("login.err");
  EXPECT_TRUE(WIFEXITED(*login_status) && WEXITSTATUS(*login_status) == 1) << sandbox.read("login.err");
  EXPECT_NE(sandbox.read("login.err").find(line), std::string::npos) << sandbox.read("login.err");
  EXPECT_EQ(dialogs(), 0U);

  // The user's own start shows the reason and keeps the process until the dialog is closed.
  const std::size_t first = start({}, "first.err");
  ASSERT_GT(pids[first], 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return dialogs() == 1; }, 120s)) << sandbox.read("first.err");
  screenshot("tray-startup-failure.png");
  EXPECT_NE(sandbox.read("first.err").find(line), std::string::npos) << sandbox.read("first.err");
  EXPECT_FALSE(wait_exit(first, 2s).has_value()) << "the tray ended with its dialog open";

  // A start made meanwhile (here the finalizer's open-settings start) is not
  // handed to the tray that failed, which would open its window: it fails on
  // its own with its own line, and stacks no second dialog over the first.
  const std::size_t second = start({"--open-settings"}, "second.err");
  ASSERT_GT(pids[second], 0);
  const auto second_status = wait_exit(second, 120s);
  ASSERT_TRUE(second_status.has_value()) << "the second start waits on something\n" << sandbox.read("second.err");
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 1) << sandbox.read("second.err");
  EXPECT_NE(sandbox.read("second.err").find(line), std::string::npos) << sandbox.read("second.err");
  EXPECT_EQ(dialogs(), 1U);
  // Nor did the failed tray open its main window.
  EXPECT_EQ(windows_titled(display, "Quillmesh").size(), 0U);

  for (const Window window : windows_titled(display, "Quillmesh tray")) close_window(display, window);
  const auto status = wait_exit(first, 30s);
  ASSERT_TRUE(status.has_value()) << "the first start did not end after its dialog closed";
  EXPECT_TRUE(WIFEXITED(*status)) << "the first start ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(dialogs(), 0U);
  for (const char* log : {"first.err", "second.err"}) {
    EXPECT_EQ(sandbox.read(log).find("code=Panic"), std::string::npos) << sandbox.read(log);
  }
}

}  // namespace
}  // namespace qm::tray
