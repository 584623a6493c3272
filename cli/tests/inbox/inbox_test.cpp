// The needs-you inbox against the service double's feed, and its text view.
#include "cli/commands/inbox/inbox.hpp"
#include "cli/commands/inbox/inbox_view.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/service_double/needs_you.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using Json = nlohmann::ordered_json;

// Gives each test a connected sandbox whose manifest already names the workspace team-a, and a
// feed for it in the service double. A test then changes the manifest, the bearer, the feed or the
// server's answer and looks at the resulting JSON, the cache file and the logged requests.
class Inbox : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    // Must run first, because the lines below use the service and the sandbox.
    ConnectedSandbox::SetUp();
    feed = std::make_unique<testing::NeedsYouFeedDouble>(*service);
    feed->put_feed("team-a", Object{{"schema", 4},
                                    {"workspaceId", "ws-1"},
                                    {"items", Array{Object{{"type", "review"}, {"title", "Spec"}}}},
                                    {"digests", Array{}}});
    connect("team-a", "ws-1");
  }
  // Replaces the whole manifest. An empty workspace or id leaves its key out instead of storing an
  // empty string, and an empty url means the double's own address. The bearer is read from
  // QM_TEST_BEARER, which tests change to provoke credential states.
  void connect(const std::string& workspace, const std::string& workspace_id, const std::string& url = "") {
    Object manifest{{"url", url.empty() ? service->mcp_url() : url}, {"auth", "token-env:QM_TEST_BEARER"}};
    if (!workspace.empty()) manifest.push_back("workspace", workspace);
    if (!workspace_id.empty()) manifest.push_back("workspace_id", workspace_id);
    sandbox.write("state/manifest.json", json::write_compact(manifest));
  }
  // Insists on exit code 0 and an empty stderr, so it also states that offline, revoked or
  // unresolved results are reported inside the JSON. Tests that expect a failing exit call
  // cmd_inbox directly.
  Json inbox(const InboxBudget& budget = {}) {
    const CommandOutput out = cmd_inbox_within(false, budget);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "");
    return Json::parse(out.stdout_text);
  }
  // Keeps only the feed requests, so other traffic, such as the tool call that discovers the
  // workspace, does not disturb the counts.
  std::vector<testing::DoubleRequest> feed_requests() const {
    std::vector<testing::DoubleRequest> out;
    for (auto& r : service->requests()) {
      if (r.path.ends_with("/needs-you")) out.push_back(r);
    }
    return out;
  }
  std::string cache_path() const { return sandbox.path("state/needs-you.cache"); }
  // Built on the base's service. As a member of the derived class it is destroyed before the base
  // part.
  std::unique_ptr<testing::NeedsYouFeedDouble> feed;
};

