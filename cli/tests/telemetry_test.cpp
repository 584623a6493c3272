// The telemetry commands and the relay process, run as the built program
// against the service double.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Sends request verbatim to a loopback port and returns the raw reply, status line and headers
// included. The caller must supply a complete HTTP message, with its own Content-Length and blank
// line. Reading goes on until the peer closes the connection or recv fails, so the server ending
// the connection is what ends the call. A failed connect gives an empty string.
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

// Each test gets a fresh sandbox with the relay endpoints added to the service double. The program
// runs as separate processes, so one step sees the effect of an earlier one through files under
// state/ or through the service, not through memory. The tests check both sides: what the program
// wrote and what the service received.
class E2eTelemetry : public testing::ConnectedSandbox {
 protected:
  // This overrides the base set-up, which therefore has to be called by hand; it runs ahead of the
  // install, which dereferences service.
  void SetUp() override {
    ConnectedSandbox::SetUp();
    relay.install(*service);
  }
  // Blocks until the program has exited, so a relay that has to keep running is started with
  // start_process instead. Without input, stdin_data stays unset.
  testing::RunResult quillmesh(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    return testing::run(spec);
  }
  // Every call starts a new process, so polling it in wait_until sees current state. The exit code
  // is checked with EXPECT because gtest's ASSERT macros need a function returning void; output
  // that is not JSON makes parse throw, which fails the test.
  nlohmann::json status() {
    const testing::RunResult r = quillmesh({"telemetry", "status", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  // Reads the file anew each time. It must exist and hold JSON, since parsing empty text throws.
  nlohmann::json config() { return nlohmann::json::parse(sandbox.read("state/telemetry/config.json")); }

  testing::TelemetryRelayService relay;
};

// One life cycle in order, where each stage needs the state left by the one before: provision, run
// the relay, accept and upload one event, revoke, then remove.
TEST_F(E2eTelemetry, EnableRunTheRelayUploadDisableAndRemove) {
  const testing::RunResult enabled = quillmesh({"telemetry", "enable", "--clients", "claude,grok"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "  ok   local telemetry relay enabled for claude,grok (status-only, tray-supervised)\n");
  const auto requests = service->requests_to("POST", "/api/telemetry/v1/relay/config");
  // ASSERT rather than EXPECT, because the next lines index requests[0].
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].bearer(), token);
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["clients"], nlohmann::json::array({"claude", "grok"}));
  EXPECT_EQ(body["deviceIdentityHash"].get<std::string>().size(), 64U);
  // No space anywhere shows the body was written as compact JSON; none of the values sent contains
  // one.
  EXPECT_EQ(requests[0].body.find(' '), std::string::npos);
  // The nonce and port are taken from the written configuration because the hand-made POST below
  // needs both to reach the relay.
  const std::string nonce = config()["nonce"];
  EXPECT_EQ(nonce.size(), 64U);
  const int port = config()["listenPort"];
  // Enabling writes configuration but starts no process, so the health is "stopped" until the
  // relay below runs.
  EXPECT_EQ(status()["exporterHealth"], "stopped");

  std::vector<std::string> env = current_environment();
  // Returns while the relay is still running. Its pid is needed later to check the state record,
  // to stop the process and to reap it.
  const std::optional<pid_t> child = start_process(ProcessSpec{.program = QM_CLI_PROGRAM,
                                                               .args = {"agent", "telemetry", "relay"},
                                                               .env = env,
                                                               .capture_stdout = false,
                                                               .capture_stderr = false,
                                                               .stdout_file = sandbox.path("relay.out")});
  ASSERT_TRUE(child);
  // The first relay must be up before a second is tried; otherwise the second could take the port
  // itself.
  ASSERT_TRUE(testing::wait_until([&] { return status()["relaySupervisor"] == "running"; }, std::chrono::seconds(20)));
  EXPECT_EQ(status()["exporterHealth"], "healthy");
  // A second relay cannot bind and leaves the first one's record alone.
  const testing::RunResult second = quillmesh({"agent", "telemetry", "relay"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(status()["relaySupervisor"], "running");
  // The recorded pid must still be the first child's, which a second relay overwriting the record
  // would change.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/telemetry/state.json"))["relayPid"], *child);

  auto fixture = read_file(std::string(QM_OTLP_FIXTURES) + "/logs.json");
  ASSERT_TRUE(fixture);
  // Content-Length comes from the fixture's real size, so the body is framed correctly if the
  // fixture changes.
  const std::string answer = http_post(
      static_cast<std::uint16_t>(port),
      "POST /v1/logs HTTP/1.1\r\nContent-Type: application/json\r\nx-quillmesh-relay-nonce: " + nonce +
          "\r\nx-quillmesh-client: grok\r\nContent-Length: " + std::to_string(fixture->size()) + "\r\n\r\n" + *fixture);
  // Matches the end only, as the answer also carries the status line and headers. Sequence 1 is
  // the first event, and the same number returns in the upload key "quillmesh-relay-1".
  EXPECT_TRUE(answer.ends_with(R"({"accepted":true,"queued":true,"sequence":1})")) << answer;
  // The relay's answer promises queueing, not delivery, so the upload has to be waited for.
  ASSERT_TRUE(testing::wait_until([&] { return relay.uploads().size() == 1; }, std::chrono::seconds(20)));
  const testing::RelayUpload upload = relay.uploads()[0];
  EXPECT_EQ(upload.idempotency_key, "quillmesh-relay-1");
  // A body that is not an object becomes "", which would satisfy the absence check on its own; the
  // sourceClient check after it then fails, so an empty upload cannot pass.
  const std::string uploaded = upload.body.is_object() ? json::write_compact(upload.body) : "";
  EXPECT_EQ(uploaded.find("refactor the secret module"), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("\"sourceClient\":\"grok\""), std::string::npos) << uploaded;
  // The service records an upload before the relay can act on the reply, so the queue may still
  // hold the event for a moment.
  ASSERT_TRUE(testing::wait_until([&] { return status()["queueDepth"] == 0; }));
  EXPECT_TRUE(status()["lastSuccessfulUpload"].is_string());
  ::kill(*child, SIGTERM);
  // Waiting reaps the child and makes sure the relay is gone before telemetry is disabled.
  int wstatus = 0;
  ::waitpid(*child, &wstatus, 0);

  // Saved while the configuration still names it, to compare with what the service saw revoked.
  const std::string id = config()["credentialId"];
  const testing::RunResult disabled = quillmesh({"telemetry", "disable"});
  EXPECT_EQ(disabled.out, "  ok   telemetry disabled and relay credential revoked\n") << disabled.err;
  EXPECT_TRUE(relay.revoked_credential_ids().contains(id));
  EXPECT_EQ(status()["exporterHealth"], "disabled");
  // This call returns because a disabled relay exits at once instead of serving.
  EXPECT_EQ(quillmesh({"agent", "telemetry", "relay"}).err, "relay is disabled\n");

  const testing::RunResult dry = quillmesh({"--dry-run", "telemetry", "remove"});
  EXPECT_EQ(dry.out, "  [dry-run] would stop collection and remove only owned telemetry relay files\n") << dry.err;
  // Reporting a real removal here also shows that the dry run deleted nothing: had it done so, the
  // reply would be "already removed", as in the repeat below.
  const testing::RunResult removed = quillmesh({"telemetry", "remove"});
  EXPECT_EQ(removed.out, "  ok   telemetry relay removed and its credential revoked\n") << removed.err;
  EXPECT_EQ(status()["configHealth"], "missing");
  EXPECT_EQ(quillmesh({"telemetry", "remove"}).out, "  local telemetry relay is already removed\n");
}

TEST_F(E2eTelemetry, RemovalWithoutSignInKeepsThePendingRevocation) {
  ASSERT_EQ(quillmesh({"telemetry", "enable"}).exit_code, 0);
  // With --once the relay finishes by itself, so the blocking helper can run it and no child needs
  // stopping.
  ASSERT_EQ(quillmesh({"agent", "telemetry", "relay", "--once"}).exit_code, 0);
  const std::string id = config()["credentialId"];
  // Signed out: the manifest names no credential any more.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  ASSERT_EQ(::unlink(sandbox.path("state/manifest.json").c_str()), 0);
  // Local removal counts as success even though the server was not told: exit code 0, with the
  // open revocation reported as a warning on stderr.
  const testing::RunResult removed = quillmesh({"telemetry", "remove"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.err,
            "  warn telemetry removed locally; server revocation is pending and no bearer was retained locally.\n");
  const nlohmann::json pending = nlohmann::json::parse(sandbox.read("state/telemetry/pending-revocation.json"));
  EXPECT_EQ(pending["credentialIds"], nlohmann::json::array({id}));
  EXPECT_EQ(status()["configHealth"], "removed_pending_revoke");
  EXPECT_EQ(quillmesh({"telemetry", "remove"}).out, "  local telemetry relay is already removed\n");
  // A repeated remove must leave this record in place, since it holds the credential id still to
  // be revoked.
  EXPECT_FALSE(sandbox.read("state/telemetry/pending-revocation.json").empty());
}

TEST_F(E2eTelemetry, RefusalsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Client names are split at commas without trimming, so "claude, codex" yields ' codex' with its
  // space, and "--clients=" yields one empty name. With several flags the unknown one is named:
  // --verbose, not the valid --json after it.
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
  // Checks the text up to the token and leaves open how the redaction is written.
  EXPECT_TRUE(rejected.err.starts_with("error: relay provisioning was rejected: denied for ")) << rejected.err;
  // Searches for a fragment of the token, so a partly masked one fails too.
  EXPECT_EQ(rejected.err.find("secretsecret"), std::string::npos) << rejected.err;
  EXPECT_EQ(rejected.err.find("second line"), std::string::npos);
  EXPECT_TRUE(sandbox.read("state/telemetry/config.json").empty());
}

// The configuration is named without a directory, so its companion files must land in the working
// directory.
TEST_F(E2eTelemetry, MaintenanceFormsWorkOnABareConfigName) {
  const std::string work = sandbox.path("tooling");
  ASSERT_TRUE(create_directories(work));
  // Like the fixture's helper, but run from tooling, against which "config.json" resolves.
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
  // Compared byte for byte, including the spaces after colons and commas, which the compact writer
  // used for uploads would not give.
  EXPECT_EQ(ingested.out, "{\"dropped\": null, \"queued\": true, \"sequence\": 1}\n");
  // The file name carries the sequence number just reported: 1 gives event-1.json.
  const std::string item = sandbox.read("tooling/queue/event-1.json");
  EXPECT_EQ(item.find("keep me local"), std::string::npos) << item;
  // The command said grok, yet the event is stored as codex, the one client this configuration
  // lists.
  EXPECT_NE(item.find("\"sourceClient\":\"codex\""), std::string::npos) << item;
  EXPECT_EQ(in_work({"telemetry", "mark-pending", "--config", "config.json", "--credential-id", "rc_old"}).exit_code,
            0);
  // With --config, status prints JSON without needing --json.
  const nlohmann::json status = nlohmann::json::parse(in_work({"telemetry", "status", "--config", "config.json"}).out);
  EXPECT_EQ(status["credentialState"], "pending_revoke");
  // Marking a credential as pending leaves the queued event in place.
  EXPECT_EQ(status["queueDepth"], 1);
  EXPECT_EQ(in_work({"telemetry", "clear-pending", "--config", "config.json"}).exit_code, 0);
  // The state exists once something wrote it: the ingest did.
  const testing::RunResult removed =
      in_work({"telemetry", "remove", "--config", "config.json", "--pending-credential", "rc_tool"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(sandbox.read("tooling/config.json").empty());
  // The id given on the command line must outlive the configuration, so that it can still be
  // revoked later.
  EXPECT_NE(sandbox.read("tooling/pending-revocation.json").find("rc_tool"), std::string::npos);
}

}  // namespace
}  // namespace qm::cli
