// Tests of the login target, the token check against the service double and
// the workspace choice.
#include "core/signin/login_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::DoubleRequest;
using qm::testing::DoubleResponse;
using qm::testing::ServiceDouble;

// Both are in canonical form, with the path /mcp. Results are compared with these strings exactly.
constexpr std::string_view kStaging = "https://staging.quillmesh.com/mcp";
constexpr std::string_view kProduction = "https://app.quillmesh.com/mcp";
// What a refusal of a URL with another path adds after the URL.
const std::string kPathRule =
    " \u2014 The server URL's path must be empty, \"/\" or \"/mcp\", with no query or fragment.";

// The fixture has the same name as the result type. The tests therefore have to write
// qm::LoginTarget, because the bare name inside a test body means this class.
class LoginTarget : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // These variables may be set in the shell that runs the tests, and a leftover value could
    // change which URL is chosen.
    for (const char* name : {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // Each call replaces the whole connection manifest, so members from an earlier call do not
  // linger.
  void write_connection(json::Object manifest) {
    sandbox.write("state/manifest.json", json::write_pretty(manifest) + "\n");
  }
};

// The steps build on each other: variables and files set early stay in force, and each new source
// has to beat those already there. In the results of this file the second member is false for the
// staging environment and true for the other targets.
TEST_F(LoginTarget, WithoutRequestFirstMatchWins) {
  auto target = resolve_login_mcp_url(std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (qm::LoginTarget{std::string(kProduction), true}));

  // An empty variable counts as unset, so the second name is used. Its path "/" becomes "/mcp".
  sandbox.set_env("QM_MCP_URL", "");
  sandbox.set_env("QUILLMESH_MCP_URL", "https://custom.example/");
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).value(), (qm::LoginTarget{"https://custom.example/mcp", true}));
  // QUILLMESH_MCP_URL is still set here, which shows that QM_MCP_URL comes first.
  sandbox.set_env("QM_MCP_URL", "https://first.example");
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).value().mcp_url, "https://first.example/mcp");
  // A bad value in the variable that was chosen is an error. The search does not go on to
  // QUILLMESH_MCP_URL, although that still holds a usable URL.
  sandbox.set_env("QM_MCP_URL", "https://first.example/other");
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).error(),
            "invalid Quillmesh MCP URL: https://first.example/other" + kPathRule);

  // The connection manifest comes before the variables; an invalid URL there is passed over.
  write_connection({{"url", "https://conn.example/mcp"}});
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).value(), (qm::LoginTarget{"https://conn.example/mcp", true}));
  // The error names the URL of the variable, which proves that the search went past the manifest
  // and on to QM_MCP_URL.
  write_connection({{"url", "not a url"}});
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).error(),
            "invalid Quillmesh MCP URL: https://first.example/other" + kPathRule);

  // An active environment whose URL differs from the connection's wins.
  sandbox.write("state/active", "staging\n");
  write_connection({{"url", "https://conn.example/mcp"}});
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).value(), (qm::LoginTarget{std::string(kStaging), false}));
  write_connection({{"url", std::string(kStaging)}});
  EXPECT_EQ(resolve_login_mcp_url(std::nullopt).value(), (qm::LoginTarget{std::string(kStaging), false}));
}

