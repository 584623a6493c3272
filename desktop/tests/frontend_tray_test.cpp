// The built quillmesh-tray with its embedded front end, its real bridge and
// the real built `quillmesh`, under a display and a session bus: the page
// boots from the asset scheme, claims the tray lease, drives the tray icon
// with its own image, tooltip and menu, reads the setup status through the
// renderer bridge and shows the screen the installation calls for. The tray's
// test trace names every native call and the screen the page shows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

#include "cli/tests/signin_fixture.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/launch_intent.hpp"
#include "desktop/tests/private_bus.hpp"
#include "desktop/tests/screen_shot.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray {
namespace {

// The tray finds `quillmesh` where an installed one lives: ~/.local/bin.
void install_cli_in_home(qm::testing::Sandbox& sandbox) {
  std::filesystem::create_directories(sandbox.path("home/.local/bin"));
  std::filesystem::create_symlink(QM_CLI_PROGRAM, sandbox.home() + "/.local/bin/quillmesh");
}

class FrontendTray : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.set_env("QM_TRAY_TEST_TRACE", "1");
    // The service answers the skill registry as every real one does; without
    // it the skills check reads the missing route as another environment's.
    registry = std::make_unique<qm::testing::SkillRegistryDouble>(*service);
    registry->put(qm::testing::RegistrySkill{"notes", "1.0.0", std::string(64, 'a'), "Notes"});
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ConnectedSandbox::TearDown();
  }

  void start_tray() {
    pid = testing::start_tray_program({}, sandbox.path("tray.out"));
    ASSERT_GT(pid, 0);
  }

  std::string output() { return sandbox.read("tray.out"); }

  // Waits until the page reports `surface` as the screen it shows.
  bool shows(std::string_view surface) {
    const std::string line = "test_trace surface=" + std::string(surface) + "\n";
    return qm::testing::wait_until([&] { return output().find(line) != std::string::npos; }, std::chrono::seconds(180));
  }

  // Waits until the page has made `call`.
  bool called(std::string_view call) {
    return qm::testing::wait_until([&] { return position(call) != std::string::npos; }, std::chrono::seconds(120));
  }

  std::size_t position(std::string_view call) { return output().find("test_trace call=" + std::string(call) + "\n"); }

  void stop_tray() {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    // The tray finishes the work its tasks have in hand before it exits, which
    // on a loaded machine can take as long as the page takes to show.
    ASSERT_TRUE(
        qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(180)));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  }

  // A home before its first run with these coding tools installed (their
  // directories and programs), the account's workspaces on the double, a
  // browser that approves at once and the driver that presses through the
  // wizard.
  void prepare_first_run(std::initializer_list<const char*> tools) {
    std::filesystem::remove(sandbox.path("state/manifest.json"));
    install_cli_in_home(sandbox);
    for (const char* tool : tools) {
      std::filesystem::create_directories(sandbox.home() + "/." + tool);
      const std::string program = sandbox.home() + "/.local/bin/" + tool;
      sandbox.write("home/.local/bin/" + std::string(tool), "#!/bin/sh\nexit 0\n");
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const qm::testing::DoubleRequest&) {
      return qm::testing::ToolResult::text(qm::testing::kAccountWorkspaces);
    });
    qm::testing::install_redirect_following_browser(sandbox);
    sandbox.set_env("QM_MCP_URL", service->mcp_url());
    sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/first_run_driver.js");
  }

  pid_t pid = -1;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
};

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

// A home whose first run was done in an earlier run of the window but whose
// credential is gone since: the page shows the connect screen from the real
// skills check. The first run counts as done once the tray has recorded it,
// which comes before the main layout shows it done; the tray is quit as soon
// as the record is there.
TEST_F(FrontendTray, ASignedOutHomeShowsTheConnectScreen) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
  start_tray();
  const std::string marker = sandbox.path("data/" + std::string(kApplicationId) + "/first-run-complete.json");
  ASSERT_TRUE(qm::testing::wait_until([&] { return first_run_completion_recorded(marker); }, std::chrono::seconds(180)))
      << output();
  stop_tray();
  std::filesystem::remove(sandbox.path("tray.out"));
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  start_tray();
  ASSERT_TRUE(shows("connect")) << output();
  EXPECT_TRUE(called("tray_check_skills")) << output();
  stop_tray();
}

