// The tray's telemetry relay child: the status the command-line program
// prints decides a start, the slot keeps one running relay, and a stop ends
// the relay's whole process group. Run against a stand-in `quillmesh` that
// records its relays, and against the built one with the service double.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/diagnostics/telemetry_relay.hpp"
#include "desktop/tray/relay_processes.hpp"
#include "testing/otlp_exporters/otlp_peer.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm::tray {
namespace {

using diagnostics::parse_telemetry_relay_status;

TEST(TelemetryRelayStatus, OnlyAWholeObjectWithOneBooleanEnabledCounts) {
  struct Case {
    std::string output;
    std::optional<bool> enabled;
  };
  const Case cases[] = {
      {R"({"enabled":true})", true},
      {" \n{\"enabled\":true,\"queueDepth\":3,\"relaySupervisor\":\"stopped\"}\n", true},
      {R"({"enabled":false})", false},
      {R"({"a":1,"a":2,"enabled":true})", true},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"enabled":1})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {R"({"enabled":true} {"enabled":true})", std::nullopt},
      {R"({"enabled":true}x)", std::nullopt},
      {R"({"enabled":false,"enabled":true})", std::nullopt},
      {R"([{"enabled":true}])", std::nullopt},
      {R"({"nested":{"enabled":true}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_telemetry_relay_status(c.output), c.enabled) << c.output;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A process that is gone or only a zombie awaiting its reaper.
bool ended(pid_t pid) {
  if (!alive(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<pid_t> read_pids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A stand-in `quillmesh`: the status command prints `status.json` and exits
// with the code in `status.code`; each relay appends its pid to `relays`,
// starts a grandchild in its group (its pid to `grandchildren`) and waits.
class TelemetryRelayProcesses : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    bin = sandbox.path("bin");
    const std::string dir = sandbox.root();
    const std::string script =
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "  'telemetry status --json')\n"
        "    cat '" +
        dir + "/status.json' 2>/dev/null; exit $(cat '" + dir +
        "/status.code' 2>/dev/null || echo 0) ;;\n"
        "  'agent telemetry relay')\n"
        "    echo $$ >> '" +
        dir +
        "/relays'\n"
        "    sleep 600 &\n"
        "    echo $! >> '" +
        dir +
        "/grandchildren'\n"
        "    wait ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n";
    const std::string program = sandbox.write("bin/quillmesh", script);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    relay = diagnostics::make_telemetry_relay(supervisor_relay_processes([this] { return bin + ":/usr/bin:/bin"; }));
  }
  void TearDown() override {
    relay->stop(slot);
    for (const pid_t pid : read_pids(sandbox.path("grandchildren"))) ::kill(pid, SIGKILL);
  }

  void status(const std::string& output, int code = 0) {
    sandbox.write("status.json", output);
    sandbox.write("status.code", std::to_string(code));
  }
  std::vector<pid_t> relays() const { return read_pids(sandbox.path("relays")); }
  // The running stand-in relays, found by their command line.
  std::vector<pid_t> live_relays() const {
    std::vector<pid_t> found;
    for (const auto& process : qm::testing::running_processes()) {
      if (process.cmdline.find(bin + "/quillmesh agent telemetry relay") != std::string::npos)
        found.push_back(process.pid);
    }
    return found;
  }
  // The relay in the slot once it has recorded itself; -1 for an empty slot.
  pid_t held() {
    std::lock_guard lock(slot.mutex);
    return slot.child.value_or(-1);
  }
  bool recorded(std::size_t relay_count) {
    return qm::testing::wait_until([&] { return relays().size() == relay_count; }, std::chrono::seconds(60));
  }

  std::string bin;
  RelayChildSlot slot;
  std::shared_ptr<TelemetryRelay> relay;
};

TEST_F(TelemetryRelayProcesses, AnEnabledRelayStartsInItsOwnGroupWhateverTheStatusExitCode) {
  status(R"({"enabled":true,"queueDepth":0})", 3);
  relay->start(slot);
  const pid_t pid = held();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(recorded(1));
  EXPECT_EQ(relays()[0], pid);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(::getpgid(pid), pid);
}

TEST_F(TelemetryRelayProcesses, NoRelayStartsWhenTheStatusSaysNoOrCannotBeRead) {
  for (const std::string output : {R"({"enabled":false})", R"({"enabled":"true"})", "", R"({"enabled":true} more)"}) {
    status(output);
    relay->start(slot);
    EXPECT_EQ(held(), -1) << output;
  }
  // Without the program nothing starts either.
  status(R"({"enabled":true})");
  ASSERT_EQ(::unlink((bin + "/quillmesh").c_str()), 0);
  relay->start(slot);
  EXPECT_EQ(held(), -1);
  EXPECT_TRUE(relays().empty());
}

TEST_F(TelemetryRelayProcesses, ASecondStartKeepsTheFirstRelayAndEndsTheNewOne) {
  status(R"({"enabled":true})");
  relay->start(slot);
  const pid_t first = held();
  ASSERT_TRUE(recorded(1));
  relay->start(slot);
  EXPECT_EQ(held(), first);
  // The extra relay was ended and reaped by the start itself (it may have
  // gone before it could record itself): the first is the only one left.
  EXPECT_EQ(live_relays(), std::vector<pid_t>{first});
}

TEST_F(TelemetryRelayProcesses, StopEndsTheWholeGroupAndAnEmptySlotStaysEmpty) {
  relay->stop(slot);
  EXPECT_EQ(held(), -1);

  status(R"({"enabled":true})");
  relay->start(slot);
  const pid_t pid = held();
  ASSERT_TRUE(recorded(1));
  ASSERT_TRUE(qm::testing::wait_until([&] { return read_pids(sandbox.path("grandchildren")).size() == 1; },
                                      std::chrono::seconds(60)));
  const pid_t grandchild = read_pids(sandbox.path("grandchildren"))[0];
  ASSERT_TRUE(alive(grandchild));

  relay->stop(slot);
  EXPECT_EQ(held(), -1);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(qm::testing::wait_until([&] { return ended(grandchild); }, std::chrono::seconds(60)));
  relay->stop(slot);
  EXPECT_EQ(held(), -1);
}

TEST_F(TelemetryRelayProcesses, AKilledRelayIsReapedAndTheNextStartRunsANewOne) {
  status(R"({"enabled":true})");
  relay->start(slot);
  const pid_t killed = held();
  ASSERT_TRUE(recorded(1));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return ended(killed); }, std::chrono::seconds(60)));

