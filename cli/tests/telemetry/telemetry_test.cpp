// The telemetry commands and the relay process, run as the built program
// against the service double.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/telemetry/relay_files.hpp"
#include "testing/connection_flood.hpp"
#include "testing/otlp_exporters/otlp_peer.hpp"
#include "testing/run.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm::cli {
namespace {

// Whether this test, and the relay it starts, are built with ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizerBuild = true;
#else
constexpr bool kThreadSanitizerBuild = false;
#endif
#else
constexpr bool kThreadSanitizerBuild = false;
#endif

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
  // Starts `program` in this process's environment with its output in the
  // sandbox's "relay.out"; with `own_group` leading a process group of its
  // own, as the tray starts the relay.
  std::optional<pid_t> start_relay_process(std::string program, std::vector<std::string> args, bool own_group = false) {
    return start_process(ProcessSpec{.program = std::move(program),
                                     .args = std::move(args),
                                     .env = current_environment(),
                                     .capture_stdout = false,
                                     .capture_stderr = false,
                                     .stdout_file = sandbox.path("relay.out"),
                                     .new_process_group = own_group});
  }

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

  const std::optional<pid_t> child = start_relay_process(QM_CLI_PROGRAM, {"agent", "telemetry", "relay"});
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
  // Disabling withdrew the opt-in.
  EXPECT_EQ(status()["consent"], false);
  EXPECT_NE(quillmesh({"telemetry", "status"}).out.find("  consent:            no\n"), std::string::npos);
  EXPECT_EQ(config()["consent"], false);
  // Nothing is left to revoke: a second disable says so and asks the service nothing.
  const std::string revoke_path = "/api/telemetry/v1/relay/config/" + id;
  ASSERT_EQ(service->requests_to("DELETE", revoke_path).size(), 1U);
  const testing::RunResult again = quillmesh({"telemetry", "disable"});
  EXPECT_EQ(again.out, "  local telemetry relay is already disabled\n") << again.err;
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(service->requests_to("DELETE", revoke_path).size(), 1U);
  EXPECT_TRUE(config()["credentialId"].is_null());
  EXPECT_EQ(quillmesh({"agent", "telemetry", "relay"}).err, "relay is disabled\n");
  // The credential the service revoked is not called configured.
  EXPECT_EQ(status()["credentialState"], "revoked");
  EXPECT_NE(quillmesh({"telemetry", "status"}).out.find("  credential:         revoked\n"), std::string::npos);

  // Enabled again for the default tools, Grok left out: its earlier record
  // goes with the removal too.
  ASSERT_TRUE(std::filesystem::exists(sandbox.path("state/telemetry/clients/grok.json")));
  const testing::RunResult reenabled = quillmesh({"telemetry", "enable"});
  ASSERT_EQ(reenabled.exit_code, 0) << reenabled.err;
  EXPECT_EQ(status()["credentialState"], "configured");
  const testing::RunResult dry = quillmesh({"--dry-run", "telemetry", "remove"});
  EXPECT_EQ(dry.out, "  [dry-run] would stop collection and remove only owned telemetry relay files\n") << dry.err;
  const testing::RunResult removed = quillmesh({"telemetry", "remove"});
  EXPECT_EQ(removed.out, "  ok   telemetry relay removed and its credential revoked\n") << removed.err;
  EXPECT_EQ(status()["configHealth"], "missing");
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/telemetry/clients/grok.json")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/telemetry/clients")));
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
  EXPECT_EQ(after.out, "  telemetry relay: enabled, queue depth 1, credential refused by the service\n");
  EXPECT_EQ(after.err,
            "  warn telemetry relay: the service refused the relay credential; rerun 'quillmesh telemetry enable' to "
            "provision a fresh one\n");
  EXPECT_EQ(after.exit_code, 1);
}

// Installs the pinned OpenTelemetry exporters into the build tree, once for
// every test process that asks. The error text, or nothing.
std::optional<std::string> install_otlp_peer(const std::string& dir) {
  return testing::install_otlp_peer(dir, QM_OTLP_PEER_SOURCE);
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
  const std::optional<pid_t> child = start_relay_process(QM_CLI_PROGRAM, {"telemetry", "relay"});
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
  EXPECT_TRUE(rejected.err.starts_with("error: relay provisioning was rejected: HTTP 403: denied for "))
      << rejected.err;
  EXPECT_EQ(rejected.err.find("secretsecret"), std::string::npos) << rejected.err;
  EXPECT_EQ(rejected.err.find("second line"), std::string::npos);
  EXPECT_TRUE(sandbox.read("state/telemetry/config.json").empty());
  // An error page in front of the service is named by its status, not printed.
  for (const std::string page : {"<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>",
                                 "  <html><body><h1>502 Bad Gateway</h1></body></html>"}) {
    relay.set_provision_override([page](const testing::DoubleRequest&, const json::Object&) {
      return testing::DoubleResponse::text(502, page);
    });
    const testing::RunResult proxied = quillmesh({"telemetry", "enable"});
    EXPECT_EQ(proxied.exit_code, 1);
    EXPECT_EQ(proxied.err, "error: relay provisioning was rejected: HTTP 502\n") << page;
  }
  // What the service answered is named, never taken for a provisioning
  // that succeeded, and never printed raw.
  const struct {
    int status;
    std::string body;
    std::string err;
  } answers[] = {
      {404, R"({"error":"not_found"})", "error: relay provisioning was rejected: HTTP 404 not_found\n"},
      {403, R"({"error":"forbidden","message":"relay telemetry is off for this workspace"})",
       "error: relay provisioning was rejected: HTTP 403 forbidden: relay telemetry is off for this workspace\n"},
      {200, "<html><body>Sign in</body></html>",
       "error: relay provisioning answered with a body that is not a JSON object (HTTP 200); no local telemetry "
       "config was changed.\n"},
      {200, "ok",
       "error: relay provisioning answered with a body that is not a JSON object (HTTP 200: ok); no local telemetry "
       "config was changed.\n"},
  };
  for (const auto& a : answers) {
    relay.set_provision_override([a](const testing::DoubleRequest&, const json::Object&) {
      return testing::DoubleResponse::text(a.status, a.body);
    });
    const testing::RunResult r = quillmesh({"telemetry", "enable"});
    EXPECT_EQ(r.exit_code, 1) << a.body;
    EXPECT_EQ(r.err, a.err) << a.body;
    EXPECT_TRUE(sandbox.read("state/telemetry/config.json").empty()) << a.body;
  }
}