// Returns the keys in document order, which works because Json is the ordered variant; plain
// nlohmann::json would sort them and the order checks would fail.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(Inbox, MissWritesThePrivateCacheThenHit) {
  const Json first = inbox();
  // The feed's own keys come first, and the command appends its three at the end.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"schema", "workspaceId", "items", "digests", "workspaceLabel",
                                                      "cache", "timings"}));
  EXPECT_EQ(first["schema"], 4);
  EXPECT_EQ(first["cache"], "miss");
  EXPECT_EQ(first["workspaceLabel"], "team-a");
  EXPECT_EQ(keys_of(first["timings"]),
            (std::vector<std::string>{"auth", "workspace_info", "needs_you_request", "local_processing", "total"}));
  EXPECT_EQ(first["timings"]["workspace_info"], 0.0);  // the selector and id were known
  EXPECT_GT(first["timings"]["needs_you_request"].get<double>(), 0.0);

  struct stat info {};
  ASSERT_EQ(::stat(cache_path().c_str(), &info), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const std::string cache = sandbox.read("state/needs-you.cache");
  // The file holds the ETag up to the first newline and the feed body after it.
  const auto newline = cache.find('\n');
  EXPECT_EQ(cache.substr(0, newline), feed->etag_of("team-a"));
  EXPECT_EQ(Json::parse(cache.substr(newline + 1))["items"][0]["title"], "Spec");

  const Json second = inbox();
  // A hit still costs a request: the second run sends the stored ETag, and the items come from the
  // cached body once the server confirms it.
  EXPECT_EQ(second["cache"], "hit");
  EXPECT_EQ(second["items"], first["items"]);
  const auto requests = feed_requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/api/workspaces/team-a/needs-you?schema=4");
  EXPECT_EQ(requests[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(requests[1].header("If-None-Match"), feed->etag_of("team-a"));
  EXPECT_EQ(requests[1].header("X-Quillmesh-Workspace"), "team-a");
}

TEST_F(Inbox, CacheLayoutsAndReplacement) {
  // In turn: an empty ETag, no newline at all, an empty body, and a body with a byte that UTF-8
  // does not permit. Each counts as no cache, so the request goes out without If-None-Match.
  for (const std::string& bad :
       std::vector<std::string>{"\n{\"a\":1}", "etag-without-newline", "\"etag\"\n", "\"e\"\n\xff"}) {
    sandbox.write("state/needs-you.cache", bad);
    // The log is emptied on each round so that the count of one belongs to this layout alone.
    service->clear_log();
    EXPECT_EQ(inbox()["cache"], "miss");
    ASSERT_EQ(feed_requests().size(), 1U);
    EXPECT_EQ(feed_requests()[0].header("If-None-Match"), std::nullopt) << bad;
  }
  // A 200 without ETag removes the cache; the feed still prints.
  feed->set_send_etag(false);
  EXPECT_EQ(inbox()["cache"], "miss");
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
  // The feed's own finishing keys keep their places with the new values.
  feed->put_feed("team-a", Object{{"cache", "old"}, {"items", Array{}}, {"workspaceLabel", "x"}, {"timings", 1}});
  EXPECT_EQ(keys_of(inbox()), (std::vector<std::string>{"schema", "cache", "items", "workspaceLabel", "timings"}));
  // A body that is not an object removes the cache and fails.
  feed->set_send_etag(true);
  // Fills the cache again, so that its removal further down proves something.
  EXPECT_EQ(inbox()["cache"], "miss");
  ASSERT_TRUE(std::filesystem::exists(cache_path()));
  // The answer is valid JSON and carries an ETag, which leaves the array at the top level as the
  // reason to fail.
  service->route("GET", "/api/workspaces/team-a/needs-you", [](const testing::DoubleRequest&) {
    auto r = testing::DoubleResponse::text(200, "[1,2]", "application/json");
    r.headers.emplace_back("ETag", "\"array\"");
    return r;
  });
  EXPECT_EQ(cmd_inbox(false),
            (CommandOutput{
                .stdout_text = {}, .stderr_text = "error: could not parse the needs-you feed.\n", .exit_code = 1}));
  EXPECT_FALSE(std::filesystem::exists(cache_path()));
}

TEST_F(Inbox, NotModified) {
  // A cached body that no longer parses is dropped and the feed asked for again, once.
  sandbox.write("state/needs-you.cache", feed->etag_of("team-a") + "\n{broken");
  // The first attempt gets the whole budget: on a busy machine the default
  // one-second cap can run out and add a retry this test does not count.
  const Json out =
      inbox({.total = std::chrono::milliseconds(5000), .cached_first_attempt = std::chrono::milliseconds(5000)});
  EXPECT_EQ(out["cache"], "miss");
  const auto requests = feed_requests();
  // The first request offers the ETag of the broken cache and is told that nothing changed, which
  // is useless without a readable body. The second must leave the header out, or it would get the
  // same answer again.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header("If-None-Match"), feed->etag_of("team-a"));
  EXPECT_EQ(requests[1].header("If-None-Match"), std::nullopt);
  // The stored text ends with the feed's last key. The label, cache state and timings are added to
  // the output only and do not reach the file.
  EXPECT_TRUE(sandbox.read("state/needs-you.cache").ends_with("\"digests\":[]}"));
  // 304 without a cache is an error.
  std::filesystem::remove(cache_path());
  service->route("GET", "/api/workspaces/team-a/needs-you",
                 [](const testing::DoubleRequest&) { return testing::DoubleResponse::text(304, ""); });
  EXPECT_EQ(cmd_inbox(false),
            (CommandOutput{.stdout_text = {},
                           .stderr_text = "error: needs-you feed returned 304 without a cached response.\n",
                           .exit_code = 1}));
}

TEST_F(Inbox, OlderServerGetsOneSchemaThreeRetry) {
  // The double now refuses schema 4, which the command asks for first, so the same feed is
  // requested again with schema=3.
  feed->set_max_schema(3);
  EXPECT_EQ(inbox()["schema"], 3);
  const auto requests = feed_requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].target, "/api/workspaces/team-a/needs-you?schema=3");
  // Any other 400 is a plain HTTP failure.
  service->route("GET", "/api/workspaces/team-a/needs-you", [](const testing::DoubleRequest&) {
    return testing::DoubleResponse::api_error(400, "bad_request", "schema must be 2, 3 or 5.");
  });
  service->clear_log();
  EXPECT_EQ(cmd_inbox(false).stderr_text, "error: needs-you feed request failed (HTTP 400).\n");
  // A single request shows that status 400 alone does not start the schema retry.
  EXPECT_EQ(feed_requests().size(), 1U);
}