// The whole first run in the tray's window against the real `quillmesh` and
// the double: sign-in through the browser redirect, two detected tools chosen,
// the plan and the apply, and the main layout with the inbox.
TEST_F(FrontendTray, TheFirstRunSignsInConnectsTwoToolsAndOpensTheInbox) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  // Claude Code and Codex are installed.
  prepare_first_run({"claude", "codex"});
  start_tray();
  ASSERT_TRUE(shows("main")) << output();

  // The wizard's screens in order, each pressed once.
  std::size_t at = 0;
  for (const char* label : {"Continue in browser", "Connect 2 tools", "Finish setup", "Open Quillmesh"}) {
    const auto found = output().find("surface=clicked:" + std::string(label) + "\n", at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << output();
    at = found;
  }
  EXPECT_LT(position("tray_renderer_write browser-login"), position("tray_renderer_write setup-plan"));
  // Finishing checks the connection again, attended, after every poll that
  // began before the sign-in or the apply: the window's state does not rest on
  // an answer from before the first run was done.
  ASSERT_TRUE(called("tray_onboarding_setup_complete")) << output();
  // The check's answer reaches the tray icon at the poll's end; the screen
  // the page shows after that (the trace reports each new screen) is the main
  // layout.
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        const std::string text = output();
        const auto check =
            text.find("test_trace call=tray_check_skills\n", text.find("call=tray_onboarding_setup_complete"));
        return check != std::string::npos &&
               text.find("test_trace call=plugin:tray|set_menu\n", check) != std::string::npos;
      },
      std::chrono::seconds(180)))
      << output();
  std::string shown;
  std::istringstream lines(output());
  for (std::string line; std::getline(lines, line);) {
    const auto surface = line.find("test_trace surface=");
    if (surface != std::string::npos && line.find("surface=clicked:") == std::string::npos) {
      shown = line.substr(surface);
    }
  }
  EXPECT_EQ(shown, "test_trace surface=main") << output();
  screenshot("first-run-done.png");
  EXPECT_LT(position("tray_renderer_write setup-plan"), position("tray_renderer_write setup-apply"));
  EXPECT_GE(service->count("POST", "/token"), 1u);

  // The apply recorded both tools and wrote their MCP entries.
  const auto setup = json::parse(sandbox.read("state/setup.json"));
  ASSERT_TRUE(setup && setup->is_object()) << sandbox.read("state/setup.json");
  EXPECT_EQ(setup->find("clients")->as_string(), "claude,codex");
  const auto claude = json::parse(sandbox.read("home/.claude.json"));
  ASSERT_TRUE(claude && claude->is_object());
  const auto* servers = claude->find("mcpServers");
  ASSERT_NE(servers, nullptr);
  EXPECT_NE(servers->find("quill-mesh"), nullptr);
  EXPECT_NE(sandbox.read("home/.codex/config.toml").find("[mcp_servers.quill-mesh]"), std::string::npos);
  stop_tray();
}

// The titles the notification service was asked to show, leaving out the
// notice that this display has no tray host (a fact about the desktop, which
// the window cannot show while it is closed).
std::vector<std::string> toasts(const testing::ActivatingSessionBus& bus) {
  std::vector<std::string> titles;
  for (const auto& entry : bus.log()) {
    const auto* title = entry.find("title");
    if (title == nullptr || title->as_string() == "Quillmesh tray host is unavailable") continue;
    titles.emplace_back(title->as_string());
  }
  return titles;
}