// A service that accepts and never answers: enable ends within the
// command's deadline, says what it waits for while it waits, and writes
// nothing.
TEST_F(E2eTelemetry, EnableAgainstAHungServiceWaitsOneDeadlineWithAWaitingLine) {
  service->set_hung(true);
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "2000");
  testing::RunSpec spec;
  spec.argv = {QM_CLI_PROGRAM, "telemetry", "enable"};
  spec.deadline = std::chrono::seconds(60);
  const testing::RunResult r = testing::run(spec);
  service->set_hung(false);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("checking " + service->base_url() + "/api/telemetry/v1/relay/config\xE2\x80\xA6\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: could not reach the relay provisioning endpoint."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" did not answer within the command's 2 second limit.\n"), std::string::npos) << r.err;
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

// One OTLP JSON log export with one usage record whose request id is `id`,
// as a raw HTTP/1.1 request with the nonce.
std::string usage_export(const std::string& nonce, const std::string& id) {
  const std::string body =
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}]},)"
      R"("scopeLogs":[{"logRecords":[{"attributes":[{"key":"model","value":{"stringValue":"claude-sonnet-4"}},)"
      R"({"key":"input_tokens","value":{"intValue":"120"}},{"key":"output_tokens","value":{"intValue":"7"}},)"
      R"({"key":"request.id","value":{"stringValue":")" +
      id + R"("}}]}]}]}]})";
  return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-quillmesh-relay-nonce: " +
         nonce + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request id of every event the ingest took, with how often.
std::map<std::string, int> uploaded_ids(const testing::TelemetryRelayService& service) {
  return testing::uploaded_request_ids(service);
}

bool process_alive(pid_t pid) {
  int wstatus = 0;
  return ::waitpid(pid, &wstatus, WNOHANG) == 0;
}

// The wait status of `pid` once it has ended, within `limit`; past it the
// process is killed and nothing is returned.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  int wstatus = 0;
  if (testing::wait_until([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, limit)) return wstatus;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return std::nullopt;
}

void kill_and_reap(pid_t pid, int signal = SIGKILL) {
  ::kill(pid, signal);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
}

