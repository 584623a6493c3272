/*
 * Exercises the token refresh and the private credential write on real files in a sandbox, with a
 * local HTTP service double as the authorization server, and checks the HTTP client's URL rules
 * and form encoding. The refresh tests store an expired session, script the answer of POST /token,
 * call refresh_oauth_session, and then compare the outcome, the file and the requests the double
 * logged. Where a decision must fall before the network, a request count of zero proves it. The
 * lock root is process-wide state, so the Refresh fixture resets it on both sides of a test.
 */
#include "core/auth/token_refresh.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/auth/session_lock.hpp"
#include "core/http/http_client.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

// The parse result and its object are both taken unchecked, so a text added to the table must be a
// JSON object.
std::optional<std::int64_t> expires_in_of(std::string_view text) {
  return token_expires_in(json::parse(text).value().as_object());
}

TEST(TokenExpiresIn, Table) {
  // Empty or zero-like values (null, false, 0, "", [], {}) count as absent and give 3600. Text is
  // the exception: "0" stays 0, because only the number path turns zero into the default. 0.5 is
  // truncated to 0 first and so gives 3600 as well, while 1e30 is clamped to the largest value. A
  // filled array or object, or text with trailing letters, gives nothing.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({})", 3600},
      {R"({"expires_in": null})", 3600},
      {R"({"expires_in": true})", 1},
      {R"({"expires_in": false})", 3600},
      {R"({"expires_in": 120})", 120},
      {R"({"expires_in": 0})", 3600},
      {R"({"expires_in": -1})", -1},
      {R"({"expires_in": 99.9})", 99},
      {R"({"expires_in": 0.5})", 3600},
      {R"({"expires_in": 1e30})", INT64_MAX},
      {R"({"expires_in": ""})", 3600},
      {R"({"expires_in": " 42 "})", 42},
      {R"({"expires_in": "+42"})", 42},
      {R"({"expires_in": "0"})", 0},
      {R"({"expires_in": "-5"})", -5},
      {R"({"expires_in": "12s"})", std::nullopt},
      {R"({"expires_in": []})", 3600},
      {R"({"expires_in": {}})", 3600},
      {R"({"expires_in": [1]})", std::nullopt},
      {R"({"expires_in": {"a": 1}})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expires_in_of(text), expected) << text;
}

class PrivateWrite : public qm::testing::SandboxTest {};

TEST_F(PrivateWrite, SortedPrivateAndAtomic) {
  const std::string path = sandbox.path("state/envs/prod/oauth.json");
  // The members are set out of order on purpose. Names sort by byte, so "Zed" comes before
  // "access_token", as upper-case letters precede lower-case ones in ASCII. The nested object
  // keeps b before a, which shows that only the top level is sorted.
  json::Object object{{"url", "u"}, {"access_token", "a"}, {"Zed", 1}, {"nested", json::Object{{"b", 1}, {"a", 2}}}};
  ASSERT_TRUE(write_private_json_file(path, object).has_value());
  const std::string text = sandbox.read("state/envs/prod/oauth.json");
  EXPECT_EQ(text,
            "{\n  \"Zed\": 1,\n  \"access_token\": \"a\",\n  \"nested\": {\n    \"b\": 1,\n    \"a\": 2\n  },\n"
            "  \"url\": \"u\"\n}\n");
  // A second, unrelated parser has to accept the text, so a mistake shared by the project's own
  // writer and parser would still show.
  EXPECT_TRUE(nlohmann::json::accept(text));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(sandbox.path("state/envs/prod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // The directory in between must be private too, not just the direct parent of the file.
  ASSERT_EQ(::stat(sandbox.path("state/envs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST_F(PrivateWrite, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string path = sandbox.write("state/oauth.json", "{\"old\": true}\n");
  // A directory where the file should be makes the rename fail after the
  // temporary file has been written.
  const std::string blocked = sandbox.path("state/blocked.json");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  sandbox.write("state/blocked.json/inner", "x");
  EXPECT_FALSE(write_private_json_file(blocked, json::Object{{"a", 1}}).has_value());
  EXPECT_EQ(sandbox.read("state/oauth.json"), "{\"old\": true}\n");
  std::vector<std::string> names;
  // The temporary file is written beside its target, so a leftover would turn up in this listing.
  DIR* dir = ::opendir(sandbox.state_dir().c_str());
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
  (void)path;
}

// A refresh against the service double's token endpoint, with the session
// file in a sandbox.
class Refresh : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // A lock root set by an earlier test would outlive it, as the setting belongs to the process.
    // Without one, the refresh places its lock in the directory of the session file, which the
    // held-lock test relies on.
    reset_oauth_lock_root();
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    path = sandbox.path("state/envs/production/oauth.json");
  }
  void TearDown() override { reset_oauth_lock_root(); }

  // A session that expired, for the double's MCP URL.
  json::Object expired_session(const std::string& refresh_token = "rt-1") {
    // An expiry of 10 seconds after the epoch is long past, so the stored token "old" is not
    // usable and the refresh has to go on. The refresh itself never reads family_id or
    // harness_grants; they are here to show that members it does not know survive the rewrite.
    return json::Object{{"schema", 1},
                        {"url", service->mcp_url()},
                        {"client_id", "client-1"},
                        {"access_token", "old"},
                        {"refresh_token", refresh_token},
                        {"expires_at", 10},
                        {"updated_at", "1970-01-01T00:00:10Z"},
                        {"family_id", "fam"},
                        {"harness_grants", json::Object{{"claude", json::Object{{"fingerprint", "abc"}}}}}};
  }
  // A fatal assertion returns from the function it stands in, so a failed write ends this helper
  // but not the test that called it.
  void store(const json::Object& session) { ASSERT_TRUE(write_private_json_file(path, session).has_value()); }
  void answer_token(int status, std::string body) {
    // Status and body are captured by copy because the handler runs when a request arrives, after
    // this call has returned. The outcome table calls this once per row, so a later route has to
    // replace the earlier one for the same path.
    service->route("POST", "/token", [status, body](const DoubleRequest&) {
      return DoubleResponse::text(status, body, "application/json");
    });
  }

  std::unique_ptr<testing::ServiceDouble> service;
  std::string path;
};

TEST_F(Refresh, SuccessWritesTheNewTokenAndKeepsOtherMembers) {
  const auto issued = service->issue_session();
  // The refresh token and client id come from a session the double itself issued, so its own token
  // endpoint can answer here and no route is scripted.
  auto session = expired_session(issued.refresh_token);
  session.set("client_id", issued.client_id);
  store(session);
  const auto outcome = refresh_oauth_session(path, false);
  ASSERT_TRUE(outcome.has_value()) << session_error_message(outcome.error());
  EXPECT_TRUE(service->is_valid_bearer(*outcome));

  const auto requests = service->requests_to("POST", "/token");
  ASSERT_EQ(requests.size(), 1U);
  // The whole body is compared, which pins the order of the fields as well as their escaping. The
  // resource is the session's MCP URL, with ":" sent as %3A and "/" as %2F.
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=" + issued.refresh_token +
                                  "&client_id=" + issued.client_id + "&scope=mcp&resource=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(service->port()) + "%2Fmcp");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // The ordered variant keeps the members as they stand in the file. The plain nlohmann::json type
  // sorts its keys on its own, and the order check at the end would then pass whatever was
  // written.
  const auto written = nlohmann::ordered_json::parse(sandbox.read("state/envs/production/oauth.json"));
  EXPECT_EQ(written["access_token"], *outcome);
  EXPECT_NE(written["refresh_token"], issued.refresh_token);  // the double rotates
  EXPECT_EQ(written["issuer"], service->base_url());
  EXPECT_EQ(written["scope"], "mcp");
  EXPECT_EQ(written["family_id"], "fam");
  EXPECT_EQ(written["harness_grants"]["claude"]["fingerprint"], "abc");
  // A loose bound that does not depend on the exact second. It still tells an absolute time from a
  // bare lifetime: 3600 stored as it came would lie far below the current time.
  EXPECT_GT(written["expires_at"].get<double>(), unix_now_seconds() + 3000);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Each row: the token endpoint's answer, the outcome, and what the refresh
// token becomes (empty: the file is unchanged).
TEST_F(Refresh, OutcomeTable) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> token;  // the answer, or
    CredentialState state;             // the state
    std::string refresh_after;         // empty: the file must be unchanged
  };
  // An answer with no refresh token, or an empty one, keeps rt-1. The text "0" stays zero and is
  // rejected as a lifetime, together with -1 and [1]. "Invalid_Grant" gives refresh_failed because
  // the code is compared exactly, whereas the description is searched without regard to case, so
  // "Token REVOKED by admin" counts as an invalid grant.
  const Case cases[] = {
      {200, R"({"access_token":"new","expires_in":60,"refresh_token":"rt-2"})", "new", {}, "rt-2"},
      {200, R"({"access_token":"new"})", "new", {}, "rt-1"},
      {200, R"({"access_token":"new","refresh_token":""})", "new", {}, "rt-1"},
      {200, R"({"access_token":"new","expires_in":"0"})", std::nullopt, CredentialState::refresh_failed, ""},
      {200, R"({"access_token":"new","expires_in":-1})", std::nullopt, CredentialState::refresh_failed, ""},
      {200, R"({"access_token":"new","expires_in":[1]})", std::nullopt, CredentialState::refresh_failed, ""},
      {200, R"({"access_token":""})", std::nullopt, CredentialState::refresh_failed, ""},
      {200, "not json", std::nullopt, CredentialState::refresh_failed, ""},
      {200, "[]", std::nullopt, CredentialState::refresh_failed, ""},
      {400, R"({"error":"invalid_grant"})", std::nullopt, CredentialState::invalid_grant, ""},
      {400, R"({"error":"Invalid_Grant"})", std::nullopt, CredentialState::refresh_failed, ""},
      {400, R"({"error":"bad","error_description":"Token REVOKED by admin"})", std::nullopt,
       CredentialState::invalid_grant, ""},
      {401, R"({"message":"invalid refresh token"})", std::nullopt, CredentialState::invalid_grant, ""},
      {400, R"({"error":"invalid_request"})", std::nullopt, CredentialState::refresh_failed, ""},
      {500, "<html>oops</html>", std::nullopt, CredentialState::refresh_failed, ""},
  };
  for (const Case& c : cases) {
    // Each row needs a new expired session: a success leaves a token with a later expiry in the
    // file, and the next call could return that one without asking the endpoint.
    store(expired_session());
    const std::string before = sandbox.read("state/envs/production/oauth.json");
    answer_token(c.status, c.body);
    const auto outcome = refresh_oauth_session(path, false);
    const std::string label = std::to_string(c.status) + " " + c.body;
    // The state of a success row is just a filler and is not compared.
    if (c.token) {
      ASSERT_TRUE(outcome.has_value()) << label;
      EXPECT_EQ(*outcome, *c.token) << label;
      const auto written = nlohmann::json::parse(sandbox.read("state/envs/production/oauth.json"));
      EXPECT_EQ(written["refresh_token"], c.refresh_after) << label;
      EXPECT_EQ(written["access_token"], *c.token) << label;
    } else {
      ASSERT_FALSE(outcome.has_value()) << label;
      EXPECT_EQ(outcome.error().kind, c.state) << label;
      // Comparing the raw text also catches a rewrite that changes nothing but the update time.
      EXPECT_EQ(sandbox.read("state/envs/production/oauth.json"), before) << label;
    }
  }
}

TEST_F(Refresh, DecisionsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
    bool forbidden;
    std::optional<std::string> token;
    CredentialState state;
  };
  // An hour ahead makes the stored token "old" usable. The lambdas below hold this variable by
  // reference, so it has to live as long as the table.
  const double later = unix_now_seconds() + 3600;
  // A usable token is returned even when a refresh is forbidden. The plain "forbidden" row has
  // everything a refresh needs, which is why it gives expired_refreshable and not signed_out.
  const Case cases[] = {
      {"valid token", [&](json::Object& s) { s.set("expires_at", later); }, false, "old", {}},
      {"valid token, forbidden", [&](json::Object& s) { s.set("expires_at", later); }, true, "old", {}},
      {"forbidden", [](json::Object&) {}, true, std::nullopt, CredentialState::expired_refreshable},
      {"other issuer", [](json::Object& s) { s.set("issuer", "https://elsewhere.test/"); }, false, std::nullopt,
       CredentialState::invalid_grant},
      {"no refresh token", [](json::Object& s) { s.set("refresh_token", ""); }, false, std::nullopt,
       CredentialState::signed_out},
      {"no client id", [](json::Object& s) { s.erase("client_id"); }, false, std::nullopt, CredentialState::signed_out},
  };
  for (const Case& c : cases) {
    json::Object session = expired_session();
    c.change(session);
    store(session);
    const auto outcome = refresh_oauth_session(path, c.forbidden);
    if (c.token) {
      ASSERT_TRUE(outcome.has_value()) << c.name;
      EXPECT_EQ(*outcome, *c.token) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().kind, c.state) << c.name;
    }
  }
  // One count covers all the rows above. It has to stand before the next part, which does send a
  // request.
  EXPECT_EQ(service->count("POST", "/token"), 0U);

  // The session issuer with a trailing slash is the same issuer.
  json::Object session = expired_session();
  session.set("issuer", service->base_url() + "/");
  store(session);
  answer_token(200, R"({"access_token":"new"})");
  EXPECT_EQ(refresh_oauth_session(path, false).value_or(""), "new");

  ::unlink(path.c_str());
  // The refresh just before left a new token in the file, so this result can come only from the
  // file being gone.
  EXPECT_EQ(refresh_oauth_session(path, false).error().kind, CredentialState::signed_out);
}

TEST_F(Refresh, RedirectsAndPlainHttpAreRefused) {
  store(expired_session());
  // A 307 asks the client to repeat the same POST, body included, at the new address. That body
  // holds the refresh token, so the redirect must end the refresh and not be followed.
  service->route("POST", "/token",
                 [](const DoubleRequest&) { return DoubleResponse::redirect("http://127.0.0.1:1/x", 307); });
  auto outcome = refresh_oauth_session(path, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, CredentialState::refresh_failed);
  EXPECT_NE(outcome.error().detail.find("HTTP 307"), std::string::npos) << outcome.error().detail;

  json::Object remote = expired_session();
  remote.set("url", "http://service.example.test/mcp");
  store(remote);
  outcome = refresh_oauth_session(path, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, CredentialState::refresh_failed);
  EXPECT_EQ(outcome.error().detail,
            "refusing to send credentials over plain http to http://service.example.test/token");
  // The detail gets a line of its own, ahead of the general advice.
  EXPECT_EQ(session_error_message(outcome.error()),
            "error: refusing to send credentials over plain http to http://service.example.test/token\n"
            "error: OAuth refresh failed; try Check Again or run 'quillmesh login'.\n");
}

TEST_F(Refresh, TransportFailuresAndDeadlines) {
  store(expired_session());
  testing::Fault drop;
  // A connection closed without an answer says nothing about the session, so it must give
  // transport and not refresh_failed.
  drop.close_connection = true;
  service->set_fault("POST", "/token", drop);
  EXPECT_EQ(refresh_oauth_session(path, false).error().kind, CredentialState::transport);
  service->clear_faults();

  // A deadline already passed: no request goes out.
  service->clear_log();
  // The log was cleared first because the dropped request above may have been counted in it.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(refresh_oauth_session(path, false, past).error().kind, CredentialState::transport);
  EXPECT_EQ(service->count("POST", "/token"), 0U);

  // A slow answer is cut off at the deadline: waited for, it would have
  // brought fresh tokens.
  testing::Fault slow;
  // The delay is ten times the 300 ms deadline used below, so the answer cannot arrive in time
  // even on a slow machine.
  slow.delay = std::chrono::milliseconds(3000);
  slow.times = 1;
  service->set_fault("POST", "/token", slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_oauth_session(path, false, start + std::chrono::milliseconds(300)).error().kind,
            CredentialState::transport);
}

TEST_F(Refresh, UnwritableLockRootFailsAtOnce) {
  store(expired_session());
  // The root leads through oauth.json, which is a regular file, so no directory can be created
  // there whatever rights the test runs with. Permission bits would not stop a superuser.
  set_oauth_lock_root_env(sandbox.path("state/envs/production/oauth.json/not-a-dir"));
  // With a deadline, a wait for the lock would end in a lock timeout: the
  // failure to create its root ends the refresh before any wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_EQ(refresh_oauth_session(path, false, deadline).error().kind, CredentialState::refresh_failed);
  EXPECT_EQ(service->count("POST", "/token"), 0U);
}

TEST_F(Refresh, HeldLockGivesLockTimeoutWithADeadline) {
  store(expired_session());
  // With no process-wide root set, this is the directory where the refresh looks for its lock.
  const std::string root = sandbox.path("state/envs/production");
  // The name is spelled out here, so it has to match kSessionLockName; otherwise the refresh would
  // find its lock free and send a request.
  ASSERT_EQ(::mkdir((root + "/.oauth-refresh.lock").c_str(), 0700), 0);
  sandbox.write("state/envs/production/.oauth-refresh.lock/owner", "1\n");  // init: alive, not ours
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_oauth_session(path, false, start + std::chrono::milliseconds(300)).error().kind,
            CredentialState::lock_timeout);
  EXPECT_EQ(service->count("POST", "/token"), 0U);
}

