#include "core/tray_install/signal_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "core/base/process/process.hpp"
#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with standard output into `out_file`; the child's pid.
// Starts `argv` with one of its streams written to `out_file`.
pid_t spawn_with_output(const std::vector<std::string>& argv, const std::string& out_file, bool standard_error) {
  ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  (standard_error ? spec.stderr_file : spec.stdout_file) = out_file;
  return start_process(spec).value_or(-1);
}

class TraySignalGuard : public qm::testing::TrayInstallTest {
 protected:
  // The install of 2.0.0 run by the probe with the guard running,
  // interrupted by its hook after the toolkit.
  qm::testing::RunResult interrupted_probe_install() {
    return qm::testing::run({.argv = {QM_TRAY_INSTALL_PROBE, "install", layout.install_root, layout.applications_dir,
                                      layout.icons_dir, layout.tray_state_dir, next_journal(), make_payload("2.0.0"),
                                      sandbox.path("payload-2.0.0/toolkit"), "2.0.0"},
                             .env = {{"QM_TRAY_TEST_INTERRUPT_STEP", "after-toolkit"}}});
  }
};

TEST_F(TraySignalGuard, RealSignalDuringPausedInstallRollsBackAndExitsWith128PlusTheSignal) {
  ASSERT_TRUE(run_tray_install_transaction(layout, next_journal(), native_request("1.0.0"), {}).has_value());
  const auto before = snapshot();
  const std::string payload = make_payload("2.0.0");
  const std::string toolkit = sandbox.path("payload-2.0.0/toolkit");
  const std::string fifo = sandbox.path("pause fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);

  for (const auto& [sig, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"}}) {
    const std::string out = sandbox.path(std::string("probe-") + name + ".out");
    const pid_t pid =
        spawn_with_output({QM_TRAY_INSTALL_PROBE, "install", layout.install_root, layout.applications_dir,
                           layout.icons_dir, layout.tray_state_dir, next_journal(), payload, toolkit, "2.0.0"},
                          out, true);
    ASSERT_GT(pid, 0);
    // Opening the pipe for writing waits until the install reads it: the new
    // executable is in place and the install is held.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh-tray"), "#!/bin/sh\necho tray 2.0.0\n");
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(writer);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << name;
    EXPECT_EQ(sandbox.read(fs::relative(out, sandbox.root()).string()),
              std::string("error: tray install interrupted (") + name +
                  "); previous tray install was restored and verified.\n");
    EXPECT_EQ(snapshot(), before) << name;
    EXPECT_FALSE(fs::exists(last_journal + "/transaction-armed"));
  }
}

TEST_F(TraySignalGuard, InterruptHookWithGuardRunningGoesThroughTheWatcher) {
  ASSERT_TRUE(run_tray_install_transaction(layout, next_journal(), native_request("1.0.0"), {}).has_value());
  const auto before = snapshot();
  const qm::testing::RunResult result = interrupted_probe_install();
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  // An error line on standard error, as every other failure of the install.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: tray install interrupted (TERM); previous tray install was restored and verified.\n");
  EXPECT_EQ(snapshot(), before);
}

// A first install interrupted has no previous install to restore: it says
// that nothing was installed, and nothing is.
TEST_F(TraySignalGuard, AnInterruptedFirstInstallSaysThatNothingWasInstalled) {
  const auto before = snapshot();
  const qm::testing::RunResult result = interrupted_probe_install();
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  EXPECT_EQ(result.err,
            "error: tray install interrupted (TERM); nothing was installed: there was no previous install, and what "
            "this install wrote was removed.\n");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TraySignalGuard, SignalWithoutTransactionTakesDefaultAction) {
  const std::string out = sandbox.path("idle.out");
  const pid_t pid = spawn_with_output({QM_TRAY_INSTALL_PROBE, "idle"}, out, false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return sandbox.read("idle.out") == "ready\n"; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace qm