// A queue on a small tmpfs of its own, mounted in a private mount namespace
// that a sleeping holder keeps; the relay runs inside it through nsenter,
// and the test reaches its files through the holder's /proc root.
class E2eTelemetryFullDisk : public E2eTelemetry {
 protected:
  void SetUp() override {
    E2eTelemetry::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    mount_point = sandbox.path("tmpfs");
    ASSERT_TRUE(create_directories(mount_point));
    auto holder_pid = start_process(ProcessSpec{.program = "unshare",
                                                .args = {"-m", "--propagation", "private", "--", "sleep", "600"},
                                                .capture_stdout = false,
                                                .capture_stderr = false});
    ASSERT_TRUE(holder_pid);
    holder = *holder_pid;
    const auto ns_of = [](const std::string& pid) {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
    };
    const bool own_namespace =
        testing::wait_until([&] { return !process_alive(holder) || ns_of(std::to_string(holder)) != ns_of("self"); },
                            std::chrono::seconds(30));
    if (!own_namespace || !process_alive(holder)) {
      GTEST_SKIP() << "unshare -m is not permitted here, so no private tmpfs can be mounted";
    }
    testing::RunSpec mount;
    mount.argv = {"/usr/bin/env",
                  "nsenter",
                  "-t",
                  std::to_string(holder),
                  "-m",
                  "--",
                  "mount",
                  "-t",
                  "tmpfs",
                  "-o",
                  "size=512k,mode=0700",
                  "quillmesh-queue",
                  mount_point};
    const testing::RunResult mounted = testing::run(mount);
    if (mounted.exit_code != 0) GTEST_SKIP() << "a tmpfs cannot be mounted in the private namespace: " << mounted.err;
  }
  void TearDown() override {
    if (relay_pid > 0) kill_and_reap(relay_pid);
    if (holder > 0) kill_and_reap(holder);
    upstream.reset();
    E2eTelemetry::TearDown();
  }
  // Enables telemetry and writes its configuration into the tmpfs, pointed
  // at an upstream port where nothing listens yet.
  void configure_relay_on_tmpfs() {
    ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
    auto relay_config = json::parse(sandbox.read("state/telemetry/config.json"));
    ASSERT_TRUE(relay_config);
    nonce = std::string(relay_config->find("nonce")->as_string());
    const auto listen = pick_relay_listen_port();
    const auto up = pick_relay_listen_port();
    ASSERT_TRUE(listen && up);
    listen_port = *listen;
    upstream_port = *up;
    json::Object cfg = relay_config->as_object();
    cfg.set("listenPort", static_cast<unsigned long long>(listen_port));
    cfg.set("ingestUrl", "http://127.0.0.1:" + std::to_string(upstream_port) + std::string(testing::kRelayIngestPath));
    cfg.set("ingestCredential", upstream_relay.issue_ingest_credential());
    ASSERT_TRUE(create_directories(seen(relay_dir())));
    ASSERT_EQ(::chmod(seen(relay_dir()).c_str(), 0700), 0);
    ASSERT_TRUE(write_relay_json_atomic(seen(relay_dir() + "/config.json"), json::Value(cfg)));
  }
  // The program run on the relay on the tmpfs, as this process reaches it.
  testing::RunResult on_tmpfs(std::vector<std::string> args) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env["QM_STATE_DIR"] = seen(mount_point);
    return testing::run(spec);
  }
  // A path inside the tmpfs as this process reaches it.
  std::string seen(const std::string& inside) const { return "/proc/" + std::to_string(holder) + "/root" + inside; }
  std::string relay_dir() const { return mount_point + "/telemetry"; }

  // Starts the relay on the tmpfs; `once` runs one flush and waits for it.
  void start_relay() {
    auto pid = start_relay_process("nsenter", {"-t", std::to_string(holder), "-m", "--", QM_CLI_PROGRAM, "agent",
                                               "telemetry", "relay", "--config", relay_dir() + "/config.json"});
    ASSERT_TRUE(pid);
    relay_pid = *pid;
    ASSERT_TRUE(testing::wait_until(
        [&] { return !http_post(listen_port, "GET / HTTP/1.0\r\n\r\n").empty() || !process_alive(relay_pid); },
        std::chrono::seconds(20)));
    ASSERT_TRUE(process_alive(relay_pid)) << sandbox.read("relay.out");
  }
  void start_upstream() {
    auto started = testing::ServiceDouble::start({.port = upstream_port});
    ASSERT_TRUE(started) << started.error();
    upstream = std::move(*started);
    upstream_relay.install(*upstream);
  }
  // Posts exports with fresh ids until the relay refuses one with 503 (its
  // file system is full); the ids it queued are added to `accepted`.
  void fill_until_refused(const std::string& tag) {
    bool refused = false;
    for (int i = 0; i < 3000 && !refused; ++i) {
      const std::string id = tag + "-" + std::to_string(i);
      const std::string answer = http_post(listen_port, usage_export(nonce, id));
      if (answer.starts_with("HTTP/1.0 202 ")) {
        accepted.push_back(id);
      } else {
        ASSERT_TRUE(answer.starts_with("HTTP/1.0 503 ")) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":"queue_unavailable"})")) << answer;
        refused = true;
      }
    }
    ASSERT_TRUE(refused) << "the tmpfs never filled";
  }
  std::size_t queued_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seen(relay_dir() + "/queue"), ec)) {
      if (entry.path().filename().string().starts_with("event-")) ++n;
    }
    return n;
  }
  // Every accepted id arrived exactly once.
  void expect_all_delivered() {
    std::map<std::string, int> ids;
    const bool all = testing::wait_until(
        [&] {
          ids = uploaded_ids(upstream_relay);
          return ids.size() >= accepted.size();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_TRUE(all) << ids.size() << " of " << accepted.size() << " delivered";
    for (const std::string& id : accepted) EXPECT_EQ(ids[id], 1) << id;
    EXPECT_EQ(ids.size(), accepted.size());
  }

  std::string mount_point;
  pid_t holder = -1;
  pid_t relay_pid = -1;
  std::string nonce;
  std::uint16_t listen_port = 0;
  std::uint16_t upstream_port = 0;
  testing::TelemetryRelayService upstream_relay;
  std::unique_ptr<testing::ServiceDouble> upstream;
  std::vector<std::string> accepted;
};

// The queue fills its file system while the service is down: once the
// service is back every queued export is delivered once and new exports are
// taken again; a relay restarted (and a single flush run) on the full disk
// starts and drains, and no sequence number is handed out twice.
TEST_F(E2eTelemetryFullDisk, AFullQueueDiskDrainsOnceTheServiceIsBackAndAfterRestarts) {
  configure_relay_on_tmpfs();

  // Round 1: the service is down while the disk fills; then it comes back.
  start_relay();
  fill_until_refused("disk1");
  const std::size_t filled = accepted.size();
  EXPECT_EQ(queued_files(), filled);
  // Meanwhile status and doctor say that the relay's files cannot be written, with
  // the free space and the relay's last error, and what to do.
  nlohmann::json fault;
  EXPECT_TRUE(testing::wait_until([&] {
    const testing::RunResult r = on_tmpfs({"telemetry", "status", "--json"});
    fault = nlohmann::json::parse(r.out, nullptr, false);
    return fault.is_object() && fault.contains("storageFault") && fault["lastError"] == "offline";
  })) << fault.dump();
  EXPECT_NE(fault["storageFault"]["error"].get<std::string>().find("No space left on device"), std::string::npos)
      << fault.dump();
  EXPECT_LT(fault["storageFault"]["freeBytes"].get<std::uint64_t>(), 64U * 1024U) << fault.dump();
  EXPECT_EQ(fault["queueDepth"], filled);
  const testing::RunResult text = on_tmpfs({"telemetry", "status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("  relay storage:      cannot be written: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  free space:         "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  last relay error:   offline\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  warn telemetry relay: make room on the file system that holds "), std::string::npos)
      << text.out;
  const testing::RunResult doctor = on_tmpfs({"telemetry", "doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_NE(doctor.out.find("relay files cannot be written ("), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("bytes free, last error offline\n"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.err.find("make room on the file system that holds "), std::string::npos) << doctor.err;
  start_upstream();
  expect_all_delivered();
  EXPECT_TRUE(testing::wait_until([&] { return queued_files() == 0; }));
  // The queue drained and the room is back: status and doctor say so before
  // any new export arrives.
  EXPECT_TRUE(testing::wait_until([&] {
    fault = nlohmann::json::parse(on_tmpfs({"telemetry", "status", "--json"}).out, nullptr, false);
    return fault.is_object() && !fault.contains("storageFault");
  })) << fault.dump();
  const testing::RunResult drained = on_tmpfs({"telemetry", "doctor"});
  EXPECT_EQ(drained.exit_code, 0) << drained.out << drained.err;
  EXPECT_EQ(drained.err, "");
  const std::string after = http_post(listen_port, usage_export(nonce, "disk1-after"));
  EXPECT_TRUE(after.starts_with("HTTP/1.0 202 ")) << after;
  accepted.push_back("disk1-after");
  expect_all_delivered();

  // Round 2: filled again with the service down, the relay killed; it starts
  // again on the full disk and drains once the service is back.
  upstream.reset();
  fill_until_refused("disk2");
  kill_and_reap(relay_pid);
  relay_pid = -1;
  start_relay();
  start_upstream();
  expect_all_delivered();
  EXPECT_TRUE(testing::wait_until([&] { return queued_files() == 0; }));
  kill_and_reap(relay_pid);
  relay_pid = -1;

  // Round 3: the same with a single flush, which with the service still
  // down keeps the queue and ends well although it cannot record why.
  upstream.reset();
  start_relay();
  fill_until_refused("disk3");
  kill_and_reap(relay_pid);
  relay_pid = -1;
  testing::RunSpec once;
  once.argv = {
      "/usr/bin/env", "nsenter", "-t",       std::to_string(holder),       "-m",    "--", QM_CLI_PROGRAM, "agent",
      "telemetry",    "relay",   "--config", relay_dir() + "/config.json", "--once"};
  const std::size_t before_offline_flush = queued_files();
  const testing::RunResult offline = testing::run(once);
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  EXPECT_EQ(offline.err, "");
  EXPECT_EQ(queued_files(), before_offline_flush);
  start_upstream();
  const testing::RunResult flushed = testing::run(once);
  EXPECT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(queued_files(), 0U);
  expect_all_delivered();

  // The state, read by an independent parser, keeps every number taken.
  const nlohmann::json state = nlohmann::json::parse(read_file(seen(relay_dir() + "/state.json")).value_or("{}"));
  std::set<std::string> keys;
  for (const testing::RelayUpload& upload : upstream_relay.uploads()) keys.insert(upload.idempotency_key);
  EXPECT_EQ(keys.size(), upstream_relay.uploads().size());
  EXPECT_GT(state["nextSequence"].get<std::uint64_t>(), accepted.size());
  EXPECT_TRUE(state["relayPid"].is_null());
  std::cerr << "full disk: " << filled << " exports queued on 512 KiB before the first 503; " << accepted.size()
            << " delivered over three rounds\n";
}

// The disk is full from another cause with one export queued: the export is
// uploaded once and kept, holding its number, until room comes back; then
// it is deleted, the number is recorded and the next export takes a later one.
TEST_F(E2eTelemetryFullDisk, AnItemOnADiskFilledByAnotherFileIsUploadedOnceAndKeptUntilThereIsRoom) {
  configure_relay_on_tmpfs();
  start_relay();
  // Another program fills the disk, then gives back one page: room for one
  // queued export and nothing more, not even the state.
  const std::string filler = seen(mount_point + "/filler");
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    off_t size = 0;
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
    ::close(fd);
  }
  const std::string first = http_post(listen_port, usage_export(nonce, "filler-1"));
  ASSERT_TRUE(first.ends_with(R"("queued":true,"sequence":1})")) << first;
  accepted.push_back("filler-1");
  start_upstream();
  expect_all_delivered();
  // Two more flushes (one a second) on the full disk: the kept item is not
  // sent again, which it would be at the first of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(upstream->count("POST", testing::kRelayIngestPath), 1U);
  EXPECT_EQ(queued_files(), 1U);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(testing::wait_until([&] { return queued_files() == 0; }));
  const nlohmann::json state = nlohmann::json::parse(read_file(seen(relay_dir() + "/state.json")).value_or("{}"));
  EXPECT_EQ(state["nextSequence"], 2);
  const std::string next = http_post(listen_port, usage_export(nonce, "filler-2"));
  EXPECT_TRUE(next.ends_with(R"("queued":true,"sequence":2})")) << next;
  accepted.push_back("filler-2");
  expect_all_delivered();
}

// The relay as the tray runs it, on the sandbox's own configuration.
class E2eTelemetryLoad : public E2eTelemetry {
 protected:
  // Starts the relay; with `open_files`, under that limit on open files (as
  // `ulimit -n` gives it), which sets how many heads it reads at once.
  void start_relay(int open_files = 0) {
    ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
    nonce = config()["nonce"];
    port = static_cast<std::uint16_t>(config()["listenPort"].get<int>());
    launch_relay(open_files);
  }
  // Starts the relay on the configuration as it is, as the tray starts it again.
  void launch_relay(int open_files = 0) {
    auto pid = open_files > 0
                   ? start_relay_process("/usr/bin/prlimit",
                                         {"--nofile=" + std::to_string(open_files) + ":" + std::to_string(open_files),
                                          "--", QM_CLI_PROGRAM, "agent", "telemetry", "relay"},
                                         true)
                   : start_relay_process(QM_CLI_PROGRAM, {"agent", "telemetry", "relay"}, true);
    ASSERT_TRUE(pid);
    relay_pid = *pid;
    ASSERT_TRUE(
        testing::wait_until([&] { return status()["relaySupervisor"] == "running"; }, std::chrono::seconds(20)));
  }
  void TearDown() override {
    if (relay_pid > 0) kill_and_reap(relay_pid, SIGTERM);
    E2eTelemetry::TearDown();
  }
  struct ProbeFigures {
    int probes = 0;
    int answered = 0;
    int reset = 0;  // cut by the relay with a reset, unanswered
    std::chrono::milliseconds slowest{0};
    std::vector<std::chrono::milliseconds> took;
  };
  // Exports with the nonce, one at a time every 250 ms for `period` or
  // `most` exports, each expected to be answered 202 within `deadline`.
  ProbeFigures probe_with_nonce(const std::string& tag, std::chrono::seconds period, int most,
                                std::chrono::milliseconds deadline) {
    ProbeFigures figures;
    const auto probe_until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < probe_until && figures.probes < most) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval wait{static_cast<time_t>(deadline.count() / 1000),
                   static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const auto start = std::chrono::steady_clock::now();
      std::string out;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = usage_export(nonce, tag + "-" + std::to_string(figures.probes));
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno == ECONNRESET) ++figures.reset;
      }
      ::close(fd);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      figures.slowest = std::max(figures.slowest, took);
      figures.took.push_back(took);
      ++figures.probes;
      if (out.starts_with("HTTP/1.0 202 ")) ++figures.answered;
      EXPECT_TRUE(out.starts_with("HTTP/1.0 202 ")) << "probe " << figures.probes << " after " << took.count()
                                                    << " ms (its deadline " << deadline.count() << " ms): " << out;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return figures;
  }
  // Each probe's deadline under load, from probes of the quiet relay a
  // moment before: a hundred times the slowest of them, and never under
  // 30 s (a ThreadSanitizer build on two loaded cores took up to 9 s), so
  // that a probe that still runs out of it waited for the load, not for a
  // busy machine.
  std::chrono::milliseconds probe_deadline_from_quiet_probes() {
    const ProbeFigures quiet = probe_with_nonce("quiet", std::chrono::seconds(2), 4, std::chrono::minutes(1));
    const std::chrono::milliseconds deadline =
        std::max<std::chrono::milliseconds>(std::chrono::seconds(30), 100 * quiet.slowest);
    std::cerr << "quiet probes: slowest " << quiet.slowest.count() << " ms, so a deadline of " << deadline.count()
              << " ms under load\n";
    return deadline;
  }
  // The stock exporters' run (send.mjs) against the relay, each export
  // with `budget`: how many of its log exports succeeded.
  int stock_log_exports(const std::string& peer, const std::string& tag, std::chrono::milliseconds budget) {
    testing::RunSpec node;
    node.argv = {"/usr/bin/env",
                 "node",
                 peer + "/send.mjs",
                 "http://127.0.0.1:" + std::to_string(port),
                 nonce,
                 tag,
                 std::to_string(budget.count())};
    node.cwd = peer;
    node.deadline = budget + std::chrono::minutes(2);
    const testing::RunResult sent = testing::run(node);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    std::istringstream lines(sent.out);
    int logs_ok = 0;
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_object() && r["signal"] == "logs" && r["code"] == 0) ++logs_ok;
    }
    return logs_ok;
  }
  pid_t relay_pid = -1;
  std::string nonce;
  std::uint16_t port = 0;
};

