#include "core/tray_install/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/tray_install/restart.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayProcess : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The folder name is full of characters that have a meaning in regular expressions, plus a
    // space. A search that used the path as a pattern would miss the tray or match something else.
    dir = sandbox.path("tray dir (1)+[x]*?");
    fs::create_directories(dir);
    tray = dir + "/quillmesh-tray";
    fs::copy_file(QM_TRAY_STAND_IN, tray);
    fs::permissions(tray, fs::perms(0755));
    fs::create_directories(sandbox.state_dir() + "/tray");
    cache = sandbox.state_dir() + "/tray/environment-cache.json";
    // Intervals are in seconds. 600 tries at 0.01 allow roughly 6 seconds of polling for
    // convergence, and 300 tries roughly 3 seconds for an old instance to quit.
    sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.01"));
    sandbox.set_env("QM_ENV_TRAY_CONVERGE_POLL", std::string("0.01"));
    sandbox.set_env("QM_ENV_TRAY_CONVERGE_TRIES", std::string("600"));
    sandbox.set_env("QM_TRAY_QUIT_TRIES", std::string("300"));
  }
  void TearDown() override {
    // Searching by path catches instances that were relaunched by the code under test, whose pids
    // never entered started.
    for (const auto& id : find_tray_process_ids(target())) ::kill(std::stoi(id), SIGTERM);
    // The wait blocks until the child has ended, so a pid may stay in started only while nobody
    // else reaps it. A test that reaps a child itself has to take the pid out first, or the signal
    // could reach an unrelated process that got the same number.
    for (const pid_t pid : started) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // Relaunched instances are children of this process too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // Writes three lines beside the executable: the cache path, the API base and the kind of pid.
  // Call it before the tray is launched, whether by start or by the code under test.
  void configure(const std::string& api_base, const std::string& pid_kind = "string") {
    sandbox.write(fs::relative(tray + ".conf", sandbox.root()).string(),
                  cache + "\n" + api_base + "\n" + pid_kind + "\n");
  }
  // Remembers the pid so that TearDown stops and reaps the child.
  pid_t start(const std::string& program) {
    ProcessSpec spec;
    spec.program = program;
    const auto pid = spawn_tray_child(spec);
    EXPECT_TRUE(pid);
    started.push_back(*pid);
    return *pid;
  }
  // The tray's path fills both path fields, so the program searched for is also the one
  // relaunched. The pids in known are those a test already holds.
  [[nodiscard]] TrayProcessTarget target(std::vector<std::string> known = {}) const {
    return TrayProcessTarget{"linux", tray, tray, std::move(known)};
  }
  std::string dir, tray, cache;
  std::vector<pid_t> started;
};

TEST_F(TrayProcess, FindsTheExactPathWithRegularExpressionCharacters) {
  configure("");
  // The second program's path begins with the whole path of the first, so a prefix comparison
  // would wrongly report both.
  fs::copy_file(tray, tray + "-other");
  sandbox.write(fs::relative(tray + "-other.conf", sandbox.root()).string(), "\n\n\n");
  const pid_t pid = start(tray);
  start(tray + "-other");
  // The search may run before the new process shows up under its path, so it is repeated until
  // something is found.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !find_tray_process_ids(target()).empty(); }));
  EXPECT_EQ(find_tray_process_ids(target()), std::vector<std::string>{std::to_string(pid)});
}

TEST_F(TrayProcess, RestartStopsTheKnownInstanceAndConverges) {
  configure("https://new.example.test//");
  const pid_t old_pid = start(tray);
  // The reaper thread collects this child, so TearDown must neither signal nor wait for its pid.
  started.pop_back();
  // A real tray is not our child; reap this one at once so that it does not
  // linger as a zombie that still answers the null signal.
  int status = 0;
  std::thread reaper([&] { ::waitpid(old_pid, &status, 0); });
  // Once the cache exists, the old instance is up and has reported, so the call below starts with
  // a live tray and a cache that is already filled.
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(cache); }));
  sandbox.set_env("QM_SECRET_FOR_TEST", std::string("must not reach the tray"));
  const auto outcome = await_tray_environment_convergence(sandbox.state_dir(), "https://new.example.test/mcp",
                                                          target({std::to_string(old_pid)}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, TrayConvergence::converged);
  // The thread writes status, so it may be read only after the join.
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const auto ids = find_tray_process_ids(target());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], std::to_string(old_pid));
  const std::string env = sandbox.read(fs::relative(tray + ".env", sandbox.root()).string());
  EXPECT_EQ(env.find("QM_SECRET_FOR_TEST"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + sandbox.home() + "\n"), std::string::npos);
}

