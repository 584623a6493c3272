/*
 * Runs setup_tray against a fake application whose subsystems write each call they receive to a
 * recorder as a line of text, then checks those lines, the values left in managed state and the
 * sandbox's files. The fixture puts the recording subsystems into managed state before setup runs,
 * because setup_tray gets only the application and its inputs. A test that wants a failure sets it
 * on the recorder first, then runs setup and reads the calls. Order is part of what is checked, so
 * calls made on other threads are filtered out or waited for. The last tests skip setup and check
 * how the agents' tool environment is read from variables.
 */
#include "desktop/tray/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <optional>
#include <thread>

#include "core/base/process/env_vars.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"
#include "desktop/tray/run_events.hpp"
#include "desktop/tray/tray_subsystems.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;
using testing::Recorder;

// The sandbox belongs to the base class, so it exists before the members and outlives them. Paths
// and environment changes made through it are therefore in place for the whole life of the
// application.
class SetupTest : public qm::testing::SandboxTest {
 protected:
  // The data directory is moved into the sandbox so that the first-run marker and the diagnostics
  // path are looked up there. The subsystems must be managed before a test calls setup_tray.
  SetupTest() {
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
  }
  // The destructor's body runs before the members are destroyed, so the application and recorder
  // still exist during shutdown. It also runs after tests in which setup ended early, with part of
  // the tray never installed.
  ~SetupTest() override { shut_down_tray(app); }

  // The calls without the tray-host monitor's, which runs on its own thread.
  std::vector<std::string> ordered_calls() {
    // This is a copy, so erasing from it leaves the recorder's own list whole and a test can still
    // look for host.watch there.
    auto calls = recorder->calls();
    std::erase(calls, std::string("host.watch"));
    return calls;
  }

  // The ordinary inputs, with a state directory. The test without one passes std::nullopt in its
  // place.
  SetupInputs with_state() { return SetupInputs{sandbox.state_dir(), sandbox.home()}; }

  // Declared before the application, so it is destroyed after it.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  FakeApplication app;
};

// The whole list is compared, so a missing, added or moved step fails the test and not just a
// wrong one. The sandbox has no first-run marker, which is why the window is shown.
TEST_F(SetupTest, RunsEveryStepInOrder) {
  ASSERT_TRUE(setup_tray(app, with_state()));
  const std::vector<std::string> expected{
      "diagnostics.settings " + sandbox.path("data") + "/com.quillmesh.tray/diagnostics-v1",
      "preflight",
      "audit.ready",
      "runtimes " + sandbox.state_dir() + "/runtimes.json",
      "wake.start dir",
      "relay.start",
      "attention.restore file",
      "menu checking",
      "icon quillmesh-tray Quillmesh \u2014 checking Skills",
      "supervisor.build quillmesh",
      "supervisor.worker",
      "updates.start 0.5.92 21600",
      "window.show",
      "supervisor.state",
      "skills.publish startup",
  };
  EXPECT_EQ(ordered_calls(), expected);
  // The stream and the tray-host monitor run on their own threads and may not have run yet when
  // setup_tray returns, so both are waited for.
  EXPECT_TRUE(qm::testing::wait_until([&] { return recorder->stream_ran(); }));
  EXPECT_TRUE(qm::testing::wait_until([&] {
    const auto calls = recorder->calls();
    // Searches the recorder's full list, since ordered_calls drops this entry.
    return std::find(calls.begin(), calls.end(), "host.watch") != calls.end();
  }));
  // The four managed values are installed.
  EXPECT_NE(app.state().get<DiagnosticsWatchdog>(), nullptr);
  EXPECT_NE(app.state().get<TrayServices>(), nullptr);
  EXPECT_NE(app.state().get<SupervisorHandle>(), nullptr);
  EXPECT_NE(app.state().get<ApplicationUpdateSupervisor>(), nullptr);
  EXPECT_EQ(app.listeners("deep-link://new-url"), 1U);
}