// A first run through the wizard, whose last step checks again, attended,
// and finds nothing new, against a notification service that reads no
// markup: it raises no notification, since the window in front shows all
// there is.
TEST_F(FrontendTray, AFirstRunAndItsCheckThatFindsNothingNewRaiseNoNotification) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  testing::ActivatingSessionBus bus(sandbox.path("bus"), {"--no-body-markup"});
  ASSERT_FALSE(bus.address().empty());
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  sandbox.set_env("NO_AT_BRIDGE", "1");
  prepare_first_run({"claude"});
  start_tray();
  ASSERT_TRUE(shows("main")) << output();
  ASSERT_TRUE(called("tray_onboarding_setup_complete")) << output();
  // The attended check that finishing the first run starts, and its answer.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const std::string text = output();
        const auto check =
            text.find("test_trace call=tray_check_skills\n", text.find("call=tray_onboarding_setup_complete"));
        return check != std::string::npos &&
               text.find("test_trace call=plugin:tray|set_menu\n", check) != std::string::npos;
      },
      std::chrono::seconds(180)))
      << output();
  // A check's notification is handed on as its answer is published, before
  // the page sets the menu from that answer; the notification service, up
  // since the tray's first notice, has it within milliseconds. None comes
  // within 2 s.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        for (const auto& entry : bus.log()) {
          const auto* title = entry.find("title");
          if (title != nullptr && title->as_string() == "Quillmesh tray host is unavailable") return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << output();
  EXPECT_FALSE(qm::testing::wait_until([&] { return !toasts(bus).empty(); }, std::chrono::seconds(2))) << output();
  screenshot("first-run-quiet.png");
  EXPECT_EQ(toasts(bus), std::vector<std::string>{}) << output();
  stop_tray();
}

// The text the page reported after `prefix` in the trace line that starts with it.
std::string reported(const std::string& output, const std::string& prefix) {
  const std::string line = "test_trace surface=" + prefix;
  const auto at = output.find(line);
  if (at == std::string::npos) return {};
  const auto from = at + line.size();
  return output.substr(from, output.find('\n', from) - from);
}

// Before any sign-in no service is known: the wizard's install of the
// command-line tool takes the production service's releases, and a failure
// names what really failed. Without a pinned key the page speaks to the user
// and keeps the key variables in its folded details.
TEST_F(FrontendTray, TheWizardBeforeSignInInstallsFromTheProductionServiceOrSaysWhyItCannot) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  std::filesystem::remove(sandbox.path("state/manifest.json"));
  // Nothing listens on the discard port: the production service cannot be reached.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", "https://127.0.0.1:9/mcp");
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", std::nullopt);
  sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/install_before_sign_in_driver.js");
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "with a pinned key" : "without a pinned key");
    sandbox.set_env("QM_CLI_SIGNING_KEY_ID", pinned ? std::optional<std::string>("qm-test-key-1") : std::nullopt);
    sandbox.set_env(
        "QM_CLI_SIGNING_PUBKEY",
        pinned ? std::optional<std::string>("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3") : std::nullopt);
    std::filesystem::remove(sandbox.path("tray.out"));
    start_tray();
    ASSERT_TRUE(
        qm::testing::wait_until([&] { return !reported(output(), "before:").empty(); }, std::chrono::seconds(180)))
        << output();
    const std::string before = reported(output(), "before:");
    EXPECT_NE(before.find("The Quillmesh CLI is not installed."), std::string::npos) << before;
    if (!pinned) {
      EXPECT_NE(before.find("no way to check that a downloaded command-line tool is genuine"), std::string::npos)
          << before;
      EXPECT_NE(before.find("Details for support"), std::string::npos) << before;
      EXPECT_EQ(before.find("README"), std::string::npos) << before;
      EXPECT_EQ(output().find("tray_renderer_write cli-install"), std::string::npos) << output();
      screenshot("wizard-cli-missing-no-key.png");
    } else {
      ASSERT_TRUE(
          qm::testing::wait_until([&] { return !reported(output(), "after:").empty(); }, std::chrono::seconds(180)))
          << output();
      const std::string after = reported(output(), "after:");
      screenshot("wizard-install-before-sign-in.png");
      // The feed hangs off the production service, not off a bare path.
      EXPECT_NE(after.find("127.0.0.1:9/cli/releases"), std::string::npos) << after;
      EXPECT_EQ(after.find("HTTPS"), std::string::npos) << after;
    }
    stop_tray();
  }
}

