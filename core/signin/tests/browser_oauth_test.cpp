// Tests of the browser OAuth flow against the service double's issuer, with a
// BROWSER script that follows the authorization redirect with curl, and of
// its value helpers.
#include "core/signin/browser_oauth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::DoubleRequest;
using qm::testing::DoubleResponse;
using qm::testing::ServiceDouble;

// Returns true when no character lies outside the URL-safe alphabet, so `=` padding, `+` and `/`
// fail. An empty text passes as well, which is why callers check the length beside it.
bool is_base64url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// Runs each test against a service double of its own, with curl standing in for the browser. The
// login under test runs on the test's thread, and the double records the requests, so a test first
// runs a login and then reads back what was sent.
class BrowserOAuthFlowThread : public qm::testing::SandboxTest {
 protected:
  // A failed assertion here is fatal and returns at once, and googletest then skips the test body,
  // so tests may use `service` without checking it.
  void SetUp() override {
    auto started = ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    // `-L` makes curl follow the redirect from the authorization page to the loopback callback,
    // which is all the sign-in needs from a browser. The quoted `$1` keeps the `&` signs of the
    // URL away from the shell, and `--max-time` keeps a stuck curl from running on for ever.
    const std::string script =
        sandbox.write("bin/browser", "#!/bin/sh\nexec curl -sS -L --max-time 20 -o /dev/null \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    sandbox.set_env("BROWSER", script);
    // A rejected callback does not end the wait, so tests that provoke one shorten this limit
    // before they log in; otherwise they would take the full 20 seconds.
    options.callback_time_limit = 20s;
    // Keeps the lines in the order they were told, since tests compare them by index. The lock
    // allows a call from another thread; tests read `notices` after the login has returned.
    options.notice = [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      notices.emplace_back(line);
    };
  }

  // Uses EXPECT and not ASSERT because a fatal assertion needs a function returning void. A body
  // that is not a JSON object records a failure with its text and yields an empty object.
  json::Object parsed_body(const DoubleRequest& request) {
    auto value = json::parse(request.body);
    EXPECT_TRUE(value && value->is_object()) << request.body;
    return value && value->is_object() ? value->as_object() : json::Object{};
  }

  std::unique_ptr<ServiceDouble> service;
  BrowserOAuthOptions options;
  std::mutex mutex;
  std::vector<std::string> notices;
};

// Runs one login and then follows its values through the three recorded requests: the redirect URI
// must be the same in registration, authorization and exchange, the client id must reach both the
// authorization and the session, and the verifier sent last must hash to the challenge sent before
// it.
TEST_F(BrowserOAuthFlowThread, SignsInThroughTheBrowserAndBuildsTheSession) {
  const std::string mcp_url = service->mcp_url();
  auto result = browser_oauth_login(mcp_url, std::nullopt, options);
  ASSERT_TRUE(result) << result.error();
  // The login returns a pair: the session object and the authorization URL that was opened.
  const auto& [session, authorization_url] = *result;

  std::vector<std::string> keys;
  for (const auto& member : session.members()) keys.push_back(member.first);
  // Comparing vectors pins the order of the members as well as their names. `family_id` is
  // optional: the minimal answer in TokenAnswers, with an empty `grant_id`, produces a session
  // without it.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "url", "client_id", "access_token", "refresh_token", "expires_at",
                                            "updated_at", "family_id"}));
  EXPECT_EQ(session.find("schema")->to_i64(), 1);
  EXPECT_EQ(session.find("url")->as_string(), mcp_url);
  EXPECT_TRUE(service->is_valid_bearer(session.find("access_token")->as_string()));
  EXPECT_FALSE(session.find("refresh_token")->as_string().empty());
  EXPECT_EQ(session.find("updated_at")->as_string().size(), 20U);
  const auto expires_at = session.find("expires_at")->to_u64();
  ASSERT_TRUE(expires_at);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // `now` is read after the login, so a lifetime of 3600 counted from the earlier moment cannot
  // pass `now + 3600`. The next line allows 60 seconds for a slow run. A login stamped at 1000
  // expires at 4600; with `now` at 1003, 4600 <= 4603 and 4660 >= 4603 both hold.
  EXPECT_LE(*expires_at, now + 3600);
  EXPECT_GE(*expires_at + 60, now + 3600);

  // Registration: a public client with both grants and the loopback redirect.
  const auto registrations = service->requests_to("POST", "/register");
  // Fatal, because the checks below index element 0. It also shows that one login registers
  // exactly once.
  ASSERT_EQ(registrations.size(), 1U);
  EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");
  const json::Object registration = parsed_body(registrations[0]);
  std::vector<std::string> registration_keys;
  for (const auto& member : registration.members()) registration_keys.push_back(member.first);
  EXPECT_EQ(registration_keys, (std::vector<std::string>{"client_name", "redirect_uris", "grant_types",
                                                         "response_types", "scope", "token_endpoint_auth_method"}));
  EXPECT_EQ(json::write_compact(*registration.find("grant_types")), R"(["authorization_code","refresh_token"])");
  EXPECT_EQ(registration.find("token_endpoint_auth_method")->as_string(), "none");
  EXPECT_EQ(registration.find("client_name")->as_string(), "Quillmesh CLI");
  // Kept for the checks on the authorization and the exchange, which must both repeat the
  // registered URI unchanged.
  const std::string redirect_uri(registration.find("redirect_uris")->as_array().at(0).as_string());
  ASSERT_TRUE(redirect_uri.starts_with("http://127.0.0.1:"));
  const std::string path_token = redirect_uri.substr(redirect_uri.rfind('/') + 1);
  // 16 random bytes are 128 bits; at 6 bits a character without padding that takes 22 characters.
  EXPECT_EQ(path_token.size(), 22U);
  EXPECT_TRUE(is_base64url(path_token));

  // Authorization: the query in its order and encoding, the resource verbatim.
  const auto authorizations = service->requests_to("GET", "/authorize");
  ASSERT_EQ(authorizations.size(), 1U);
  // The recorded target holds path and query, so this shows that the URL returned to the caller
  // is, byte for byte, the one the browser requested.
  EXPECT_EQ(authorization_url, service->base_url() + authorizations[0].target);
  // The decoded parameters show the values but hide order and encoding; those are checked on the
  // raw `query` text further down.
  auto query = authorizations[0].query_params();
  EXPECT_EQ(query["response_type"], "code");
  EXPECT_EQ(query["client_id"], session.find("client_id")->as_string());
  // 24 random bytes are 192 bits, which is exactly 32 base64url characters.
  EXPECT_EQ(query["state"].size(), 32U);
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["redirect_uri"], redirect_uri);
  EXPECT_EQ(query["scope"], "mcp");
  EXPECT_FALSE(query.contains("workspace"));
  EXPECT_TRUE(authorizations[0].query.starts_with("response_type=code&client_id="));
  // Ending with the encoded resource also proves that nothing follows it when no workspace was
  // asked for. The port is put in at run time because the double's port is not fixed here.
  EXPECT_TRUE(authorizations[0].query.ends_with("&scope=mcp&resource=http%3A%2F%2F127.0.0.1%3A" +
                                                std::to_string(service->port()) + "%2Fmcp"));

  // Exchange: the verifier matches the challenge.
  const auto exchanges = service->requests_to("POST", "/token");
  ASSERT_EQ(exchanges.size(), 1U);
  EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
  auto form = exchanges[0].form_params();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], redirect_uri);
  EXPECT_EQ(form["resource"], mcp_url);
  // 64 random bytes are 512 bits; divided by 6 and rounded up that is 86 characters.
  EXPECT_EQ(form["code_verifier"].size(), 86U);
  // Hashes the verifier from the exchange again and compares it with the challenge that went
  // through the browser earlier. A verifier made anew for the exchange would fail here.
  EXPECT_EQ(pkce_code_challenge(form["code_verifier"]), query["code_challenge"]);
  EXPECT_TRUE(exchanges[0].body.starts_with("grant_type=authorization_code&code="));
  // Even with a browser that starts, the URL and the wait are told before the wait.
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0], "Open this URL to sign in: " + authorization_url);
  EXPECT_EQ(notices[1], "Waiting for the browser to finish signing in (press Ctrl-C to cancel)...");
}