// 1,000 and then 2,000 stock log exporters, each with its own connection,
// export at the same moment: every one succeeds, and every record arrives
// exactly once. Each export's time budget comes from the relay's pace on
// this machine, measured by a small burst a moment before: the test judges
// what the relay did with the burst, not how fast the machine is.
TEST_F(E2eTelemetryLoad, BurstsOfOneAndTwoThousandStockExportersDeliverEveryRecordOnce) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = install_otlp_peer(peer);
  ASSERT_FALSE(installed) << *installed;
  start_relay();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::optional<testing::RelayPace> pace = testing::measure_relay_pace(peer, base, nonce, relay, "pace");
  ASSERT_TRUE(pace) << "the pace burst of " << testing::kPaceExporters << " exporters did not deliver";
  std::size_t expected = static_cast<std::size_t>(testing::kPaceExporters);
  // Only a relay built with ThreadSanitizer, several times slower, gets
  // halved bursts.
  const std::vector<int> bursts = kThreadSanitizerBuild ? std::vector<int>{500, 1000} : std::vector<int>{1000, 2000};
  if (kThreadSanitizerBuild) std::cerr << "burst: a ThreadSanitizer build, so bursts of 500 and 1,000\n";
  for (const int exporters : bursts) {
    const std::string tag = "burst" + std::to_string(exporters);
    const std::chrono::milliseconds budget = testing::burst_budget(*pace, exporters);
    const std::string figures = "each export's budget " + std::to_string(budget.count()) +
                                " ms, from the relay's pace of " +
                                std::to_string(static_cast<int>(pace->per_second())) + " exports/s (" +
                                std::to_string(pace->exporters) + " in " + std::to_string(pace->took.count()) + " ms)";
    const testing::OtlpBurst sent = testing::run_otlp_burst(peer, base, nonce, exporters, tag, budget);
    ASSERT_EQ(sent.run.exit_code, 0) << sent.run.err;
    const nlohmann::json& result = sent.result;
    EXPECT_EQ(sent.succeeded(), exporters) << figures << "; the exporters said " << result["diagnostics"].dump();
    EXPECT_TRUE(result["failures"].empty()) << result["failures"].size() << " failed; " << figures;
    expected += static_cast<std::size_t>(exporters);
    const nlohmann::json counted = status()["droppedEventCounts"];
    const auto burst_end = std::chrono::steady_clock::now();
    // Each export is one upload: their number is watched, and their records
    // are read once all are in, so that the watching takes no processor time
    // from the relay.
    EXPECT_TRUE(testing::wait_until([&] { return relay.upload_count() >= expected; },
                                    std::max<std::chrono::milliseconds>(budget, std::chrono::seconds(90)),
                                    std::chrono::milliseconds(100)))
        << relay.upload_count() << " uploads of " << expected << "; " << figures;
    std::map<std::string, int> ids = uploaded_ids(relay);
    const auto arrived =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - burst_end);
    for (int i = 0; i < exporters; ++i) EXPECT_EQ(ids[tag + "-" + std::to_string(i)], 1) << tag << " " << i;
    EXPECT_EQ(ids.size(), expected);
    // The next burst meets an empty queue.
    EXPECT_TRUE(testing::wait_until([&] { return status()["queueDepth"] == 0; }, std::chrono::seconds(60)));
    std::cerr << "burst: " << result["succeeded"] << " of " << exporters << " exports succeeded in " << result["millis"]
              << " ms (slowest export " << result["slowest"] << " ms, " << figures << "); the exporters said "
              << result["diagnostics"].dump() << "; the relay counted " << counted.dump()
              << "; the last record arrived " << arrived.count() << " ms after the burst\n";
  }
}

