/*
 * Exercises the harness-grant calls against a service double, and the session file helpers against
 * a sandbox directory. The network tests install an answer on the double where they need a special
 * one, make the call, then compare the whole returned error or the requests the double logged.
 * Local refusals are told apart from server refusals by that same log, which must stay empty for
 * them. The file test needs no traffic: it writes grants into an existing session file and reads
 * them back.
 */
#include "core/service/harness_grants.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/release/checksum.hpp"

namespace qm::service {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

class HarnessGrants : public testing::ConnectedSandbox {};

// No route is replaced here, so the double's own handler issues the grant and afterwards accepts
// the new token as a bearer.
TEST_F(HarnessGrants, CreatesAChildGrantAndFingerprintsIt) {
  const auto child = create_harness_grant(service->mcp_url(), token, "codex");
  ASSERT_TRUE(child) << child.error().code;
  EXPECT_EQ(child->harness, "codex");
  EXPECT_TRUE(service->is_valid_bearer(child->accessToken));
  const ChildRecord record = fingerprint_harness_grant(*child);
  // The fingerprint is the first 16 hex digits of the SHA-256, that is 8 of its 32 bytes, so a
  // record can identify a token without containing it.
  EXPECT_EQ(record.token_fingerprint, sha256_hex(child->accessToken).substr(0, 16));
  EXPECT_EQ(record.token_fingerprint.size(), 16U);
  const auto sent = service->requests_to("POST", "/api/session/harness-grants");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"harness":"codex"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// A 401 maps to Unauthorized whatever the body, keeping only the envelope's code. A 404 is
// NotFound only without an envelope. Everything else is Api, with the envelope's code and message,
// or "http_" plus the status and a fixed message when the body holds no envelope.
TEST_F(HarnessGrants, ErrorMapping) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    SessionApiError want;
  };
  // An envelope may also be an array, read by position as code then message. JSON followed by
  // stray text is not an envelope, so the "trailing text" case yields http_400 and not the code
  // "a".
  const std::vector<Case> cases = {
      {"401 token_revoked",
       401,
       R"({"error":{"code":"token_revoked","message":"gone"}})",
       {SessionApiErrorKind::Unauthorized, "token_revoked", "", 401}},
      {"401 empty", 401, "", {SessionApiErrorKind::Unauthorized, "", "", 401}},
      {"404 HTML", 404, "<html><body>Not Found</body></html>", {SessionApiErrorKind::NotFound, "", "", 404}},
      {"404 envelope",
       404,
       R"({"error":{"code":"not_found","message":"No such family."}})",
       {SessionApiErrorKind::Api, "not_found", "No such family.", 404}},
      {"envelope as array",
       409,
       R"({"error":["busy","Try later."]})",
       {SessionApiErrorKind::Api, "busy", "Try later.", 409}},
      {"500 plain text", 500, "oops", {SessionApiErrorKind::Api, "http_500", "The server returned an API error.", 500}},
      {"trailing text",
       400,
       R"({"error":{"code":"a","message":"b"}} x)",
       {SessionApiErrorKind::Api, "http_400", "The server returned an API error.", 400}},
      {"302 redirect not followed",
       302,
       "",
       {SessionApiErrorKind::Api, "http_302", "The server returned an API error.", 302}},
  };
  for (const auto& c : cases) {
    // Each pass replaces the handler and makes its call before the next pass, so the captured case
    // is the one being answered.
    service->route("DELETE", "/api/session/grant-families/current", [&](const DoubleRequest&) {
      DoubleResponse response = DoubleResponse::text(c.status, c.body, "application/json");
      // The target is the double itself, so a redirect that was followed would show up in its
      // request log.
      if (c.status == 302) response.headers.emplace_back("Location", service->base_url() + "/elsewhere");
      return response;
    });
    const auto got = revoke_grant_family(service->mcp_url(), token, std::nullopt, 10);
    ASSERT_FALSE(got) << c.name;
    // Comparing the whole error also proves that the 401 case drops the message "gone".
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  // A 404 in the envelope means the family is gone whatever the service's
  // word for it; one without the envelope is a service without the route.
  EXPECT_TRUE(grant_family_gone({SessionApiErrorKind::Api, "grant_family_not_found", "gone", 404}));
  // Status 0 shows that the code not_found is enough by itself within the Api kind; the line above
  // passes on its 404 instead.
  EXPECT_TRUE(grant_family_gone({SessionApiErrorKind::Api, "not_found", "", 0}));
  EXPECT_TRUE(grant_family_gone({SessionApiErrorKind::Unauthorized, "token_revoked", "", 401}));
  EXPECT_FALSE(grant_family_gone({SessionApiErrorKind::NotFound, "", "", 404}));
  EXPECT_FALSE(grant_family_gone({SessionApiErrorKind::Api, "grant_family_not_found", "", 409}));
  // A 401 does not settle the matter by status: token_revoked means the family is gone,
  // invalid_token only that this bearer was refused.
  EXPECT_FALSE(grant_family_gone({SessionApiErrorKind::Unauthorized, "invalid_token", "", 401}));
  // The "*" counts requests of any method, so a redirect replayed as a GET would be caught too.
  EXPECT_EQ(service->count("*", "/elsewhere"), 0U);
}

// The arguments are checked before anything is sent. The zero count has to be read before the call
// with the valid ID, which does reach the double.
TEST_F(HarnessGrants, LocalChecksSendNothing) {
  // Harness names are case-sensitive: "claude" is accepted in the reply tests, "Claude" is not.
  EXPECT_EQ(create_harness_grant(service->mcp_url(), token, "Claude").error().code, "invalid_harness");
  // The two lengths sit on either side of the limit: 128 characters pass, 129 do not.
  const std::string ok128(128, 'a');
  const std::string bad129(129, 'a');
  EXPECT_EQ(revoke_grant_family(service->mcp_url(), token, bad129, 10).error().code, "invalid_family_id");
  EXPECT_EQ(revoke_grant_family(service->mcp_url(), token, "", 10).error().code, "invalid_family_id");
  EXPECT_EQ(revoke_grant_family(service->mcp_url(), token, "a.b", 10).error().code, "invalid_family_id");
  EXPECT_EQ(service->requests().size(), 0U);
  (void)revoke_grant_family(service->mcp_url(), token, ok128, 10);
  // A given family ID becomes the last path segment, where std::nullopt puts "current". The call's
  // own result does not matter here, only that it was sent.
  EXPECT_EQ(service->count("DELETE", "/api/session/grant-families/" + ok128), 1U);
  // A URL whose path is not an MCP endpoint path has no origin.
  EXPECT_EQ(revoke_grant_family(service->base_url() + "/other", token, std::nullopt, 10).error().kind,
            SessionApiErrorKind::Transport);
}

// Every reply has status 201, so the body alone decides between success and failure.
TEST_F(HarnessGrants, CreationReplyShapes) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The array form supplies the five members by position. Unknown members are ignored, while a
  // missing accessToken or a numeric expiresAt rejects the whole reply.
  const std::vector<Case> cases = {
      {R"({"parentGrantId":"p","grantId":"g","harness":"h","accessToken":"t","expiresAt":"e","extra":1})", true},
      {R"(["p","g","h","t","e"])", true},
      {R"({"parentGrantId":"p","grantId":"g","harness":"h","expiresAt":"e"})", false},
      {R"({"parentGrantId":"p","grantId":"g","harness":"h","accessToken":"t","expiresAt":5})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    service->route("POST", "/api/session/harness-grants",
                   [&](const DoubleRequest&) { return DoubleResponse::text(201, c.body, "application/json"); });
    const auto got = create_harness_grant(service->mcp_url(), token, "claude");
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!c.ok) {
      // A wrong shape and a body that is not JSON end in the same error. Its status is left at the
      // default and does not carry the 201.
      EXPECT_EQ(got.error(),
                (SessionApiError{SessionApiErrorKind::Api, "invalid_response", "The server returned invalid JSON."}));
    }
  }
}