TEST_F(SetupTest, WithoutAStateDirectorySkipsRuntimesHandshakeAndPendingWindow) {
  // A first-run marker closes the window, so only a pending hand-shake could open one.
  sandbox.write("data/com.quillmesh.tray/first-run-complete.json", R"({"schema":1})");
  sandbox.write("state/application-updates/pending-handshake.json", "{}");
  // The record carries this build's own sha, so a mismatch cannot be the reason it is left alone;
  // the absent state directory is.
  sandbox.write("state/application-updates/pending-restart.json",
                R"({"schema":1,"request_id":"r1","version":"0.5.92","build_sha":")" + app_build_sha() + R"("})");
  ASSERT_TRUE(setup_tray(app, SetupInputs{std::nullopt, sandbox.home()}));
  const auto calls = ordered_calls();
  // Prefixes are counted because the recorded lines carry arguments such as a path after the
  // step's name.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("runtimes"); }),
            0);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("window"); }), 0);
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("diagnostics"); }), 0);
  // The wake step still runs without a state directory, and records "none" where the ordinary
  // setup records "dir".
  EXPECT_NE(std::find(calls.begin(), calls.end(), "wake.start none"), calls.end());
  EXPECT_EQ(sandbox.read("state/application-updates/completed-restart.json"), "");
}

TEST_F(SetupTest, APendingHandshakeFileCreatesAHiddenWindowButADirectoryDoesNot) {
  sandbox.write("data/com.quillmesh.tray/first-run-complete.json", R"({"schema":1})");
  sandbox.write("state/application-updates/pending-handshake.json", "{}");
  ASSERT_TRUE(setup_tray(app, with_state()));
  const auto calls = ordered_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "window.hidden"), calls.end());

  // A second application with its own recorder gives a fresh setup in the same sandbox, so the
  // first-run marker still applies and only the handshake path changes.
  FakeApplication other;
  auto second = std::make_shared<Recorder>();
  other.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(second)));
  std::filesystem::remove(sandbox.path("state/application-updates/pending-handshake.json"));
  // A directory takes the file's name, so a check for mere existence would still open the window
  // here.
  std::filesystem::create_directories(sandbox.path("state/application-updates/pending-handshake.json"));
  ASSERT_TRUE(setup_tray(other, with_state()));
  const auto other_calls = second->calls();
  EXPECT_EQ(std::count_if(other_calls.begin(), other_calls.end(),
                          [](const std::string& c) { return c.starts_with("window"); }),
            0);
  // The fixture's destructor shuts down only its own application.
  shut_down_tray(other);
}

TEST_F(SetupTest, APreflightFailureEndsSetupBeforeAnythingStarts) {
  recorder->preflight_failure = "the packaged toolkit is not usable";
  const auto result = setup_tray(app, with_state());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the packaged toolkit is not usable");
  // The failing step is itself recorded, so finding it last shows that nothing was called after
  // it.
  EXPECT_EQ(ordered_calls().back(), "preflight");
  EXPECT_EQ(app.state().get<TrayServices>(), nullptr);
}

