// The supervisor's child-process layer, job catalogue and runners against
// real children: /bin/sh scripts for the stream and signal cases, and the
// test helper program installed as a development `quillmesh` for the jobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/supervisor/catalogue.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/job_runner.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/runners.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

CancelFlag flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

CliJobOutput run_sh(const std::string& script, std::chrono::milliseconds timeout, const CancelFlag& cancel = flag()) {
  PreparedCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  return run_prepared_command(command, timeout, cancel);
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Output capture: the cap, the marker and a cut character.
TEST(SupervisorProcess, CapturedOutputIsCappedAndMarked) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t kept_bytes;
    bool marked;
    bool replacement_at_cut;
  };
  const std::vector<Case> cases{
      {"600,000 bytes", "head -c 600000 /dev/zero | tr '\\0' a", kMaxCapturedBytes, true, false},
      {"exactly the cap", "head -c 524288 /dev/zero | tr '\\0' a", kMaxCapturedBytes, false, false},
      {"cut inside a character", "head -c 524287 /dev/zero | tr '\\0' a; printf '\\303\\251more'", 524287, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_sh(c.script, 20s);
    auto* exited = std::get_if<JobExited>(&out);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->exit_code, 0);
    std::string expected(c.kept_bytes, 'a');
    if (c.replacement_at_cut) expected += "\xEF\xBF\xBD";
    if (c.marked) expected += "\n[output truncated]";
    EXPECT_EQ(exited->stdout_text.size(), expected.size());
    EXPECT_TRUE(exited->stdout_text == expected);
  }
}

// How a child ends and what the wait makes of it.
TEST(SupervisorProcess, EndingsAreClassified) {
  {
    auto out = run_sh("printf out; printf err >&2; exit 7", 10s);
    EXPECT_EQ(out, CliJobOutput(JobExited{"out", "err", 7}));
  }
  {
    SCOPED_TRACE("signal exit has no code");
    auto out = run_sh("kill -9 $$", 10s);
    EXPECT_EQ(out, CliJobOutput(JobExited{"", "", std::nullopt}));
  }
  {
    SCOPED_TRACE("zero timeout polls once, then ends the group");
    auto out = run_sh("sleep 5", 0ms);
    EXPECT_TRUE(std::holds_alternative<JobDeadlineExceeded>(out));
  }
  {
    SCOPED_TRACE("a child ignoring SIGTERM is killed after the grace");
    testing::Sandbox box;
    const std::string pid_file = box.path("pid");
    auto out = run_sh("trap '' TERM; echo $$ > " + pid_file + "; sleep 30", 300ms);
    EXPECT_TRUE(std::holds_alternative<JobDeadlineExceeded>(out));
    const pid_t pid = std::stoi(box.read("pid"));
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid); }));
  }
  {
    SCOPED_TRACE("a missing program");
    PreparedCommand command;
    command.program = "quillmesh-no-such-program";
    EXPECT_TRUE(std::holds_alternative<JobCliNotFound>(run_prepared_command(command, 1s, flag())));
  }
}

// A child that cannot be started is reported at the supervisor's own line
// for it, so the report leads to the code that saw the failure.
TEST(SupervisorProcess, ASpawnFailureIsLabelledAtItsOwnLine) {
  testing::Sandbox box;
  const std::string program = box.write("not-executable", "#!/bin/sh\n");
  std::vector<DiagnosticSignal> signals;
  std::mutex mutex;
  set_diagnostic_sink([&](const DiagnosticSignal& signal) {
    std::lock_guard lock(mutex);
    signals.push_back(signal);
  });
  PreparedCommand command;
  command.program = program;
  (void)run_prepared_command(command, 1s, flag());
  set_diagnostic_sink(nullptr);
  ASSERT_EQ(signals.size(), 1U);
  EXPECT_EQ(signals[0].code, static_cast<int>(DiagCode::child_spawn_failed));
  const auto mapped = diagnostics::to_diagnostic_signal(signals[0]);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->source_file, diagnostics::DiagnosticSourceFile::Supervisor);
  std::ifstream source(std::string(QM_TRAY_TEST_DATA) + "/../../supervisor/process.cpp");
  std::string line;
  for (std::uint32_t n = 0; n < mapped->source_line && std::getline(source, line);) ++n;
  EXPECT_NE(line.find("DiagCode::child_spawn_failed"), std::string::npos) << mapped->source_line << ": " << line;
}