TEST_F(HarnessGrants, SessionFileFields) {
  const std::string path =
      sandbox.write("state/envs/p/oauth.json", R"({"url":"u","access_token":"a","harness_grants":{"x":{}},"z":1})");
  EXPECT_FALSE(read_harness_grants(path));  // no family_id, and a record without members
  std::map<std::string, ChildRecord> grants{{"codex", {"g2", "e2", "f2"}}, {"claude", {"g1", "e1", "f1"}}};
  ASSERT_TRUE(write_harness_grants(path, "fam-1", grants));
  // ordered_json keeps the members as the file has them; plain nlohmann::json would sort the keys
  // itself and make the order check below meaningless.
  const auto stored = nlohmann::ordered_json::parse(sandbox.read("state/envs/p/oauth.json"));
  // The writer merges into the session, so a member it does not know survives.
  EXPECT_EQ(stored["z"], 1);
  EXPECT_EQ(stored["family_id"], "fam-1");
  // The map sorts its keys, so "claude" is written first although the initializer lists "codex"
  // first.
  EXPECT_EQ(stored["harness_grants"].begin().key(), "claude");
  const auto back = read_harness_grants(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->grants, grants);
  // Writing no grants succeeds and reads back as an empty map, unlike the malformed session above,
  // which does not read at all.
  ASSERT_TRUE(write_harness_grants(path, "fam-1", {}));
  EXPECT_TRUE(read_harness_grants(path)->grants.empty());
  EXPECT_EQ(write_harness_grants(path, "bad id", {}).error().message, "invalid family ID");
  // The writer only updates a session; a path without one is an error and not a reason to create
  // the file.
  EXPECT_EQ(write_harness_grants(sandbox.path("state/none.json"), "f", {}).error().message, "OAuth session not found");
}

}  // namespace
}  // namespace qm::service