TEST_F(TrayProcess, NumericPidInTheCacheNeverConverges) {
  configure("https://new.example.test", "number");
  // This test uses up its tries, so 40 of them at 0.01 seconds keep it to about 0.4 seconds
  // instead of 6.
  sandbox.set_env("QM_ENV_TRAY_CONVERGE_TRIES", std::string("40"));
  // No instance is started beforehand, so the one found at the end was launched by this call.
  // Failing to converge is an ordinary outcome, not an error.
  const auto outcome =
      await_tray_environment_convergence(sandbox.state_dir(), "https://new.example.test/mcp", target());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, TrayConvergence::not_converged);
  EXPECT_EQ(find_tray_process_ids(target()).size(), 1u);  // relaunched
}

TEST_F(TrayProcess, NoTargetOnlyRemovesTheCache) {
  // The cached base x would fit the endpoint x/mcp, yet without a target the result is no_tray and
  // the file is removed all the same.
  sandbox.write(fs::relative(cache, sandbox.root()).string(), "{\"api_base\":\"x\",\"pid\":\"1\"}");
  EXPECT_EQ(*await_tray_environment_convergence(sandbox.state_dir(), "x/mcp", std::nullopt), TrayConvergence::no_tray);
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(TrayProcess, RelaunchFailures) {
  TrayProcessTarget bad = target();
  // A directory cannot be executed, so the launch itself fails, while the path searched for stays
  // valid and has no running instance.
  bad.launch_path = dir;
  EXPECT_EQ(restart_tray_after_environment_switch(bad).error(), "could not relaunch the tray after environment switch");
}

TEST_F(TrayProcess, TimingSettings) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t tries;
  };
  // Zero is a valid number of tries and is kept. Negative, non-numeric and unset values give the
  // default of 25, and so does 4294967296, which is one more than 32 bits can hold.
  for (const Case& c : {Case{{}, 25}, Case{"0", 0}, Case{"+7", 7}, Case{"-1", 25}, Case{"abc", 25},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", 25}}) {
    sandbox.set_env("QM_TRAY_QUIT_TRIES", c.value);
    EXPECT_EQ(read_tries_env("QM_TRAY_QUIT_TRIES"), c.tries) << c.value.value_or("<unset>");
  }
  // Unlike a number of tries, an interval of zero is refused and gives the default of 200
  // milliseconds.
  for (const char* bad : {"0", "-1", "inf", "letters", ""}) {
    sandbox.set_env("QM_TRAY_QUIT_POLL", std::string(bad));
    EXPECT_EQ(read_poll_interval_env("QM_TRAY_QUIT_POLL"), std::chrono::milliseconds(200)) << bad;
  }
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.05"));
  EXPECT_EQ(read_poll_interval_env("QM_TRAY_QUIT_POLL"), std::chrono::milliseconds(50));
  // Only 12 survives. Passed to kill, 0 or a negative number would address a whole process group,
  // 2147483648 is one past the largest 32-bit pid_t, and a leading space is not accepted either.
  EXPECT_EQ(parse_pid_texts({"12", "0", "-3", "x", "2147483648", " 5"}), std::vector<pid_t>{12});
  // With no tries left the answer comes from the present state: an empty list has nothing to wait
  // for, while this process is plainly still running.
  sandbox.set_env("QM_TRAY_QUIT_TRIES", std::string("0"));
  EXPECT_TRUE(wait_for_pids_to_exit({}));
  EXPECT_FALSE(wait_for_pids_to_exit({::getpid()}));
}

