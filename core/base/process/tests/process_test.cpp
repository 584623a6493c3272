#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"

#include "core/base/fs/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fake_process_runner.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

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

// A child started without waiting hands back its input and output pipes,
// leads its own group when asked, and a missing program is ENOENT.
TEST(Process, SpawnPipedHandsBackThePipes) {
  ProcessSpec spec = child({"cat", "err:done", "exit:4"});
  spec.pipe_stdin = true;
  spec.new_process_group = true;
  auto started = spawn_piped_process(spec);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(::getpgid(started->pid), started->pid);
  ASSERT_TRUE(write_all_to_fd(started->stdin_pipe.get(), "ping"));
  started->stdin_pipe.reset();
  auto drain = [](int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  };
  EXPECT_EQ(drain(started->stdout_pipe.get()), "ping");
  EXPECT_EQ(drain(started->stderr_pipe.get()), "done");
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);

  ProcessSpec missing;
  missing.program = "qm-no-such-program-anywhere";
  auto none = spawn_piped_process(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ENOENT);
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

// Restores the SIGPIPE disposition and this thread's signal mask on exit, and
// sets the disposition to the default, which ends the process.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, &m_action);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
  }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;
  ~DefaultSigpipe() {
    ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    ::sigaction(SIGPIPE, &m_action, nullptr);
  }
  [[nodiscard]] const sigset_t& mask() const { return m_mask; }

 private:
  struct sigaction m_action {};
  sigset_t m_mask{};
};

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(Process, ChildThatLeavesItsInputUnreadIsAnErrorNotSigpipe) {
  // With SIGPIPE at its default, a write into a pipe whose reader is gone
  // would end this test program with status 141.
  DefaultSigpipe guard;
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {"exits_at_once", {"exit:0"}, "", 0},
      {"closes_input_then_writes", {"closein", "sleep:50", "out:after", "exit:4"}, "after", 4},
  };
  for (const Case& c : cases) {
    auto spec = child(c.steps);
    spec.stdin_data = std::string(4 << 20, 'x');  // far beyond a pipe buffer
    const auto r = run_process(spec);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(r->input_refused) << c.name;
    EXPECT_FALSE(r->success()) << c.name;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_FALSE(sigpipe_pending()) << c.name;
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGPIPE), sigismember(&guard.mask(), SIGPIPE)) << c.name;
  }
  // A child that takes all of its input is not affected.
  auto spec = child({"cat"});
  spec.stdin_data = "abc";
  const auto fed = run_process(spec);
  ASSERT_TRUE(fed.has_value());
  EXPECT_FALSE(fed->input_refused);
  EXPECT_TRUE(fed->success());
}

TEST(Process, SigpipeAlreadyPendingStaysPending) {
  DefaultSigpipe guard;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
  auto spec = child({"exit:0"});
  spec.stdin_data = std::string(1 << 20, 'x');
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->input_refused);
  // The caller's own signal is not swallowed; take it before the guard unblocks it.
  EXPECT_TRUE(sigpipe_pending());
  const timespec zero{0, 0};
  EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
}

class ProcessFiles : public qm::testing::SandboxTest {};

TEST_F(ProcessFiles, InputAndOutputFiles) {
  const std::string in = sandbox.write("in.txt", "line one\nline two\n");
  const std::string out = sandbox.write("out.txt", "older and much longer content that must go\n");
  auto spec = child({"cat", "err:ignored"});
  spec.stdin_file = in;
  spec.stdout_file = out;
  spec.capture_stdout = false;
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "ignored");
  EXPECT_EQ(sandbox.read("out.txt"), "line one\nline two\n");

  // A missing input file fails the start.
  spec.stdin_file = sandbox.path("missing.txt");
  EXPECT_FALSE(run_process(spec).has_value());
}

