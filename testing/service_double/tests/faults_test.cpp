// Routes that tests register, the request log, and each fault mode as a
// client (curl) sees it.
#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

// Sends curl requests to the double and checks the status, body and exit code that the route or
// fault in force should give. The fixture registers one GET route whose JSON answer repeats the
// query parameter who, so a normal reply is known byte for byte. Tests then lay faults over that
// route with set_fault, or register routes of their own, and ask again. A counted fault has to be
// used up before the next step, since the same route serves the whole test.
class FaultTest : public DoubleTest {
 protected:
  void SetUp() override {
    DoubleTest::SetUp();
    service->route("GET", "/api/hello", [](const DoubleRequest& request) {
      return DoubleResponse::json(200, json::Object{{"hello", request.query_params()["who"]}});
    });
  }
  std::string url() const { return service->base_url() + "/api/hello?who=you"; }
};

TEST_F(FaultTest, RoutesAndTheRequestLog) {
  const auto hello = curl({"-H", "X-Quillmesh-Workspace: team", url()});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"hello":"you"})");
  EXPECT_EQ(curl({service->base_url() + "/nowhere"}).status, 404);

  // The log keeps the query apart from the path, so the route is looked up without ?who=you.
  const auto logged = service->requests_to("GET", "/api/hello");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].query, "who=you");
  EXPECT_EQ(logged[0].header("x-quillmesh-workspace"), "team");
  // The hello and the 404 for /nowhere: a path without a route is logged too.
  EXPECT_EQ(service->requests().size(), 2u);

  // A route of the test replaces a built-in one; api routes check the bearer.
  service->route("POST", "/token", [](const DoubleRequest&) { return DoubleResponse::text(418, "teapot"); });
  EXPECT_EQ(curl({"--data", "grant_type=x", service->base_url() + "/token"}).status, 418);
  service->api_route("GET", "/api/me", [](const DoubleRequest&) { return DoubleResponse::text(200, "me"); });
  EXPECT_EQ(curl({service->base_url() + "/api/me"}).status, 401);
  const IssuedSession session = service->issue_session();
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + session.access_token, service->base_url() + "/api/me"}).body, "me");
  service->clear_log();
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(FaultTest, StatusAppliesForItsCount) {
  service->set_fault("GET", "/api/hello", Fault{.status = 503, .times = 2});
  EXPECT_EQ(curl({url()}).status, 503);
  EXPECT_EQ(curl({url()}).status, 503);
  EXPECT_EQ(curl({url()}).status, 200);
  // The method * matches this GET as well.
  service->set_fault("*", "/api/hello", Fault{.status = 500, .body = "plain", .content_type = "text/plain"});
  const auto plain = curl({url()});
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "plain");
  service->clear_faults();
  EXPECT_EQ(curl({url()}).status, 200);
}

TEST_F(FaultTest, DelayClosedConnectionAndCutBody) {
  service->set_fault("GET", "/api/hello", Fault{.delay = std::chrono::milliseconds(300), .times = 1});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(curl({url()}).status, 200);
  // Only a lower bound, since starting curl and scheduling add time of their own.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  // A client whose time limit is shorter than the delay gives up.
  service->set_fault("GET", "/api/hello", Fault{.delay = std::chrono::milliseconds(2000), .times = 1});
  EXPECT_EQ(curl({"--max-time", "0.2", url()}).exit_code, 28);

  service->set_fault("GET", "/api/hello", Fault{.close_connection = true, .times = 1});
  const auto closed = curl({url()});
  EXPECT_EQ(closed.exit_code, 52);  // empty reply from server
  EXPECT_EQ(closed.status, 0);

  // The first five bytes of {"hello":"you"} are {"hel, which curl still hands over although the
  // announced length never arrives.
  service->set_fault("GET", "/api/hello", Fault{.cut_body_after = 5, .times = 1});
  const auto cut = curl({url()});
  EXPECT_EQ(cut.exit_code, 18);  // partial file
  EXPECT_EQ(cut.body, R"({"hel)");
  EXPECT_EQ(curl({url()}).body, R"({"hello":"you"})");
}

}  // namespace
}  // namespace qm::testing::sd_test