TEST(SupervisorProcess, GrandchildHoldingStdoutIsEndedWithTheGroup) {
  testing::Sandbox box;
  const std::string pid_file = box.path("grandchild");
  auto out = run_sh("sleep 30 & echo $! > " + pid_file + "; echo hi", 10s);
  auto* exited = std::get_if<JobExited>(&out);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->stdout_text, "hi\n");
  EXPECT_EQ(exited->exit_code, 0);
  const pid_t grandchild = std::stoi(box.read("grandchild"));
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(grandchild); }));
}

// A process of someone else's that was given the number of one of our
// children after that child was reaped, leading a session and group of its
// own as a shell's job does. It is no child of ours; a pidfd names it for
// the checks and the clean-up, whatever its number comes to mean.
class Bystander {
 public:
  // The bystander with pid `wanted`, made the kernel's next pid through
  // ns_last_pid; nothing when this host does not allow that (not root) or
  // other processes keep taking the number first.
  static std::optional<Bystander> start_with_pid(pid_t wanted) {
    const std::string marker = "29." + std::to_string(::getpid());
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      if (last < 0) return std::nullopt;
      // `setsid -f` forks once: the fork that becomes the bystander takes the
      // number after the one setsid itself gets.
      const std::string next = std::to_string(wanted - 2);
      const bool written = ::write(last, next.data(), next.size()) == static_cast<ssize_t>(next.size());
      ::close(last);
      if (!written) return std::nullopt;
      qm::ProcessSpec spec;
      spec.program = "setsid";
      spec.args = {"-f", "sleep", marker};
      spec.capture_stdout = false;
      spec.capture_stderr = false;
      const auto setsid = qm::start_process(spec);
      if (!setsid) return std::nullopt;
      (void)::waitpid(*setsid, nullptr, 0);
      std::string cmdline;
      (void)testing::wait_until(
          [&] {
            std::ifstream in("/proc/" + std::to_string(wanted) + "/cmdline");
            std::getline(in, cmdline);
            return cmdline == std::string("sleep\0", 6) + marker + std::string(1, '\0');
          },
          2s);
      if (cmdline != std::string("sleep\0", 6) + marker + std::string(1, '\0')) continue;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, wanted, 0));
      if (fd < 0) return std::nullopt;
      if (::getpgid(wanted) != wanted) {
        (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
        continue;
      }
      return Bystander(fd);
    }
    return std::nullopt;
  }
  Bystander(Bystander&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  ~Bystander() {
    if (m_fd < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0);
    ::close(m_fd);
  }
  // Still running: its pidfd is not readable until it ends.
  bool alive() const {
    pollfd entry{m_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
  }

 private:
  explicit Bystander(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// Ending a child signals it and its group only while it is still our
// unreaped child: once reaped, its number may already be another process's,
// and the process group of that number someone else's job.
TEST(SupervisorProcess, EndingAChildNoLongerOursSignalsNoOne) {
  struct Case {
    const char* name;
    // Our child once it has ended and been reaped, as the caller holds it.
    std::function<JobChild(pid_t)> held;
  };
  const std::vector<Case> cases{
      // A job whose end a poll has seen, ended again (as a stream still
      // open after the end is).
      {"reaped by a poll",
       [](pid_t pid) {
         JobChild child;
         child.pid = pid;
         child.reaped = true;
         return child;
       }},
      // A pid kept apart from its child record (as the telemetry relay's
      // is), after something else reaped it.
      {"a bare pid",
       [](pid_t pid) {
         JobChild child;
         child.pid = pid;
         return child;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "exit 0"};
    command.capture = false;
    auto spawned = spawn_in_own_process_group(command, "/usr/bin:/bin");
    ASSERT_TRUE(spawned);
    const pid_t pid = spawned->pid;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto bystander = Bystander::start_with_pid(pid);
    if (!bystander) GTEST_SKIP() << "this host does not let the test choose the next process id";
    ASSERT_TRUE(bystander->alive());
    JobChild child = c.held(pid);
    (void)terminate_process_group(child, pid, 100ms);
    // A signal, had one been sent, has arrived by the time a second look ends.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bystander->alive());
  }
}

TEST(SupervisorProcess, CancelBeforeAndDuring) {
  testing::Sandbox box;
  const std::string marker = box.path("started");
  auto before = run_sh("touch " + marker, 10s, flag(true));
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(before));
  EXPECT_FALSE(std::ifstream(marker).good());

  auto cancel = flag();
  std::thread setter([&] {
    testing::wait_until([&] { return std::ifstream(marker).good(); });
    cancel->store(true);
  });
  auto during = run_sh("touch " + marker + "; sleep 30", 60s, cancel);
  setter.join();
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(during));
}

// The catalogue's argument words.
TEST(SupervisorCatalogue, ArgumentWords) {
  using K = CliJobKind;
  struct Case {
    CliJob job;
    std::vector<std::string> args;
  };
  auto job = [](K kind) {
    CliJob j;
    j.kind = kind;
    return j;
  };
  CliJob login_staging = job(K::Login);
  login_staging.environment = "staging";
  CliJob login_capital = job(K::Login);
  login_capital.environment = "Staging";
  CliJob apply = job(K::SetupApply);
  apply.clients = "codex,claude";
  apply.accept = true;
  CliJob apply_plain = apply;
  apply_plain.accept = false;
  CliJob uninstall = job(K::UninstallApply);
  uninstall.digest = "abc";
  uninstall.accept = true;
  CliJob spaced = job(K::SkillsInstall);
  spaced.slug = "my skill";
  spaced.clients = "a b";
  const std::vector<Case> cases{
      {job(K::SkillsSyncAutoOn), {"skills", "sync", "--auto", "on"}},
      {job(K::Login), {"login"}},
      {login_staging, {"login", "--staging"}},
      {login_capital, {"login"}},
      {apply, {"setup", "apply", "--clients", "codex,claude", "--accept-owner-migration", "--json"}},
      {apply_plain, {"setup", "apply", "--clients", "codex,claude", "--json"}},
      {uninstall, {"uninstall", "--app", "--json", "--plan-digest", "abc", "--accept-remnants"}},
      {spaced, {"skills", "install", "my skill", "--clients", "a b"}},
      {job(K::UninstallPlan), {"uninstall", "--app", "--dry-run", "--json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_job_arguments(c.job), c.args) << static_cast<int>(c.job.kind);
  EXPECT_EQ(job_deadline(K::SetupStatus, 15s, 300s), 15s);
  EXPECT_EQ(job_deadline(K::SetupApply, 15s, 300s), 300s);
  EXPECT_TRUE(job_stops_diagnostics(K::EnvUse));
  EXPECT_FALSE(job_stops_diagnostics(K::WorkspaceUse));
}

TEST(SupervisorCatalogue, JsonCheckOfSetupAndUninstallOutput) {
  struct Case {
    const char* name;
    JobExited in;
    std::optional<int> doc_code;  // the unreadable-response document's exit code, or kept as it was
  };
  const std::vector<Case> cases{
      {"blank with exit 0", {"   ", "", 0}, 1},
      {"valid document with exit 3", {R"({"error":{"code":"x"}})", "e", 3}, std::nullopt},
      {"text with exit 3", {"oops", "e", 3}, 3},
      {"signal with text", {"oops", "", std::nullopt}, 1},
      {"trailing garbage", {"{} x", "", 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = check_json_output(c.in);
    auto* exited = std::get_if<JobExited>(&out);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->stderr_text, c.in.stderr_text);
    if (!c.doc_code) {
      EXPECT_EQ(*exited, c.in);
      continue;
    }
    EXPECT_EQ(exited->exit_code, c.doc_code);
    auto doc = json::parse(exited->stdout_text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(
        exited->stdout_text,
        R"({"schema":1,"error":{"code":"unreadable_response","message":"the CLI returned an unreadable setup response","retryable":true,"exit_code":)" +
            std::to_string(*c.doc_code) + "}}");
  }
}

// The children's PATH.
TEST(SupervisorCliPath, ComposedInOrder) {
  const std::string system = "/usr/local/bin:/opt/homebrew/bin";
  const std::string tail = ":/usr/bin:/bin:/usr/sbin:/sbin";
  EXPECT_EQ(compose_cli_path("/home/u", std::nullopt, std::nullopt), system + ":/home/u/.local/bin:/home/u/bin" + tail);
  EXPECT_EQ(compose_cli_path("/home/u//", std::nullopt, std::nullopt),
            system + ":/home/u/.local/bin:/home/u/bin" + tail);
  EXPECT_EQ(compose_cli_path("/", std::nullopt, std::nullopt), system + tail);
  EXPECT_EQ(compose_cli_path(std::nullopt, std::nullopt, std::nullopt), system + tail);
  EXPECT_EQ(compose_cli_path("/h", "/opt/dev", "/opt/tray"),
            "/opt/dev:/opt/tray:" + system + ":/h/.local/bin:/h/bin" + tail);
}

// A development `quillmesh` in the sandbox: the test helper program, which
// treats every argument as a step and ignores the words it does not know.
class DevCli : public testing::SandboxTest {
 protected:
  void install(const std::string& url, bool native = true, mode_t mode = 0755) {
    std::ifstream in(QM_TEST_CHILD, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    dev_path = sandbox.write("dev/quillmesh", native ? bytes.str() : std::string("#!/bin/sh\necho hi\n"));
    ::chmod(dev_path.c_str(), mode);
    sandbox.write("state/dev-cli.json", R"({"path":")" + dev_path + R"("})");
    sandbox.write("state/manifest.json", R"({"url":")" + url + R"(","other":1})");
  }
  std::optional<std::string> dev_dir() { return development_cli_dir(sandbox.state_dir()); }
  std::string dev_path;
};

TEST_F(DevCli, OnlyALoopbackConnectionAndANativeExecutableCount) {
  EXPECT_EQ(dev_dir(), std::nullopt);
  install("http://127.0.0.1:8787/mcp");
  EXPECT_EQ(dev_dir(), sandbox.path("dev"));
  EXPECT_TRUE(resolve_cli_environment().starts_with(sandbox.path("dev") + ":"));
  for (const char* url : {"https://127.0.0.1:8787", "http://localhost", "http://example.com:80/"}) {
    install(url);
    EXPECT_EQ(dev_dir(), std::nullopt) << url;
  }
  install("http://localhost:9/", false);
  EXPECT_EQ(dev_dir(), std::nullopt);
  install("http://[::1]:9/", true, 0644);
  EXPECT_EQ(dev_dir(), std::nullopt);
}

TEST_F(DevCli, JobsRunTheDevelopmentProgramWithTheirEnvironment) {
  install("http://127.0.0.1:8787/mcp");
  sandbox.set_env("QM_SKILLS_NO_OAUTH_REFRESH", std::string("1"));
  sandbox.set_env("QM_SKILLS_OAUTH_REFRESH_OWNER", std::string("tray"));
  {
    SCOPED_TRACE("an attended read drops both refresh variables; an unattended one sets no-refresh");
    // The helper ignores the read's own words; its steps come from the PATH probe below.
    PreparedCommand probe;
    probe.program = "quillmesh";
    probe.args = {"env:QM_SKILLS_NO_OAUTH_REFRESH", "env:QM_SKILLS_OAUTH_REFRESH_OWNER"};
    apply_refresh_policy(probe, RefreshPolicy::attended);
    EXPECT_EQ(run_prepared_command(probe, 10s, flag()), CliJobOutput(JobExited{"<unset>\n<unset>\n", "", 0}));
    probe.set_env.clear();
    probe.remove_env.clear();
    apply_refresh_policy(probe, RefreshPolicy::unattended);
    EXPECT_EQ(run_prepared_command(probe, 10s, flag()), CliJobOutput(JobExited{"1\n<unset>\n", "", 0}));
  }
  {
    SCOPED_TRACE("a setup plan's JSON is kept, the uninstall gets the owner pid");
    CliJob plan;
    plan.kind = CliJobKind::SetupPlan;
    plan.clients = R"(out:{"ok":true})";
    EXPECT_EQ(run_cli_job(plan, 10s, flag()), CliJobOutput(JobExited{R"({"ok":true})", "", 0}));
    CliJob uninstall;
    uninstall.kind = CliJobKind::UninstallApply;
    uninstall.digest = "env:QM_UNINSTALL_OWNER_PID";
    auto out = run_cli_job(uninstall, 10s, flag());
    auto* exited = std::get_if<JobExited>(&out);
    ASSERT_NE(exited, nullptr);
    // A decimal number is one JSON value, so the output passes the check.
    EXPECT_EQ(exited->stdout_text, std::to_string(::getpid()) + "\n");
  }
  {
    SCOPED_TRACE("room ids are checked before any child");
    EXPECT_TRUE(std::holds_alternative<JobCanceled>(run_room_events_cli(std::string(129, 'r'), "e1", 10s, flag())));
    EXPECT_TRUE(std::holds_alternative<JobCanceled>(run_room_events_cli("a/b", "e1", 10s, flag())));
    EXPECT_TRUE(std::holds_alternative<JobExited>(run_room_events_cli("room-1", "evt_2", 10s, flag())));
    EXPECT_TRUE(std::holds_alternative<JobCanceled>(
        ack_onboarding_wake("123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000",
                            std::nullopt, "started", std::string("no_runtime"), 10s, flag())));
    EXPECT_TRUE(std::holds_alternative<JobExited>(
        ack_onboarding_wake("123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                            std::nullopt, "failed", std::nullopt, 10s, flag())));
  }
  {
    SCOPED_TRACE("the installer is never piped into a shell");
    CliJob install;
    install.kind = CliJobKind::CliInstall;
    install.name = "staging";
    auto out = run_cli_job(install, 10s, flag());
    auto* exited = std::get_if<JobExited>(&out);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->exit_code, 1);
    EXPECT_NE(exited->stderr_text.find("cannot verify an update"), std::string::npos) << exited->stderr_text;
  }
}

// The uninstall's cleanup is never ended part way: slower than its deadline,
// or with the tray lease changing meanwhile, it still runs to its end and its
// answer is what it printed. Any other job is ended at its deadline.
TEST_F(DevCli, UninstallCleanupRunsToItsEndPastTheDeadlineAndACancel) {
  install("http://127.0.0.1:8787/mcp");
  CliJob uninstall;
  uninstall.kind = CliJobKind::UninstallApply;
  uninstall.digest = "sleep:600";
  uninstall.accept = false;
  auto cancel = flag();
  std::thread setter([&] {
    std::this_thread::sleep_for(150ms);
    cancel->store(true);
  });
  const auto out = run_cli_job(uninstall, 50ms, cancel);
  setter.join();
  const auto* exited = std::get_if<JobExited>(&out);
  ASSERT_NE(exited, nullptr) << out.index();
  EXPECT_EQ(exited->exit_code, 1);  // it printed no JSON: the unreadable-response document

  // Canceled before it started, nothing runs.
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(run_cli_job(uninstall, 50ms, flag(true))));
  CliJob plan;
  plan.kind = CliJobKind::SetupPlan;
  plan.clients = "sleep:600";
  EXPECT_TRUE(std::holds_alternative<JobDeadlineExceeded>(run_cli_job(plan, 50ms, flag())));
}

TEST_F(DevCli, AbandonedEnvironmentSwitchStaysCountedUntilReaped) {
  install("http://127.0.0.1:8787/mcp");
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  CliJob job;
  job.kind = CliJobKind::EnvUse;
  job.name = "sleep:400";
  auto cancel = flag();
  std::thread setter([&] {
    testing::wait_until([&] { return counter->load() == 1; });
    cancel->store(true);
  });
  auto out = run_environment_switch_job(job, 30s, cancel, counter);
  setter.join();
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(out));
  EXPECT_EQ(counter->load(), 1u);
  EXPECT_TRUE(testing::wait_until([&] { return counter->load() == 0; }));

  job.name = "exit:4";
  EXPECT_EQ(run_environment_switch_job(job, 30s, flag(), counter), CliJobOutput(JobExited{"", "", 4}));
  EXPECT_EQ(counter->load(), 0u);
}

}  // namespace
}  // namespace qm::tray::supervisor
