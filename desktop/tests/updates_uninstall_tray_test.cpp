// The built quillmesh-tray under a display and a session bus, installed beside
// a stand-in finalizer, with the real built `quillmesh` as a sandboxed
// standalone installation: the window asks for an uninstall plan and starts the
// uninstall with its digest, the program removes its installation, the tray
// stages the finalizer with its hand-off, starts it and exits with code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/process/process.hpp"
#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/updates_uninstall_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef QM_FRONTEND_DIST
constexpr bool kHasFrontEnd = true;
#else
constexpr bool kHasFrontEnd = false;
#endif

class TrayUninstall : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    tmp = sandbox.path("tmp");
    fs::create_directories(tmp);
    sandbox.set_env("TMPDIR", tmp);
    state = sandbox.state_dir();
    testing::install_standalone_cli(sandbox, state);
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("XDG_CACHE_HOME", sandbox.path("cache"));
    sandbox.set_env("QM_TRAY_TEST_APP_HOST", "127.0.0.1");
    sandbox.set_env("QM_TRAY_TEST_TRACE", "1");
    sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/uninstall_driver.js");
    // The finalizer is found beside the running tray executable.
    fs::create_directories(sandbox.path("app"));
    tray = sandbox.path("app/quillmesh-tray");
    std::error_code linked;
    fs::create_hard_link(QM_TRAY_PROGRAM, tray, linked);
    if (linked) fs::copy_file(QM_TRAY_PROGRAM, tray);
    marker = sandbox.path("finalizer-ran");
    testing::install_finalizer_stand_in(sandbox, "app", marker);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string output() { return sandbox.read("tray.out"); }

  std::string tmp, state, tray, marker;
  pid_t pid = -1;
};

TEST_F(TrayUninstall, TheWindowsUninstallRunsToTheFinalizerHandOff) {
  ProcessSpec spec;
  spec.program = tray;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.stderr_file = sandbox.path("tray.out");
  pid = start_process(spec).value_or(-1);
  ASSERT_GT(pid, 0);
  const pid_t started = pid;

  int status = 0;
  ASSERT_TRUE(qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 240s)) << output();
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output();
  // The plan came from the program, and the run asked for nothing else first.
  const std::string out = output();
  const auto planned = out.find("test_trace call=tray_renderer_write app-uninstall-plan\n");
  ASSERT_NE(planned, std::string::npos) << out;
  EXPECT_NE(out.find("test_trace call=tray_begin_app_uninstall\n", planned), std::string::npos) << out;
  EXPECT_EQ(out.find("surface=uninstall-error:"), std::string::npos) << out;
  const auto digest_at = out.find("surface=uninstall-plan:");
  ASSERT_NE(digest_at, std::string::npos) << out;
  const std::string digest = out.substr(digest_at + 23, 64);

  // The finalizer stand-in was started with the staged hand-off.
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(marker); }, 60s)) << out;
  const std::string ran = sandbox.read("finalizer-ran");
  ASSERT_TRUE(ran.starts_with("--handoff\n")) << ran;
  const std::string handoff = ran.substr(10, ran.size() - 11);
  EXPECT_EQ(fs::path(handoff).filename(), "handoff.json");
  EXPECT_EQ(fs::path(handoff).parent_path().parent_path(), fs::path(tmp));
  EXPECT_EQ(fs::status(handoff).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Read back with Python's own JSON reader.
  const auto read = qm::testing::run(
      {{"python3", "-c",
        "import json,sys\nd=json.load(open(sys.argv[1]))\n"
        "print(d['plan_digest'], d['owner'], d['expected_tray_pid'], d['tray_executable'], d['state_root'], "
        "d['cli_cleanup_complete'], d['transaction_lock'].startswith(sys.argv[2] + '/quillmesh-uninstall-'))",
        handoff, tmp}});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, digest + " standalone " + std::to_string(started) + " " + tray + " " + state + " True True\n");
  // The program removed what it owns but its installation: the owner record
  // stays for the finalizer, so that a tray that never exits can be
  // relaunched and the uninstall run again.
  EXPECT_TRUE(fs::exists(state + "/installation.json"));
  EXPECT_FALSE(fs::exists(state + "/manifest.json"));
}

}  // namespace
}  // namespace qm::tray::updates
