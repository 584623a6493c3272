/*
 * Runs real processes from an executable placed in the sandbox and checks that the tray finder,
 * the locator, the exit waits and the detached launcher agree about them. A provenance record ties
 * that executable to a managed root, and rewriting the record or an environment variable changes
 * what the lookups report while the same processes keep running. Children started through the
 * fixture are tracked by pid, so cleanup can kill and reap them.
 */
#include "core/tray_install/running_tray.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "core/base/process/process.hpp"
#include "core/tray_install/provenance.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// An installed AppImage tray whose executable is a copy of sleep(1).
class RunningTrayTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt"));
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_TRAY_OS", std::nullopt);
    fs::create_directories(sandbox.path("opt"));
    executable = sandbox.path("opt/Quillmesh-Tray.AppImage");
    // A copy gives the processes an executable path of their own, apart from other runs of
    // /bin/sleep on the machine.
    fs::copy_file("/bin/sleep", executable);
    fs::permissions(executable, fs::perms(0755));
    write_provenance(sandbox.path("opt"));
  }
  void TearDown() override {
    // Catches trays from launch_detached, whose pids the tests never receive. It finds nothing
    // once a test has pointed the provenance elsewhere, so the tracked children are killed
    // separately below.
    for (const auto& id : find_running_tray_pids("linux")) ::kill(std::stoi(id), SIGKILL);
    for (const pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void write_provenance(const std::string& root) {
    TrayProvenance record;
    record.os = "linux";
    record.format = "appimage";
    record.root = root;
    record.files = "Quillmesh-Tray.AppImage";
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  }
  pid_t start(const std::string& program, std::vector<std::string> args) {
    const auto pid = start_process({.program = program, .args = std::move(args)});
    EXPECT_TRUE(pid);
    started.push_back(*pid);
    return *pid;
  }
  void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Forgotten once reaped, because the kernel may give the pid to another process, which
    // TearDown would then kill.
    std::erase(started, pid);
  }
  std::string executable;
  std::vector<pid_t> started;
};

TEST_F(RunningTrayTest, FindsTheManagedProgramAndNotAnEditorOpenOnIt) {
  EXPECT_TRUE(find_running_tray_pids("linux").empty());
  // A process that only names the executable among its arguments.
  start("/usr/bin/tail", {"-f", executable});
  const pid_t first = start(executable, {"60"});
  const pid_t second = start(executable, {"61"});
  // A started child may not show up under its executable at once, hence the polling. The tail
  // process must stay uncounted, or there would be three.
  ASSERT_TRUE(testing::wait_until([&] { return find_running_tray_pids("linux").size() == 2; }));
  // The ids are strings in numeric order: 999 comes before 1000, though text order would reverse
  // them.
  const std::vector<std::string> expected{std::to_string(std::min(first, second)),
                                          std::to_string(std::max(first, second))};
  EXPECT_EQ(find_running_tray_pids("linux"), expected);

  // A provenance of another installer: nothing is the managed tray.
  write_provenance(sandbox.path("elsewhere"));
  EXPECT_TRUE(find_running_tray_pids("linux").empty());
  EXPECT_FALSE(locate_running_installed_tray());
}

TEST_F(RunningTrayTest, LocatesAndWaitsForTheRunningTray) {
  EXPECT_FALSE(locate_running_installed_tray());
  EXPECT_TRUE(wait_for_tray_exit_within(std::chrono::seconds(60), std::chrono::milliseconds(10)));

  const pid_t pid = start(executable, {"60"});
  ASSERT_TRUE(testing::wait_until([&] { return !find_running_tray_pids("linux").empty(); }));
  const auto tray = locate_running_installed_tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(*tray, (RunningTray{"linux", executable, executable, {std::to_string(pid)}}));
  EXPECT_FALSE(wait_for_tray_exit_within(std::chrono::milliseconds(30), std::chrono::milliseconds(10)));

  // The same process still runs, but under another platform setting it is not located. The setting
  // is cleared before the final wait.
  sandbox.set_env("QM_TRAY_OS", "windows");
  EXPECT_FALSE(locate_running_installed_tray());
  sandbox.set_env("QM_TRAY_OS", std::nullopt);

  stop(pid);
  EXPECT_TRUE(wait_for_tray_exit_within(std::chrono::seconds(60), std::chrono::milliseconds(10)));
}

// The quit wait's settings: a pause that cannot be waited is one second,
// an unreadable one the default, and the tries count checks only once at 0.
TEST_F(RunningTrayTest, QuitWaitSettings) {
  using std::chrono::milliseconds;
  // Values are in seconds: "0.05" gives 50 ms and "90" gives 90000 ms. A number with a unit,
  // "0.5s", counts as unreadable, while "nan" and "inf" fall under the one-second rule.
  const struct {
    std::optional<std::string> value;
    std::chrono::nanoseconds pause;
  } polls[] = {
      {std::nullopt, milliseconds(200)}, {"", milliseconds(200)},     {"letters", milliseconds(200)},
      {"0.5s", milliseconds(200)},       {"0", milliseconds(1000)},   {"-1", milliseconds(1000)},
      {"inf", milliseconds(1000)},       {"nan", milliseconds(1000)}, {"0.05", milliseconds(50)},
      {"90", milliseconds(90000)},
  };
  for (const auto& c : polls) {
    sandbox.set_env("QM_TRAY_QUIT_POLL", c.value);
    EXPECT_EQ(tray_quit_poll_interval(), c.pause) << c.value.value_or("<unset>");
  }
  // With no tries the one final check decides, without waiting.
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("90"));
  sandbox.set_env("QM_TRAY_QUIT_TRIES", std::string("0"));
  const pid_t pid = start(executable, {"60"});
  ASSERT_TRUE(testing::wait_until([&] { return !find_running_tray_pids("linux").empty(); }));
  EXPECT_FALSE(await_tray_exit("linux"));
  stop(pid);
  EXPECT_TRUE(await_tray_exit("linux"));
}

TEST_F(RunningTrayTest, LaunchesOnlyAnExecutableTray) {
  fs::permissions(executable, fs::perms(0644));
  if (::geteuid() != 0) {
    EXPECT_FALSE(launch_detached("linux", executable, {"60"}));
  }
  EXPECT_FALSE(launch_detached("linux", sandbox.path("opt/absent"), {"60"}));
  // The explicit length 12 keeps the NUL and the x after the ten characters of /bin/sleep; cut at
  // the NUL, the path would name a real program.
  EXPECT_FALSE(launch_detached("linux", std::string("/bin/sleep\0x", 12), {"60"}));
  fs::permissions(executable, fs::perms(0755));
  ASSERT_TRUE(launch_detached("linux", executable, {"60"}));
  EXPECT_TRUE(testing::wait_until([&] { return !find_running_tray_pids("linux").empty(); }));
}

}  // namespace
}  // namespace qm