// A wizard sign-in that fails while the window is hidden is reported: a
// notification with the reason in the user's words, and the window back on
// screen showing the same.
TEST_F(FrontendTray, ASignInThatFailsWhileTheWindowIsHiddenNotifiesAndBringsTheWindowBack) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  testing::ActivatingSessionBus bus(sandbox.path("bus"), {"--no-body-markup"});
  ASSERT_FALSE(bus.address().empty());
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  sandbox.set_env("NO_AT_BRIDGE", "1");
  std::filesystem::remove(sandbox.path("state/manifest.json"));
  install_cli_in_home(sandbox);
  // The service the sign-in goes to does not answer: nothing listens there.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", "http://127.0.0.1:9/mcp");
  sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/hidden_sign_in_driver.js");
  start_tray();
  ASSERT_TRUE(shows("hiding")) << output();
  ASSERT_TRUE(called("tray_restore_setup_window")) << output();
  ASSERT_TRUE(qm::testing::wait_until([&] { return !reported(output(), "back:").empty(); }, std::chrono::seconds(180)))
      << output();
  screenshot("wizard-sign-in-failed-hidden.png");
  const std::string back = reported(output(), "back:");
  EXPECT_NE(back.find("Sign-in did not finish. Quillmesh could not reach its service."), std::string::npos) << back;
  EXPECT_EQ(back.find("OAuth"), std::string::npos) << back;
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        const auto titles = toasts(bus);
        return std::find(titles.begin(), titles.end(), "Quillmesh sign-in didn't finish") != titles.end();
      },
      std::chrono::seconds(60)))
      << output();
  bool body_found = false;
  for (const auto& entry : bus.log()) {
    const auto* title = entry.find("title");
    const auto* body = entry.find("body");
    if (title != nullptr && body != nullptr && title->as_string() == "Quillmesh sign-in didn't finish") {
      body_found = body->as_string().find("Check your internet connection") != std::string_view::npos;
    }
  }
  EXPECT_TRUE(body_found) << output();
  stop_tray();
}

// A browser that waits `seconds` before it follows the sign-in link and
// approves, as a person who reads the sign-in page does.
void install_slow_browser(qm::testing::Sandbox& sandbox, int seconds) {
  const std::string browser = sandbox.write(
      "bin/browser", "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec curl -sS -o /dev/null -L \"$1\"\n");
  ::chmod(browser.c_str(), 0755);
  sandbox.set_env("BROWSER", browser);
}

// The wizard's sign-in with a browser that takes as long as a person does:
// a suite of its own, as its tests wait that long. A sign-in call that stays
// unanswered for 12 s or more once let WebKit drop the window's script context
// after about 10 s idle, and the tray died 10 to 22 s after the call's reply:
// the browser takes 20 s, and each test watches the tray until 90 s after the
// reply, four times as long as the fault took to show.
class FrontendTraySlowSignIn : public FrontendTray {
 protected:
  static constexpr std::chrono::seconds kWatchAfterReply{90};

  // Waits for the trace line `line` and returns when it was seen.
  std::chrono::steady_clock::time_point seen(const std::string& line) {
    EXPECT_TRUE(
        qm::testing::wait_until([&] { return output().find(line) != std::string::npos; }, std::chrono::seconds(240)))
        << line << "\n"
        << output();
    return std::chrono::steady_clock::now();
  }

  // Expects the tray to be running still at `until`, then stops it.
  void expect_running_until(std::chrono::steady_clock::time_point until) {
    int status = 0;
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), until - std::chrono::steady_clock::now());
    const bool ended = qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                               std::chrono::duration_cast<std::chrono::milliseconds>(left));
    EXPECT_FALSE(ended) << "the tray ended with status " << status << "\n" << output();
    if (ended) {
      pid = -1;
    } else {
      stop_tray();
    }
  }
};

// A person takes a while on the sign-in page, and the page makes no call
// meanwhile. The reply of the long sign-in call and everything after it
// leave the tray running: it is alive well past the time the fault took.
TEST_F(FrontendTraySlowSignIn, AWizardSignInWithASlowBrowserLeavesTheTrayRunning) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  prepare_first_run({"claude"});
  install_slow_browser(sandbox, 20);
  start_tray();
  seen("surface=clicked:Continue in browser\n");
  // The wizard goes on to its next screen once the sign-in call has its reply.
  const auto replied = seen("surface=clicked:Connect 1 tool\n");
  seen("surface=clicked:Open Quillmesh\n");
  ASSERT_FALSE(HasFailure()) << output();
  expect_running_until(replied + kWatchAfterReply);
}

