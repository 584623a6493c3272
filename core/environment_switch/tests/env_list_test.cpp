// Tests of the custom rows of `env list` and of the staging eligibility
// probe against the service double.
#include "core/environment_switch/env_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

class EnvListRows : public testing::SandboxTest {};

// Byte order puts capitals first: `A` (0x41) sorts before `b` (0x62), whatever the order in the
// file. The registry's own `staging` and `production` entries are dropped even though they carry
// URLs.
TEST_F(EnvListRows, CustomEntriesAreSortedByBytesWithoutBuiltIns) {
  sandbox.write("state/environments.json",
                R"({"environments": {"zeta": {"mcpUrl": "https://z/mcp"}, "Alpha": {"mcpUrl": "https://a/mcp"},
  "beta": {"mcpUrl": "https://b/mcp"}, "staging": {"mcpUrl": "https://s/mcp"},
  "production": {"mcpUrl": "https://p/mcp"}}})");
  auto rows = listed_registry_entries();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<RegistryEntry>{
                       {"Alpha", "https://a/mcp"}, {"beta", "https://b/mcp"}, {"zeta", "https://z/mcp"}}));
}

TEST_F(EnvListRows, MissingOrDirectoryRegistryGivesNoRowsAndBadUrlIsMalformed) {
  auto none = listed_registry_entries();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::filesystem::create_directories(sandbox.path("state/environments.json"));
  auto dir = listed_registry_entries();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->empty());
  // The directory has to go first, as a file cannot be written to a path that a directory holds.
  std::filesystem::remove(sandbox.path("state/environments.json"));
  sandbox.write("state/environments.json", R"({"environments": {"a": {"mcpUrl": "ftp://a/mcp"}}})");
  // A URL of another scheme makes the whole listing an error, not an empty list.
  EXPECT_FALSE(listed_registry_entries());
}

// Starts from a state in which the probe can ask: staging is active, its profile names the same
// URL as the staging override, and its bearer comes from an environment variable. A test takes one
// of these away to see the probe hold back.
class StagingEligibilityProbe : public testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    // A fatal failure here keeps the test body from running, so no test uses a null `service`.
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    sandbox.set_env("QM_ENV_STAGING_URL", service->mcp_url());
    sandbox.set_env("QM_STAGING_BEARER", "tok-1");
    sandbox.write("state/envs/staging/manifest.json",
                  R"({"url":")" + service->mcp_url() + R"(","auth":"token-env:QM_STAGING_BEARER"})");
    sandbox.write("state/active", "staging\n");
  }
  void answer(int status, std::string body) {
    // The handler runs after `answer` has returned, so it captures the status and body by copy.
    service->route("GET", "/api/environments/eligibility", [=](const testing::DoubleRequest&) {
      return testing::DoubleResponse{.status = status, .body = body};
    });
  }
  std::unique_ptr<testing::ServiceDouble> service;
};

TEST_F(StagingEligibilityProbe, AnswersOfTheService) {
  struct Case {
    int status;
    std::string body;
    bool eligible;
    std::string message;
  };
  // Only the JSON boolean true makes the user eligible; the string "yes" does not. A `message`
  // that is present is kept even when empty, while a missing one or an unreadable body gives the
  // default denial text.
  const std::vector<Case> cases = {
      {200, R"({"eligible":true})", true, ""},
      {200, R"({"eligible":false})", false, "staging eligibility was denied."},
      {200, R"({"eligible":"yes","message":""})", false, ""},
      {200, "[]", false, "staging eligibility was denied."},
      {403, R"({"message":"staff only"})", false, "staff only"},
      {403, "<html>", false, "staging eligibility was denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    const StagingEligibility got = staging_eligibility_status();
    EXPECT_EQ(got.eligible, c.eligible);
    // A refusal or a malformed body still counts as an answer, so `known` stays true.
    EXPECT_TRUE(got.known);
    EXPECT_EQ(got.message, c.message);
  }
  const auto sent = service->requests_to("GET", "/api/environments/eligibility");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok-1");
}

TEST_F(StagingEligibilityProbe, UnknownWithoutAMatchingProfileOrBearer) {
  // The service would say yes if asked, so a negative result below comes from not asking.
  answer(200, R"({"eligible":true})");
  // Not active and no OAuth session: no bearer.
  sandbox.write("state/active", "production\n");
  StagingEligibility got = staging_eligibility_status();
  EXPECT_FALSE(got.known);
  EXPECT_FALSE(got.eligible);
  EXPECT_EQ(got.message, "staging eligibility is unknown until this machine has a staging session.");
  // A profile manifest for another URL.
  sandbox.write("state/active", "staging\n");
  // Staging is active again, which leaves the URL as the only difference from the set-up.
  sandbox.write("state/envs/staging/manifest.json",
                R"({"url":"https://elsewhere/mcp","auth":"token-env:QM_STAGING_BEARER"})");
  EXPECT_FALSE(staging_eligibility_status().known);
  // Covers both halves of the test: in neither did a request, and so a bearer, reach the service.
  EXPECT_EQ(service->count("GET", "/api/environments/eligibility"), 0U);
}

}  // namespace
}  // namespace qm
