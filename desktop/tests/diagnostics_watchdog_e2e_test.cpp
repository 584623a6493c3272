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
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/telemetry/relay_files.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/diagnostics/upload.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/otlp_exporters/otlp_peer.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/crash_ingest.hpp"
#include "testing/service_double/telemetry_relay.hpp"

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

// The tray's configuration and data folders in the sandbox, its feed polled
// rather than streamed, and the undefined-behaviour checks told of WebKit's
// JavaScript engine, which they misread (see ubsan.supp).
void use_tray_sandbox(qm::testing::Sandbox& sandbox) {
  sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
  sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
  sandbox.set_env("QM_TRAY_USE_EVENT_STREAM", "0");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  sandbox.set_env("UBSAN_OPTIONS",
                  std::string(ubsan != nullptr ? ubsan : "") + ":suppressions=" + QM_TRAY_TEST_DATA + "/../ubsan.supp");
}

class TrayWatchdog : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = qm::testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ingest = std::make_unique<qm::testing::CrashIngestDouble>(*service, "4507", kKey);
    use_tray_sandbox(sandbox);
    sandbox.set_env(std::string(diagnostics::kTestEndpointVariable), ingest->endpoint());
    sandbox.set_env(std::string(diagnostics::kTestPublicKeyVariable), kKey);
    sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", sandbox.path("page-loaded"));
    sandbox.write("state/active", "production\n");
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
    use_tray_sandbox(sandbox);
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

// The built tray with the built command-line program against the service
// double: a tray quit in the middle of a burst of 1,000 stock exporters and
// started again delivers every record exactly once, by content and by key,
// since the tray waits for its relay's own clean stop.
class TrayRelayBurst : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    service_relay.install(*service);
    use_tray_sandbox(sandbox);
    ASSERT_TRUE(create_directories(sandbox.path("home/.local/bin")));
    ASSERT_EQ(::symlink(QM_CLI_PROGRAM, sandbox.path("home/.local/bin/quillmesh").c_str()), 0);
  }
  void TearDown() override {
    end_tray();
    ConnectedSandbox::TearDown();
  }
  qm::testing::RunResult quillmesh(std::vector<std::string> args) {
    qm::testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return qm::testing::run(spec);
  }
  // The relay the state names, once it runs.
  std::optional<pid_t> running_relay() {
    const auto state = json::parse(sandbox.read("state/telemetry/state.json"));
    const json::Value* pid = state ? state->find("relayPid") : nullptr;
    const std::optional<std::int64_t> value = pid ? pid->to_i64() : std::nullopt;
    if (!value || *value <= 0 || ::kill(static_cast<pid_t>(*value), 0) != 0) return std::nullopt;
    return static_cast<pid_t>(*value);
  }
  // Starts the tray and waits for it to run a relay other than `previous`:
  // that relay's pid.
  std::optional<pid_t> start_tray(std::optional<pid_t> previous) {
    tray = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.out"));
    if (tray <= 0) return std::nullopt;
    std::optional<pid_t> relay;
    qm::testing::wait_until(
        [&] {
          relay = running_relay();
          return relay && relay != previous;
        },
        180s, 50ms);
    return relay && relay != previous ? relay : std::nullopt;
  }
  // Quits the tray as a session's end does, and reaps it.
  void end_tray() {
    if (tray <= 0) return;
    ::kill(tray, SIGTERM);
    int status = 0;
    if (!qm::testing::wait_until([&] { return ::waitpid(tray, &status, WNOHANG) == tray; }, 120s)) {
      ::kill(tray, SIGKILL);
      ::waitpid(tray, &status, 0);
    }
    tray = -1;
  }

  qm::testing::TelemetryRelayService service_relay;
  pid_t tray = -1;
};