TEST(TrayProcessSearch, NextTrayPidComparesTheCommand) {
  // This process's command line: its executable path before the first NUL,
  // and all its arguments joined by spaces.
  const std::string self = std::to_string(::getpid());
  std::string program;
  std::string joined;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    // The kernel ends each argument with a NUL, so the bytes "a\0b\0" give the program "a" and the
    // joined text "a b".
    while (std::getline(in, arg, '\0')) {
      if (program.empty()) program = arg;
      joined += (joined.empty() ? "" : " ") + arg;
    }
  }
  ASSERT_FALSE(program.empty());
  // On Linux what runs counts, not the name it was started by: the program
  // as the kernel names it, or a path through a link to its folder.
  const std::string running = fs::read_symlink("/proc/self/exe").string();
  // The pid in the name keeps test processes running at the same time apart. The removal clears a
  // link left by an earlier run that had the same pid.
  const std::string linked_folder = ::testing::TempDir() + "/qm-linked-folder-" + self;
  fs::remove(linked_folder);
  fs::create_directory_symlink(fs::path(running).parent_path(), linked_folder);
  const std::string through_link = linked_folder + "/" + fs::path(running).filename().string();
  // Neither abc nor 12x is a number, and 999999999 lies above the highest pid Linux hands out, so
  // this process is the only possible match.
  const std::string output = "  abc 12x\n999999999 " + self + "\n";
  struct Case {
    const char* os;
    std::string expected;
    bool matches;
  };
  // The system is an argument, so the macOS rule, which compares command-line text, is tested here
  // too. The -old rows make sure that a shared beginning is not enough.
  const Case cases[] = {
      {"linux", running, true},
      {"linux", through_link, true},
      {"linux", running + "-old", false},
      {"linux", joined + " --more", false},
      {"linux", "", false},
      {"macos", joined, true},
      {"macos", program, true},  // the path followed by a space and arguments, or alone
      {"macos", program + "-old", false},
      {"macos", "", false},
  };
  for (const Case& c : cases) {
    std::size_t cursor = 0;
    const auto found = next_tray_pid(output, cursor, c.os, c.expected);
    EXPECT_EQ(found, c.matches ? std::optional<std::string>(self) : std::nullopt) << c.os << " " << c.expected;
    // A failed search must have consumed the whole output, so that a caller looping on the cursor
    // comes to an end.
    if (!c.matches) {
      EXPECT_EQ(cursor, output.size()) << c.os << " " << c.expected;
    }
  }
  fs::remove(linked_folder);
}

class TraySpawn : public qm::testing::SandboxTest {};

TEST_F(TraySpawn, DetachedLaunchKeepsOnlyTheDesktopEnvironment) {
  sandbox.set_env("QM_SECRET_FOR_TEST", std::string("must not reach the tray"));
  sandbox.set_env("XDG_RUNTIME_DIR", std::string("/run/user/7"));
  sandbox.set_env("LC_ALL", std::string("C.UTF-8"));
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  qm::testing::FakeProcessRunner fake;
  // From here on launches are recorded instead of carried out. Declared after fake, this object is
  // destroyed before the runner it refers to.
  ScopedProcessRunner use_fake(fake);
  spawn_detached("/opt/tray/quillmesh-tray", {"--open-settings"});
  ASSERT_EQ(fake.starts().size(), 1u);
  const ProcessSpec spec = fake.starts()[0];
  const std::vector<std::string> tail = {"/opt/tray/quillmesh-tray", "--open-settings"};
  // When the launch goes through setsid, the tray's path moves from the program into the first
  // argument. Either form is accepted.
  if (spec.program == "setsid") {
    EXPECT_EQ(spec.args, tail);
  } else {
    EXPECT_EQ(spec.program, tail[0]);
    EXPECT_EQ(spec.args, std::vector<std::string>{"--open-settings"});
  }
  ASSERT_TRUE(spec.env.has_value());
  auto has = [&](const std::string& entry) {
    return std::find(spec.env->begin(), spec.env->end(), entry) != spec.env->end();
  };
  EXPECT_TRUE(has("HOME=" + sandbox.home()));
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/7"));
  EXPECT_TRUE(has("LC_ALL=C.UTF-8"));
  // The user's temporary folder: the tray stages its own downloads there.
  EXPECT_TRUE(has("TMPDIR=" + sandbox.path("tmp")));
  // The state directory goes with it, so that the tray reads the records the
  // launching program wrote; no other variable of ours does.
  EXPECT_TRUE(has("QM_STATE_DIR=" + sandbox.state_dir()));
  for (const auto& entry : *spec.env) {
    EXPECT_FALSE(entry.starts_with("QM_") && !entry.starts_with("QM_STATE_DIR=")) << entry;
  }
  EXPECT_EQ(spec.cwd, sandbox.home());
  EXPECT_TRUE(spec.inherit_stdin);
  EXPECT_FALSE(spec.capture_stdout);
  EXPECT_FALSE(spec.capture_stderr);
  EXPECT_TRUE(fake.runs().empty());
}