  // The dead relay held in the slot gives way to a new one.
  relay->start(slot);
  const pid_t replacement = held();
  EXPECT_NE(replacement, killed);
  ASSERT_TRUE(recorded(2));
  EXPECT_TRUE(alive(replacement));
  EXPECT_FALSE(alive(killed)) << "the killed relay is left a zombie";

  // Killed again, a stop reaps it and a later start (as after an uninstall
  // that did not complete) brings the relay back.
  ASSERT_EQ(::kill(replacement, SIGKILL), 0);
  relay->stop(slot);
  EXPECT_FALSE(alive(replacement));
  EXPECT_EQ(held(), -1);
  relay->start(slot);
  EXPECT_GT(held(), 0);
  EXPECT_TRUE(recorded(3));
}

// The built `quillmesh` as the relay, enabled against the service double.
class TelemetryRelayRealCli : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    service_relay.install(*service);
    bin = sandbox.path("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(QM_CLI_PROGRAM, (bin + "/quillmesh").c_str()), 0);
    relay = diagnostics::make_telemetry_relay(supervisor_relay_processes([this] { return bin + ":/usr/bin:/bin"; }));
  }
  void TearDown() override {
    relay->stop(slot);
    ConnectedSandbox::TearDown();
  }
  qm::testing::RunResult quillmesh(std::vector<std::string> args) {
    qm::testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return qm::testing::run(spec);
  }
  nlohmann::json status() {
    const auto r = quillmesh({"telemetry", "status", "--json"});
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::optional<pid_t> recorded_relay_pid() {
    const auto state = nlohmann::json::parse(sandbox.read("state/telemetry/state.json"), nullptr, false);
    if (!state.is_object() || !state.contains("relayPid") || !state["relayPid"].is_number()) return std::nullopt;
    return state["relayPid"].get<pid_t>();
  }
  pid_t held() {
    std::lock_guard lock(slot.mutex);
    return slot.child.value_or(-1);
  }
  bool running(pid_t pid) {
    return qm::testing::wait_until(
        [&] { return status()["relaySupervisor"] == "running" && recorded_relay_pid() == pid; },
        std::chrono::seconds(20));
  }

  qm::testing::TelemetryRelayService service_relay;
  std::string bin;
  RelayChildSlot slot;
  std::shared_ptr<TelemetryRelay> relay;
};

TEST_F(TelemetryRelayRealCli, TheTrayRunsTheEnabledRelayAndRunsItAgainAfterItWasKilled) {
  // Disabled: the status says so and nothing starts.
  relay->start(slot);
  EXPECT_EQ(held(), -1);

  const auto enabled = quillmesh({"telemetry", "enable", "--clients", "claude"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  relay->start(slot);
  const pid_t first = held();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(running(first)) << status().dump();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return ended(first); }, std::chrono::seconds(20)));
  relay->start(slot);
  const pid_t second = held();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(running(second)) << status().dump();

  relay->stop(slot);
  EXPECT_EQ(held(), -1);
  EXPECT_FALSE(alive(second));
}

