/*
 * Checks which credential a state directory and its environment variables yield: a stored
 * session's token, a token from a variable, or an error that says why there is none. The fixture's
 * helpers write manifests and session files into a sandbox, and resolve_session_credential then
 * reads them back from there. The table covers precedence with refreshing forbidden, and the tests
 * after it look at side effects such as the adopted copy, the lock directory and unchanged files.
 * The last test lets real child processes compete for one refresh, so there the state they share
 * is the sandbox's files and the service double.
 */
#include "core/auth/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/auth/session_lock.hpp"
#include "core/auth/tests/helper_gate.hpp"
#include "core/auth/token_refresh.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

// Serves as the production URL and as the default URL of manifests and sessions, so a mismatch
// arises only where a test passes another URL.
constexpr const char* kUrl = "https://prod.example.test/mcp";

// Builds the state files that the resolver reads. SetUp leaves no active pointer, manifest or
// session behind it, so a test that skips active_layout works on the legacy layout.
class Credentials : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Resolving sets the lock root for the whole process, as the adoption test shows, so it is
    // reset before and after each test to keep one sandbox's path out of the next test.
    reset_oauth_lock_root();
    // Values inherited from the shell that runs the tests could supply a token or another URL and
    // change the results.
    for (const char* name : {"QM_ENV_STAGING_URL", "QUILLMESH_TOKEN", "MY_TOK", "QM_OAUTH_LOCK_ROOT"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_ENV_PRODUCTION_URL", kUrl);
  }
  void TearDown() override { reset_oauth_lock_root(); }

  // The active environment "production" with both manifests at `url`.
  void active_layout(const std::string& auth = "browser-oauth", const std::string& url = kUrl) {
    sandbox.write("state/active", "production\n");
    manifest("state/manifest.json", url, auth);
    manifest("state/envs/production/manifest.json", url, auth);
  }
  void manifest(std::string_view relative, const std::string& url, const std::string& auth) {
    sandbox.write(relative, nlohmann::json{{"schema", 1}, {"url", url}, {"auth", auth}}.dump());
  }
  // A session file at `relative` for `url` with `token` expiring `ttl` seconds from now.
  void session(std::string_view relative, double ttl, nlohmann::json extra = nlohmann::json::object(),
               const std::string& url = kUrl) {
    // The defaults describe a session that can be refreshed: it has both a client id and a refresh
    // token. A negative ttl gives one that has already expired.
    nlohmann::json s{{"schema", 1},          {"url", url},
                     {"client_id", "c1"},    {"access_token", "sess"},
                     {"refresh_token", "r"}, {"expires_at", unix_now_seconds() + ttl}};
    // Entries of `extra` are applied last and so win over the defaults, the ttl and the url. A
    // null removes the key instead of storing null: {"client_id", nullptr} yields a file without
    // client_id, while {"refresh_token", ""} keeps the key with an empty value.
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) {
        s.erase(k);
      } else {
        s[k] = v;
      }
    }
    sandbox.write(relative, s.dump());
  }
};

// With a token set, the row expects success and the other fields are not looked at. Without one,
// all three are compared, so a row that leaves environment and variable at their defaults also
// asserts that the error names neither.
struct Expect {
  std::optional<std::string> token;
  CredentialState state = CredentialState::signed_out;
  std::optional<std::string> environment = {};
  std::string variable = {};
};

