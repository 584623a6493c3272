/*
 * Checks API requests against a service double that logs what reaches it. The first fixture
 * exercises send_api_request with a given token: header order, statuses passed through, and how
 * failures are sorted into TimedOut and Failed. The second builds its own signed-in session on
 * disk and exercises send_session_api_request, which may refresh a refused bearer and try once
 * more. Both depend on the manifest naming the double's URL, and the request counts are cumulative
 * within a test, so the order of the steps matters.
 */
#include "core/service/api_request.hpp"

#include <gtest/gtest.h>

#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::service {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

class ApiRequest : public testing::ConnectedSandbox {};

TEST_F(ApiRequest, HeadersInOrderAndEveryStatus) {
  write_manifest(service->mcp_url(), "ws-1");
  service->route("GET", "/api/skills", [](const DoubleRequest&) {
    DoubleResponse response = DoubleResponse::text(500, "down", "text/plain");
    response.headers.emplace_back("ETag", "\"v1\"");
    return response;
  });
  // The query goes in with the path, while the double routes and logs by path alone and keeps
  // "x=1" apart.
  const auto got = send_api_request("/api/skills?x=1", token, std::chrono::seconds(60), "\"v0\"");
  ASSERT_TRUE(got);
  // A 500 is still a complete answer, so it arrives as a value with its body and ETag and not as
  // an error.
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, "down");
  EXPECT_EQ(got->etag, "\"v1\"");
  const auto sent = service->requests_to("GET", "/api/skills");
  ASSERT_EQ(sent.size(), 1U);
  std::vector<std::string> names;
  // Only these four names are compared, so other headers may be added without breaking the test,
  // but their relative order is fixed.
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "Authorization" || name == "Content-Type" || name == "X-Quillmesh-Workspace" || name == "If-None-Match")
      names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Authorization", "Content-Type", "X-Quillmesh-Workspace", "If-None-Match"}));
  EXPECT_EQ(sent[0].query, "x=1");
}

TEST_F(ApiRequest, EtagControlBytesAndFailures) {
  service->route("GET", "/api/e", [](const DoubleRequest&) {
    DoubleResponse response = DoubleResponse::text(200, "{}", "application/json");
    // A hex escape takes in every hex digit that follows, the "b" included, so the tag carries the
    // single control byte 0x1B.
    response.headers.emplace_back("ETag", "\"a\x01b\"");
    return response;
  });
  const auto got = send_api_request("/api/e", token, std::chrono::seconds(60), std::nullopt);
  ASSERT_TRUE(got);
  // An ETag with a control byte is dropped on its own; the answer itself still succeeds.
  EXPECT_FALSE(got->etag);
  EXPECT_FALSE(service->requests_to("GET", "/api/e")[0].header("X-Quillmesh-Workspace"));

  // The time limit has its own error, separate from Failed.
  service->route("GET", "/api/slow", [](const DoubleRequest&) { return DoubleResponse::held(); });
  EXPECT_EQ(send_api_request("/api/slow", token, std::chrono::milliseconds(300), std::nullopt).error(),
            ApiRequestError::TimedOut);

  // 0xE9 opens a three-byte UTF-8 sequence and nothing follows it, so the body is invalid and the
  // whole answer is refused.
  service->route("GET", "/api/latin1", [](const DoubleRequest&) { return DoubleResponse::text(200, "caf\xe9"); });
  EXPECT_EQ(send_api_request("/api/latin1", token, std::chrono::seconds(60), std::nullopt).error(),
            ApiRequestError::Failed);

  // Without clearing the log, the requests above would defeat the final check that nothing was
  // sent.
  service->clear_log();
  write_manifest("https://example.test/elsewhere", "");
  // The manifest now names another origin, and the call fails before the double sees any request.
  EXPECT_EQ(send_api_request("/api/e", token, std::chrono::seconds(60), std::nullopt).error(), ApiRequestError::Failed);
  EXPECT_TRUE(service->requests().empty());
}

// A session the service ended before its local expiry: one refresh, one retry.
class ApiRequestThread : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    reset_oauth_lock_root();
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    sandbox.set_env("QUILLMESH_TOKEN", std::nullopt);
    sandbox.write("state/manifest.json", json::write_compact(json::Object{{"url", service->mcp_url()}}));
    // The route echoes the bearer, so the body shows which token the answered request carried.
    service->api_route("GET", "/api/skills", [](const DoubleRequest& request) {
      return DoubleResponse::text(200, request.bearer().value_or(""));
    });
    issued = service->issue_session();
    // The expiry lies an hour ahead, so by the local clock the token is still good and only the
    // service's 401 can prompt a refresh.
    const json::Object session{{"url", service->mcp_url()},
                               {"issuer", service->base_url()},
                               {"client_id", issued.client_id},
                               {"access_token", issued.access_token},
                               {"refresh_token", issued.refresh_token},
                               {"expires_at", unix_now_seconds() + 3600}};
    ASSERT_TRUE(write_private_json_file(sandbox.path("state/oauth.json"), session));
  }
  void TearDown() override { reset_oauth_lock_root(); }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession issued;
};

TEST_F(ApiRequestThread, RefusedSessionBearerIsRefreshedOnceAndRetried) {
  std::string bearer = issued.access_token;
  // Invalidates the tokens at the service only; the session file keeps its later expiry.
  service->expire_access_tokens();
  auto response = send_session_api_request("/api/skills", bearer, std::chrono::seconds(10), std::nullopt, false);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The bearer is passed by reference and updated, so the caller goes on with the refreshed token.
  EXPECT_NE(bearer, issued.access_token);
  EXPECT_EQ(response->body, bearer);
  EXPECT_EQ(service->count("POST", "/token"), 1U);

  // Without refreshing, or with a revoked grant, the 401 stands.
  service->expire_access_tokens();
  // The last argument, true, turns refreshing off; the bearer is not replaced.
  response = send_session_api_request("/api/skills", bearer, std::chrono::seconds(10), std::nullopt, true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  // The bearer is still expired here, so the next call gets a 401 and tries a refresh, which the
  // revoked family cannot satisfy. The caller receives the first 401 and not an error.
  service->revoke_family(issued.family_id);
  response = send_session_api_request("/api/skills", bearer, std::chrono::seconds(10), std::nullopt, false);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  // One refresh succeeded, the call with refreshing off added none, and the attempt after the
  // revocation makes two.
  EXPECT_EQ(service->count("POST", "/token"), 2U);
}

}  // namespace
}  // namespace qm::service
