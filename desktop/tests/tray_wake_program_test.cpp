// Wake activation inside the built quillmesh-tray program, under a display
// and a session bus, against the service double: the first-run onboarding
// wake claimed and started, a room event that wakes a stand-in agent, and a
// room-session link forwarded by a second start that opens a stand-in
// terminal running the stand-in agent; and a claim the service never answers,
// told as such. `quillmesh` is a stand-in on the home's PATH that answers the
// setup status (and, in the first test, the onboarding claims) with canned
// replies and hands every other command to the built program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/tests/fake_status_watcher.hpp"
#include "desktop/tests/notification_service.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray {
namespace {

using json::Array;
using json::Object;

constexpr const char* kRoom = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kEvent1 = "9b2d7c1e-4f3a-4c8e-9d6b-1a2b3c4d5e6f";
constexpr const char* kEvent2 = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kWorkspace = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kWake = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kLease = "a3bb189e-8bf9-4888-9912-ace4e6543002";

class TrayWake : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.set_env("QM_TRAY_USE_EVENT_STREAM", "0");
    feed = std::make_unique<qm::testing::NeedsYouFeedDouble>(*service);
    rooms = std::make_unique<qm::testing::AgentRoomsDouble>(*service);
    registry = std::make_unique<qm::testing::SkillRegistryDouble>(*service);
    feed->put_feed("team-a",
                   Object{{"workspaceId", "ws-1"}, {"items", Array{}}, {"digests", Array{}}, {"needsYouCount", 0}});
    // The tray saw the room up to the first event before; the question after
    // it is new.
    sandbox.write("state/room-event-cursors.json",
                  std::string(R"({"schema":1,"cursors":{")") + kRoom + R"(":")" + kEvent1 + R"("}})");
    rooms->set_entries(Array{entry(kEvent2, "question")});
    rooms->add_room(
        kRoom, Array{event(kEvent1, "message"), event(kEvent2, "question", Object{{"target_runtime", "claude-code"}})});
    write_manifest(service->mcp_url(), "team-a");

    // The stand-in agent appends its working directory and arguments to one log.
    log = sandbox.path("agent/argv.log");
    const std::string agent = executable("agent/claude-stand-in",
                                         "#!/bin/sh\n{ echo \"--- $(pwd)\"; for a in \"$@\"; "
                                         "do printf '%s\\n' \"$a\"; done; } >> " +
                                             log + "\n");
    (void)executable("home/.local/bin/claude", "#!/bin/sh\nexec " + agent + " \"$@\"\n");
    // The stand-in terminal runs the launcher script it is given last.
    (void)executable("home/.local/bin/ptyxis", "#!/bin/sh\nfor last; do :; done\nexec /bin/sh \"$last\"\n");
    sandbox.write("state/runtimes.json",
                  R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":")" + agent +
                      R"( --allowedTools mcp__quill-mesh -p","working_directory":")" + sandbox.path("agent") +
                      R"(","enabled":true}]})");

    // The service offers the claimed wake again to this device until its
    // agent has started: a window that opens meanwhile and claims the tray
    // cancels the pass's acknowledgement, and the next pass takes it up.
    const std::string canned = sandbox.path("canned");
    sandbox.write("canned/setup-status.json",
                  R"({"schema":1,"authentication":{"state":"valid"},"completion":{"complete":true,"no_tools":false},)"
                  R"("tools":[{"tool":"claude","state":"configured","cli_available":true,)"
                  R"("credential":{"state":"signed_in"}}]})");
    sandbox.write("canned/claim.json", std::string(R"({"wakeId":")") + kWake + R"(","leaseId":")" + kLease +
                                           R"(","workspaceId":")" + kWorkspace +
                                           R"(","promptKind":"onboarding-v3-one-document"})");
    (void)executable("home/.local/bin/quillmesh",
                     "#!/bin/sh\nD=" + canned +
                         "\ncase \"$1 $2 $3\" in\n"
                         "  'setup status --json') cat \"$D/setup-status.json\"; exit 0;;\n"
                         "  'onboarding wake claim') if grep -q -- '--state started' \"$D/acks.log\" 2>/dev/null; "
                         "then echo '{\"wake\":null}'; else cat \"$D/claim.json\"; fi; exit 0;;\n"
                         "  'onboarding wake ack') echo \"$*\" >> \"$D/acks.log\"; echo '{}'; exit 0;;\n"
                         "  'onboarding wake claim-failure') echo '{\"noted\":false}'; exit 0;;\n"
                         "esac\nexec " +
                         std::string(QM_CLI_PROGRAM) + " \"$@\"\n");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    service.reset();
    rooms.reset();
    ConnectedSandbox::TearDown();
  }
  std::string executable(const std::string& rel, const std::string& text) {
    const std::string path = sandbox.write(rel, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static Object event(const char* id, const char* type, Object payload = {}) {
    return Object{
        {"id", id}, {"type", type}, {"roomId", kRoom}, {"workspaceId", "ws-1"}, {"payload", std::move(payload)}};
  }
  static Object entry(const char* last_event, const char* type) {
    return Object{{"room", Object{{"id", kRoom}, {"title", "Design review"}}},
                  {"participant", Object{{"id", "p-1"}, {"runtime", "claude-code"}}},
                  {"lastEvent", Object{{"id", last_event}, {"type", type}}}};
  }
  // The stand-in answers only the setup status; the claims are the built
  // program's own, against the double.
  void claim_through_the_built_program() {
    (void)executable("home/.local/bin/quillmesh",
                     "#!/bin/sh\ncase \"$1 $2 $3\" in\n"
                     "  'setup status --json') cat \"" +
                         sandbox.path("canned/setup-status.json") +
                         "\"; exit 0;;\n"
                         "esac\nexec " +
                         std::string(QM_CLI_PROGRAM) + " \"$@\"\n");
  }
  bool logged(const std::string& text) const { return sandbox.read("agent/argv.log").find(text) != std::string::npos; }
  pid_t start_tray(std::vector<std::string> args, bool keep_output) {
    return testing::start_tray_program(
        std::move(args), keep_output ? std::optional<std::string>(sandbox.path("tray.out")) : std::nullopt);
  }

  pid_t pid = -1;
  std::string log;
  std::unique_ptr<qm::testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
};

TEST_F(TrayWake, OnboardingWakesAndRoomSessionsRunInsideTheTray) {
  pid = start_tray({"--quillmesh-unattended-launch"}, true);
  ASSERT_GT(pid, 0);

  // The first rooms tick wakes the agent for the question with the wake prompt.
  ASSERT_TRUE(qm::testing::wait_until([&] { return logged(std::string("in_reply_to to \"") + kEvent2 + "\""); },
                                      std::chrono::seconds(240)))
      << sandbox.read("tray.out") << sandbox.read("agent/argv.log");
  EXPECT_TRUE(logged("Quillmesh wake with a question in room \"Design review\""));

  // A second start with a room-session link hands it to the running tray,
  // which opens the stand-in terminal running a fresh agent session.
  const pid_t second = start_tray({std::string("quillmesh-v2://room-session/") + kRoom + "/new/claude-code"}, false);
  ASSERT_GT(second, 0);
  int second_status = 0;
  ASSERT_TRUE(qm::testing::wait_until([&] { return ::waitpid(second, &second_status, WNOHANG) == second; },
                                      std::chrono::seconds(60)));
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return logged(std::string("Quillmesh session handoff for room \"Design review\" (room id ") + kRoom); },
      std::chrono::seconds(60)))
      << sandbox.read("tray.out") << sandbox.read("agent/argv.log");
  EXPECT_TRUE(logged("--- " + sandbox.path("agent") + "\nQuillmesh session handoff"));

  // The same tick ends with the onboarding pass: the claimed wake is
  // acknowledged, its agent started in a pseudo-terminal with the lease.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return logged(std::string("wake_id \"") + kWake + "\" and lease_id \"" + kLease + "\""); },
      std::chrono::seconds(240)))
      << sandbox.read("tray.out") << sandbox.read("agent/argv.log");
  EXPECT_TRUE(logged("--allowedTools\nmcp__quill-mesh\n--session-id\n"));
  ASSERT_TRUE(qm::testing::wait_until([&] {
    return sandbox.read("canned/acks.log").find("started") != std::string::npos;
  })) << sandbox.read("canned/acks.log");
  const std::string acks = sandbox.read("canned/acks.log");
  EXPECT_NE(acks.find(std::string("--wake ") + kWake + " --lease " + kLease + " --workspace " + kWorkspace +
                      " --state launching --json"),
            std::string::npos)
      << acks;
  EXPECT_LT(acks.find("--state launching"), acks.find("--state started"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  pid = -1;
  // Under the undefined-behaviour sanitizer the web view's script engine can
  // end the tray about half a minute in, when it releases its context
  // through the sanitized shared_ptr code (a false report about the
  // library's own types); any other ending is a failure.
  const std::string out = sandbox.read("tray.out");
  const bool script_engine_report =
      out.find("runtime error") != std::string::npos && out.find("libjavascriptcoregtk") != std::string::npos;
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || script_engine_report) << out;
}

