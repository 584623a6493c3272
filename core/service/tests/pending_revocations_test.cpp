/*
 * Checks how retained revocation markers are found on disk and then settled with the service. Each
 * marker is a saved session whose file name carries the family ID; the listing filters and sorts
 * those names, and reconciling sends a revocation with each usable session. The double picks its
 * answer by bearer token, so one run covers many outcomes. Settled markers are deleted, the others
 * stay for a later run.
 */
#include "core/service/pending_revocations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/auth/oauth_session.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::service {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

class PendingRevocations : public testing::ConnectedSandbox {
 protected:
  std::string dir() const { return sandbox.path("state/envs/production"); }
  // Writes a session that points at the double. The family appears only in the file name, never in
  // the JSON, and a negative lifetime makes the access token already expired.
  std::string marker(std::string_view family, const std::string& access_token, std::string refresh_token = "",
                     std::int64_t lifetime = 3600) {
    const json::Object session{{"url", service->mcp_url()},
                               {"client_id", "c"},
                               {"access_token", access_token},
                               {"refresh_token", refresh_token},
                               {"expires_at", unix_now_seconds() + lifetime},
                               {"issuer", service->base_url()}};
    return sandbox.write("state/envs/production/pending-revoke-" + std::string(family) + ".json",
                         json::write_compact(session));
  }
};

// A marker is a regular file with the exact prefix and suffix and a valid ID between them. Names
// are compared byte by byte, so "A" comes before "a".
TEST_F(PendingRevocations, MarkerRuleAndOrder) {
  marker("b", "t");
  marker("A", "t");
  marker("a", "t");
  // 128 characters is the longest ID accepted; the next marker, with 129, is skipped.
  marker(std::string(128, 'x'), "t");
  marker(std::string(129, 'y'), "t");
  marker("", "t");
  marker("d.e", "t");
  sandbox.write("state/envs/production/pending-revoke-f.json.bak", "{}");
  sandbox.write("state/envs/production/Pending-revoke-g.json", "{}");
  // The directory and the symlink both have well-formed names and are still left out, even though
  // the link leads to a valid marker.
  std::filesystem::create_directories(dir() + "/pending-revoke-h.json");
  std::filesystem::create_symlink(dir() + "/pending-revoke-a.json", dir() + "/pending-revoke-i.json");
  std::vector<std::string> ids;
  for (const auto& m : list_retained_markers(dir())) ids.push_back(m.family_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "a", "b", std::string(128, 'x')}));
  // A missing directory counts as having no markers, not as an error.
  EXPECT_TRUE(list_retained_markers(sandbox.path("nowhere")).empty());
  const auto empty = reconcile_pending_revocations(sandbox.path("nowhere"), 5);
  EXPECT_TRUE(empty.pending.empty() && empty.revoked.empty() && empty.errors.empty());
}

TEST_F(PendingRevocations, ReconcileOutcomes) {
  // Each family's token names its answer at the double.
  service->route("DELETE", "/api/session/grant-families/current", [](const DoubleRequest& request) {
    // A request without a bearer, or with one not listed below, falls through to the 500 answer,
    // as f5's "other" does.
    const std::string bearer = request.bearer().value_or("");
    if (bearer == "ok") return DoubleResponse{204, {}, {}};
    if (bearer == "revoked") return DoubleResponse::api_error(401, "token_revoked", "gone");
    if (bearer == "unauth") return DoubleResponse::api_error(401, "invalid_token", "no");
    if (bearer == "missing") return DoubleResponse::text(404, "<html></html>", "text/html");
    if (bearer == "unknown") return DoubleResponse::api_error(404, "not_found", "The grant family does not exist.");
    return DoubleResponse::api_error(500, "boom", "boom");
  });
  marker("f1", "ok");
  marker("f2", "revoked");
  marker("f3", "unauth");
  marker("f4", "missing");
  marker("f5", "other");
  // This session has no access token, so it is reported as signed_out.
  sandbox.write("state/envs/production/pending-revoke-f6.json", R"({"url":"x"})");
  // A family the service no longer knows, and one whose refresh token the
  // service refuses as an invalid grant, are revoked already.
  service->route("POST", "/token", [](const DoubleRequest&) {
    return DoubleResponse::json(400, json::Object{{"error", "invalid_grant"}});
  });
  marker("f7", "unknown");
  // The token expired 60 seconds ago, so a refresh is tried first and its invalid_grant settles
  // the family. Had the old token been sent, the double's 500 would have left f8 pending.
  marker("f8", "expired", "qmr_unknown", -60);
  const auto report = reconcile_pending_revocations(dir(), 5);
  EXPECT_EQ(report.revoked, (std::vector<std::string>{"f1", "f2", "f7", "f8"}));
  EXPECT_EQ(report.pending, (std::vector<std::string>{"f3", "f4", "f5", "f6"}));
  // Each pending family has one error, in the same order. A 404 without an envelope is
  // "unsupported", while f7's 404 with one counts as revoked.
  EXPECT_EQ(report.errors, (std::vector<ReconcileError>{
                               {"f3", "unauthorized"}, {"f4", "unsupported"}, {"f5", "api"}, {"f6", "signed_out"}}));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/pending-revoke-f1.json"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/pending-revoke-f2.json"));
  // An unsettled marker has to stay on disk, or the next run could not try it again.
  EXPECT_TRUE(std::filesystem::exists(dir() + "/pending-revoke-f4.json"));
  // The marker's own family is named "current", never by its file name.
  for (const auto& r : service->requests()) EXPECT_EQ(r.path.find("/f"), std::string::npos) << r.path;
}

}  // namespace
}  // namespace qm::service
