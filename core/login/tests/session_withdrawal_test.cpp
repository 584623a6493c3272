#include "core/login/session_withdrawal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/service/harness_grants.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

// The grants a rolled-back run issued go back to the service; what cannot is
// named, together with the tools whose earlier credential the run replaced.
class IssuedGrantWithdrawal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    session = service->issue_session();
  }

  // A grant for each of `keys`, as provisioning would have issued them.
  IssuedHarnessGrants issue(const std::vector<std::string>& keys) {
    IssuedHarnessGrants issued{service->mcp_url(), session.access_token, {}, {}};
    for (const std::string& key : keys) {
      auto created = service::create_harness_grant(service->mcp_url(), session.access_token, key);
      EXPECT_TRUE(created) << key;
      if (!created) continue;
      tokens.push_back(created->accessToken);
      issued.keys.push_back(key);
    }
    return issued;
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession session;
  std::vector<std::string> tokens;
};

TEST_F(IssuedGrantWithdrawal, EveryIssuedGrantIsRevokedAndNothingIsSaid) {
  const IssuedHarnessGrants issued = issue({"claude", "codex", "hermes"});
  const std::vector<std::string> kept = withdraw_issued_grants(issued, 10);
  EXPECT_TRUE(kept.empty());
  for (const std::string& token : tokens) EXPECT_FALSE(service->is_valid_bearer(token));
  EXPECT_TRUE(withdrawal_notes(issued, kept, {"claude", "codex", "hermes"}).empty());
  // A grant the service no longer holds counts as withdrawn.
  EXPECT_TRUE(withdraw_issued_grants(issued, 10).empty());
}

TEST_F(IssuedGrantWithdrawal, RefusedAndUnansweredWithdrawalsAreNamed) {
  IssuedHarnessGrants issued = issue({"claude", "codex", "hermes"});
  issued.replaced = {"codex"};
  service->set_fault("DELETE", "/api/session/harness-grants/claude", testing::Fault{.status = 500});
  // A service that stops answering is asked once: the third grant is not
  // waited for again.
  service->set_fault("DELETE", "/api/session/harness-grants/codex",
                     testing::Fault{.delay = std::chrono::milliseconds(3000)});
  const std::vector<std::string> kept = withdraw_issued_grants(issued, 1);
  EXPECT_EQ(kept, (std::vector<std::string>{"claude", "codex", "hermes"}));
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/hermes"), 0U);
  // The repair names the whole choice: a sign-in's list replaces it, so a
  // list of the replaced tools alone would remove the others.
  const std::vector<std::string> notes = withdrawal_notes(issued, kept, {"hermes", "claude", "grok"});
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_NE(notes[0].find("claude,codex,hermes could not be withdrawn"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("earlier credentials of codex were already replaced"), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find("'quillmesh login --install-clients claude,codex,grok,hermes'"), std::string::npos)
      << notes[1];
}

}  // namespace
}  // namespace qm