TEST_F(SetupTest, ARegistrationFailureWarnsAndNotifiesAfterWorkerAndStream) {
  recorder->registration_failure = "the toolkit link belongs to another install";
  // The slot the first-run screen reads, as the program installs it before setup.
  app.state().manage(std::make_shared<notify::CliConvergence>());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_tray(app, with_state()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quillmesh-tray] packaged toolkit registration failed; the tray will continue\n"),
            std::string::npos);
  const auto calls = ordered_calls();
  const auto notice =
      std::find(calls.begin(), calls.end(), "notify Quillmesh toolkit needs attention auth_system_blocking final");
  const auto worker = std::find(calls.begin(), calls.end(), "supervisor.worker");
  // Checked first because a missing notice would be end(), which compares greater than the
  // worker's position and would let the order check pass.
  ASSERT_NE(notice, calls.end());
  EXPECT_LT(worker, notice);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("notify"); }), 1);
  // The event stream thread was started before the notice.
  auto supervisor = app.state().get<SupervisorHandle>();
  // The mutex guards the thread slot. The lock ends with the test body, before the fixture's
  // destructor shuts the tray down.
  std::lock_guard lock(supervisor->event_stream_join_mutex);
  EXPECT_TRUE(supervisor->event_stream_thread.has_value());
  auto services = app.state().get<TrayServices>();
  EXPECT_EQ(services->toolkit_notice->value, "the toolkit link belongs to another install");
  // The first-run screen's report carries it as the convergence error.
  CommandBodies bodies;
  // The command body is found by name and called directly, which shows that the message reached
  // the managed CliConvergence as well as the notice.
  notify::add_cli_resolution_body(bodies);
  const auto* body = bodies.find("tray_cli_resolution");
  ASSERT_NE(body, nullptr);
  const auto report = (*body)(CommandCall{app, "tray_cli_resolution", "main", json::Object{}});
  ASSERT_TRUE(report) << report.error();
  const auto* error = report->find("converge_error");
  ASSERT_TRUE(error != nullptr && error->is_string()) << json::write_compact(*report);
  EXPECT_EQ(error->as_string(), "the toolkit link belongs to another install");
}

TEST_F(SetupTest, AMenuFailureEndsSetupWithIt) {
  recorder->menu_failure = "the tray menu could not be built";
  const auto result = setup_tray(app, with_state());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the tray menu could not be built");
  // The icon and supervisor steps follow the menu in a full run, so none of them has happened.
  EXPECT_EQ(ordered_calls().back(), "menu checking");
}

// Unlike a preflight or menu failure, this one does not stop setup: the reason goes to the audit
// and the last ordinary step is still reached.
TEST_F(SetupTest, ARuntimeRegistrationFailureIsAuditedAndSetupGoesOn) {
  recorder->runtime_failure = "PermissionDenied";
  ASSERT_TRUE(setup_tray(app, with_state()));
  const auto calls = ordered_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "audit.runtime_failed PermissionDenied"), calls.end());
  EXPECT_EQ(calls.back(), "skills.publish startup");
}

TEST_F(SetupTest, WithoutAnEventStreamNoStreamThreadStarts) {
  recorder->event_stream = false;
  ASSERT_TRUE(setup_tray(app, with_state()));
  auto supervisor = app.state().get<SupervisorHandle>();
  std::lock_guard lock(supervisor->event_stream_join_mutex);
  EXPECT_FALSE(supervisor->event_stream_thread.has_value());
  // The worker does not depend on the stream and is started once all the same.
  EXPECT_EQ(recorder->worker_starts.load(), 1);
}