// The answer depends on three states, taken in turn: nothing in use, an environment in use with a
// session, and one in use without a session. The order of the file writes and removals sets the
// state for the lines that follow.
TEST_F(LoginTarget, RequestedUrlMustMatchTheEnvironmentInUse) {
  // Nothing in use: the request's canonical form.
  EXPECT_EQ(resolve_login_mcp_url("https://app.quillmesh.com/").value(),
            (qm::LoginTarget{std::string(kProduction), true}));
  // An empty request is treated like no request and leads to the default.
  EXPECT_EQ(resolve_login_mcp_url(std::string()).value(), (qm::LoginTarget{std::string(kProduction), true}));

  sandbox.write("state/active", "staging\n");
  // The request is brought to canonical form before the comparison, so a missing path still
  // matches the staging URL.
  EXPECT_EQ(resolve_login_mcp_url("https://staging.quillmesh.com").value(),
            (qm::LoginTarget{std::string(kStaging), false}));
  // The form of the URL is checked before the environments are compared, so the path error appears
  // and not the cross-environment refusal.
  EXPECT_EQ(resolve_login_mcp_url("https://staging.quillmesh.com/api").error(),
            "invalid Quillmesh MCP URL: https://staging.quillmesh.com/api" + kPathRule);

  // Signed in, another URL is refused with the way that works: the
  // environment that already has it, else signing out first.
  sandbox.write("state/envs/staging/oauth.json", R"({"access_token":"qma_a","refresh_token":"r"})");
  const std::string refused =
      "refusing cross-environment login: environment 'staging' uses "
      "https://staging.quillmesh.com/mcp, not ";
  // Production is known without being registered, so the advice is to switch to it. The unknown
  // URL below gets the advice to sign out first.
  EXPECT_EQ(resolve_login_mcp_url("https://app.quillmesh.com/mcp").error(),
            refused +
                "https://app.quillmesh.com/mcp. It is environment 'production': run 'quillmesh env use "
                "production', then 'quillmesh login', or pass --staging (https://staging.quillmesh.com/mcp).");
  EXPECT_EQ(resolve_login_mcp_url("https://other.example").error(),
            refused +
                "https://other.example/mcp. Run 'quillmesh logout' and then 'quillmesh login --server "
                "https://other.example/mcp' to sign in to it as a new environment, or pass --staging "
                "(https://staging.quillmesh.com/mcp).");
  // This registers "team" for the signed-out cases below. Its URL then belongs to an environment
  // other than the active one.
  sandbox.write("state/environments.json", R"({"environments":{"team":{"mcpUrl":"https://team.example/mcp"}}})");

  // Signed out, a browser login to a URL no other environment holds makes
  // its environment, as a first login does; a registered one is named.
  std::filesystem::remove(sandbox.path("state/envs/staging/oauth.json"));
  EXPECT_EQ(resolve_login_mcp_url("https://other.example").value(),
            (qm::LoginTarget{"https://other.example/mcp", true}));
  // The built-in production URL is accepted here, while the URL of "team", registered in
  // environments.json, is refused just below. Both belong to an environment other than staging.
  EXPECT_EQ(resolve_login_mcp_url("https://app.quillmesh.com").value(),
            (qm::LoginTarget{std::string(kProduction), true}));
  EXPECT_EQ(resolve_login_mcp_url("https://team.example").error(),
            refused +
                "https://team.example/mcp. It is environment 'team': run 'quillmesh env use team', then 'quillmesh "
                "login', or pass --staging (https://staging.quillmesh.com/mcp).");
  // A token login cannot make an environment: it names the browser login.
  EXPECT_EQ(resolve_login_mcp_url("https://other.example", LoginFlow::token).error(),
            refused +
                "https://other.example/mcp. Run 'quillmesh login --server https://other.example/mcp' first: a "
                "browser sign-in makes its environment, or pass --staging (https://staging.quillmesh.com/mcp).");
  std::filesystem::remove(sandbox.path("state/environments.json"));

  // Without an active environment the connection's `environment` labels it;
  // a CI token variable named by the manifest counts as signed in.
  std::filesystem::remove(sandbox.path("state/active"));
  // The test does not set CI_TOKEN itself. The token-env entry in the manifest is enough to make
  // the request count as a change of a signed-in environment.
  write_connection({{"url", "https://lab.example/mcp"}, {"environment", "lab"}, {"auth", "token-env:CI_TOKEN"}});
  // The closing advice passes the URL with --server here, where the staging cases offered
  // --staging.
  EXPECT_EQ(resolve_login_mcp_url("https://app.quillmesh.com").error(),
            "refusing cross-environment login: environment 'lab' uses https://lab.example/mcp, not "
            "https://app.quillmesh.com/mcp. It is environment 'production': run 'quillmesh env use production', "
            "then 'quillmesh login', or pass --server https://lab.example/mcp.");
  // Without an environment member the message falls back to the label 'selected'.
  write_connection({{"url", "https://lab.example/mcp"}, {"auth", "token-env:CI_TOKEN"}});
  EXPECT_TRUE(resolve_login_mcp_url("https://app.quillmesh.com")
                  .error()
                  .starts_with("refusing cross-environment login: environment 'selected' uses"));
  // The error names the URL in use, not the requested one, which is valid. A request cannot be
  // compared with an unusable URL, so this one is not passed over as it was when nothing was
  // requested.
  write_connection({{"url", "https://lab.example/x"}});
  EXPECT_EQ(resolve_login_mcp_url("https://app.quillmesh.com").error(),
            "invalid Quillmesh MCP URL: https://lab.example/x" + kPathRule);
}

// The connection manifest supplies the workspace until the manifest of the active profile names
// one for the same URL.
TEST_F(LoginTarget, SavedWorkspacePrefersTheProfile) {
  EXPECT_EQ(saved_workspace_for_url(kStaging), "");
  write_connection({{"url", std::string(kStaging)}, {"workspace", "conn-ws"}});
  EXPECT_EQ(saved_workspace_for_url(kStaging), "conn-ws");
  // The URL is compared as it stands: one trailing slash and the saved workspace is not found.
  // Callers need to pass the canonical form.
  EXPECT_EQ(saved_workspace_for_url("https://staging.quillmesh.com/mcp/"), "");
  sandbox.write("state/active", "staging\n");
  sandbox.write("state/envs/staging/manifest.json",
                json::write_compact(json::Object{{"url", std::string(kStaging)}, {"workspace", "profile-ws"}}));
  EXPECT_EQ(saved_workspace_for_url(kStaging), "profile-ws");
  // An empty workspace in the profile counts as none, so the value of the connection manifest
  // shows through again.
  sandbox.write("state/envs/staging/manifest.json",
                json::write_compact(json::Object{{"url", std::string(kStaging)}, {"workspace", ""}}));
  EXPECT_EQ(saved_workspace_for_url(kStaging), "conn-ws");
}

// A request is matched against id or slug, and the result always carries the slug: "id-b" gives
// "b". A request also beats the saved value, as in the row with "a" and "id-b".
TEST(LoginWorkspaceChoice, Rules) {
  const std::vector<WorkspaceEntry> two = {{"id-a", "a", "A"}, {"id-b", "b", "B"}};
  const std::vector<WorkspaceEntry> one = {{"id-a", "a", "A"}};
  struct Case {
    std::vector<WorkspaceEntry> entries;
    std::optional<std::string> requested;
    std::string saved;
    qm::LoginWorkspaceChoice want;
  };
  // The second member is true where nothing settles the choice: with no entries, or with several
  // and no saved value that matches. The first entry is then proposed, so a saved "gone" gives "a"
  // with true. A single entry is taken whatever was saved, as "zzz" shows.
  const std::vector<Case> cases = {
      {two, "id-b", "", {"b", false}},           {two, "a", "id-b", {"a", false}},
      {{}, std::nullopt, "x", {"", true}},       {one, std::nullopt, "zzz", {"a", false}},
      {two, std::nullopt, "id-b", {"b", false}}, {two, std::nullopt, "", {"a", true}},
      {two, std::nullopt, "gone", {"a", true}},
  };
  for (const Case& c : cases) {
    const auto choice = choose_login_workspace(c.entries, c.requested, c.saved);
    ASSERT_TRUE(choice) << c.requested.value_or("-");
    EXPECT_EQ(*choice, c.want) << c.requested.value_or("-") << " " << c.saved;
  }
  // A requested workspace that is not in the list is an error, even with a single entry that would
  // otherwise be taken.
  EXPECT_EQ(choose_login_workspace(one, "b", "").error(),
            "workspace 'b' is not authorized for the current CLI OAuth session; no local configuration changed");
}

// Each test gets its own service double and a token that this double issued, so the token is known
// to it.
class LoginTokenCheckThread : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = ServiceDouble::start();
    // A fatal failure here keeps the test body from running, so the tests need not check service
    // for null.
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    token = service->issue_session().access_token;
  }
  // The handler runs later, when a request arrives, so it holds its own copy of the body and not a
  // view of the caller's text.
  void answer(int status, std::string_view body) {
    service->route("POST", "/mcp", [status, body = std::string(body)](const DoubleRequest&) {
      return DoubleResponse::text(status, body, "application/json");
    });
  }
  std::unique_ptr<ServiceDouble> service;
  std::string token;
};