TEST_F(BrowserOAuthFlowThread, WorkspaceSlugIsTheLastParameter) {
  auto result = browser_oauth_login(service->mcp_url(), std::string("team a&b"), options);
  ASSERT_TRUE(result) << result.error();
  // The space becomes `+` and the `&` becomes `%26`; an unencoded `&` would cut the slug to `team
  // ` and start another parameter. `second` is the authorization URL.
  EXPECT_TRUE(result->second.ends_with("%2Fmcp&workspace=team+a%26b"));
}

// With a BROWSER that cannot start, the login has to keep waiting and not fail. The notice
// callback plays the user: it takes the printed URL and has curl open it.
TEST_F(BrowserOAuthFlowThread, FinishesThroughThePrintedUrlWhenNoBrowserStarts) {
  sandbox.set_env("BROWSER", sandbox.path("bin/no-such-browser"));
  // Declared outside the callback so that it outlives the call that starts it and can be joined
  // after the login.
  std::thread user;
  options.notice = [&](std::string_view line) {
    notices.emplace_back(line);
    constexpr std::string_view kPrefix = "Open this URL to sign in: ";
    // One of the four lines told here begins with this prefix, so the thread is started once.
    // Assigning to a thread that is still joinable would terminate the process.
    if (!line.starts_with(kPrefix)) return;
    // The user copies the URL into a browser elsewhere.
    std::string url(line.substr(kPrefix.size()));
    // curl does not finish until its callback is answered, and the login answers callbacks after
    // this notice returns, so running curl here directly would block both. `url` is captured by
    // value because the local string ends with the call.
    user = std::thread([url] {
      ProcessSpec spec;
      spec.program = "curl";
      spec.args = {"-sS", "-L", "--max-time", "20", "-o", "/dev/null", url};
      (void)run_process(spec);
    });
  };
  auto result = authorize_environment_in_browser(service->mcp_url(), options);
  // Joined before the assertion: ASSERT returns from the test on failure, and destroying a
  // joinable thread terminates the process.
  if (user.joinable()) user.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(service->is_valid_bearer(result->find("access_token")->as_string()));
  // This entry point tells two lines of its own, the invitation and the bare URL, before the two
  // that the plain login tells.
  ASSERT_EQ(notices.size(), 4U);
  EXPECT_EQ(notices[0], "Authorize the Quillmesh CLI by opening this URL in your browser:");
  EXPECT_TRUE(notices[1].starts_with(service->base_url() + "/authorize?response_type=code&"));
  EXPECT_EQ(notices[2], "Open this URL to sign in: " + notices[1]);
  EXPECT_EQ(notices[3], "Waiting for the browser to finish signing in (press Ctrl-C to cancel)...");
}

