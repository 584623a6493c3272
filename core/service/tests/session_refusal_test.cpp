#include "core/service/session_refusal.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class SessionRefusalRecord : public testing::SandboxTest {
 protected:
  void session(const std::string& access_token) {
    sandbox.write("state/oauth.json", R"({"access_token":")" + access_token + R"(","family_id":"fam1"})");
  }
};

// A refusal stands for the token it was given to, until an answer accepts
// the session or the token is replaced.
TEST_F(SessionRefusalRecord, ARefusalStandsForItsTokenUntilAccepted) {
  record_session_refused("credential_invalid");  // no session: nothing to refuse
  EXPECT_TRUE(sandbox.read("state/session-refusal.json").empty());

  session("t1");
  EXPECT_FALSE(recorded_session_refusal());
  record_session_refused("credential_invalid");
  EXPECT_EQ(recorded_session_refusal(), (SessionRefusal{"credential_invalid"}));
  EXPECT_EQ(sandbox.read("state/session-refusal.json").find("t1"), std::string::npos) << "never the token itself";

  record_session_accepted();
  EXPECT_FALSE(recorded_session_refusal());
  record_session_accepted();  // nothing recorded: nothing to do

  record_session_refused("invalid_grant");
  session("t2");  // refreshed, or signed in again
  EXPECT_FALSE(recorded_session_refusal());
  session("t1");
  EXPECT_EQ(recorded_session_refusal(), (SessionRefusal{"invalid_grant"}));

  sandbox.write("state/session-refusal.json", "not json");
  EXPECT_FALSE(recorded_session_refusal());
}

TEST(SessionRefusalCodes, OnlyTheCredentialRefusalsCount) {
  for (const char* code : {"credential_invalid", "client_authentication_failed"}) {
    EXPECT_TRUE(is_session_refusal_code(code)) << code;
  }
  for (const char* code : {"client_discovery_failed", "workspace_forbidden", "client_retry_exhausted", ""}) {
    EXPECT_FALSE(is_session_refusal_code(code)) << code;
  }
}

}  // namespace
}  // namespace qm