TEST(HttpClient, UrlChecks) {
  EXPECT_TRUE(check_request_url("http://127.0.0.1:8/token", true).has_value());
  EXPECT_TRUE(check_request_url("http://127.9.9.9/token", true).has_value());
  EXPECT_TRUE(check_request_url("http://localhost:8/token", true).has_value());
  EXPECT_TRUE(check_request_url("http://[::1]:8/token", true).has_value());
  EXPECT_TRUE(check_request_url("https://example.test/token", true).has_value());
  // Without a secret, plain http to a remote host is accepted.
  EXPECT_TRUE(check_request_url("http://example.test/token", false).has_value());
  // An address in a private network is still not loopback, so the secret would cross a wire
  // unencrypted.
  const auto refused = check_request_url("http://10.0.0.1/token", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refusing to send credentials over plain http to http://10.0.0.1/token");
  EXPECT_FALSE(check_request_url("ftp://example.test/x", true).has_value());
  EXPECT_FALSE(check_request_url("not a url", true).has_value());
  // A space becomes "+", and "é" is escaped as its two UTF-8 bytes, C3 A9. Escaping "&" and "="
  // inside a value keeps it from splitting into further fields, and an empty value keeps its "=".
  EXPECT_EQ(form_urlencode({{"a b", "x&y=z/é"}, {"k", ""}}), "a+b=x%26y%3Dz%2F%C3%A9&k=");
}

}  // namespace
}  // namespace qm