TEST_F(BrowserOAuthFlowThread, DeniedAuthorizationEndsWithItsMessageAtTheTimeLimit) {
  service->set_authorize_mode(qm::testing::AuthorizeMode::deny);
  // The denied callback shows an error page and the wait goes on, so the rejection's message comes
  // back when this limit runs out.
  options.callback_time_limit = 1500ms;
  auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("OAuth authorization failed: ")) << result.error();
  // A denied callback brings no code, so the token endpoint must not be contacted.
  EXPECT_EQ(service->count("POST", "/token"), 0U);
}

// The callback names another issuer than the expected one. Its code must be dropped before the
// exchange, which the zero count of token requests proves.
TEST_F(BrowserOAuthFlowThread, IssuerMismatchIsRejected) {
  service->set_authorize_issuer("https://elsewhere.example");
  options.callback_time_limit = 1500ms;
  auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OAuth authorization failed: issuer mismatch");
  EXPECT_EQ(service->count("POST", "/token"), 0U);
}

TEST_F(BrowserOAuthFlowThread, RegistrationAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: the registration is accepted
  };
  // The status is judged before the body: the 400 case carries a usable client id and is still
  // refused. With 200 or 201 the body must be a JSON object whose `client_id` is a string that is
  // not empty; a number, an array and unparsable text all end in the same message.
  const Case cases[] = {
      {400, R"({"client_id":"c1"})", "Quillmesh OAuth registration failed (HTTP 400)."},
      {500, "oops", "Quillmesh OAuth registration failed (HTTP 500)."},
      {201, R"({"client_id":""})", "OAuth registration response did not include a client id"},
      {201, R"({"client_id":7})", "OAuth registration response did not include a client id"},
      {200, "not json", "OAuth registration response did not include a client id"},
      {200, R"(["c1"])", "OAuth registration response did not include a client id"},
  };
  for (const Case& c : cases) {
    // Setting the route again replaces the previous answer. The handler refers to `c`, so it is
    // valid for this turn of the loop, which is as long as the login needs it.
    service->route("POST", "/register",
                   [&](const DoubleRequest&) { return DoubleResponse::text(c.status, c.body, "application/json"); });
    auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << c.status << " " << c.body;
  }
  // Counted over all six cases: without a client id the browser is never sent to the authorization
  // page.
  EXPECT_EQ(service->count("GET", "/authorize"), 0U);
}

TEST_F(BrowserOAuthFlowThread, RedirectsAreNeverFollowed) {
  service->route("POST", "/elsewhere", [](const DoubleRequest&) { return DoubleResponse::text(200, "{}"); });
  // A 307 tells the client to repeat the same method and body at the new address, so following it
  // would post the code and verifier there. The route above would answer 200, so a followed
  // redirect would change both the error and the count.
  service->route("POST", "/token", [&](const DoubleRequest&) {
    return DoubleResponse::redirect(service->base_url() + "/elsewhere", 307);
  });
  auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Quillmesh OAuth token exchange failed (HTTP 307).");
  EXPECT_EQ(service->count("*", "/elsewhere"), 0U) << "the code and verifier never follow a redirect";
}