// The tray stops its relay in the middle of a burst of 1,000 stock
// exporters and starts it again at once, as a quit and a new start of the
// tray do: the tray waits for the relay's own clean stop, which answers what
// it took and tells the rest to come back, so every record reaches the
// service exactly once, by its content and under one key.
TEST_F(TelemetryRelayRealCli, TheTraysStopDuringABurstDeliversEveryRecordOnce) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = qm::testing::install_otlp_peer(peer, QM_OTLP_PEER_SOURCE);
  ASSERT_FALSE(installed) << *installed;
  const auto enabled = quillmesh({"telemetry", "enable"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  const nlohmann::json config = nlohmann::json::parse(sandbox.read("state/telemetry/config.json"));
  const std::string nonce = config["nonce"];
  const std::string base = "http://127.0.0.1:" + std::to_string(config["listenPort"].get<int>());
  relay->start(slot);
  const pid_t first = held();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(running(first)) << status().dump();

  const std::optional<qm::testing::RelayPace> pace =
      qm::testing::measure_relay_pace(peer, base, nonce, service_relay, "pace");
  ASSERT_TRUE(pace) << "the pace burst of " << qm::testing::kPaceExporters << " exporters did not deliver";
  const std::size_t before = service_relay.upload_count();
  const int exporters = qm::testing::kOtlpBurstUnderThreadSanitizer ? 500 : 1000;
  // The stop and the new start cost the burst a few seconds beyond its pace.
  const std::chrono::milliseconds budget = qm::testing::burst_budget(*pace, exporters) + std::chrono::seconds(10);
  qm::testing::OtlpBurst sent;
  std::thread burst([&] { sent = qm::testing::run_otlp_burst(peer, base, nonce, exporters, "tray", budget); });
  const std::string queue_dir = sandbox.path("state/telemetry/queue");
  const auto taken = [&] { return qm::testing::records_taken(service_relay, before, queue_dir); };
  // The stop falls while the burst's requests come in.
  const bool begun = qm::testing::wait_until([&] { return taken() >= static_cast<std::size_t>(exporters) / 10; },
                                             std::chrono::seconds(90), std::chrono::milliseconds(5));
  const std::size_t taken_at_stop = taken();
  const auto stop_start = std::chrono::steady_clock::now();
  relay->stop(slot);
  const auto stop_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_start);
  EXPECT_FALSE(alive(first));
  relay->start(slot);
  const pid_t second = held();
  ASSERT_GT(second, 0);
  EXPECT_TRUE(running(second)) << status().dump();
  burst.join();
  ASSERT_TRUE(begun) << "the burst never reached the relay: " << sent.run.err;
  ASSERT_EQ(sent.run.exit_code, 0) << sent.run.err;
  EXPECT_EQ(sent.succeeded(), exporters) << "each export's budget " << budget.count() << " ms; the exporters said "
                                         << sent.result["diagnostics"].dump();
  const std::size_t expected = before + static_cast<std::size_t>(exporters);
  EXPECT_TRUE(qm::testing::wait_until([&] { return service_relay.upload_count() >= expected; },
                                      std::max<std::chrono::milliseconds>(budget, std::chrono::seconds(90)),
                                      std::chrono::milliseconds(100)))
      << service_relay.upload_count() << " uploads of " << expected;
  EXPECT_TRUE(qm::testing::wait_until([&] { return status()["queueDepth"] == 0; }, std::chrono::seconds(60)));

  // By content, over the uploads the double kept (one for each key): a
  // record sent again under a second key would be counted twice.
  const std::map<std::string, int> ids = qm::testing::uploaded_request_ids(service_relay);
  EXPECT_EQ(qm::testing::ids_not_uploaded_once(ids, "tray", exporters), std::vector<std::string>{});
  EXPECT_EQ(ids.size(), expected);
  // By key: a key sent again after the stop carried the same upload.
  EXPECT_EQ(qm::testing::keys_sent_with_other_bodies(*service, qm::testing::kRelayIngestPath),
            std::vector<std::string>{});
  std::cerr << "the tray's stop during a burst: " << taken_at_stop << " of " << exporters
            << " records taken when the tray stopped the relay, which took " << stop_took.count() << " ms; "
            << sent.result["succeeded"] << " exports succeeded in " << sent.result["millis"] << " ms (slowest "
            << sent.result["slowest"] << " ms); the exporters said " << sent.result["diagnostics"].dump() << "\n";
}

}  // namespace
}  // namespace qm::tray