TEST_F(Inbox, StatusesBecomeConnectionStates) {
  // The double has no feed under this name. The bearer is still good, so the state points to the
  // environment and not to the sign-in.
  connect("unknown-ws", "ws-9");
  Json out = inbox();
  EXPECT_EQ(out["connection_state"], "wrong-environment");
  // Here workspaceId carries the selector from the manifest, not the id "ws-9" stored beside it.
  EXPECT_EQ(out["workspaceId"], "unknown-ws");
  EXPECT_FALSE(out.contains("environment_profile"));  // no active environment to name
  EXPECT_EQ(out["not_connected"], true);

  connect("team-a", "ws-1");
  sandbox.set_env("QM_TEST_BEARER", "not-a-token-the-double-issued");
  out = inbox();
  EXPECT_EQ(out["connection_state"], "revoked");
  EXPECT_FALSE(out.contains("environment_profile"));

  // Puts the good token back, so that the 403 below comes from the fault and not from the
  // credential.
  sandbox.set_env("QM_TEST_BEARER", token);
  testing::Fault fault;
  fault.status = 403;
  service->set_fault("GET", "/api/workspaces/team-a/needs-you", fault);
  // A 403 reads the same as a rejected token, while the 500 below has no connection state and
  // becomes a plain error.
  EXPECT_EQ(inbox()["connection_state"], "revoked");
  fault.status = 500;
  service->set_fault("GET", "/api/workspaces/team-a/needs-you", fault);
  EXPECT_EQ(cmd_inbox(false).stderr_text, "error: needs-you feed request failed (HTTP 500).\n");
}

