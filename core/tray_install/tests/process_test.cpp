#include "core/tray_install/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "core/tray_install/restart.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayProcess : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    dir = sandbox.path("tray dir (1)+[x]*?");
    fs::create_directories(dir);
    tray = dir + "/quillmesh-tray";
    fs::copy_file(QM_TRAY_STAND_IN, tray);
    fs::permissions(tray, fs::perms(0755));
    fs::create_directories(sandbox.state_dir() + "/tray");
    cache = sandbox.state_dir() + "/tray/environment-cache.json";
    sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.01"));
    sandbox.set_env("QM_ENV_TRAY_CONVERGE_POLL", std::string("0.01"));
    sandbox.set_env("QM_ENV_TRAY_CONVERGE_TRIES", std::string("600"));
    sandbox.set_env("QM_TRAY_QUIT_TRIES", std::string("300"));
  }
  void TearDown() override {
    for (const auto& id : find_tray_process_ids(target())) ::kill(std::stoi(id), SIGTERM);
    for (const pid_t pid : started) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // Relaunched instances are children of this process too.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  void configure(const std::string& api_base, const std::string& pid_kind = "string") {
    sandbox.write(fs::relative(tray + ".conf", sandbox.root()).string(),
                  cache + "\n" + api_base + "\n" + pid_kind + "\n");
  }
  pid_t start(const std::string& program) {
    TrayChildSpec spec;
    spec.program = program;
    const auto pid = spawn_tray_child(spec);
    EXPECT_TRUE(pid);
    started.push_back(*pid);
    return *pid;
  }
  [[nodiscard]] TrayProcessTarget target(std::vector<std::string> known = {}) const {
    return TrayProcessTarget{"linux", tray, tray, std::move(known)};
  }
  std::string dir, tray, cache;
  std::vector<pid_t> started;
};

TEST_F(TrayProcess, FindsTheExactPathWithRegularExpressionCharacters) {
  configure("");
  fs::copy_file(tray, tray + "-other");
  sandbox.write(fs::relative(tray + "-other.conf", sandbox.root()).string(), "\n\n\n");
  const pid_t pid = start(tray);
  start(tray + "-other");
  ASSERT_TRUE(qm::testing::wait_until([&] { return !find_tray_process_ids(target()).empty(); }));
  EXPECT_EQ(find_tray_process_ids(target()), std::vector<std::string>{std::to_string(pid)});
}

TEST_F(TrayProcess, RestartStopsTheKnownInstanceAndConverges) {
  configure("https://new.example.test//");
  const pid_t old_pid = start(tray);
  started.pop_back();
  // A real tray is not our child; reap this one at once so that it does not
  // linger as a zombie that still answers the null signal.
  int status = 0;
  std::thread reaper([&] { ::waitpid(old_pid, &status, 0); });
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(cache); }));
  sandbox.set_env("QM_SECRET_FOR_TEST", std::string("must not reach the tray"));
  const auto outcome = await_tray_environment_convergence(sandbox.state_dir(), "https://new.example.test/mcp",
                                                          target({std::to_string(old_pid)}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, TrayConvergence::converged);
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
  sandbox.set_env("QM_ENV_TRAY_CONVERGE_TRIES", std::string("40"));
  const auto outcome =
      await_tray_environment_convergence(sandbox.state_dir(), "https://new.example.test/mcp", target());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, TrayConvergence::not_converged);
  EXPECT_EQ(find_tray_process_ids(target()).size(), 1u);  // relaunched
}

TEST_F(TrayProcess, NoTargetOnlyRemovesTheCache) {
  sandbox.write(fs::relative(cache, sandbox.root()).string(), "{\"api_base\":\"x\",\"pid\":\"1\"}");
  EXPECT_EQ(*await_tray_environment_convergence(sandbox.state_dir(), "x/mcp", std::nullopt), TrayConvergence::no_tray);
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(TrayProcess, RelaunchFailures) {
  TrayProcessTarget bad = target();
  bad.launch_path = dir;
  EXPECT_EQ(restart_tray_after_environment_switch(bad).error(), "could not relaunch the tray after environment switch");
}

TEST_F(TrayProcess, TimingSettings) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t tries;
  };
  for (const Case& c : {Case{{}, 25}, Case{"0", 0}, Case{"+7", 7}, Case{"-1", 25}, Case{"abc", 25},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", 25}}) {
    sandbox.set_env("QM_TRAY_QUIT_TRIES", c.value);
    EXPECT_EQ(read_tries_env("QM_TRAY_QUIT_TRIES"), c.tries) << c.value.value_or("<unset>");
  }
  for (const char* bad : {"0", "-1", "inf", "letters", ""}) {
    sandbox.set_env("QM_TRAY_QUIT_POLL", std::string(bad));
    EXPECT_EQ(read_poll_interval_env("QM_TRAY_QUIT_POLL"), std::chrono::milliseconds(200)) << bad;
  }
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.05"));
  EXPECT_EQ(read_poll_interval_env("QM_TRAY_QUIT_POLL"), std::chrono::milliseconds(50));
  EXPECT_EQ(parse_pid_texts({"12", "0", "-3", "x", "2147483648", " 5"}), std::vector<pid_t>{12});
  sandbox.set_env("QM_TRAY_QUIT_TRIES", std::string("0"));
  EXPECT_TRUE(wait_for_pids_to_exit({}));
  EXPECT_FALSE(wait_for_pids_to_exit({::getpid()}));
}

TEST(TrayRemovalHint, OwnersOfLinux) {
  EXPECT_EQ(**native_tray_removal_hint(InstallOwner::LinuxDeb), "sudo apt-get purge quill-mesh-tray");
  EXPECT_EQ(**native_tray_removal_hint(InstallOwner::LinuxRpm), "sudo dnf remove quill-mesh-tray");
  EXPECT_FALSE(*native_tray_removal_hint(InstallOwner::Standalone));
  const auto mismatch = native_tray_removal_hint(InstallOwner::MacosApp);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().platform, "linux");
}

}  // namespace
}  // namespace qm