TEST_F(TrayRelayBurst, ATrayQuitDuringABurstDeliversEveryRecordOnce) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = qm::testing::install_otlp_peer(peer, QM_OTLP_PEER_SOURCE);
  ASSERT_FALSE(installed) << *installed;
  const auto enabled = quillmesh({"telemetry", "enable"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  auto config = json::parse(sandbox.read("state/telemetry/config.json"));
  ASSERT_TRUE(config);
  const std::string nonce(config->find("nonce")->as_string());
  const std::string base = "http://127.0.0.1:" + std::to_string(config->find("listenPort")->to_u64().value_or(0));
  // A queue of 200 keeps the burst's exporters coming back for seconds
  // (asked to send again while the queue is full), so that the quit, which
  // comes after the tray's other subsystems have stopped, still meets them.
  config->as_object().set("maxQueueEvents", 200);
  ASSERT_TRUE(write_relay_json_atomic(sandbox.path("state/telemetry/config.json"), *config));
  const auto first_start = std::chrono::steady_clock::now();
  const std::optional<pid_t> first = start_tray(std::nullopt);
  ASSERT_TRUE(first) << "the tray started no relay\n" << sandbox.read("tray.out");
  const auto tray_start =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_start);

  const std::optional<qm::testing::RelayPace> pace =
      qm::testing::measure_relay_pace(peer, base, nonce, service_relay, "pace");
  ASSERT_TRUE(pace) << "the pace burst of " << qm::testing::kPaceExporters << " exporters did not deliver";
  const std::size_t before = service_relay.upload_count();
  constexpr int kExporters = 1000;
  // The exporters wait out the tray's quit and its next start, three times
  // as long as the first start took.
  const std::chrono::milliseconds budget = qm::testing::burst_budget(*pace, kExporters) + 3 * tray_start;
  qm::testing::OtlpBurst sent;
  std::thread burst([&] { sent = qm::testing::run_otlp_burst(peer, base, nonce, kExporters, "quit", budget); });
  const std::string queue_dir = sandbox.path("state/telemetry/queue");
  const auto taken = [&] { return qm::testing::records_taken(service_relay, before, queue_dir); };
  // The quit falls while the burst's requests come in.
  const bool begun = qm::testing::wait_until([&] { return taken() >= kExporters / 10; }, 90s, 5ms);
  const std::size_t taken_at_quit = taken();
  end_tray();
  EXPECT_NE(::kill(*first, 0), 0) << "the quit tray left its relay running";
  const std::size_t taken_by_first = taken();
  const std::optional<pid_t> second = start_tray(first);
  burst.join();
  ASSERT_TRUE(begun) << "the burst never reached the relay: " << sent.run.err;
  ASSERT_TRUE(second) << "the tray started again ran no relay\n" << sandbox.read("tray.out");
  ASSERT_EQ(sent.run.exit_code, 0) << sent.run.err;
  EXPECT_EQ(sent.succeeded(), kExporters)
      << "each export's budget " << budget.count() << " ms; the exporters said " << sent.result["diagnostics"].dump();
  const std::size_t expected = before + static_cast<std::size_t>(kExporters);
  EXPECT_TRUE(qm::testing::wait_until([&] { return service_relay.upload_count() >= expected; },
                                      std::max<std::chrono::milliseconds>(budget, 90s), 100ms))
      << service_relay.upload_count() << " uploads of " << expected;
  // By content, over the uploads the double kept (one for each key), and by
  // key: a key sent again after the quit carried the same upload.
  const std::map<std::string, int> ids = qm::testing::uploaded_request_ids(service_relay);
  EXPECT_EQ(qm::testing::ids_not_uploaded_once(ids, "quit", kExporters), std::vector<std::string>{});
  EXPECT_EQ(ids.size(), expected);
  EXPECT_EQ(qm::testing::keys_sent_with_other_bodies(*service, qm::testing::kRelayIngestPath),
            std::vector<std::string>{});
  std::cerr << "a tray quit during a burst: " << taken_at_quit << " of " << kExporters << " records taken at the quit, "
            << taken_by_first << " when the quit relay had ended; the tray's first start took " << tray_start.count()
            << " ms; " << sent.result["succeeded"] << " exports succeeded in " << sent.result["millis"]
            << " ms (slowest " << sent.result["slowest"] << " ms); the exporters said "
            << sent.result["diagnostics"].dump() << "\n";
}

}  // namespace
}  // namespace qm::tray