TEST_F(Inbox, OfflineServesTheStaleFeedWithinTheBudget) {
  EXPECT_EQ(inbox()["cache"], "miss");  // fills the cache
  // The held answer keeps the request waiting until the command's own deadline ends it.
  service->route("GET", "/api/workspaces/team-a/needs-you",
                 [](const testing::DoubleRequest&) { return testing::DoubleResponse::held(); });
  service->clear_log();
  // With a cache to fall back on, the first attempt may take 200 ms, and the second gets what is
  // left of the 1000 ms, about 800 ms. The total is what the error message reports as "1 second".
  const InboxBudget budget{.total = std::chrono::milliseconds(1000),
                           .cached_first_attempt = std::chrono::milliseconds(200)};
  Json out = inbox(budget);
  EXPECT_EQ(feed_requests().size(), 2U);  // the capped attempt, then the rest of the budget
  EXPECT_EQ(out["cache"], "stale");
  // Marks that the items shown are kept from an earlier read; without a cache, the run below
  // reports false.
  EXPECT_EQ(out["partial"], true);
  EXPECT_EQ(out["items"][0]["title"], "Spec");
  EXPECT_EQ(out["error"], Json::parse(R"({"class":"network_timeout","message":"needs-you feed request reached the 1 )"
                                      R"(second command deadline. Run 'quillmesh inbox --verbose' to inspect phase )"
                                      R"(timings."})"));
  EXPECT_EQ(out["connection_state"], "offline");
  // Deliberately loose, at sixty times the budget, so a slow machine does not fail the test.
  EXPECT_LE(out["timings"]["total"].get<double>(), 60000.0);

  // Without a cache: one attempt with the whole budget, an empty feed.
  std::filesystem::remove(cache_path());
  service->clear_log();
  out = inbox(budget);
  // With nothing cached the 200 ms cap does not apply, so a single attempt uses the full second.
  EXPECT_EQ(feed_requests().size(), 1U);
  // No server body exists here, so the command builds the feed itself: empty lists and the error
  // come first, and the usual three keys still close it.
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"schema", "workspaceId", "items", "digests", "partial", "error", "not_connected",
                                      "connection_state", "workspaceLabel", "cache", "timings"}));
  EXPECT_EQ(out["partial"], false);
  EXPECT_EQ(out["cache"], "miss");
  EXPECT_EQ(out["workspaceId"], "team-a");

  // A refused connection is a network failure.
  connect("team-a", "ws-1", "http://127.0.0.1:1/mcp");
  // The connection is refused rather than left waiting, so the class is "network" and not
  // "network_timeout".
  out = inbox(budget);
  EXPECT_EQ(out["error"]["class"], "network");
  EXPECT_EQ(out["error"]["message"], "could not reach the needs-you feed because of a network error.");
}

TEST_F(Inbox, ConnectionStatesBeforeAnyRequest) {
  struct Case {
    CredentialState kind;
    std::string state;
  };
  // The mapping is not one to one: transport and lock_timeout both become "offline", and
  // invalid_grant shares the name "revoked" with a token the server rejects.
  for (const auto& c : std::vector<Case>{{CredentialState::signed_out, "signed-out"},
                                         {CredentialState::expired_refreshable, "expired-refreshable"},
                                         {CredentialState::wrong_environment, "wrong-environment"},
                                         {CredentialState::refresh_failed, "refresh-failed"},
                                         {CredentialState::invalid_grant, "revoked"},
                                         {CredentialState::transport, "offline"},
                                         {CredentialState::lock_timeout, "offline"},
                                         {CredentialState::token_env_unset, "token-env-missing"},
                                         {CredentialState::token_env_empty, "token-env-empty"},
                                         {CredentialState::token_env_not_unicode, "token-env-not-unicode"},
                                         {CredentialState::token_env_invalid_name, "token-env-invalid"}}) {
    EXPECT_EQ(inbox_connection_state(c.kind), c.state);
  }
  // Passing nullopt unsets the variable, while "" leaves it set but empty; the two are reported as
  // different states.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  EXPECT_EQ(inbox()["connection_state"], "token-env-missing");
  sandbox.set_env("QM_TEST_BEARER", "");
  EXPECT_EQ(inbox()["connection_state"], "token-env-empty");
  // Restores the token, so that the cases below fail on the selector alone.
  sandbox.set_env("QM_TEST_BEARER", token);

  // A capital letter, a leading dash and a length of 65 are each refused as a selector, and
  // workspaceId is left empty rather than echoing the bad value.
  for (const std::string& selector : std::vector<std::string>{"Team-a", "-team", std::string(65, 'a')}) {
    connect(selector, "ws-1");
    const Json out = inbox();
    EXPECT_EQ(out["connection_state"], "workspace-unresolved") << selector;
    EXPECT_EQ(out["workspaceId"], "");
  }
  // The log is not cleared in this test, so this covers every run above: a bad credential or
  // selector is caught before the feed is contacted.
  EXPECT_TRUE(feed_requests().empty());

  sandbox.write("state/manifest.json", "{}");
  const Json out = inbox();
  EXPECT_EQ(out["connection_state"], "workspace-not-connected");
  EXPECT_EQ(out["cache"], "miss");
  // Zero means the step did not run; with no server in the manifest, neither sign-in nor the
  // request is tried.
  EXPECT_EQ(out["timings"]["auth"], 0.0);
  EXPECT_EQ(out["timings"]["needs_you_request"], 0.0);
}