// The relay is stopped the way the tray stops it (a terminate of its group,
// waited for) in the middle of a burst of 1,000 stock exporters and started
// again at once: the exporters whose requests it had not taken send them
// again, and every record reaches the service exactly once, none under a
// second key.
TEST_F(E2eTelemetryLoad, AStopDuringABurstOfStockExportersDeliversEveryRecordOnce) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = install_otlp_peer(peer);
  ASSERT_FALSE(installed) << *installed;
  start_relay();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::optional<testing::RelayPace> pace = testing::measure_relay_pace(peer, base, nonce, relay, "pace");
  ASSERT_TRUE(pace) << "the pace burst of " << testing::kPaceExporters << " exporters did not deliver";
  const std::size_t before = relay.upload_count();
  const int exporters = kThreadSanitizerBuild ? 500 : 1000;
  const std::string tag = "stopped";
  // The stop and the restart cost the burst a few seconds more than its pace.
  const std::chrono::milliseconds budget = testing::burst_budget(*pace, exporters) + std::chrono::seconds(10);
  testing::OtlpBurst sent;
  std::thread burst([&] { sent = testing::run_otlp_burst(peer, base, nonce, exporters, tag, budget); });
  const std::string queue_dir = sandbox.path("state/telemetry/queue");
  const auto taken = [&] { return testing::records_taken(relay, before, queue_dir); };
  // The stop falls while the burst's requests come in.
  const bool begun = testing::wait_until([&] { return taken() >= static_cast<std::size_t>(exporters) / 10; },
                                         std::chrono::seconds(90), std::chrono::milliseconds(5));
  const std::size_t taken_at_stop = taken();
  const auto stop_start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(-relay_pid, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(relay_pid, &wstatus, 0), relay_pid);
  const auto stop_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_start);
  relay_pid = -1;
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << "status " << wstatus;
  launch_relay();
  burst.join();
  ASSERT_TRUE(begun) << "the burst never reached the relay: " << sent.run.err;
  ASSERT_EQ(sent.run.exit_code, 0) << sent.run.err;
  const nlohmann::json& result = sent.result;
  EXPECT_EQ(sent.succeeded(), exporters) << "each export's budget " << budget.count() << " ms; the exporters said "
                                         << result["diagnostics"].dump();
  const std::size_t expected = before + static_cast<std::size_t>(exporters);
  EXPECT_TRUE(testing::wait_until([&] { return relay.upload_count() >= expected; },
                                  std::max<std::chrono::milliseconds>(budget, std::chrono::seconds(90)),
                                  std::chrono::milliseconds(100)))
      << relay.upload_count() << " uploads of " << expected;
  EXPECT_TRUE(testing::wait_until([&] { return status()["queueDepth"] == 0; }, std::chrono::seconds(60)));
  // Counted by content over the uploads the double kept, one for each
  // Idempotency-Key: an upload the stop cut is sent again under its own key,
  // which the service recognises; a record sent again under a second key
  // would be counted twice.
  const std::map<std::string, int> ids = uploaded_ids(relay);
  EXPECT_EQ(testing::ids_not_uploaded_once(ids, tag, exporters), std::vector<std::string>{});
  EXPECT_EQ(ids.size(), expected);
  std::cerr << "stop during a burst: " << taken_at_stop << " of " << exporters
            << " records taken when the relay was stopped, which took " << stop_took.count() << " ms; "
            << result["succeeded"] << " exports succeeded in " << result["millis"] << " ms (slowest "
            << result["slowest"] << " ms); the exporters said " << result["diagnostics"].dump() << "\n";
}