// A stream that fails ends its own thread; the tray goes on.
TEST_F(SetupTest, AStreamThatThrowsEndsOnlyTheStream) {
  // An exception that leaves a std::thread's function ends the process, so reaching the checks
  // below means it was caught inside the thread.
  recorder->event_stream_throws = true;
  ASSERT_TRUE(setup_tray(app, with_state()));
  auto supervisor = app.state().get<SupervisorHandle>();
  std::optional<std::thread> stream;
  {
    std::lock_guard lock(supervisor->event_stream_join_mutex);
    // Takes the thread out of the shared slot under its mutex and leaves the slot empty, so
    // shutdown does not find the same thread to join again. The join then waits without holding
    // the lock.
    stream.swap(supervisor->event_stream_thread);
  }
  ASSERT_TRUE(stream && stream->joinable());
  stream->join();
  app.emit("deep-link://new-url", json::Value(json::Array{json::Value("quillmesh://room-session/r1")}));
  EXPECT_EQ(ordered_calls().back(), R"(links ["quillmesh://room-session/r1"])");
}

TEST_F(SetupTest, DeepLinkEventsReachTheAgentSessions) {
  ASSERT_TRUE(setup_tray(app, with_state()));
  app.emit("deep-link://new-url", json::Value(json::Array{json::Value("quillmesh://room-session/r1")}));
  const auto calls = ordered_calls();
  // The link is recorded by the time emit returns, so no wait is needed.
  EXPECT_EQ(calls.back(), R"(links ["quillmesh://room-session/r1"])");
}

TEST_F(SetupTest, TheLaunchLineIsWrittenOnce) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_tray(app, with_state()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compares everything written to stderr, so a second launch line would fail. The values follow
  // from a sandbox with no first-run marker.
  EXPECT_EQ(err,
            "[quillmesh-tray] launch_intent=attended first_run_completion_recorded=false launch_at_login=false "
            "window=open\n");
}

// The agent tools' environment.
TEST(ToolEnvironmentFromHome, ReadsTheVariablesAsSetupDoes) {
  qm::testing::Sandbox sandbox;
  // An absent value stands for a variable that is not set, as opposed to one set to an empty
  // string.
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  for (const Case& c :
       {Case{"QM_TRAY_APPLICATIONS_DIR", ""}, Case{"HERMES_HOME", "   "}, Case{"CODEX_HOME", "  /codex  "},
        Case{"OPENCLAW_STATE_DIR", " /claw "}, Case{"PATH", "/a::/b:/a"}, Case{"PNPM_HOME", ""},
        Case{"APPDATA", std::nullopt}, Case{"LOCALAPPDATA", "/local"}}) {
    sandbox.set_env(c.name, c.value);
  }
  testing::Recorder runtimes;
  const ToolEnvironment env = tool_environment_for_home("/h", runtimes);
  // An empty override counts as none, so the two default directories are used.
  EXPECT_EQ(env.application_dirs, (std::vector<std::string>{"/Applications", "/h/Applications"}));
  EXPECT_EQ(env.hermes_home, "/h/.hermes");
  // Surrounding blanks are kept here, while the next variable has them trimmed.
  EXPECT_EQ(env.codex_home, "  /codex  ");
  EXPECT_EQ(env.openclaw_state_dir, "/claw");
  // The empty part between the two colons is dropped, and the repeated /a stays.
  EXPECT_EQ(env.path_dirs, (std::vector<std::string>{"/a", "/b", "/a"}));
  EXPECT_EQ(env.pnpm_home, std::nullopt);
  EXPECT_EQ(env.appdata, std::nullopt);
  EXPECT_EQ(env.local_appdata, "/local");
  // A non-empty override replaces both defaults.
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", "/Apps");
  EXPECT_EQ(tool_environment_for_home("/h", runtimes).application_dirs, std::vector<std::string>{"/Apps"});
}

// The agents are searched for on the user's PATH and then where the
// command-line children look, so that an agent installed beside the CLI is
// found at setup as it is when a wake runs it.
TEST(ToolEnvironmentFromHome, TheAgentSearchPathAddsTheCliDirectoriesOnce) {
  qm::testing::Sandbox sandbox;
  sandbox.set_env("PATH", "/a::/b:/a");
  // The tray's real agent runtimes, as its composition root builds them.
  Subsystems subsystems = tray_subsystems();
  const ToolEnvironment env = tool_environment_for_home("/h", *subsystems.agent_runtimes);
  ASSERT_GE(env.path_dirs.size(), 2U);
  EXPECT_EQ(env.path_dirs[0], "/a");
  EXPECT_EQ(env.path_dirs[1], "/b");
  const std::string cli = supervisor::resolve_cli_environment();
  // An empty path would leave the loop below with nothing to check.
  ASSERT_FALSE(cli.empty());
  for (const auto& dir : split_path_variable(cli, false)) {
    if (dir.empty()) continue;
    // A count of one says both that the directory was added and that it was not added twice.
    EXPECT_EQ(std::count(env.path_dirs.begin(), env.path_dirs.end(), dir), 1) << dir;
  }
}

}  // namespace
}  // namespace qm::tray
