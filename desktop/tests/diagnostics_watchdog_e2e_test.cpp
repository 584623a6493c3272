// The renderer watchdog in the built quillmesh-tray under a display and a
// session bus: a main window whose page answers the watchdog's ping late
// (its renderer stopped for a few seconds at a time) is not reported, and
// one whose renderer stops answering is, as a crash report that reaches the
// service double's ingest. A stand-in `quillmesh` lists skills from the
// production service, so the tray turns its diagnostics on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/environments/environment_registry.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/diagnostics/upload.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/crash_ingest.hpp"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The web processes the tray started, found by their parent and name.
std::vector<pid_t> web_processes(pid_t tray) {
  std::vector<pid_t> found;
  for (const auto& process : qm::testing::running_processes()) {
    if (process.parent == tray && process.comm.starts_with("WebKitWebProces")) found.push_back(process.pid);
  }
  return found;
}

class TrayWatchdog : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = qm::testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ingest = std::make_unique<qm::testing::CrashIngestDouble>(*service, "4507", kKey);
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env(std::string(diagnostics::kTestEndpointVariable), ingest->endpoint());
    sandbox.set_env(std::string(diagnostics::kTestPublicKeyVariable), kKey);
    sandbox.set_env("QM_TRAY_USE_EVENT_STREAM", "0");
    sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", sandbox.path("page-loaded"));
    sandbox.write("state/active", "production\n");
    // The tray runs WebKit's JavaScript engine, which the undefined-behaviour
    // checks misread (see ubsan.supp).
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    sandbox.set_env("UBSAN_OPTIONS", std::string(ubsan != nullptr ? ubsan : "") + ":suppressions=" + QM_TRAY_TEST_DATA +
                                         "/../ubsan.supp");
    const std::string list = std::string(R"({"schema":1,"api_base":")") + std::string(kProductionServerOrigin) +
                             R"(","workspace":"team-a","skills":[]})";
    const std::string program = sandbox.write("home/.local/bin/quillmesh",
                                              "#!/bin/sh\n"
                                              "case \"$*\" in\n"
                                              "  'skills list --json'*) echo '" +
                                                  list +
                                                  "' ;;\n"
                                                  "  'telemetry status --json') echo "
                                                  "'{\"enabled\":false}' ;;\n"
                                                  "  *) echo 'not available' >&2; exit 1 ;;\n"
                                                  "esac\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      for (const pid_t web : web_processes(pid)) ::kill(web, SIGCONT);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    service.reset();
  }

  std::string outbox() const { return "data/" + std::string(kApplicationId) + "/diagnostics-v1"; }
  std::string output() const { return sandbox.read("tray.out"); }

  std::size_t unresponsive_reports() const {
    std::size_t count = 0;
    for (const auto& received : ingest->received()) {
      const auto* tags = received.payload.is_object() ? received.payload.find("tags") : nullptr;
      const auto* code = tags != nullptr && tags->is_object() ? tags->find("code") : nullptr;
      if (code != nullptr && code->is_string() && code->as_string() == "renderer_unresponsive") ++count;
    }
    return count;
  }

  // Renderer events stored and not yet sent.
  std::size_t unresponsive_stored() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path(outbox()))) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(R"("code":"renderer_unresponsive")") != std::string::npos) ++count;
    }
    return count;
  }

  void signal_web(int signal) {
    for (const pid_t web : web_processes(pid)) ::kill(web, signal);
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
  std::unique_ptr<qm::testing::CrashIngestDouble> ingest;
  pid_t pid = -1;
};