// 32 local clients without the nonce trickle a head byte a second and
// connect again as soon as they are cut; meanwhile a client with the nonce
// is answered 202 within its deadline every time, and the stock exporters
// deliver.
TEST_F(E2eTelemetryLoad, ReconnectingSlowClientsWithoutTheNonceCannotSilenceTheRelay) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = install_otlp_peer(peer);
  ASSERT_FALSE(installed) << *installed;
  start_relay();
  const std::chrono::milliseconds deadline = probe_deadline_from_quiet_probes();
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::vector<std::thread> slow;
  const std::string trickle = "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (int c = 0; c < 32; ++c) {
    slow.emplace_back([&] {
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          for (std::size_t i = 0; i < trickle.size() && !stop; ++i) {
            if (::send(fd, &trickle[i], 1, MSG_NOSIGNAL) != 1) break;
            // A byte a second, looking for the relay's close meanwhile.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) break;
          }
        }
        ::close(fd);
        ++reconnects;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Probes with the nonce, across several of the slow clients' reconnects.
  const ProbeFigures probed = probe_with_nonce("probe", std::chrono::seconds(7), 40, deadline);
  // A stock tool started while the slow clients hold on.
  const int logs_ok = stock_log_exports(peer, "slow", deadline);
  stop = true;
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(logs_ok, 3);
  EXPECT_GT(reconnects.load(), 32) << "the slow clients were never cut";
  std::cerr << "slow clients: " << probed.answered << " of " << probed.probes << " probes answered 202, slowest "
            << probed.slowest.count() << " ms; the 32 slow clients connected " << reconnects.load() << " times\n";
}