TEST_F(Inbox, DiscoveryFindsTheSelector) {
  // Leaves only the url and the credential in the manifest, so the selector has to come from the
  // workspace tool.
  connect("", "");
  service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::text(R"({"workspace":{"id":"ws-1","slug":"team-a","name":"Team A"}})");
  });
  const Json out = inbox();
  EXPECT_EQ(out["cache"], "miss");
  // Discovery recorded the workspace in the manifest, which the label reads.
  EXPECT_EQ(out["workspaceLabel"], "team-a");
  // Above zero because the lookup ran, unlike the first test, where the manifest already had the
  // answer and the phase stayed at 0.0.
  EXPECT_GT(out["timings"]["workspace_info"].get<double>(), 0.0);
  EXPECT_EQ(feed_requests().size(), 1U);
  // A slug that does not pass the rule is not used.
  connect("", "");
  service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const testing::DoubleRequest&) {
    return testing::ToolResult::text(R"({"workspace":{"id":"ws-1","slug":"Team A"}})");
  });
  // "Team A" has capitals and a space, so it fails the selector rule. The manifest was reset just
  // before, because the first run had recorded "team-a" there and discovery would not have been
  // needed.
  EXPECT_EQ(inbox()["connection_state"], "workspace-unresolved");
}

TEST_F(Inbox, TextViewAndOptions) {
  // The first item tests cutting and cleaning: a title of 40 characters, a tab in the preview and
  // extra text after the timestamp. The second has a type that is not a string, a title beyond
  // ASCII, and no preview or date.
  feed->put_feed("team-a", Object{{"items", Array{Object{{"type", "review"},
                                                         {"title", std::string(40, 't')},
                                                         {"preview", "a\tb"},
                                                         {"createdAt", "2025-01-01T00:00:00Z-more"}},
                                                  Object{{"type", 5}, {"title", "Ünïcode"}}}}});
  const auto out = run_command_line({"inbox"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto sp = [](std::size_t n) { return std::string(n, ' '); };
  // The columns are 19, 33 and 29 characters wide, so "review" gets 13 spaces. The title is cut to
  // 32 characters plus a gap, the tab becomes "?", and the date is cut to its first 19 characters.
  // "Ünïcode" is padded by 26 as seven characters; counting its nine bytes would shift the next
  // column. A numeric type leaves its cell blank.
  EXPECT_EQ(out.stdout_text, "Needs you (2 items) — workspace team-a [cache: miss]\n\n  TYPE" + sp(15) + "TITLE" +
                                 sp(28) + "PREVIEW" + sp(22) + "CREATED\n  review" + sp(13) + std::string(32, 't') +
                                 " a?b" + sp(26) + "2025-01-01T00:00:00\n  " + sp(19) + "Ünïcode" + sp(26) + sp(29) +
                                 "\n");
  const auto verbose = run_command_line({"inbox", "--verbose"});
  EXPECT_NE(verbose.stdout_text.find("\nTimings: auth="), std::string::npos);
  EXPECT_NE(verbose.stdout_text.find("; command deadline=5000ms\n\n"), std::string::npos);

  const auto json_out = run_command_line({"inbox", "--json"});
  // A hit, because the text runs above have already filled the cache.
  EXPECT_EQ(Json::parse(json_out.stdout_text)["cache"], "hit");
  const auto both = run_command_line({"inbox", "--json", "--verbose"});
  EXPECT_EQ(both.exit_code, 2);
  // With --json even a usage error is printed as JSON on stdout, carrying the exit code, so a
  // script can parse it.
  EXPECT_EQ(Json::parse(both.stdout_text),
            Json::parse(R"({"error":"error: --verbose cannot be used with --json.","exit_code":2})"));
  EXPECT_EQ(run_command_line({"inbox", "--all"}), usage_error("error: unknown flag for inbox: --all\n"));
  write_manifest("", "");
  EXPECT_EQ(run_command_line({"inbox"}),
            usage_error("error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n"));
}

TEST(InboxText, RenderTable) {
  // Renders a literal feed without any server. The text must be valid JSON, as the parse result is
  // dereferenced unchecked.
  const auto render = [](const std::string& text, bool verbose = false) {
    return render_inbox_text(*json::parse(text), verbose, 0);
  };
  // An almost empty feed shows the defaults: "?" for the workspace and "miss" for the cache.
  EXPECT_EQ(render(R"({"items":[]})").stdout_text,
            "Needs you (0 items) — workspace ? [cache: miss]\n\n  (nothing needs your attention)\n");
  // A timing that is not a number prints as 0.0. The rendering time differs from run to run, so
  // the text before and after it is checked separately. 12.25 prints as 12.2 because it is an
  // exact tie and rounds to the even digit.
  const auto timings = render(R"({"items":[],"timings":{"auth":"x","total":12.25}})", true).stdout_text;
  EXPECT_TRUE(
      timings.starts_with("Needs you (0 items) — workspace ? [cache: miss]\nTimings: auth=0.0ms "
                          "workspace-info=0.0ms request=0.0ms local=0.0ms text-rendering="))
      << timings;
  EXPECT_NE(timings.find("ms worker=12.2ms; command deadline=5000ms\n"), std::string::npos) << timings;
  // A feed that could not be read is no empty inbox: only its error. Items
  // kept from an earlier read are still shown above it.
  const auto offline = render(R"({"items":[],"not_connected":true,"connection_state":"offline",)"
                              R"("error":{"class":"network","message":"could not reach it."}})");
  EXPECT_EQ(offline.stdout_text, "");
  EXPECT_EQ(offline.stderr_text, "error: could not reach it.\n");
  EXPECT_EQ(offline.exit_code, 1);
  // Cached items survive the error: the table goes to stdout and the message to stderr, so both
  // reach the user.
  const auto kept = render(R"({"items":[{"type":"proposal","title":"Kept"}],"cache":"stale",)"
                           R"("error":{"class":"network_timeout","message":"it timed out."}})");
  EXPECT_NE(kept.stdout_text.find("Needs you (1 items)"), std::string::npos) << kept.stdout_text;
  EXPECT_NE(kept.stdout_text.find("Kept"), std::string::npos) << kept.stdout_text;
  EXPECT_EQ(kept.stderr_text, "error: it timed out.\n");
  struct Case {
    std::string state;
    std::string stderr_text;
  };
  // One line each: the message names its next step, and no continuation
  // line repeats "error:".
  for (const auto& c : std::vector<Case>{
           {"revoked", "error: OAuth session was revoked; run 'quillmesh login' to sign in again.\n"},
           {"signed-out", "error: not signed in (no OAuth session); run 'quillmesh login' to sign in.\n"},
           {"refresh-failed", "error: OAuth refresh failed; try Check Again or run 'quillmesh login'.\n"},
           {"wrong-environment",
            "error: OAuth session belongs to a different environment; run 'quillmesh env use <name>'.\n"},
           {"workspace-unresolved",
            "error: could not resolve the active workspace for the needs-you feed.\n         If this machine "
            "connects to multiple workspaces, pin one:\n         quillmesh login --server https://<host>/mcp "
            "--workspace <slug>\n"}}) {
    // These states carry no error object, so the text comes from the state alone. They exit with
    // 2, where the network failure above exits with 1.
    const auto out = render(R"({"not_connected":true,"connection_state":")" + c.state + R"("})");
    EXPECT_EQ(out, (CommandOutput{.stdout_text = {}, .stderr_text = c.stderr_text, .exit_code = 2})) << c.state;
  }
  // When the feed names an environment, it takes the place of <name>, so the printed command can
  // be run as it stands.
  EXPECT_EQ(render(R"({"not_connected":true,"connection_state":"wrong-environment","environment_profile":"dev"})")
                .stderr_text,
            "error: OAuth session belongs to a different environment; run 'quillmesh env use dev'.\n");
}

}  // namespace
}  // namespace qm::cli