// A wizard sign-in that outlasts the wait after which a closed window's page
// is let go, with the window closed: the page that awaits it stays, the
// window comes back at the next step by itself, the wizard goes on there and
// setup is complete after it.
TEST_F(FrontendTraySlowSignIn, ASignInLongerThanTheReleaseWaitKeepsThePageAndSetupGoesOn) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  prepare_first_run({"claude"});
  install_slow_browser(sandbox, 20);
  sandbox.set_env("QM_TRAY_TEST_WINDOW_RELEASE_MS", "2000");
  sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/hidden_wizard_driver.js");
  start_tray();
  ASSERT_TRUE(shows("hiding")) << output();
  // The window comes back once the sign-in call has its reply.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !reported(output(), "back:").empty(); }, std::chrono::seconds(180)))
      << output();
  const auto replied = std::chrono::steady_clock::now();
  EXPECT_EQ(output().find("its web view is let go"), std::string::npos) << output();
  EXPECT_NE(reported(output(), "back:").find("Connect your coding tools"), std::string::npos)
      << reported(output(), "back:");
  screenshot("wizard-back-after-slow-sign-in.png");
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return output().find("surface=clicked:Open Quillmesh\n") != std::string::npos; },
                              std::chrono::seconds(180)))
      << output();
  ASSERT_TRUE(called("tray_onboarding_setup_complete")) << output();
  const auto setup = qm::testing::run_program(QM_CLI_PROGRAM, {"setup", "status"});
  EXPECT_NE(setup.out.find("setup complete: true"), std::string::npos) << setup.out << setup.err;
  expect_running_until(replied + kWatchAfterReply);
}

// The process ids of `parent`'s children whose name begins with `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && comm.starts_with(name)) out.push_back(std::stoi(pid_text));
  }
  return out;
}

// A window closed for a while lets its web view go: the page's web process
// ends and the native tray takes the icon back; opening the window again
// builds it afresh, and the new page claims the tray again.
TEST_F(FrontendTray, AClosedWindowLetsItsWebViewGoAndOpensAfreshOnTheNextStart) {
  if (!kHasFrontEnd) GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
  sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
  sandbox.set_env("QM_TRAY_TEST_WINDOW_RELEASE_MS", "2000");
  sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/close_window_driver.js");
  start_tray();
  ASSERT_TRUE(shows("main")) << output();
  ASSERT_TRUE(qm::testing::wait_until([&] { return !children_named(pid, "WebKitWebProces").empty(); },
                                      std::chrono::seconds(60)));
  ASSERT_TRUE(shows("closing")) << output();
  ASSERT_TRUE(qm::testing::wait_until([&] { return !children_named(pid, "WebKitNetworkP").empty(); },
                                      std::chrono::seconds(60)));
  // Two seconds after the close the web view is gone, with its web process
  // and WebKit's network process.
  EXPECT_TRUE(qm::testing::wait_until(
      [&] { return children_named(pid, "WebKitWebProces").empty() && children_named(pid, "WebKitNetworkP").empty(); },
      std::chrono::seconds(120)))
      << output();
  const std::size_t released = output().size();

  // A second start hands its request to the running tray, which builds the
  // window again; its page claims the tray as the first one did.
  const pid_t second = testing::start_tray_program({}, sandbox.path("second.out"));
  ASSERT_GT(second, 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(qm::testing::wait_until(
      [&] { return output().find("test_trace surface=reopened\n", released) != std::string::npos; },
      std::chrono::seconds(180)))
      << output();
  EXPECT_NE(output().find("test_trace call=tray_renderer_ready\n", released), std::string::npos) << output();
  EXPECT_FALSE(children_named(pid, "WebKitWebProces").empty());
  stop_tray();
}

}  // namespace
}  // namespace qm::tray