// A descriptor some part of the program opened without close-on-exec (a
// listening socket, a lock file) never reaches a child: it holds its three
// streams and nothing else, whether it is waited for or started.
TEST_F(ProcessFiles, ChildHoldsOnlyItsThreeStreams) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  const int file = ::open(sandbox.path("held.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  const auto waited = run_process(child({"fds"}));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->out, "0 1 2");

  auto spec = child({"fds"});
  spec.capture_stdout = false;
  spec.stdout_file = sandbox.path("fds.txt");
  const auto pid = start_process(spec);
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(sandbox.read("fds.txt"), "0 1 2");

  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(file);
}

TEST_F(ProcessFiles, StartDoesNotWait) {
  auto spec = child({"sleep:100", "out:late", "err:dropped"});
  spec.stdout_file = sandbox.path("late.txt");
  const auto pid = start_process(spec);
  ASSERT_TRUE(pid.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sandbox.read("late.txt"), "late");

  // Input bytes need a waiting runner; missing programs do not start.
  spec.stdin_data = "x";
  EXPECT_FALSE(start_process(spec).has_value());
  EXPECT_FALSE(start_process(ProcessSpec{.program = "qm-no-such-program-on-path"}).has_value());
}

// A command that a signal ends first ends the children it waits for, and
// reaps them: with and without a time limit, and a child's group with it
// when the child leads one. Children it did not wait for are not touched, and
// no waited child starts afterwards. Each case runs in a child process of
// its own, which the ending leaves unable to run children.
TEST_F(ProcessFiles, EndingTheWaitedChildrenEndsAndReapsThem) {
  for (const char* name : {"untimed", "timed", "group"}) {
    SCOPED_TRACE(name);
    const qm::testing::RunResult child = qm::testing::run(qm::testing::RunSpec{
        .argv = qm::testing::child_test_argv("ProcessChild.EndWaitedChildren"),
        .env = {{"QM_CHILD_WAITED_CASE", std::string(name)}, {"QM_CHILD_WAITED_DIR", sandbox.root()}},
    });
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_TRUE(qm::testing::child_test_passed(child.out)) << child.out;
  }
}

// The child side of the test above; skipped unless it started this.
TEST(ProcessChild, EndWaitedChildren) {
  const char* name = std::getenv("QM_CHILD_WAITED_CASE");
  const char* dir = std::getenv("QM_CHILD_WAITED_DIR");
  if (name == nullptr || dir == nullptr) GTEST_SKIP() << "started only by EndingTheWaitedChildrenEndsAndReapsThem";
  const std::string kind = name;
  const std::string pid_file = std::string(dir) + "/" + kind + ".pid";
  // The shell writes its own pid, and a grandchild's, then waits.
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "sleep 60 & echo $$ $! > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file + "'; wait"};
  if (kind == "timed") spec.timeout = std::chrono::milliseconds(120000);
  spec.new_process_group = kind == "group";
  // The grandchild holds no pipe of the wait open.
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  std::optional<ProcessResult> result;
  std::thread waiter([&] { result = run_process(spec); });
  ASSERT_TRUE(qm::testing::wait_until([&] { return std::filesystem::exists(pid_file); }));
  std::istringstream pids(read_file(pid_file).value_or(""));
  pid_t shell = 0, grandchild = 0;
  pids >> shell >> grandchild;
  ASSERT_GT(shell, 0);
  const auto untouched = start_process(child({"sleep:200"}));
  ASSERT_TRUE(untouched);
  end_waited_children();
  // Reaped already: the pid names no process at once.
  EXPECT_TRUE(::kill(shell, 0) != 0 && errno == ESRCH);
  waiter.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success());
  if (kind == "group") {
    // Gone, or ended and waiting for its new parent to reap it.
    EXPECT_TRUE(qm::testing::wait_until([&] {
      const std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat").value_or("");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
  } else {
    (void)::kill(grandchild, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(*untouched, &status, 0), *untouched);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(run_process(child({"exit:0"})).has_value()) << "a waited child started after the ending";
}

// Makes `fake` answer every run with `out` and every start with `pid`.
void answer_with(qm::testing::FakeProcessRunner& fake, std::string out, pid_t pid) {
  fake.on_run = [out](const ProcessSpec&) {
    ProcessResult r;
    r.exit_code = 0;
    r.out = out;
    return std::optional<ProcessResult>(r);
  };
  fake.on_start = [pid](const ProcessSpec&) { return std::optional<pid_t>(pid); };
}

TEST(Process, ScopedRunnerReplacesTheRealOneAndNests) {
  qm::testing::FakeProcessRunner outer, inner;
  answer_with(outer, "outer", 1);
  answer_with(inner, "inner", 4242);
  {
    ScopedProcessRunner use_outer(outer);
    EXPECT_EQ(&process_runner(), &outer);
    EXPECT_EQ(run_command_output("anything", {"a"})->out, "outer");
    {
      ScopedProcessRunner use_inner(inner);
      EXPECT_EQ(run_process(ProcessSpec{.program = "x"})->out, "inner");
      EXPECT_EQ(start_process(ProcessSpec{.program = "y"}), 4242);
    }
    EXPECT_EQ(run_process(ProcessSpec{.program = "z"})->out, "outer");
  }
  EXPECT_EQ(&process_runner(), &system_process_runner());
  ASSERT_EQ(outer.runs().size(), 2u);
  EXPECT_EQ(outer.runs()[0].program, "anything");
  EXPECT_EQ(outer.runs()[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(outer.runs()[1].program, "z");
  EXPECT_TRUE(outer.starts().empty());
  ASSERT_EQ(inner.runs().size(), 1u);
  ASSERT_EQ(inner.starts().size(), 1u);
  EXPECT_EQ(inner.starts()[0].program, "y");
}

TEST(ProcessUtils, FirstErrorLine) {
  EXPECT_EQ(first_error_line("warning: x\n  error: failed to fetch  \r\nerror: later\n"), "error: failed to fetch");
  EXPECT_EQ(first_error_line("errors: none"), std::nullopt);
  EXPECT_EQ(first_error_line("fatal error: boom"), "error: boom");
  EXPECT_EQ(first_error_line(""), std::nullopt);
}

TEST(ProcessUtils, PidProbes) {
  EXPECT_EQ(probe_pid(::getpid()), PidProbe::reachable);
  EXPECT_EQ(probe_pid(-1), PidProbe::absent);
  EXPECT_EQ(probe_pid(0), PidProbe::absent);
  // A pid beyond pid_max names no process.
  EXPECT_EQ(probe_pid(0x3FFFFFFF), PidProbe::absent);
  EXPECT_TRUE(passwd_home_dir().has_value());
}

}  // namespace
}  // namespace qm
