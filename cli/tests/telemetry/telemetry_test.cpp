// The telemetry commands and the relay process, run as the built program
// against the service double.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/telemetry/relay_files.hpp"
#include "testing/run.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm::cli {
namespace {

std::string http_post(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class E2eTelemetry : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    relay.install(*service);
  }
  testing::RunResult quillmesh(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    return testing::run(spec);
  }
  nlohmann::json status() {
    const testing::RunResult r = quillmesh({"telemetry", "status", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  nlohmann::json config() { return nlohmann::json::parse(sandbox.read("state/telemetry/config.json")); }

  testing::TelemetryRelayService relay;
};

TEST_F(E2eTelemetry, EnableRunTheRelayUploadDisableAndRemove) {
  const testing::RunResult enabled = quillmesh({"telemetry", "enable", "--clients", "claude,grok"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "  ok   local telemetry relay enabled for claude,grok (status-only, tray-supervised)\n");
  const auto requests = service->requests_to("POST", "/api/telemetry/v1/relay/config");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].bearer(), token);
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["clients"], nlohmann::json::array({"claude", "grok"}));
  EXPECT_EQ(body["deviceIdentityHash"].get<std::string>().size(), 64U);
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
  const std::string nonce = config()["nonce"];
  EXPECT_EQ(nonce.size(), 64U);
  const int port = config()["listenPort"];
  EXPECT_EQ(status()["exporterHealth"], "stopped");

  std::vector<std::string> env = current_environment();
  const std::optional<pid_t> child = start_process(ProcessSpec{.program = QM_CLI_PROGRAM,
                                                               .args = {"agent", "telemetry", "relay"},
                                                               .env = env,
                                                               .capture_stdout = false,
                                                               .capture_stderr = false,
                                                               .stdout_file = sandbox.path("relay.out")});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::wait_until([&] { return status()["relaySupervisor"] == "running"; }, std::chrono::seconds(20)));
  EXPECT_EQ(status()["exporterHealth"], "healthy");
  // A second relay cannot bind and leaves the first one's record alone.
  const testing::RunResult second = quillmesh({"agent", "telemetry", "relay"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(status()["relaySupervisor"], "running");
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/telemetry/state.json"))["relayPid"], *child);

  auto fixture = read_file(std::string(QM_OTLP_FIXTURES) + "/logs.json");
  ASSERT_TRUE(fixture);
  const std::string answer = http_post(
      static_cast<std::uint16_t>(port),
      "POST /v1/logs HTTP/1.1\r\nContent-Type: application/json\r\nx-quillmesh-relay-nonce: " + nonce +
          "\r\nx-quillmesh-client: grok\r\nContent-Length: " + std::to_string(fixture->size()) + "\r\n\r\n" + *fixture);
  EXPECT_TRUE(answer.ends_with(R"({"accepted":true,"queued":true,"sequence":1})")) << answer;
  ASSERT_TRUE(testing::wait_until([&] { return relay.uploads().size() == 1; }, std::chrono::seconds(20)));
  const testing::RelayUpload upload = relay.uploads()[0];
  EXPECT_EQ(upload.idempotency_key, "quillmesh-relay-1");
  const std::string uploaded = upload.body.is_object() ? json::write_compact(upload.body) : "";
  EXPECT_EQ(uploaded.find("refactor the secret module"), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("\"sourceClient\":\"grok\""), std::string::npos) << uploaded;
  ASSERT_TRUE(testing::wait_until([&] { return status()["queueDepth"] == 0; }));
  EXPECT_TRUE(status()["lastSuccessfulUpload"].is_string());
  ::kill(*child, SIGTERM);
  int wstatus = 0;
  ::waitpid(*child, &wstatus, 0);

  const std::string id = config()["credentialId"];
  const testing::RunResult disabled = quillmesh({"telemetry", "disable"});
  EXPECT_EQ(disabled.out, "  ok   telemetry disabled and relay credential revoked\n") << disabled.err;
  EXPECT_TRUE(relay.revoked_credential_ids().contains(id));
  EXPECT_EQ(status()["exporterHealth"], "disabled");
  EXPECT_EQ(quillmesh({"agent", "telemetry", "relay"}).err, "relay is disabled\n");

  const testing::RunResult dry = quillmesh({"--dry-run", "telemetry", "remove"});
  EXPECT_EQ(dry.out, "  [dry-run] would stop collection and remove only owned telemetry relay files\n") << dry.err;
  const testing::RunResult removed = quillmesh({"telemetry", "remove"});
  EXPECT_EQ(removed.out, "  ok   telemetry relay removed and its credential revoked\n") << removed.err;
  EXPECT_EQ(status()["configHealth"], "missing");
  EXPECT_EQ(quillmesh({"telemetry", "remove"}).out, "  local telemetry relay is already removed\n");
}

TEST_F(E2eTelemetry, RemovalWithoutSignInKeepsThePendingRevocation) {
  ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
  ASSERT_EQ(quillmesh({"agent", "telemetry", "relay", "--once"}).exit_code, 0);
  const std::string id = config()["credentialId"];
  // Signed out: the manifest names no credential any more.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  ASSERT_EQ(::unlink(sandbox.path("state/manifest.json").c_str()), 0);
  const testing::RunResult removed = quillmesh({"telemetry", "remove"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.err,
            "  warn telemetry removed locally; server revocation is pending and no bearer was retained locally.\n");
  const nlohmann::json pending = nlohmann::json::parse(sandbox.read("state/telemetry/pending-revocation.json"));
  EXPECT_EQ(pending["credentialIds"], nlohmann::json::array({id}));
  EXPECT_EQ(status()["configHealth"], "removed_pending_revoke");
  EXPECT_EQ(quillmesh({"telemetry", "remove"}).out, "  local telemetry relay is already removed\n");
  EXPECT_FALSE(sandbox.read("state/telemetry/pending-revocation.json").empty());
}

TEST_F(E2eTelemetry, DoctorAdvisesProvisioningAgainWhenTheServiceRefusesTheCredential) {
  ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
  const std::string config_path = sandbox.path("state/telemetry/config.json");
  const testing::RunResult queued = quillmesh({"telemetry", "ingest", "--config", config_path},
                                              R"({"model":"claude-x","input_tokens":3,"output_tokens":4})");
  ASSERT_EQ(queued.exit_code, 0) << queued.err;
  const std::string healthy = "  ok   telemetry relay: enabled, queue depth 1, credential configured\n";
  const testing::RunResult before = quillmesh({"telemetry", "doctor"});
  EXPECT_EQ(before.out, healthy);
  EXPECT_EQ(before.exit_code, 0) << before.err;
  // The credential's date is still ahead, but the service answers 401.
  relay.expire_ingest_credentials();
  ASSERT_EQ(quillmesh({"telemetry", "relay", "--once"}).exit_code, 0);
  EXPECT_EQ(status()["exporterHealth"], "credential_expired");
  const testing::RunResult after = quillmesh({"telemetry", "doctor"});
  EXPECT_EQ(after.out, healthy);
  EXPECT_EQ(after.err,
            "  warn telemetry relay: the service refused the relay credential; rerun 'quillmesh telemetry enable' to "
            "provision a fresh one\n");
  EXPECT_EQ(after.exit_code, 1);
}

// Installs the pinned OpenTelemetry exporters (the committed lock file) into
// the build tree with `npm ci`, once for every test process that asks; the
// folder holds the sender script too. The error text, or nothing.
std::optional<std::string> install_otlp_peer(const std::string& dir) {
  if (auto made = create_directories(dir); !made) return made.error().to_string();
  const int lock = ::open((dir + "/.install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "cannot lock " + dir;
  const auto copy = [&](const std::string& name) -> std::optional<std::string> {
    auto bytes = read_file(std::string(QM_OTLP_PEER_SOURCE) + "/" + name);
    if (!bytes) return "cannot read " + name;
    auto current = read_file(dir + "/" + name);
    if (current && *current == *bytes) return std::nullopt;
    if (!write_file_atomic(dir + "/" + name, *bytes)) return "cannot write " + name;
    return std::nullopt;
  };
  const auto installed_lock = read_file(dir + "/node_modules/.quillmesh-installed-lock");
  const auto source_lock = read_file(std::string(QM_OTLP_PEER_SOURCE) + "/package-lock.json");
  std::optional<std::string> error;
  for (const char* name : {"package.json", "package-lock.json", "send.mjs"}) {
    if (!error) error = copy(name);
  }
  if (!error && (!installed_lock || !source_lock || *installed_lock != *source_lock)) {
    testing::RunSpec npm;
    npm.argv = {"/usr/bin/env", "npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"};
    npm.cwd = dir;
    npm.env["npm_config_cache"] = dir + "/.npm-cache";
    npm.deadline = std::chrono::minutes(4);
    const testing::RunResult r = testing::run(npm);
    if (r.exit_code != 0) {
      error = "npm ci failed (" + std::to_string(r.exit_code) + "): " + r.err;
    } else if (!write_file_atomic(dir + "/node_modules/.quillmesh-installed-lock", *source_lock)) {
      error = "cannot record the installed lock";
    }
  }
  ::close(lock);
  return error;
}

// The stock npm OTLP/HTTP exporters, unpatched (they stream their bodies
// chunked), send through the relay that `quillmesh telemetry relay` runs to
// the service double: every usage record arrives exactly once, and nothing
// sensitive travels.
TEST_F(E2eTelemetry, StockOpenTelemetryExportersDeliverEveryRecordOnce) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = install_otlp_peer(peer);
  ASSERT_FALSE(installed) << *installed;
  ASSERT_EQ(quillmesh({"telemetry", "enable", "--clients", "claude,codex"}).exit_code, 0);
  const std::string nonce = config()["nonce"];
  const int port = config()["listenPort"];
  const std::optional<pid_t> child = start_process(ProcessSpec{.program = QM_CLI_PROGRAM,
                                                               .args = {"telemetry", "relay"},
                                                               .env = current_environment(),
                                                               .capture_stdout = false,
                                                               .capture_stderr = false,
                                                               .stdout_file = sandbox.path("relay.out")});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::wait_until([&] { return status()["relaySupervisor"] == "running"; }, std::chrono::seconds(20)));

  testing::RunSpec node;
  node.argv = {"/usr/bin/env", "node", peer + "/send.mjs", "http://127.0.0.1:" + std::to_string(port), nonce, "run1"};
  node.cwd = peer;
  node.deadline = std::chrono::minutes(2);
  const testing::RunResult sent = testing::run(node);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::map<std::string, std::vector<int>> codes;
  std::istringstream lines(sent.out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json result = nlohmann::json::parse(line);
    codes[result["signal"]].push_back(result["code"]);
  }
  // Logs and traces carry usage and are taken; a metric's data points are
  // not usage records, so the metrics export is refused as malformed.
  EXPECT_EQ(codes["logs"], std::vector<int>({0, 0, 0})) << sent.out;
  EXPECT_EQ(codes["traces"], std::vector<int>({0, 0, 0})) << sent.out;
  ASSERT_FALSE(codes["metrics"].empty()) << sent.out;
  for (const int code : codes["metrics"]) EXPECT_NE(code, 0) << sent.out;

  std::set<std::string> expected;
  for (int i = 0; i < 120; ++i) expected.insert("run1-log-" + std::to_string(i));
  for (int i = 0; i < 60; ++i) expected.insert("run1-span-" + std::to_string(i));
  std::map<std::string, int> seen;
  const auto collect = [&] {
    seen.clear();
    for (const testing::RelayUpload& upload : relay.uploads()) {
      const nlohmann::json body = nlohmann::json::parse(json::write_compact(upload.body));
      for (const auto& event : body["events"]) ++seen[event["requestId"].get<std::string>()];
    }
    return seen.size() >= expected.size();
  };
  EXPECT_TRUE(testing::wait_until(collect, std::chrono::seconds(30))) << seen.size() << " of " << expected.size();
  for (const std::string& id : expected) EXPECT_EQ(seen[id], 1) << id;
  EXPECT_EQ(seen.size(), expected.size());
  for (const testing::RelayUpload& upload : relay.uploads()) {
    const std::string text = json::write_compact(upload.body);
    for (const std::string_view secret : {"SECRET", "sk-live", "refactor the module"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  EXPECT_TRUE(testing::wait_until([&] {
    return status()["droppedEventCounts"].value("malformed_payload", 0) == static_cast<int>(codes["metrics"].size());
  }));
  ::kill(*child, SIGTERM);
  int wstatus = 0;
  ::waitpid(*child, &wstatus, 0);
}

TEST_F(E2eTelemetry, RefusalsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"telemetry", "bogus"}, 2, "error: unknown telemetry subcommand: bogus\n"},
      {{"telemetry", "disable", "--json"}, 2, "error: unknown flag for telemetry disable: --json\n"},
      {{"telemetry", "status", "--verbose", "--json"}, 2, "error: unknown flag for telemetry status: --verbose\n"},
      {{"telemetry", "enable", "--clients", "claude, codex"},
       2,
       "error: unknown client ' codex' (use claude,codex,grok)\n"},
      {{"telemetry", "enable", "--clients="}, 2, "error: unknown client '' (use claude,codex,grok)\n"},
      {{"agent", "telemetry", "relay", "--verbose"}, 2, "error: unknown flag for telemetry relay: --verbose\n"},
      {{"agent", "telemetry", "repair"}, 2, "error: no local telemetry relay is configured.\n"},
      // The group's own forms of the relay and repair are commands, not retired spellings.
      {{"telemetry", "relay", "--verbose"}, 2, "error: unknown flag for telemetry relay: --verbose\n"},
      {{"telemetry", "serve", "--verbose"}, 2, "error: unknown flag for telemetry relay: --verbose\n"},
      {{"telemetry", "repair"}, 2, "error: no local telemetry relay is configured.\n"},
      {{"telemetry", "repair", "--json"}, 2, "error: unknown flag for telemetry repair: --json\n"},
      {{"telemetry", "relay", "--once"}, 1, "relay config is missing or has unsafe ownership/permissions\n"},
      {{"telemetry", "status", "--config"}, 2, "--config is required\n"},
  };
  for (const Case& c : cases) {
    const testing::RunResult r = quillmesh(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // A rejected provisioning shows the redacted first line only.
  relay.set_provision_override([](const testing::DoubleRequest&, const json::Object&) {
    return testing::DoubleResponse::text(403, "denied for Bearer qmt_secretsecretsecret\nsecond line");
  });
  const testing::RunResult rejected = quillmesh({"telemetry", "enable"});
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_TRUE(rejected.err.starts_with("error: relay provisioning was rejected: denied for ")) << rejected.err;
  EXPECT_EQ(rejected.err.find("secretsecret"), std::string::npos) << rejected.err;
  EXPECT_EQ(rejected.err.find("second line"), std::string::npos);
  EXPECT_TRUE(sandbox.read("state/telemetry/config.json").empty());
}

TEST_F(E2eTelemetry, MaintenanceFormsWorkOnABareConfigName) {
  const std::string work = sandbox.path("tooling");
  ASSERT_TRUE(create_directories(work));
  const auto in_work = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    spec.cwd = work;
    return testing::run(spec);
  };
  const std::string response = R"({"response":{"schemaVersion":"quillmesh.relay.v1",)"
                               R"("token":"qmi_abcdefghijklmnopqrstuvwxyz0123456789",)"
                               R"("workspaceId":"5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e",)"
                               R"("deviceIdentityHash":"abcdef0123456789abcdef0123456789",)"
                               R"("ingestUrl":"http://127.0.0.1:9/ingest","expiresAt":"2099-01-01T00:00:00Z",)"
                               R"("clients":["codex"],"credentialId":"rc_tool"},)"
                               R"("nonce":"0123456789abcdef0123456789abcdef"})";
  const testing::RunResult configured = in_work({"telemetry", "configure", "--config", "config.json"}, response);
  ASSERT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_TRUE(is_private_owned_file(join_path(work, "config.json")));
  EXPECT_TRUE(is_private_owned_file(join_path(work, "clients/codex.json")));
  const testing::RunResult ingested =
      in_work({"telemetry", "ingest", "--config", "config.json", "--client", "grok"},
              R"({"model":"gpt-5","input_tokens":10,"output_tokens":2,"prompt":"keep me local"})");
  EXPECT_EQ(ingested.exit_code, 0) << ingested.err;
  EXPECT_EQ(ingested.out, "{\"dropped\": null, \"queued\": true, \"sequence\": 1}\n");
  const std::string item = sandbox.read("tooling/queue/event-1.json");
  EXPECT_EQ(item.find("keep me local"), std::string::npos) << item;
  EXPECT_NE(item.find("\"sourceClient\":\"codex\""), std::string::npos) << item;
  EXPECT_EQ(in_work({"telemetry", "mark-pending", "--config", "config.json", "--credential-id", "rc_old"}).exit_code,
            0);
  const nlohmann::json status = nlohmann::json::parse(in_work({"telemetry", "status", "--config", "config.json"}).out);
  EXPECT_EQ(status["credentialState"], "pending_revoke");
  EXPECT_EQ(status["queueDepth"], 1);
  EXPECT_EQ(in_work({"telemetry", "clear-pending", "--config", "config.json"}).exit_code, 0);
  // The state exists once something wrote it: the ingest did.
  const testing::RunResult removed =
      in_work({"telemetry", "remove", "--config", "config.json", "--pending-credential", "rc_tool"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(sandbox.read("tooling/config.json").empty());
  EXPECT_NE(sandbox.read("tooling/pending-revocation.json").find("rc_tool"), std::string::npos);
}

}  // namespace
}  // namespace qm::cli
