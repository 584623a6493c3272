// The built quillmesh-tray with its embedded front end, its real bridge and
// the real built `quillmesh`, under a display and a session bus: the page
// boots from the asset scheme, claims the tray lease, drives the tray icon
// with its own image, tooltip and menu, reads the setup status through the
// renderer bridge and shows the screen the installation calls for. The tray's
// test trace names every native call and the screen the page shows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

namespace qm::tray {
namespace {

class FrontendTray : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.set_env("QM_TRAY_TEST_TRACE", "1");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ConnectedSandbox::TearDown();
  }

  void start_tray() {
    ProcessSpec spec;
    spec.program = QM_TRAY_PROGRAM;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stderr_file = sandbox.path("tray.out");
    pid = start_process(spec).value_or(-1);
    ASSERT_GT(pid, 0);
  }

  std::string output() { return sandbox.read("tray.out"); }

  // Waits until the page reports `surface` as the screen it shows.
  bool shows(std::string_view surface) {
    const std::string line = "test_trace surface=" + std::string(surface) + "\n";
    return qm::testing::wait_until([&] { return output().find(line) != std::string::npos; },
                                   std::chrono::seconds(180));
  }

  // Waits until the page has made `call`.
  bool called(std::string_view call) {
    return qm::testing::wait_until([&] { return position(call) != std::string::npos; }, std::chrono::seconds(120));
  }

  std::size_t position(std::string_view call) {
    return output().find("test_trace call=" + std::string(call) + "\n");
  }

  void stop_tray() {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(
        qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  }

  pid_t pid = -1;
};

// The tray finds `quillmesh` where an installed one lives: ~/.local/bin.
void install_cli_in_home(qm::testing::Sandbox& sandbox) {
  std::filesystem::create_directories(sandbox.path("home/.local/bin"));
  std::filesystem::create_symlink(QM_CLI_PROGRAM, sandbox.home() + "/.local/bin/quillmesh");
}

#ifdef QM_FRONTEND_DIST
constexpr bool kHasFrontEnd = true;
#else
constexpr bool kHasFrontEnd = false;
#endif

TEST_F(FrontendTray, AFreshHomeShowsTheFirstRunWizardAndTheTrayFollowsThePage) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  std::filesystem::remove(sandbox.path("state/manifest.json"));
  install_cli_in_home(sandbox);
  start_tray();
  ASSERT_TRUE(shows("first-run")) << output();

  // The page claims the tray before it drives the icon, and the setup status
  // comes from the real command-line program.
  const auto ready = position("tray_renderer_ready");
  ASSERT_NE(ready, std::string::npos) << output();
  EXPECT_LT(position("plugin:tray|get_by_id"), ready);
  EXPECT_GT(position("plugin:tray|set_icon"), ready);
  EXPECT_GT(position("plugin:tray|set_menu"), ready);
  EXPECT_NE(position("tray_renderer_write setup-status"), std::string::npos);
  EXPECT_EQ(output().find("code=startup_failed"), std::string::npos) << output();
  stop_tray();
}

TEST_F(FrontendTray, ASignedInHomeGoesFromCheckingToTheMainLayout) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
  start_tray();
  ASSERT_TRUE(shows("main")) << output();
  EXPECT_TRUE(called("tray_first_run_complete")) << output();
  EXPECT_TRUE(called("tray_renderer_read environment-status")) << output();
  stop_tray();
}

}  // namespace
}  // namespace qm::tray
