// The built quillmesh-tray program end to end, under a display and a session
// bus: it starts, a second start forwards its arguments to it and ends, and a
// stop signal shuts it down in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/process/process.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

// Each test gets its own config and data roots, so an autostart entry or saved state from one run
// cannot reach another. The fixture owns at most one child process, held in m_pid.
class TrayProgram : public qm::testing::SandboxTest {
 protected:
  TrayProgram() {
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
  }
  // A positive m_pid here means the test ended before wait_first collected the child. The guard
  // matters because kill with -1 would signal every process the user may signal. SIGKILL cannot be
  // caught, so the blocking waitpid comes back and leaves no zombie.
  ~TrayProgram() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  void start_first(const std::vector<std::string>& args = {}) {
    m_pid = testing::start_tray_program(args, sandbox.path("first.out"));
    // A failed ASSERT in a helper returns from the helper only; the test body goes on with m_pid
    // not above zero.
    ASSERT_GT(m_pid, 0);
  }

  std::string first_output() { return sandbox.read("first.out"); }

  // Waits for the first start's exit; its status, or -1 when it ran on.
  int wait_first() {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so polling continues. The call
    // that returns the pid also reaps the child and fills in status.
    const bool ended =
        qm::testing::wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(60));
    if (!ended) return -1;
    // The pid is free for reuse once reaped, so it is dropped here to keep the destructor from
    // killing a stranger.
    m_pid = -1;
    // Death by a signal is told apart from a normal exit: SIGTERM is 15 and would give 143, never
    // the 0 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  qm::testing::RunResult second(const std::vector<std::string>& args) {
    qm::testing::RunSpec spec;
    spec.argv = {QM_TRAY_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return qm::testing::run(spec);
  }

  pid_t m_pid = -1;
};

TEST_F(TrayProgram, StartsForwardsSecondStartsAndStopsOnASignal) {
  start_first();
  ASSERT_TRUE(qm::testing::wait_until([&] { return first_output().find("launch_intent=") != std::string::npos; },
                                      std::chrono::seconds(60)))
      << first_output();
  EXPECT_NE(first_output().find("[quillmesh-tray] launch_intent=attended first_run_completion_recorded=false "
                                "launch_at_login=false window=open\n"),
            std::string::npos);

  // Second starts forward and end at once; their own setup never runs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--open-settings"}, std::vector<std::string>{"quillmesh://room-session/room-1"},
        std::vector<std::string>{}}) {
    const auto result = second(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find("launch_intent="), std::string::npos) << result.err;
  }
  // Signal 0 delivers nothing and only checks that the pid still exists.
  EXPECT_EQ(::kill(m_pid, 0), 0);

  ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
  EXPECT_EQ(wait_first(), 0) << first_output();
}

TEST_F(TrayProgram, AnUnattendedStartOpensNoWindowAndReadsTheAutostartEntry) {
  // The entry has to be on disk before the start, since the program reports launch_at_login in its
  // startup line.
  sandbox.write("config/autostart/quillmesh-tray.desktop",
                "[Desktop Entry]\nType=Application\nExec=quillmesh-tray --quillmesh-unattended-launch\n");
  start_first({"--quillmesh-unattended-launch"});
  ASSERT_TRUE(qm::testing::wait_until([&] { return first_output().find("launch_intent=") != std::string::npos; },
                                      std::chrono::seconds(60)))
      << first_output();
  EXPECT_NE(first_output().find("launch_intent=unattended first_run_completion_recorded=false launch_at_login=true "
                                "window=closed\n"),
            std::string::npos)
      << first_output();
  // Without a handler SIGINT would end the process and wait_first would give 130, so 0 shows an
  // orderly stop.
  ASSERT_EQ(::kill(m_pid, SIGINT), 0);
  EXPECT_EQ(wait_first(), 0) << first_output();
}

}  // namespace
}  // namespace qm::tray