// The check consists of a single POST. No workspace or session header goes with it, since a login
// has no workspace chosen at this point.
TEST_F(LoginTokenCheckThread, AsksServerDiscoverInTheModernEra) {
  ASSERT_TRUE(validate_login_token(service->mcp_url(), token));
  const auto sent = service->requests_to("POST", "/mcp");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(sent[0].header("Mcp-Method"), "server/discover");
  EXPECT_FALSE(sent[0].header("X-Quillmesh-Workspace"));
  EXPECT_FALSE(sent[0].header("Mcp-Session-Id"));
  // The body is compared as text, so the order of its members and the client version are fixed
  // too. A change of either has to be made here as well.
  EXPECT_EQ(
      sent[0].body,
      R"({"jsonrpc":"2.0","id":"quillmesh-login","method":"server/discover","params":{"supportedVersions":["2026-07-28"],"clientCapabilities":{},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"quillmesh-cli","version":"0.5.92"},"io.modelcontextprotocol/clientCapabilities":{}}}})");

  // The double's own answers: an unknown token, and a server of the older era.
  EXPECT_EQ(validate_login_token(service->mcp_url(), "nope").error(), kTokenNotValid);
  service->set_mcp_era(testing::McpEra::legacy);
  // The token is good here, but the server does not answer the question. This error is kept apart
  // from the refusal of a token above.
  EXPECT_EQ(validate_login_token(service->mcp_url(), token).error(), kTokenNotValidated);
  service->set_mcp_era(testing::McpEra::modern);
  // The same answer arrives as an event stream instead of plain JSON, and it has to be accepted as
  // well.
  service->set_mcp_reply_format(testing::McpReplyFormat::event_stream);
  EXPECT_TRUE(validate_login_token(service->mcp_url(), token));
}