TEST_F(BrowserOAuthFlowThread, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Text that does not parse has a message of its own. Text that parses but holds no usable token,
  // `[1]` included, is reported as a missing access token.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", "Quillmesh OAuth token exchange failed (HTTP 400)."},
      {200, "<html>", "OAuth token endpoint returned an invalid response"},
      {200, R"({"access_token":""})", "OAuth token response did not include an access token"},
      {200, R"({"token_type":"bearer"})", "OAuth token response did not include an access token"},
      {200, R"([1])", "OAuth token response did not include an access token"},
  };
  for (const Case& c : cases) {
    service->route("POST", "/token",
                   [&](const DoubleRequest&) { return DoubleResponse::text(c.status, c.body, "application/json"); });
    auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << c.body;
  }
  // A minimal answer: no refresh token, an empty grant id, a string lifetime.
  service->route("POST", "/token", [](const DoubleRequest&) {
    return DoubleResponse::text(200, R"({"access_token":"at","refresh_token":5,"grant_id":"","expires_in":"+7200"})",
                                "application/json");
  });
  auto result = browser_oauth_login(service->mcp_url(), std::nullopt, options);
  ASSERT_TRUE(result) << result.error();
  const json::Object& session = result->first;
  // The refresh token in the answer is the number 5; a value that is not a string is stored as
  // empty text and does not fail the login.
  EXPECT_EQ(session.find("refresh_token")->as_string(), "");
  // An empty grant id leaves the member out altogether, where the refresh token is kept as an
  // empty string.
  EXPECT_FALSE(session.contains("family_id"));
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The bounds around `now + 7200` show that the lifetime came from the string `+7200`; the
  // fallback of 3600 would miss the lower bound.
  EXPECT_GE(*session.find("expires_at")->to_u64() + 60, now + 7200);
  EXPECT_LE(*session.find("expires_at")->to_u64(), now + 7200);
}

TEST_F(BrowserOAuthFlowThread, RefusedUrlsAndBrowsers) {
  EXPECT_EQ(browser_oauth_login("", std::nullopt, options).error(), "invalid Quillmesh MCP URL");
  EXPECT_EQ(browser_oauth_login("http://example.com/mcp", std::nullopt, options).error(), "invalid Quillmesh MCP URL")
      << "codes and verifiers never go in clear to a remote host";
  EXPECT_EQ(browser_oauth_login("https://example.com/other", std::nullopt, options).error(),
            "invalid Quillmesh MCP URL");
  // All three URLs are refused before anything goes out, so the double has seen no request at all.
  EXPECT_EQ(service->requests().size(), 0U);

  sandbox.set_env("BROWSER", sandbox.path("bin/no-such-browser"));
  // The false result tells a caller that no browser was started.
  EXPECT_FALSE(open_in_browser("http://127.0.0.1:1/"));
}

// Accepts a positive JSON integer, or a string of digits with an optional leading plus; everything
// else falls back to 3600 seconds. The fallback also covers zero, fractions, exponents such as
// `1e3` although it equals 1000, and a string one above the 64-bit maximum.
TEST(BrowserOAuth, ExpiresInTable) {
  struct Case {
    std::string_view json;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"7200", 7200},
      {"\"7200\"", 7200},
      {"\"+7200\"", 7200},
      {"\"-5\"", 3600},
      {"\" 7200\"", 3600},
      {"\"7200.0\"", 3600},
      {"\"\"", 3600},
      {"\"+\"", 3600},
      {"7200.5", 3600},
      {"-1", 3600},
      {"0", 3600},
      {"\"0\"", 3600},
      {"null", 3600},
      {"true", 3600},
      {"18446744073709551615", 18446744073709551615ULL},
      {"\"18446744073709551616\"", 3600},
      {"1e3", 3600},
  };
  for (const Case& c : cases) {
    const auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(parse_expires_in(&*value), c.seconds) << c.json;
  }
  // A null pointer stands for an answer without the member and gets the same fallback.
  EXPECT_EQ(parse_expires_in(nullptr), 3600U);
}

TEST(BrowserOAuth, RandomTokensAndChallenge) {
  struct Case {
    std::size_t bytes;
    std::size_t length;
  };
  // The length is the bit count divided by 6, rounded up: 16 bytes give 128 / 6, so 22. These are
  // the sizes the login test finds in the callback path, the state and the verifier.
  for (const Case c : {Case{16, 22}, Case{24, 32}, Case{64, 86}}) {
    const auto first = oauth_random_token(c.bytes);
    const auto second = oauth_random_token(c.bytes);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), c.length);
    EXPECT_TRUE(is_base64url(*first));
    EXPECT_NE(*first, *second);
  }
  // The example pair of the PKCE standard.
  EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The challenge is a SHA-256 digest, 32 bytes whatever the verifier's length, and 256 / 6
  // rounded up is 43.
  EXPECT_EQ(pkce_code_challenge(*oauth_random_token(64)).size(), 43U);
}

}  // namespace
}  // namespace qm