// Each row builds a state directory and the environment, then resolves with
// refreshing forbidden (so that no row goes to the network).
TEST_F(Credentials, PrecedenceTable) {
  // The profile file belongs to the active environment; the legacy one lies directly in the state
  // directory and is used when no environment is active, or adopted when the profile has no
  // session.
  constexpr const char* kProfile = "state/envs/production/oauth.json";
  constexpr const char* kLegacy = "state/oauth.json";
  using K = CredentialState;
  // The setup is a closure because the loop runs it just before resolving: expiry times then count
  // from that moment and not from the building of the table.
  struct Case {
    std::string name;
    std::function<void()> setup;
    Expect expect;
  };
  // The rows with 61 and 60 seconds pin the expiry margin: exactly 60 seconds left already counts
  // as expired. The 61 second row therefore has to be resolved within a second of its setup.
  const std::vector<Case> cases = {
      {"valid session", [&] { active_layout(), session(kProfile, 3600); }, {"sess"}},
      {"61 s left is handed out", [&] { active_layout(), session(kProfile, 61); }, {"sess"}},
      {"60 s left is refreshed",
       [&] { active_layout(), session(kProfile, 60); },
       {std::nullopt, K::expired_refreshable}},
      {"expires_at as a numeric string",
       [&] {
         active_layout();
         // The string replaces the expiry made from the ttl of 0, so the row yields a token only
         // if the string is read as a number an hour ahead.
         session(kProfile, 0, {{"expires_at", std::to_string(unix_now_seconds() + 3600)}});
       },
       {"sess"}},
      {"expires_at boolean counts as expired",
       [&] {
         active_layout(), session(kProfile, 0, {{"expires_at", true}});
       },
       {std::nullopt, K::expired_refreshable}},
      {"empty access token goes to refresh",
       [&] {
         // An hour is left on this session, so the empty access token alone is what sends it to
         // refresh.
         active_layout(), session(kProfile, 3600, {{"access_token", ""}});
       },
       {std::nullopt, K::expired_refreshable}},
      {"expired without refresh token",
       [&] {
         // An empty refresh token counts as none. With nothing to refresh with, the expired
         // session is reported as signed out.
         active_layout(), session(kProfile, -10, {{"refresh_token", ""}});
       },
       {std::nullopt, K::signed_out}},
      {"expired without client id",
       [&] {
         active_layout(), session(kProfile, -10, {{"client_id", nullptr}});
       },
       {std::nullopt, K::signed_out}},
      {"token variable wins over an expired session",
       [&] {
         active_layout("token-env:MY_TOK"), session(kProfile, -10);
         // The surrounding spaces are expected back in the token: the variable's value is handed
         // out untrimmed.
         sandbox.set_env("MY_TOK", " envtok ");
       },
       {" envtok "}},
      {"token variable unset, valid session",
       [&] { active_layout("token-env:MY_TOK"), session(kProfile, 3600); },
       {"sess"}},
      {"token variable unset, no session",
       [&] { active_layout("token-env:MY_TOK"); },
       {std::nullopt, K::token_env_unset, std::nullopt, "MY_TOK"}},
      {"token variable empty, no session",
       [&] { active_layout("token-env:MY_TOK"), sandbox.set_env("MY_TOK", ""); },
       {std::nullopt, K::token_env_empty, std::nullopt, "MY_TOK"}},
      {"token variable not unicode",
       [&] { active_layout("token-env:MY_TOK"), session(kProfile, 3600), sandbox.set_env("MY_TOK", "\xff"); },
       {std::nullopt, K::token_env_not_unicode, std::nullopt, "MY_TOK"}},
      {"empty variable name",
       [&] { active_layout("token-env:"), session(kProfile, 3600); },
       {std::nullopt, K::token_env_invalid_name, std::nullopt, ""}},
      {"variable name with a digit first",
       [&] { active_layout("token-env:1A"), session(kProfile, 3600); },
       {std::nullopt, K::token_env_invalid_name, std::nullopt, "1A"}},
      {"prefix is case-sensitive",
       [&] { active_layout("TOKEN-ENV:MY_TOK"), session(kProfile, 3600), sandbox.set_env("MY_TOK", "x"); },
       {"sess"}},
      {"QUILLMESH_TOKEN is ignored with an active environment",
       [&] { active_layout(), sandbox.set_env("QUILLMESH_TOKEN", "qt"); },
       {std::nullopt, K::signed_out}},
      {"connection manifest of another URL",
       [&] {
         active_layout("token-env:MY_TOK"), sandbox.set_env("MY_TOK", "x");
         // Has to follow active_layout, which writes both manifests. Now the connection manifest
         // alone disagrees, and the usable MY_TOK must not hide that.
         manifest("state/manifest.json", "https://other.test/mcp", "browser-oauth");
       },
       {std::nullopt, K::wrong_environment, "production"}},
      {"session URL with a trailing slash",
       [&] { active_layout(), session(kProfile, 3600, {}, std::string(kUrl) + "/"); },
       {std::nullopt, K::wrong_environment, "production"}},
      {"session issuer of another origin",
       [&] {
         // The session's URL still matches here, so the refusal rests on the issuer alone.
         active_layout(), session(kProfile, 3600, {{"issuer", "https://evil.test"}});
       },
       {std::nullopt, K::wrong_environment, "production"}},
      {"session issuer with a trailing slash",
       [&] {
         // A trailing slash is tolerated on the issuer, whereas the session URL in the row further
         // up is refused for one.
         active_layout(), session(kProfile, 3600, {{"issuer", "https://prod.example.test/"}});
       },
       {"sess"}},
      {"legacy session adopted into the profile", [&] { active_layout(), session(kLegacy, 3600); }, {"sess"}},
      {"legacy session of another URL is not adopted",
       [&] { active_layout(), session(kLegacy, 3600, {}, "https://other.test/mcp"); },
       {std::nullopt, K::signed_out}},
      {"legacy layout: QUILLMESH_TOKEN without a session",
       [&] { manifest("state/manifest.json", kUrl, "browser-oauth"), sandbox.set_env("QUILLMESH_TOKEN", "qt"); },
       {"qt"}},
      {"legacy layout: session before QUILLMESH_TOKEN",
       [&] {
         // No active pointer is written, which is what makes this the legacy layout. There
         // QUILLMESH_TOKEN counts, but only after a usable session.
         manifest("state/manifest.json", kUrl, "browser-oauth"), session(kLegacy, 3600);
         sandbox.set_env("QUILLMESH_TOKEN", "qt");
       },
       {"sess"}},
      {"legacy layout: signed-out session falls back to QUILLMESH_TOKEN",
       [&] {
         manifest("state/manifest.json", kUrl, "browser-oauth"), session(kLegacy, -10, {{"refresh_token", ""}});
         sandbox.set_env("QUILLMESH_TOKEN", "qt");
       },
       {"qt"}},
      {"legacy layout: session of another URL",
       [&] {
         // The error carries no environment name because none is active; the same mismatch under
         // an active environment reports "production".
         manifest("state/manifest.json", kUrl, "browser-oauth"), session(kLegacy, 3600, {}, "https://o.test/mcp");
       },
       {std::nullopt, K::wrong_environment, std::nullopt}},
      {"legacy layout: remembered variable state before QUILLMESH_TOKEN",
       [&] { manifest("state/manifest.json", kUrl, "token-env:MY_TOK"), sandbox.set_env("QUILLMESH_TOKEN", "qt"); },
       {std::nullopt, K::token_env_unset, std::nullopt, "MY_TOK"}},
      {"legacy layout: token variable",
       [&] { manifest("state/manifest.json", kUrl, "token-env:MY_TOK"), sandbox.set_env("MY_TOK", "v"); },
       {"v"}},
      {"legacy layout: nothing at all", [] {}, {std::nullopt, K::signed_out}},
  };
  for (const Case& c : cases) {
    // Adoption writes a profile session, so without this a later row could find a token that an
    // earlier one left behind.
    std::filesystem::remove_all(sandbox.state_dir());
    for (const char* name : {"QUILLMESH_TOKEN", "MY_TOK"}) sandbox.set_env(name, std::nullopt);
    c.setup();
    const auto result = resolve_session_credential(true, std::nullopt);
    if (c.expect.token) {
      // The assertion guards the dereference below it and ends the whole table at the first row
      // that fails here; the EXPECT checks let the remaining rows run.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << session_error_message(result.error());
      EXPECT_EQ(*result, *c.expect.token) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": " << *result;
      EXPECT_EQ(result.error().kind, c.expect.state) << c.name;
      EXPECT_EQ(result.error().environment, c.expect.environment) << c.name;
      EXPECT_EQ(result.error().variable, c.expect.variable) << c.name;
    }
  }
}

