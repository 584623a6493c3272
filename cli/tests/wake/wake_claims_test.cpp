/*
 * Runs the onboarding and document-import wake commands through the full command line against a
 * service double and checks what is sent and what is printed. A test first registers a route
 * handler for the reply, then runs a command, then reads the recorded requests back from the same
 * `service`. Registering a path again changes the reply for the runs that follow, so the order of
 * statements within a test matters. The last test covers the separate protocol-diagnostic command,
 * which needs no route.
 */
#include "cli/commands/wake/wake_claims.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/release/checksum.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

// The fourth group is in upper case on purpose: a wake id with hex digits of either case has to be
// accepted and sent on as typed.
constexpr std::string_view kWake = "0a1b2c3d-4e5f-6789-ABCD-ef0123456789";
constexpr std::string_view kLease = "11111111-2222-3333-4444-555555555555";

class WakeClaims : public testing::ConnectedSandbox {
 protected:
  CommandOutput run(std::vector<std::string_view> args) { return run_command_line(args); }
};

TEST_F(WakeClaims, ClaimSendsTheDeviceHashAndReads) {
  write_manifest(service->mcp_url(), "manifest-ws");
  service->route("POST", "/api/desktop/onboarding-v3/wakes/claim", [](const DoubleRequest&) {
    // The extra member "x" is not part of the text output. It is there so that the later `--json`
    // run can show that the reply's own members reach stdout.
    return DoubleResponse::json(200, json::Object{{"wakeId", "w"}, {"leaseId", "l"}, {"expiresAt", "t"}, {"x", 1}});
  });
  // No `--workspace` is given, so the workspace header has to come from the manifest written
  // above.
  CommandOutput out = run({"onboarding", "wake", "claim", "--device-id", "dev", "--wake-id", kWake});
  EXPECT_EQ(out.stdout_text, "Claimed wake w (lease l, expires t).\n");
  auto sent = service->requests_to("POST", "/api/desktop/onboarding-v3/wakes/claim");
  ASSERT_EQ(sent.size(), 1U);
  // The body is compared as text, which also fixes the member order. The device id leaves the
  // machine only as its SHA-256 in hex, while the wake id keeps its mixed case.
  EXPECT_EQ(sent[0].body, R"({"deviceIdHash":")" + sha256_hex("dev") + R"(","wakeId":")" + std::string(kWake) + "\"}");
  EXPECT_EQ(sent[0].header("X-Quillmesh-Workspace"), "manifest-ws");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);

  // Without `--wake-id` the claim is still valid, and `--workspace` wins over the manifest: the
  // second recorded request, index 1, carries "flag-ws" although the manifest still says
  // "manifest-ws".
  out = run({"onboarding", "wake", "claim", "--device-id", "dev", "--workspace", "flag-ws", "--json"});
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["x"], 1);
  EXPECT_EQ(service->requests_to("POST", "/api/desktop/onboarding-v3/wakes/claim")[1].header("X-Quillmesh-Workspace"),
            "flag-ws");

  service->route("POST", "/api/desktop/document-import/wakes/claim", [](const DoubleRequest&) {
    // A null "wake" is a successful answer with nothing to claim, so the command prints a plain
    // sentence instead of reporting a missing id.
    return DoubleResponse::json(200, json::Object{{"wake", nullptr}});
  });
  out = run({"document-import", "wake", "claim", "--device-id", "d"});
  EXPECT_EQ(out.stdout_text, "No wake is pending.\n");
}