TEST_F(TraySpawn, FileRedirectionsThroughTheRunner) {
  const std::string in = sandbox.write("archive.cpio", "member list\n");
  const std::string out = sandbox.path("listing.txt");
  // The child also writes to its error stream, and that text must not turn up in the listing.
  EXPECT_TRUE(run_with_stdin_and_stdout_files({QM_TEST_CHILD, "cat", "err:dropped"}, in, out));
  EXPECT_EQ(sandbox.read("listing.txt"), "member list\n");
  // The 5 bytes replace the 12 written before, so the output file has to be truncated rather than
  // overwritten from the start.
  EXPECT_TRUE(run_with_stdout_to_file({QM_TEST_CHILD, "out:short"}, out));
  EXPECT_EQ(sandbox.read("listing.txt"), "short");
  // Output was produced, but exit status 2 still makes the call fail. A missing input file and an
  // empty command fail as well.
  EXPECT_FALSE(run_with_stdout_to_file({QM_TEST_CHILD, "out:x", "exit:2"}, out));
  EXPECT_FALSE(run_with_stdin_and_stdout_files({QM_TEST_CHILD, "cat"}, sandbox.path("missing"), out));
  EXPECT_FALSE(run_with_stdout_to_file({}, out));

  qm::testing::FakeProcessRunner fake;
  ScopedProcessRunner use_fake(fake);
  EXPECT_TRUE(run_with_stdin_and_stdout_files({"cpio", "-it", "--quiet"}, in, out));
  ASSERT_EQ(fake.runs().size(), 1u);
  const ProcessSpec cpio = fake.runs()[0];
  EXPECT_EQ(cpio.program, "cpio");
  // The first element of the command became the program, and the arguments hold just the rest.
  EXPECT_EQ(cpio.args, (std::vector<std::string>{"-it", "--quiet"}));
  EXPECT_EQ(cpio.stdin_file, in);
  EXPECT_EQ(cpio.stdout_file, out);
  EXPECT_FALSE(cpio.capture_stdout || cpio.capture_stderr);
  // A child that ends by a signal (or with any status but 0) is a failure.
  fake.on_run = [](const ProcessSpec&) {
    ProcessResult r;
    r.term_signal = SIGKILL;
    return std::optional<ProcessResult>(r);
  };
  EXPECT_FALSE(run_with_stdout_to_file({"tar", "-tf", in}, out));
}

TEST(TrayRemovalHint, OwnersOfLinux) {
  EXPECT_EQ(**native_tray_removal_hint(InstallOwner::LinuxDeb), "sudo apt-get purge quill-mesh-tray");
  EXPECT_EQ(**native_tray_removal_hint(InstallOwner::LinuxRpm), "sudo dnf remove quill-mesh-tray");
  // The outer value says that the owner fits this platform, the inner one whether there is a
  // command to show. A standalone install fits but has none, whereas a macOS owner is an error
  // that carries the platform.
  EXPECT_FALSE(*native_tray_removal_hint(InstallOwner::Standalone));
  const auto mismatch = native_tray_removal_hint(InstallOwner::MacosApp);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().platform, "linux");
}

}  // namespace
}  // namespace qm