TEST_F(Credentials, AdoptionCopiesThePrivateFileOnceAndSetsTheLockRoot) {
  active_layout();
  session("state/oauth.json", 3600);
  ASSERT_EQ(resolve_session_credential(false, std::nullopt).value_or(""), "sess");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("state/envs/production/oauth.json").c_str(), &st), 0);
  // The copy holds tokens, so it must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(sandbox.read("state/oauth.json").empty());  // the legacy file stays
  EXPECT_EQ(oauth_lock_root(), sandbox.state_dir());
  // A failing stat is the wanted result: no lock directory remains once the session has been
  // resolved.
  EXPECT_NE(::stat(sandbox.path("state/.oauth-refresh.lock").c_str(), &st), 0);
}

TEST_F(Credentials, ValidSessionTakesNoLock) {
  active_layout();
  session("state/envs/production/oauth.json", 3600);
  // A lock held by a live process that is not this one makes any
  // acquisition within a budget of nothing fail; a valid session is handed
  // out all the same.
  sandbox.write("state/.oauth-refresh.lock/owner", "1\n");
  EXPECT_EQ(resolve_session_credential(false, std::chrono::milliseconds(0)).value_or(""), "sess");
  // The unchanged owner file shows that the other holder's lock was neither taken over nor
  // removed.
  EXPECT_EQ(sandbox.read("state/.oauth-refresh.lock/owner"), "1\n");
}