// A refusal with 401 or 403 means that the token is not valid, whether it comes as the HTTP status
// or as the error code in a 200 answer. Other failures leave the token unjudged and give
// kTokenNotValidated.
TEST_F(LoginTokenCheckThread, JudgesTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string_view> want;  // nothing: accepted
  };
  // An error of null or 0 beside a result counts as no error, while the string "x" counts as one.
  // A 202 with a result is accepted, but a 500 is not, although its body is the same.
  const std::vector<Case> cases = {
      {200, R"({"jsonrpc":"2.0","id":"quillmesh-login","error":null,"result":{}})", std::nullopt},
      {200, R"({"jsonrpc":"2.0","id":"quillmesh-login","error":{"code":403,"message":"no"}})", kTokenNotValid},
      {200, R"({"jsonrpc":"2.0","id":"quillmesh-login","error":{"code":401}})", kTokenNotValid},
      {200, R"({"jsonrpc":"2.0","id":"quillmesh-login","error":{"code":-32601,"message":"Method not found"}})",
       kTokenNotValidated},
      {200, R"({"error":0,"result":{}})", std::nullopt},
      {200, R"({"error":"x"})", kTokenNotValidated},
      {200, "garbage", kTokenNotValidated},
      {202, R"({"result":{}})", std::nullopt},
      {403, "{}", kTokenNotValid},
      {401, "", kTokenNotValid},
      {500, R"({"result":{}})", kTokenNotValidated},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const auto result = validate_login_token(service->mcp_url(), token);
    if (c.want) {
      // The error is read only after this stops the test for an accepted token.
      ASSERT_FALSE(result) << c.status << " " << c.body;
      EXPECT_EQ(result.error(), *c.want) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(result) << c.status << " " << c.body;
    }
  }
  // The double redirects to a path that has no route in this test. A redirect proves nothing about
  // the token, so the result is kTokenNotValidated and not kTokenNotValid.
  service->route("POST", "/mcp", [this](const DoubleRequest&) {
    return DoubleResponse::redirect(service->base_url() + "/elsewhere", 307);
  });
  EXPECT_EQ(validate_login_token(service->mcp_url(), token).error(), kTokenNotValidated);
  // A connection that fails gives the same error as an answer that cannot be used, not a refusal
  // of the token.
  EXPECT_EQ(validate_login_token("http://127.0.0.1:1/mcp", token).error(), kTokenNotValidated);
}

}  // namespace
}  // namespace qm