// A user signed in with the command line whose tray never opened its window,
// during an outage: the service takes every request and answers none. The
// first-run claim fails for want of the service, and the one notice says so,
// not that the app could not start the agent. The tray's own reads are cut
// after 6 s; the claim is given the time the command needs to say why it
// failed.
TEST_F(TrayWake, AClaimTheServiceNeverAnswersIsToldAsNoConnection) {
  // A tray host keeps the window closed; the notification service shows what
  // the closed tray tells.
  testing::FakeWatcher watcher;
  testing::StandInService notifications(true, false);
  ASSERT_TRUE(notifications.owns_name());
  claim_through_the_built_program();
  sandbox.set_env("QM_TRAY_TEST_READ_TIMEOUT_SECONDS", "6");
  service->set_hung(true);
  pid = start_tray({"--quillmesh-unattended-launch"}, true);
  ASSERT_GT(pid, 0);

  const auto first_run_notices = [&] {
    std::vector<std::string> bodies;
    for (const auto& call : notifications.calls()) {
      if (call.title == "Quillmesh first-run agent") bodies.push_back(call.body);
    }
    return bodies;
  };
  ASSERT_TRUE(qm::testing::wait_until([&] { return !first_run_notices().empty(); }, std::chrono::seconds(300)))
      << sandbox.read("tray.out");
  EXPECT_EQ(first_run_notices(),
            std::vector<std::string>{"The app cannot reach Quillmesh, so the first-run agent did not start. It will "
                                     "try again when the connection returns."})
      << sandbox.read("tray.out");
  EXPECT_GE(service->count("POST", "/api/desktop/onboarding-v3/wakes/claim"), 1u);
  EXPECT_TRUE(sandbox.read("agent/argv.log").find("wake_id") == std::string::npos) << sandbox.read("agent/argv.log");

  service->set_hung(false);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  pid = -1;
}

}  // namespace
}  // namespace qm::tray