// Local processes open about 2,000 connections a second that send nothing,
// or only the start of a head, many more than the heads the relay reads at
// once under its limit on open files: the relay keeps accepting, pushing out
// the flood's own older connections, so every probe with the nonce is
// answered (within a deadline taken from probes of the quiet relay), none is
// reset, and a stock exporter delivers.
TEST_F(E2eTelemetryLoad, AConnectionFloodWithoutTheNonceDoesNotHoldUpTheExporters) {
  const std::string peer = QM_OTLP_PEER_INSTALL;
  const std::optional<std::string> installed = install_otlp_peer(peer);
  ASSERT_FALSE(installed) << *installed;
  // 2,048 open files: 512 heads at once, fewer than the flood holds open.
  start_relay(2048);
  const std::chrono::milliseconds deadline = probe_deadline_from_quiet_probes();
  const struct {
    std::string name;
    std::string sent_first;
  } floods[] = {{"silent", ""}, {"partial heads", "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"}};
  for (const auto& kind : floods) {
    SCOPED_TRACE(kind.name);
    const std::string tag = kind.sent_first.empty() ? "silent" : "partial";
    // 2,000 connections a second from four threads, each holding its newest 300.
    qm::testing::ConnectionFlood flood(port, 4, 2000, 300, {}, kind.sent_first);
    ASSERT_TRUE(testing::wait_until([&] { return flood.opened() > 1200; }));
    const auto flood_start = std::chrono::steady_clock::now();
    const long opened_before = flood.opened();
    const ProbeFigures probed = probe_with_nonce(tag, std::chrono::seconds(6), 24, deadline);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    const double rate = static_cast<double>(flood.opened() - opened_before) / seconds;
    // A stock tool exporting while the flood goes on.
    const auto exporter_start = std::chrono::steady_clock::now();
    const int logs_ok = stock_log_exports(peer, tag, deadline);
    const auto exporter_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exporter_start);
    const long sent_first = flood.sent_first();
    flood.stop();
    EXPECT_EQ(logs_ok, 3);
    EXPECT_EQ(probed.answered, probed.probes);
    EXPECT_EQ(probed.reset, 0) << "probes with the nonce reset by the relay";
    // How fast they were answered is a figure of this machine, printed here;
    // the relay's benchmark (qm_bench_relay_ingest --flood-only) measures it.
    if (!kind.sent_first.empty()) {
      EXPECT_GT(sent_first, 1200) << "the flood sent too few partial heads";
    }
    std::vector<std::chrono::milliseconds> took = probed.took;
    std::sort(took.begin(), took.end());
    const auto median = took.empty() ? std::chrono::milliseconds(0) : took[took.size() / 2];
    std::cerr << "flood (" << kind.name << "): about " << static_cast<int>(rate) << " connections/s without the nonce; "
              << probed.answered << " of " << probed.probes << " probes answered 202, " << probed.reset
              << " reset, median " << median.count() << " ms, slowest " << probed.slowest.count()
              << " ms; the stock exporter's run took " << exporter_took.count() << " ms\n";
  }
}

// A relay whose queue takes nothing refuses 50 exports at once and is then
// stopped the way the tray stops it (a terminate of its process group), by
// Ctrl-C, or killed outright: every refusal is counted in state.json.
TEST_F(E2eTelemetryLoad, EveryRefusedExportIsCountedWhenTheRelayIsStoppedOrKilled) {
  ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
  nonce = config()["nonce"];
  port = static_cast<std::uint16_t>(config()["listenPort"].get<int>());
  auto relay_config = json::parse(sandbox.read("state/telemetry/config.json"));
  ASSERT_TRUE(relay_config);
  json::Object cfg = relay_config->as_object();
  cfg.set("maxQueueEvents", 0);
  ASSERT_TRUE(write_relay_json_atomic(sandbox.path("state/telemetry/config.json"), json::Value(cfg)));
  constexpr int kExports = 50;
  int expected = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    auto pid = start_process(ProcessSpec{.program = QM_CLI_PROGRAM,
                                         .args = {"agent", "telemetry", "relay"},
                                         .env = current_environment(),
                                         .capture_stdout = false,
                                         .capture_stderr = false,
                                         .stdout_file = sandbox.path("relay.out"),
                                         .new_process_group = true});
    ASSERT_TRUE(pid);
    relay_pid = *pid;
    ASSERT_TRUE(
        testing::wait_until([&] { return status()["relaySupervisor"] == "running"; }, std::chrono::seconds(20)));
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < 10; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kExports / 10; ++i) {
          const std::string answer =
              http_post(port, usage_export(nonce, "refused-" + std::to_string(t) + "-" + std::to_string(i)));
          if (answer.starts_with("HTTP/1.0 503 ") && answer.find(R"("error":"queue_full")") != std::string::npos) {
            ++refused;
          }
        }
      });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(refused.load(), kExports);
    expected += kExports;
    // At once, with nothing left for a later second.
    ASSERT_EQ(::kill(-relay_pid, signal), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(relay_pid, &wstatus, 0), relay_pid);
    relay_pid = -1;
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal) << "status " << wstatus;
    const nlohmann::json state = nlohmann::json::parse(sandbox.read("state/telemetry/state.json"));
    // Asked to send again, so counted apart from what was lost.
    EXPECT_EQ(state["droppedEventCounts"].value("queue_full_retry", 0), expected) << "after signal " << signal;
    EXPECT_EQ(state["droppedEventReasons"].value("queue_full_retry", ""),
              "bounded local queue was full; the exporter was asked to send again");
    EXPECT_FALSE(state["droppedEventCounts"].contains("queue_overflow")) << state.dump();
  }
  // Nor does `telemetry status` call them dropped.
  const testing::RunResult text = quillmesh({"telemetry", "status"});
  EXPECT_NE(text.out.find("  dropped events:     {}\n  asked to resend:    " + std::to_string(expected) +
                          " exports (the queue was full)\n"),
            std::string::npos)
      << text.out;
}