TEST_F(WakeClaims, UsageRules) {
  // The two malformed wake ids keep the full 36 characters, so a length check alone would let them
  // through: one has a "0" where the first hyphen belongs, the other ends in "g", which is no hex
  // digit. Further rows pair valid flags wrongly, such as a failure code with the state "started",
  // or use a state or failure code that document-import does not take.
  const std::vector<std::vector<std::string_view>> bad = {
      {"onboarding", "wake", "claim", "--device-id", ""},
      {"onboarding", "wake", "claim", "--device-id", "d", "--wake-id", "0a1b2c3d04e5f-6789-abcd-ef0123456789"},
      {"onboarding", "wake", "claim", "--device-id", "d", "--wake-id", "0a1b2c3d-4e5f-6789-abcd-ef012345678g"},
      {"onboarding", "wake", "claim", "--device-id", "d", "--workspace", ""},
      {"onboarding", "wake", "claim", "--device-id", "d", "--workspace", "a b"},
      {"onboarding", "wake", "claim"},
      {"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started", "--failure-code",
       "no_runtime"},
      {"document-import", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "launching"},
      {"document-import", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "failed", "--failure-code",
       "agent_did_not_join"},
      {"onboarding", "wake", "claim-failure", "--failure-code", "oops"},
  };
  for (const auto& args : bad) {
    const CommandOutput out = run(args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_TRUE(out.stderr_text.starts_with("usage: quillmesh ")) << out.stderr_text;
  }
  // "claimed" is a known state that ack may not set, so it gets an explanation of its own instead
  // of the usage text.
  const CommandOutput claimed =
      run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "claimed"});
  EXPECT_EQ(claimed.stderr_text, "error: state 'claimed' is recorded by claim, not by ack.\n");
  // Covers all the runs above: a refused command line must not have reached the service at all.
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(WakeClaims, AckAndErrorEnvelopes) {
  const std::string path = "/api/desktop/onboarding-v3/wakes/" + std::string(kWake) + "/ack";
  service->route("POST", path, [](const DoubleRequest&) { return DoubleResponse::json(200, json::Object{}); });
  CommandOutput out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "failed"});
  EXPECT_EQ(out.stdout_text, "Acknowledged wake " + std::string(kWake) + " as 'failed'.\n");
  // No failure code was given, so the body has no member for it at all, not even a null one.
  EXPECT_EQ(service->requests_to("POST", path)[0].body,
            R"({"leaseId":")" + std::string(kLease) + R"(","state":"failed"})");

  service->route("POST", path, [](const DoubleRequest&) { return DoubleResponse::api_error(404, "no_wake", "x"); });
  out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started"});
  EXPECT_EQ(out.stderr_text, "error: wake ack failed: HTTP 404: no_wake.\n");
  EXPECT_EQ(out.exit_code, 1);
  // With `--json` the service's error object goes to stdout, so a script can read error.code. The
  // text form above puts the same code into one line on stderr.
  out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started", "--json"});
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["error"]["code"], "no_wake");

  // The body is not JSON, so there is no error code to quote. The text form falls back to "request
  // failed", and the JSON form builds its own envelope in which "error" is a string, not an
  // object.
  service->route("POST", path, [](const DoubleRequest&) { return DoubleResponse::text(500, "<html>"); });
  out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started"});
  EXPECT_EQ(out.stderr_text, "error: wake ack failed: HTTP 500: request failed.\n");
  out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started", "--json"});
  EXPECT_EQ(out.stdout_text, "{\n  \"error\": \"HTTP 500\",\n  \"exit_code\": 1\n}\n");

  // A redirect is never followed with the bearer.
  service->route("POST", path,
                 [&](const DoubleRequest&) { return DoubleResponse::redirect(service->base_url() + "/x"); });
  out = run({"onboarding", "wake", "ack", "--wake", kWake, "--lease", kLease, "--state", "started"});
  EXPECT_EQ(out.stderr_text, "error: wake ack failed: HTTP 302: request failed.\n");
  // The handler redirects to /x on the same service double, so a followed redirect would be
  // counted here under whatever method was used.
  EXPECT_EQ(service->count("*", "/x"), 0U);

  // An empty manifest holds no URL. The command then ends with exit code 2 and the login advice,
  // unlike the HTTP failures above, which end with 1.
  sandbox.write("state/manifest.json", "{}");
  out = run({"onboarding", "wake", "claim-failure", "--failure-code", "cli_error"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
}

TEST_F(WakeClaims, ProtocolDiagnosticCommand) {
  const CommandOutput out = run({"protocol-diagnostic", "--json"});
  EXPECT_EQ(out.exit_code, 0);
  // `ordered_json` keeps the members in the order printed. The plain `json` type sorts its keys,
  // so `begin()` could not show that "schema" comes first.
  const auto record = nlohmann::ordered_json::parse(out.stdout_text);
  EXPECT_EQ(record["test_state"], "passed");
  EXPECT_EQ(record["fallback"]["decision_table_branch"], "modern_discovered");
  EXPECT_EQ(record.begin().key(), "schema");
}

}  // namespace
}  // namespace qm::cli
