// `auth reconcile` against the service double's grant-family endpoint: every
// environment profile's retained revocation markers are retried in path
// order, and the report is sorted.
#include "cli/commands/auth/auth_reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/auth/oauth_session.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::cli {
namespace {

using qm::testing::DoubleRequest;
using qm::testing::DoubleResponse;

// Runs the reconcile command in process against the service double, with retained markers written
// straight into the sandbox's state directory. The access token stored in a marker comes back as
// the bearer of its DELETE request, so it selects the double's answer and identifies the request
// in the recorded order.
class AuthReconcile : public qm::testing::ConnectedSandbox {
 protected:
  // The family appears only in the file name, not in the session body, so the families in the
  // report must come from the name.
  void marker(const std::string& env, std::string_view family, const std::string& access_token) {
    const json::Object session{{"url", service->mcp_url()},
                               {"client_id", "c"},
                               {"access_token", access_token},
                               {"refresh_token", ""},
                               {"expires_at", unix_now_seconds() + 3600},
                               {"issuer", service->base_url()}};
    sandbox.write("state/envs/" + env + "/pending-revoke-" + std::string(family) + ".json",
                  json::write_compact(session));
  }
};

TEST_F(AuthReconcile, NothingPendingAndUsageErrors) {
  EXPECT_EQ(cmd_auth_reconcile({}), (CommandOutput{"No family revocations are pending.\n", "", 0}));
  EXPECT_EQ(cmd_auth_reconcile({"--json"}),
            (CommandOutput{"{\n  \"pending\": [],\n  \"revoked\": [],\n  \"errors\": []\n}\n", "", 0}));
  EXPECT_EQ(cmd_auth_reconcile({"--verbose"}),
            (CommandOutput{"", "error: unknown flag for auth reconcile: --verbose\n", 2}));
  // JSON mode holds even though the unknown flag comes first: the error moves to stdout as an
  // object, stderr stays empty and the exit code is still 2.
  EXPECT_EQ(
      cmd_auth_reconcile({"--verbose", "--json"}),
      (CommandOutput{"{\n  \"error\": \"error: unknown flag for auth reconcile: --verbose\",\n  \"exit_code\": 2\n}\n",
                     "", 2}));
}

TEST_F(AuthReconcile, EveryProfileInPathOrderWithSortedReport) {
  std::mutex mutex;
  std::vector<std::string> order;
  service->route("DELETE", "/api/session/grant-families/current", [&](const DoubleRequest& request) {
    const std::string bearer = request.bearer().value_or("");
    const std::lock_guard lock(mutex);
    order.push_back(bearer);
    if (bearer.starts_with("ok")) return DoubleResponse{204, {}, {}};
    if (bearer == "unauth") return DoubleResponse::api_error(401, "invalid_token", "no");
    return DoubleResponse::api_error(500, "boom", "boom");
  });
  // Written in the reverse of the expected order, so creation order cannot satisfy the checks
  // below.
  marker("staging", "s2", "ok-staging");
  marker("staging", "s1", "unauth");
  marker("production", "p9", "ok-production");
  marker("production", "p1", "broken");
  // Not profiles: a file where a profile would be, a dot name, a bad first
  // character (their markers would report "signed_out" if they were read).
  sandbox.write("state/envs/qa", "");
  sandbox.write("state/envs/.hidden/pending-revoke-h.json", "{}");
  sandbox.write("state/envs/-dash/pending-revoke-d.json", "{}");

  const CommandOutput json_out = cmd_auth_reconcile({"--json"});
  // Families that stay pending do not make the run fail.
  ASSERT_EQ(json_out.exit_code, 0);
  const auto report = nlohmann::ordered_json::parse(json_out.stdout_text);
  // The 500 answer for p1 becomes class "api" and the 401 for s1 "unauthorized"; both stay
  // pending. ordered_json keeps the key order, so the dump checks that too.
  EXPECT_EQ(report.dump(), R"({"pending":["p1","s1"],"revoked":["p9","s2"],"errors":[{"family":"p1","class":"api"},)"
                           R"({"family":"s1","class":"unauthorized"}]})");
  // production before staging, each profile's markers in family order.
  {
    // This scope must end before the second run, whose requests take the same mutex in the
    // handler.
    const std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 4U);
    EXPECT_EQ(order[0], "broken");
    EXPECT_EQ(order[1], "ok-production");
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/envs/production/pending-revoke-p9.json")));

  // Only the two failed markers are left to retry, so no "revoked" line appears for p9 or s2.
  const CommandOutput text = cmd_auth_reconcile({});
  EXPECT_EQ(text.stdout_text, "family_revocation_pending: p1 (api)\nfamily_revocation_pending: s1 (unauthorized)\n");
}

}  // namespace
}  // namespace qm::cli