TEST_F(TrayWatchdog, ALateAnswerIsNotReportedAndAHungRendererIs) {
  // The watchdog pings every 2 s instead of 30 s; the 10 s it waits for an
  // answer before it judges stays as it is. The trace names each answer.
  sandbox.set_env("QM_TRAY_TEST_WATCHDOG_PERIOD_MS", "2000");
  sandbox.set_env("QM_TRAY_TEST_TRACE", "1");
  pid = testing::start_tray_program({}, sandbox.path("tray.out"));
  ASSERT_GT(pid, 0);

  // The window's page is loaded, and the production listing turned the
  // diagnostics on: the session marker is there and the watchdog runs from
  // now, judging 10 s after each ping.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !sandbox.read("page-loaded").empty(); }, 120s)) << output();
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return std::filesystem::exists(sandbox.path(outbox() + "/session-active")); }, 240s))
      << output();
  ASSERT_FALSE(web_processes(pid).empty());

  // The first ping meets a renderer that runs only half a second every 3 s: its
  // answer comes seconds late, but inside the watchdog's wait. The renderer
  // goes on so until 13 s after that answer came, when the ping's verdict
  // (10 s after it was sent, before the answer) is 3 s past.
  const auto answers = [&] {
    const std::string text = output();
    std::size_t count = 0;
    for (auto at = text.find("call=tray_diagnostics_pong"); at != std::string::npos;
         at = text.find("call=tray_diagnostics_pong", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t answered_before = answers();
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  const auto started = std::chrono::steady_clock::now();
  while (!answered_at || std::chrono::steady_clock::now() < *answered_at + 13s) {
    ASSERT_LT(std::chrono::steady_clock::now(), started + 120s) << "no ping was answered\n" << output();
    signal_web(SIGSTOP);
    std::this_thread::sleep_for(3s);
    signal_web(SIGCONT);
    std::this_thread::sleep_for(500ms);
    if (!answered_at && answers() > answered_before) answered_at = std::chrono::steady_clock::now();
  }
  // The late answer is not reported: stored the moment it is recorded, an
  // event would be in the outbox or, once sent, at the ingest.
  EXPECT_EQ(unresponsive_stored() + unresponsive_reports(), 0U) << output();

  // The second ping meets a renderer that does not run at all.
  signal_web(SIGSTOP);
  const bool reported = qm::testing::wait_until([&] { return unresponsive_reports() > 0; }, 90s);
  signal_web(SIGCONT);
  ASSERT_TRUE(reported) << output();
  EXPECT_EQ(unresponsive_reports(), 1U);
  for (const auto& received : ingest->received()) {
    const auto* tags = received.payload.find("tags");
    if (tags->find("code")->as_string() != "renderer_unresponsive") continue;
    EXPECT_EQ(tags->find("component")->as_string(), "native");
    EXPECT_EQ(tags->find("operation")->as_string(), "renderer");
    EXPECT_TRUE(received.payload.find("release")->as_string().starts_with("quillmesh-tray@"));
    // The watchdog is the shell's: its area and line are the report's source.
    const auto* fingerprint = received.payload.find("fingerprint");
    ASSERT_TRUE(fingerprint != nullptr && fingerprint->is_array() && fingerprint->as_array().size() == 6)
        << json::write_compact(received.payload);
    EXPECT_EQ(fingerprint->as_array()[4].as_string(), "shell");
  }
}

// The telemetry relay in the built tray: started at start-up when the
// command-line program says it is enabled, its group ended when the tray
// stops on a signal.
class TrayRelay : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_TRAY_USE_EVENT_STREAM", "0");
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    sandbox.set_env("UBSAN_OPTIONS", std::string(ubsan != nullptr ? ubsan : "") + ":suppressions=" + QM_TRAY_TEST_DATA +
                                         "/../ubsan.supp");
    const std::string dir = sandbox.root();
    const std::string program = sandbox.write("home/.local/bin/quillmesh",
                                              "#!/bin/sh\n"
                                              "case \"$*\" in\n"
                                              "  'telemetry status --json') echo "
                                              "'{\"enabled\":true}' ;;\n"
                                              "  'agent telemetry relay')\n"
                                              "    echo $$ >> '" +
                                                  dir +
                                                  "/relays'\n"
                                                  "    sleep 600 &\n"
                                                  "    echo $! >> '" +
                                                  dir +
                                                  "/relays'\n"
                                                  "    wait ;;\n"
                                                  "  *) exit 1 ;;\n"
                                                  "esac\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const pid_t relay : relays()) ::kill(relay, SIGKILL);
  }
  std::vector<pid_t> relays() const {
    std::istringstream in(sandbox.read("relays"));
    std::vector<pid_t> pids;
    for (pid_t p = 0; in >> p;) pids.push_back(p);
    return pids;
  }

  pid_t pid = -1;
};

TEST_F(TrayRelay, TheTrayStartsTheEnabledRelayAndEndsItsGroupWhenItStops) {
  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.out"));
  ASSERT_GT(pid, 0);

  // The relay and the process it started, both in the relay's own group.
  ASSERT_TRUE(qm::testing::wait_until([&] { return relays().size() == 2; }, 120s)) << sandbox.read("tray.out");
  const std::vector<pid_t> group = relays();
  EXPECT_EQ(::getpgid(group[0]), group[0]);
  EXPECT_EQ(::getpgid(group[1]), group[0]);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status)) << sandbox.read("tray.out");
  for (const pid_t member : group) {
    EXPECT_TRUE(qm::testing::wait_until([&] { return ::kill(member, 0) != 0; }, 60s)) << member;
  }
}

}  // namespace
}  // namespace qm::tray