// The relay stopped (as the tray stops it) while the service takes its
// uploads badly. Its stop ends by the signal well within the 10 s a cut
// upload would otherwise wait, what it had not finished stays queued under
// its own number with no outage recorded, and the next start sends each item
// under the same key: every record reaches the service once.
class E2eTelemetryStop : public E2eTelemetryLoad {};

TEST_F(E2eTelemetryStop, AStopEndsWithinItsBoundWhateverTheServiceDoesAndKeepsEveryKey) {
  const std::string ingest(testing::kRelayIngestPath);
  const struct {
    std::string name;
    int exports;
    // Ingest requests the service has seen when the stop comes.
    std::size_t seen_at_stop;
    std::function<void()> fault;
  } cases[] = {
      {"a service that answers nothing", 3, 1, [&] { service->set_hung(true); }},
      {"a service that took the upload and answers late", 3, 1,
       [&] { service->set_fault("POST", ingest, testing::Fault{.answer_delay = std::chrono::seconds(30)}); }},
      {"a slow service behind a long queue", 40, 2,
       [&] { service->set_fault("POST", ingest, testing::Fault{.delay = std::chrono::milliseconds(300)}); }},
  };
  ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
  nonce = config()["nonce"];
  port = static_cast<std::uint16_t>(config()["listenPort"].get<int>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen_before = service->count("POST", ingest);
    c.fault();
    launch_relay();
    const std::string tag = "stop" + std::to_string(&c - cases);
    for (int i = 0; i < c.exports; ++i) {
      const std::string answer = http_post(port, usage_export(nonce, tag + "-" + std::to_string(i)));
      ASSERT_TRUE(answer.starts_with("HTTP/1.0 202 ")) << answer;
    }
    ASSERT_TRUE(testing::wait_until([&] { return service->count("POST", ingest) >= seen_before + c.seen_at_stop; },
                                    std::chrono::seconds(60)));
    const std::vector<testing::DoubleRequest> sent_before_stop = service->requests_to("POST", ingest);
    const auto stop_start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-relay_pid, SIGTERM), 0);
    const std::optional<int> ended = reap_within(relay_pid, std::chrono::minutes(1));
    const auto stop_took = std::chrono::steady_clock::now() - stop_start;
    relay_pid = -1;
    ASSERT_TRUE(ended) << "the stop did not end within a minute";
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << "status " << *ended;
    EXPECT_LT(stop_took, std::chrono::seconds(8));
    EXPECT_GT(status()["queueDepth"].get<int>(), 0);
    EXPECT_TRUE(status()["lastError"].is_null()) << status().dump();
    service->set_hung(false);
    service->clear_faults();

    launch_relay();
    EXPECT_TRUE(testing::wait_until([&] { return status()["queueDepth"] == 0; }, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(-relay_pid, SIGTERM), 0);
    ASSERT_TRUE(reap_within(relay_pid, std::chrono::minutes(1)));
    relay_pid = -1;
    const std::map<std::string, int> ids = uploaded_ids(relay);
    EXPECT_EQ(testing::ids_not_uploaded_once(ids, tag, c.exports), std::vector<std::string>{});
    // By key: each key always carried the same upload, and the one the stop
    // cut went out again under its own key.
    std::map<std::string, std::set<std::string>> bodies;
    std::map<std::string, int> sends;
    for (const testing::DoubleRequest& request : service->requests_to("POST", ingest)) {
      const std::string key = request.header("Idempotency-Key").value_or("");
      bodies[key].insert(request.body);
      ++sends[key];
    }
    for (const auto& [key, distinct] : bodies) EXPECT_EQ(distinct.size(), 1U) << key;
    const std::string cut = sent_before_stop.back().header("Idempotency-Key").value_or("");
    if (c.seen_at_stop == 1) EXPECT_EQ(sends[cut], 2) << cut;
    std::cerr << "stop with " << c.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count() << " ms\n";
  }
}

// A stop that its own files hold up (another process holds the relay's
// lock, as a disk that does not answer would) still ends by its signal at
// the relay's bound, well before the tray would kill it; the export it was
// committing is not queued, and it is not answered, so its exporter sends it
// again.
TEST_F(E2eTelemetryStop, AStopHeldUpByTheRelaysOwnFilesEndsAtItsBound) {
  start_relay();
  const int lock = ::open(sandbox.path("state/telemetry/.relay.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::string answer = "<none>";
  std::thread poster([&] { answer = http_post(port, usage_export(nonce, "held")); });
  // The export has reached its connection thread, which waits for the lock
  // (the kernel lists the relay's request as blocked).
  const std::string waiting = " " + std::to_string(relay_pid) + " ";
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::istringstream locks(read_file("/proc/locks").value_or(""));
        for (std::string line; std::getline(locks, line);) {
          if (line.find("-> FLOCK") != std::string::npos && line.find(waiting) != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const auto stop_start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(-relay_pid, SIGTERM), 0);
  const std::optional<int> ended = reap_within(relay_pid, std::chrono::minutes(1));
  const auto stop_took = std::chrono::steady_clock::now() - stop_start;
  relay_pid = -1;
  ::close(lock);
  poster.join();
  ASSERT_TRUE(ended) << "the stop did not end within a minute";
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << "status " << *ended;
  // The tray waits 8 s before it kills.
  EXPECT_LT(stop_took, std::chrono::seconds(8));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(status()["queueDepth"], 0);
  std::cerr << "a stop held up by the relay's lock ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count() << " ms\n";
}

}  // namespace
}  // namespace qm::cli