TEST_F(Credentials, ForbiddenRefreshLeavesTheFileAlone) {
  active_layout();
  session("state/envs/production/oauth.json", -100);
  const std::string before = sandbox.read("state/envs/production/oauth.json");
  EXPECT_EQ(resolve_session_credential(true, std::nullopt).error().kind, CredentialState::expired_refreshable);
  EXPECT_EQ(sandbox.read("state/envs/production/oauth.json"), before);
}

TEST_F(Credentials, AdoptableLegacySession) {
  // The issuer ends in two slashes and still matches the origin in the first check. The URL must
  // match exactly: in the third check one added slash is enough to refuse the session.
  const auto object = json::parse(R"({"url": "https://a.test/mcp", "issuer": "https://a.test//"})")->as_object();
  EXPECT_TRUE(adoptable_legacy_session(object, "https://a.test/mcp", "https://a.test").has_value());
  EXPECT_FALSE(adoptable_legacy_session(object, "https://a.test/mcp", "https://b.test").has_value());
  EXPECT_FALSE(adoptable_legacy_session(object, "https://a.test/mcp/", "https://a.test").has_value());
  EXPECT_FALSE(adoptable_legacy_session(std::nullopt, "https://a.test/mcp", "https://a.test").has_value());
}

// Sixteen processes resolve one expired session at once against the service
// double: one token request is made and every process gets the new token.
TEST_F(Credentials, SixteenProcessesRefreshOnce) {
  auto started = testing::ServiceDouble::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto service = std::move(*started);
  const auto issued = service->issue_session();
  // The variable, the manifests and the session have to agree on the double's URL, since a
  // mismatch is answered with wrong_environment and no refresh.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", service->mcp_url());
  active_layout("browser-oauth", service->mcp_url());
  session("state/envs/production/oauth.json", -100,
          {{"client_id", issued.client_id}, {"refresh_token", issued.refresh_token}, {"access_token", "old"}},
          service->mcp_url());
  // Each token answer waits a little, so that all of them queue on the lock.
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(200);
  slow.times = 1;
  service->set_fault("POST", "/token", slow);

  const std::string gate = sandbox.path("gate");
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<testing::RunResult> results(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      testing::RunSpec spec;
      spec.argv = {QM_AUTH_TEST_HELPER, "gate:" + gate, "resolve"};
      results[i] = testing::run(spec);
    });
  }
  // Deliberately not an ASSERT: returning here would leave the gate shut and destroy joinable
  // threads, which terminates the program.
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::all_at_gate(gate, results.size()); }, std::chrono::seconds(60)));
  sandbox.write("gate", "go");
  for (auto& t : threads) t.join();

  // One process refreshes under the lock, and the others must pick up the stored result instead of
  // spending the refresh token again.
  EXPECT_EQ(service->count("POST", "/token"), 1U);
  std::set<std::string> tokens;
  for (const auto& r : results) {
    ASSERT_EQ(r.out.substr(0, 6), "token ") << r.out << r.err;
    // Cuts the token out of "token <t> <us>". In "token abc 512" the last space is at index 9, so
    // 9 - 6 = 3 characters are taken from index 6, giving "abc".
    tokens.insert(r.out.substr(6, r.out.rfind(' ') - 6));
  }
  ASSERT_EQ(tokens.size(), 1U);
  EXPECT_NE(*tokens.begin(), "old");
  EXPECT_TRUE(service->is_valid_bearer(*tokens.begin()));
  const auto stored = nlohmann::json::parse(sandbox.read("state/envs/production/oauth.json"));
  EXPECT_EQ(stored["access_token"], *tokens.begin());
}

}  // namespace
}  // namespace qm
