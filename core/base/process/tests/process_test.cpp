#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace qm {
namespace {

ProcessSpec child(std::vector<std::string> steps) {
  ProcessSpec spec;
  spec.program = QM_TEST_CHILD;
  spec.args = std::move(steps);
  return spec;
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  const auto r = run_process(child({"out:hello", "err:oops", "exit:3"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "oops");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Process, StdinIsNullDeviceUnlessGiven) {
  const auto none = run_process(child({"cat"}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out, "");
  auto spec = child({"cat"});
  spec.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  const auto fed = run_process(spec);
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(fed->out.size(), 300000u);
}

TEST(Process, ExplicitEnvironmentAndDirectory) {
  auto spec = child({"env:ONLY", "env:HOME", "cwd"});
  spec.env = std::vector<std::string>{"ONLY=1"};
  spec.cwd = "/";
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "1\n<unset>\n/\n");
}

TEST(Process, DeadlineKillsChild) {
  auto spec = child({"sleep:10000"});
  spec.timeout = std::chrono::milliseconds(200);
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
}

TEST(Process, SignalMaskIsReset) {
  // A caller that blocks SIGTERM must not hand the block to its children.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  const auto r = run_process(child({"kill:15", "out:survived"}));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_EQ(r->out, "");
}

TEST(Process, MissingProgramCannotStart) {
  EXPECT_FALSE(run_command_output("/no/such/program", {}).has_value());
  EXPECT_FALSE(run_command_output("qm-no-such-program-on-path", {}).has_value());
}

TEST(ProcessUtils, ShellArgsAndReadlink) {
  EXPECT_EQ(shell_command_args("echo hi"), (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(readlink_canonical("/"), "/");
  EXPECT_EQ(readlink_canonical("/no/such/dir/at/all"), std::nullopt);
}

TEST(ProcessUtils, PidProbes) {
  EXPECT_FALSE(pid_is_alive(0));
  EXPECT_FALSE(pid_is_alive(-1));
  EXPECT_TRUE(pid_is_alive(::getpid()));
  EXPECT_EQ(probe_pid(::getpid()), 0);
  EXPECT_EQ(probe_pid(0), 1);
  // A pid beyond pid_max names no process.
  EXPECT_EQ(probe_pid(0x3FFFFFFF), 1);
  EXPECT_TRUE(passwd_home_dir().has_value());
}

}  // namespace
}  // namespace qm
