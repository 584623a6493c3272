// Tests of workspace discovery against the service double, of the lenient
// reading of its answers, of the session fingerprint and of the workspace
// identity record.
#include "core/signin/workspace_discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/state/change_journal.hpp"
#include "core/state/state_files.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::DoubleRequest;
using qm::testing::DoubleResponse;
using qm::testing::ServiceDouble;
using qm::testing::ToolResult;

// The tool of the discovery tests returns this list as text, so the client has to parse JSON held
// inside a JSON string.
constexpr std::string_view kTwoWorkspaces =
    R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"},{"id":"ws-2","slug":"team-b","name":"Team B"}]})";

// Builds the expected entries with the same pattern as entry() below: "a" gives id "id-a", slug
// "a" and name "N a". The two helpers must change together.
std::vector<WorkspaceEntry> team(std::initializer_list<std::string_view> slugs) {
  std::vector<WorkspaceEntry> out;
  for (const std::string_view slug : slugs) {
    out.push_back({"id-" + std::string(slug), std::string(slug), "N " + std::string(slug)});
  }
  return out;
}

// The slug goes into the JSON without escaping, so it must not hold quotes or backslashes.
std::string entry(std::string_view slug) {
  return R"({"id":"id-)" + std::string(slug) + R"(","slug":")" + std::string(slug) + R"(","name":"N )" +
         std::string(slug) + R"("})";
}

// No list and an empty list are different answers: a body without a usable list gives nullopt,
// while an empty array gives an empty vector. Callers can thus tell an account without workspaces
// from an answer that says nothing.
TEST(ParseWorkspaceDiscovery, ReadsEveryAnswerShape) {
  const std::string a = entry("a");
  const std::string b = entry("b");
  const std::string c = entry("c");
  struct Case {
    std::string name;
    std::string body;
    std::uint16_t status;
    std::optional<std::vector<WorkspaceEntry>> want;
  };
  // Writing the JSON text as a JSON string value adds the quotes and escapes, so it can be put
  // straight into a "text" member below.
  const std::string tool_text = json::write_compact(json::Value("{\"workspaces\":[" + b + "]}"));
  // In the tool content, "[1]" is valid JSON but not an object, so it is skipped like "not json"
  // and the third text supplies "b". A 403 is read when the list lies in the error data, or beside
  // an error whose code is workspace_required. With the code "forbidden" the same list is ignored.
  // A 500 gives nothing, even with a body that would do for a 200.
  const std::vector<Case> cases = {
      {"plain workspaces", R"({"workspaces":[)" + a + "]}", 200, team({"a"})},
      {"available_workspaces", R"({"available_workspaces":[)" + a + "," + b + "]}", 200, team({"a", "b"})},
      {"workspaces before available", R"({"workspaces":[)" + a + R"(],"available_workspaces":[)" + b + "]}", 200,
       team({"a"})},
      {"empty list", R"({"workspaces":[]})", 200, std::vector<WorkspaceEntry>{}},
      {"no list", R"({"other":[]})", 200, std::nullopt},
      {"list not an array", R"({"workspaces":{}})", 200, std::nullopt},
      {"not JSON", "<html>busy</html>", 200, std::nullopt},
      {"array at the top", "[" + a + "]", 200, std::nullopt},
      {"event stream, last parsable data line wins",
       "event: message\ndata: {\"workspaces\":[" + a + "]}\n\nevent: message\ndata: {\"workspaces\":[" + b + "]}\n\n",
       200, team({"b"})},
      {"event stream, broken last line ignored",
       "event: message\r\ndata: {\"workspaces\":[" + a + "]}\r\n\r\ndata: {\"workspaces\":[\r\n", 200, team({"a"})},
      {"event stream without data", "event: message\n\n", 200, std::nullopt},
      {"JSON-RPC result", R"({"jsonrpc":"2.0","id":1,"result":{"workspaces":[)" + c + "]}}", 200, team({"c"})},
      {"tool text content, first unparsable skipped",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"not json"},{"type":"text","text":"[1]"},{"type":"text","text":)" +
           tool_text + "}]}}",
       200, team({"b"})},
      {"tool content without JSON keeps the result",
       R"({"result":{"content":[{"type":"text","text":"x"}],"workspaces":[)" + a + "]}}", 200, team({"a"})},
      {"403 with error data", R"({"error":{"code":-32001,"data":{"available_workspaces":[)" + a + "]}}}", 403,
       team({"a"})},
      {"403 workspace_required", R"({"error":{"code":"workspace_required"},"available_workspaces":[)" + b + "]}", 403,
       team({"b"})},
      {"403 other code", R"({"error":{"code":"forbidden"},"available_workspaces":[)" + b + "]}", 403, std::nullopt},
      {"200 with only an error", R"({"error":{"code":"workspace_required","data":{"available_workspaces":[]}}})", 200,
       std::nullopt},
      {"500 with a 200 shape", R"({"workspaces":[)" + a + "]}", 500, std::nullopt},
  };
  for (const Case& c_ : cases) {
    // The optionals are compared as a whole, so an empty list where nullopt is wanted fails the
    // row.
    EXPECT_EQ(parse_workspace_discovery(c_.body, c_.status), c_.want) << c_.name;
  }
}

// A bad entry is dropped alone and does not spoil the list. The entries fail in turn for an id of
// 129 characters, a slash in the slug, a missing name, a number as id, and for not being an
// object.
TEST(ParseWorkspaceDiscovery, DropsInvalidEntriesAndCleansNames) {
  const std::string long_id(129, 'x');
  const std::string body =
      R"({"workspaces":[{"id":")" + long_id + R"(","slug":"s","name":"n"},)" +
      R"({"id":"i","slug":"a/b","name":"n"},{"id":"i","slug":"s"},{"id":1,"slug":"s","name":"n"},)" +
      R"("text",{"id":")" + std::string(128, 'y') + R"(","slug":"ok.1_-","name":"  two\twords \u0085"}]})";
  const auto entries = parse_workspace_discovery(body, 200);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0], (WorkspaceEntry{std::string(128, 'y'), "ok.1_-", "two words"}));
}

class WorkspaceDiscoveryThread : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // A value left in the environment would replace the answer of the service, and the double
    // would never be asked.
    sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", std::nullopt);
    auto started = ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    token = service->issue_session().access_token;
    // The tool ignores its arguments and the request, so what the tests see differ comes from the
    // era, the format and the transport.
    service->add_tool(std::string(kWorkspaceInfoTool), [](const json::Value&, const DoubleRequest&) {
      return ToolResult::text(std::string(kTwoWorkspaces));
    });
  }

  std::unique_ptr<ServiceDouble> service;
  std::string token;
};

// The question goes through the negotiated connection: a modern-only server
// is asked in the modern era, an older one in the legacy era.
TEST_F(WorkspaceDiscoveryThread, AsksTheToolInWhicheverEraTheServerSpeaks) {
  // Six rounds run, three eras with two reply formats each. All have to yield the same two
  // entries.
  for (const auto era : {testing::McpEra::modern, testing::McpEra::modern_only, testing::McpEra::legacy})
    for (const auto format : {testing::McpReplyFormat::json, testing::McpReplyFormat::event_stream}) {
      const bool modern = era != testing::McpEra::legacy;
      SCOPED_TRACE(modern ? "modern" : "legacy");
      // The era found in one round is remembered in this file. If it stayed, the next round would
      // skip its discovery request and start in the wrong era, and the count of two requests below
      // would not hold.
      std::filesystem::remove(sandbox.path("state/negotiation.cache.json"));
      // Without this the requests of earlier rounds would be counted as well.
      service->clear_log();
      service->set_mcp_era(era);
      service->set_mcp_reply_format(format);
      const auto entries = discover_workspaces_response(service->mcp_url(), token);
      ASSERT_TRUE(entries) << entries.error();
      ASSERT_EQ(entries->size(), 2U);
      EXPECT_EQ((*entries)[1], (WorkspaceEntry{"ws-2", "team-b", "Team B"}));
      const auto sent = service->requests_to("POST", "/mcp");
      // The count holds for the legacy server too: its answer to the discovery request is enough
      // to settle the era, and the tool call follows directly.
      ASSERT_EQ(sent.size(), 2U);  // discovery, then the call
      const auto call = nlohmann::json::parse(sent[1].body);
      EXPECT_EQ(call["method"], "tools/call");
      EXPECT_EQ(call["params"]["name"], "quillmesh_get_workspace_info");
      EXPECT_EQ(call["params"]["arguments"].dump(), "{}");
      // The modern era repeats its metadata in each call, in the params and in the headers checked
      // below. A legacy call must carry none of it.
      EXPECT_EQ(call["params"].contains("_meta"), modern);
      EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + token);
      EXPECT_EQ(sent[1].header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
      EXPECT_EQ(sent[1].header("MCP-Protocol-Version").has_value(), modern);
      EXPECT_EQ(sent[1].header("Mcp-Name").has_value(), modern);
      // With no workspace chosen yet, the header must be missing altogether, not sent empty.
      EXPECT_FALSE(sent[1].header("X-Quillmesh-Workspace"));
    }
}

// The first request is examined, so the selector has to be on the connection from the start.
TEST_F(WorkspaceDiscoveryThread, SendsTheSelectorOnlyWhenGiven) {
  auto reply = fetch_workspace_info(service->mcp_url(), token, "team-b");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(service->requests_to("POST", "/mcp").at(0).header("X-Quillmesh-Workspace"), "team-b");
}

// The steps share one service and one state directory, and each later route replaces the handler
// of /mcp. Two errors are kept apart: an answer without a usable list is invalid, and an answer
// that could not be received in full is unavailable.
TEST_F(WorkspaceDiscoveryThread, StatusesAndFailures) {
  // A refused credential says so instead of calling the answer invalid.
  auto entries = discover_workspaces_response(service->mcp_url(), "unknown-token");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(),
            "the service refused the session's credentials (HTTP 401); run 'quillmesh login' to sign in again.");

  // A refusal with the list in its error data is still an answer.
  service->route("POST", "/mcp", [](const DoubleRequest& request) {
    if (request.body.find("server/discover") != std::string::npos) return DoubleResponse::text(404, "", "text/plain");
    return DoubleResponse::json(
        403, json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"workspace required",)"
                         R"("data":{"available_workspaces":[{"id":"w9","slug":"nine","name":"Nine"}]}}})")
                 .value());
  });
  entries = discover_workspaces_response(service->mcp_url(), token);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, (std::vector<WorkspaceEntry>{{"w9", "nine", "Nine"}}));

  // A redirect is never followed, even to a listing that would parse: the
  // redirect itself holds no list. First the call in a cached era meets it.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The entry must carry the URL of this double, whose port is known only at run time. It lasts
  // 600000 ms, ten minutes, which is far longer than the test.
  sandbox.write("state/negotiation.cache.json",
                R"({"schema":1,"url":")" + service->mcp_url() +
                    R"(","mode":"auto","selected_version":"2025-11-25","fetched_at_ms":)" + std::to_string(now_ms) +
                    R"(,"ttl_ms":600000})");
  // Status 307 asks the client to repeat the same POST elsewhere, so a client that followed it
  // would send the token along.
  service->route("POST", "/mcp", [this](const DoubleRequest&) {
    return DoubleResponse::redirect(service->base_url() + "/elsewhere", 307);
  });
  // This target returns a good list on purpose. If the redirect were followed, the call would
  // succeed and the test would notice.
  service->route("POST", "/elsewhere",
                 [](const DoubleRequest&) { return DoubleResponse::json(200, json::parse(kTwoWorkspaces).value()); });
  entries = discover_workspaces_response(service->mcp_url(), token);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), kWorkspaceDiscoveryInvalid);
  // The count shows that the second address was not contacted at all, which the error alone would
  // not prove.
  EXPECT_EQ(service->count("POST", "/elsewhere"), 0U);
  // Then, without a cached era, discovery meets it.
  std::filesystem::remove(sandbox.path("state/negotiation.cache.json"));
  entries = discover_workspaces_response(service->mcp_url(), token);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), kWorkspaceDiscoveryInvalid);

  // A body over the cap and a closed connection.
  service->route("POST", "/mcp", [](const DoubleRequest&) {
    return DoubleResponse::text(200, std::string((std::size_t{4} << 20U) + 1, ' '), "application/json");
  });
  EXPECT_EQ(discover_workspaces_response(service->mcp_url(), token).error(), kWorkspaceDiscoveryUnavailable);
  service->set_fault("POST", "/mcp", testing::Fault{.close_connection = true});
  EXPECT_EQ(discover_workspaces_response(service->mcp_url(), token).error(), kWorkspaceDiscoveryUnavailable);
}

// The value of the variable is read like a service answer, so an empty list is a success with no
// entries.
TEST_F(WorkspaceDiscoveryThread, TheOverrideReplacesTheService) {
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", R"({"workspaces":[]})");
  auto entries = discover_workspaces_response(service->mcp_url(), token);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", "not json");
  // A value that cannot be parsed is an error. It does not fall back to the service, as the count
  // of zero requests over both calls confirms.
  EXPECT_EQ(discover_workspaces_response(service->mcp_url(), token).error(), kWorkspaceDiscoveryInvalid);
  EXPECT_EQ(service->count("POST", "/mcp"), 0U);
  // Bytes that are not UTF-8 count as unset.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", "\xff");
  entries = discover_workspaces_response(service->mcp_url(), token);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), 2U);
}

class WorkspaceIdentity : public qm::testing::SandboxTest {
 protected:
  void write_manifest(const std::string& workspace) {
    json::Object manifest{{"url", "https://app.quillmesh.com/mcp"}, {"auth", "browser-oauth"}};
    // Without a workspace the member is left out instead of being written empty. The file is
    // replaced as a whole, so a call also removes a workspace_id recorded earlier, and several
    // tests below count on that.
    if (!workspace.empty()) manifest.push_back("workspace", workspace);
    sandbox.write("state/manifest.json", json::write_pretty(manifest) + "\n");
  }
  // The ordered variant keeps the members as they stand in the file. The plain nlohmann::json
  // sorts them by name, and the check on the first member would then see "auth".
  nlohmann::ordered_json manifest() { return nlohmann::ordered_json::parse(sandbox.read("state/manifest.json")); }
  bool exists(std::string_view relative) { return std::filesystem::exists(sandbox.path(relative)); }
};

// The fingerprint is a list of pairs of path and file state, which callers compare as a whole to
// notice a change of session. Missing files have entries too, so creating one later also shows up.
TEST_F(WorkspaceIdentity, FingerprintCoversTheSessionFilesInPathOrder) {
  const auto empty = session_fingerprint();
  ASSERT_EQ(empty.size(), 3U);  // active, manifest.json, oauth.json
  for (const auto& [path, state] : empty) EXPECT_EQ(state.kind, FingerprintFileState::Kind::absent) << path;
  EXPECT_TRUE(empty[0].first.ends_with("/active"));
  EXPECT_TRUE(empty[1].first.ends_with("/manifest.json"));
  EXPECT_TRUE(empty[2].first.ends_with("/oauth.json"));

  sandbox.write("state/active", "prod\n");
  sandbox.write("state/envs/prod/oauth.json", "{}");
  // A directory in place of the file exists but cannot be read as one. Unlike removed permissions,
  // this works for any user who runs the tests.
  std::filesystem::create_directories(sandbox.path("state/envs/prod/manifest.json"));  // unreadable
  const auto active = session_fingerprint();
  // With an active environment the two files of its directory are watched, and the top-level
  // oauth.json drops out: active, two files under envs/prod, and manifest.json.
  ASSERT_EQ(active.size(), 4U);
  EXPECT_TRUE(active[1].first.ends_with("/envs/prod/manifest.json"));
  EXPECT_EQ(active[1].second.kind, FingerprintFileState::Kind::unreadable);
  EXPECT_EQ(active[2].second, (FingerprintFileState{FingerprintFileState::Kind::content, "{}"}));
  EXPECT_TRUE(active[3].first.ends_with("/manifest.json"));
  EXPECT_EQ(active, session_fingerprint());
  // The bytes count, not their meaning: "{}" and "{ }" are the same JSON but give different
  // fingerprints.
  sandbox.write("state/envs/prod/oauth.json", "{ }");
  EXPECT_NE(active, session_fingerprint());
}

// The id is kept in two places: a record in a directory named after environment and workspace,
// here prod--team-a, and the workspace_id member of the manifest. Both are written and removed
// together while the selection still holds.
TEST_F(WorkspaceIdentity, RecordsTheIdForTheSelection) {
  sandbox.write("state/active", "prod\n");
  write_manifest("team-a");
  // The selection is read once and passed to every call, so each call can compare it with what the
  // manifest holds by then.
  const WorkspaceSelection selection = read_workspace_selection();
  ASSERT_TRUE(record_workspace_identity("ws-1", selection));
  EXPECT_EQ(sandbox.read("state/workspaces/prod--team-a/workspace-identity.json"),
            "{\n  \"schema\": 1,\n  \"id\": \"ws-1\"\n}\n");
  EXPECT_EQ(manifest()["workspace_id"], "ws-1");
  EXPECT_EQ(manifest().begin().key(), "url");  // the other members keep their places

  // Without an id the active record and the member go.
  ASSERT_TRUE(record_workspace_identity(std::nullopt, selection));
  EXPECT_FALSE(exists("state/workspaces/prod--team-a/workspace-identity.json"));
  EXPECT_FALSE(manifest().contains("workspace_id"));
  // An empty id acts like no id, and removing what is already gone is a success.
  ASSERT_TRUE(record_workspace_identity("", selection));  // nothing left to remove
}

// The selector "a/b" contains a slash and gets no record directory. The id still goes into the
// manifest, since that does not depend on a path.
TEST_F(WorkspaceIdentity, SelectorRulesAndChangedSelections) {
  sandbox.write("state/active", "prod\n");
  write_manifest("a/b");
  ASSERT_TRUE(record_workspace_identity("ws-1", read_workspace_selection()));
  EXPECT_FALSE(exists("state/workspaces"));
  EXPECT_EQ(manifest()["workspace_id"], "ws-1");

  // The selection changed meanwhile: the record of the old selector is
  // written, the manifest is left alone.
  write_manifest("team-b");
  // The manifest was just rewritten with "team-b" and has no workspace_id. The member must stay
  // missing, or "ws-2" would be taken for the id of the wrong workspace.
  ASSERT_TRUE(record_workspace_identity("ws-2", WorkspaceSelection{"team-a", "prod"}));
  EXPECT_TRUE(exists("state/workspaces/prod--team-a/workspace-identity.json"));
  EXPECT_FALSE(manifest().contains("workspace_id"));
  // A removal for an outdated selection does nothing, while a write for one still made its record
  // above.
  ASSERT_TRUE(record_workspace_identity(std::nullopt, WorkspaceSelection{"team-a", "prod"}));
  EXPECT_TRUE(exists("state/workspaces/prod--team-a/workspace-identity.json"));

  // No manifest to write to.
  std::filesystem::remove(sandbox.path("state/manifest.json"));
  // An empty selector has no record to write, so the missing manifest is the only thing left that
  // can fail.
  const auto missing = record_workspace_identity("ws-3", WorkspaceSelection{"", "prod"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "manifest not found");
}

// The selector "ws-2" is the slug of the first entry and the id of the second. The id "bad id"
// contains a space and is not recorded, so the expected id comes from the second entry. The
// separate "workspace" object with id "z" plays no part while a selector is set.
TEST_F(WorkspaceIdentity, ReconcileMatchesSlugThenId) {
  sandbox.write("state/active", "prod\n");
  write_manifest("ws-2");
  const auto discovery = json::parse(
      R"({"workspaces":[{"slug":"ws-2","id":"bad id"},{"slug":"x","id":"ws-2"}],"workspace":{"slug":"y","id":"z"}})");
  reconcile_workspace_identity(*discovery, read_workspace_selection());
  EXPECT_EQ(manifest()["workspace_id"], "ws-2");
  // Matching by id does not rewrite the selector to the slug "x" of the entry found.
  EXPECT_EQ(manifest()["workspace"], "ws-2");

  // A selection read before a change is left alone.
  write_manifest("team-a");
  // The answer does list "team-a", but it was asked for while "other" was selected, so its id must
  // not be written.
  reconcile_workspace_identity(*json::parse(R"({"workspaces":[{"slug":"team-a","id":"w1"}]})"),
                               WorkspaceSelection{"other", "prod"});
  EXPECT_FALSE(manifest().contains("workspace_id"));
}

TEST_F(WorkspaceIdentity, ReconcileWithoutSelectorAdoptsTheServiceWorkspace) {
  sandbox.write("state/active", "prod\n");
  write_manifest("");
  // The slug "Team_A" is not adopted as the selector and gets no record directory, yet its id is
  // still recorded. The slug "team-a" further down is adopted and gets all three: selector, id and
  // record.
  reconcile_workspace_identity(*json::parse(R"({"workspace":{"slug":"Team_A","id":"w1"}})"),
                               read_workspace_selection());
  EXPECT_FALSE(manifest().contains("workspace"));
  EXPECT_EQ(manifest()["workspace_id"], "w1");
  EXPECT_FALSE(exists("state/workspaces"));

  // This starts again from a manifest without "w1", so the values below can come only from the
  // second answer.
  write_manifest("");
  reconcile_workspace_identity(*json::parse(R"({"workspace":{"slug":"team-a","id":"w2"}})"),
                               read_workspace_selection());
  EXPECT_EQ(manifest()["workspace"], "team-a");
  EXPECT_EQ(manifest()["workspace_id"], "w2");
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/workspaces/prod--team-a/workspace-identity.json"))["id"], "w2");

  // A list alone names no workspace when nothing is selected.
  write_manifest("");
  // Even a list with a single entry is not taken as the choice. Only a "workspace" object in the
  // answer can supply one.
  reconcile_workspace_identity(workspace_entries_value({{"w3", "s3", "n"}}), read_workspace_selection());
  EXPECT_FALSE(manifest().contains("workspace_id"));
}

// The identity record of a selection killed before its end follows the
// manifest as the selection's snapshot left it: put back as it was when the
// manifest holds the earlier selection, kept when it holds the new one; a
// record someone changed since stays and is named; the dead writer's
// temporaries beside it go, and so does the journal.
TEST_F(WorkspaceIdentity, AKilledSelectionsRecordFollowsTheManifest) {
  const std::string record = "state/workspaces/prod--team-b/workspace-identity.json";
  // The journal carries the process id of its writer in its name, and so does the temporary below.
  // This is how leftovers are tied to one writer.
  const std::string journal = "state/.workspace-change." + std::to_string(::getpid()) + ".json";
  const std::string temporary =
      "state/workspaces/prod--team-b/.workspace-identity.json.qm.tmp." + std::to_string(::getpid()) + ".4";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the record before the selection
    bool made;                          // the manifest holds the new selection
    std::optional<std::string> other;   // written over the record by another program
    std::optional<std::string> after;   // the record the recovery leaves
  };
  // Records are compared byte for byte, so these texts must match the layout the writer produces,
  // down to the last newline.
  const std::string old_text = "{\n  \"schema\": 1,\n  \"id\": \"ws-old\"\n}\n";
  const std::string new_text = "{\n  \"schema\": 1,\n  \"id\": \"ws-2\"\n}\n";
  for (const Case& c : {Case{"no record before, undone", std::nullopt, false, std::nullopt, std::nullopt},
                        Case{"a record before, undone", old_text, false, std::nullopt, old_text},
                        Case{"made", std::nullopt, true, std::nullopt, new_text},
                        Case{"changed since", old_text, false, "{\"id\":\"mine\"}", "{\"id\":\"mine\"}"}}) {
    SCOPED_TRACE(c.what);
    // The state directory is cleared so that no record, journal or manifest of the previous row
    // takes part.
    std::filesystem::remove_all(sandbox.path("state"));
    sandbox.write("state/active", "prod\n");
    write_manifest("team-a");
    // This must come before the journal is begun, since what recovery puts back is the record as
    // it stood then.
    if (c.before) sandbox.write(record, *c.before);
    {
      // The journal is begun before anything changes. If it came after the record was written, the
      // earlier state would be lost.
      auto begun = WorkspaceChangeJournal::begin(std::string("team-b"), std::string("ws-2"));
      ASSERT_TRUE(begun) << begun.error().to_string();
      ASSERT_TRUE(set_manifest_field("workspace", "team-b"));
      ASSERT_TRUE(record_workspace_identity("ws-2", read_workspace_selection()));
      // A half-written temporary, like one left by a writer that stopped in the middle of
      // replacing the record.
      sandbox.write(temporary, "{");
      // The process ends here; the snapshot of the selection puts the
      // manifest back unless the selection was made.
      if (!c.made) write_manifest("team-a");
      if (c.other) sandbox.write(record, *c.other);
    }
    ASSERT_TRUE(exists(journal)) << "the journal outlives its writer";
    // The journal names this very process, which is still running, so recovery must not touch it
    // and reports no error.
    EXPECT_FALSE(recover_interrupted_workspace_changes(sandbox.state_dir())) << "a live writer's journal stays";
    ASSERT_TRUE(exists(journal));
    auto body = nlohmann::json::parse(sandbox.read(journal));
    // The journal stores the start time of its writer beside the process id. One more than the
    // real value no longer fits this process, so the writer counts as gone although the id is in
    // use.
    body["started"] = body["started"].get<unsigned long long>() + 1;  // another process had this pid
    sandbox.write(journal, body.dump());
    // The function takes the bare file name, so the six characters of "state/" are cut off.
    ASSERT_TRUE(is_interrupted_workspace_change(sandbox.state_dir(), journal.substr(6)));

    (void)take_recovery_notes();
    EXPECT_EQ(recover_interrupted_workspace_changes(sandbox.state_dir()), std::nullopt);
    std::string said;
    for (const std::string& note : take_recovery_notes()) said += note + "\n";
    EXPECT_EQ(exists(record), c.after.has_value());
    if (c.after) EXPECT_EQ(sandbox.read(record), *c.after);
    // A note that names the record must appear exactly when another program changed it, and in no
    // other row.
    EXPECT_EQ(said.find("left " + sandbox.path(record)) != std::string::npos, c.other.has_value()) << said;
    EXPECT_FALSE(exists(temporary));
    EXPECT_FALSE(exists(journal));
  }
}

// Recovery waits for the selection's snapshot to be put back first; an
// orderly rollback puts the record back itself.
TEST_F(WorkspaceIdentity, TheRecordWaitsForTheSnapshotAndGoesBackWithARollback) {
  const std::string record = "state/workspaces/prod--team-b/workspace-identity.json";
  const std::string journal = "state/.workspace-change." + std::to_string(::getpid()) + ".json";
  sandbox.write("state/active", "prod\n");
  write_manifest("team-a");
  {
    auto begun = WorkspaceChangeJournal::begin(std::string("team-b"), std::string("ws-2"));
    ASSERT_TRUE(begun);
    ASSERT_TRUE(set_manifest_field("workspace", "team-b"));
    ASSERT_TRUE(record_workspace_identity("ws-2", read_workspace_selection()));
    // The test puts the manifest back by hand, in place of the snapshot. There was no record
    // before, so the rollback has to delete the new one.
    write_manifest("team-a");
    begun->roll_back();
  }
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(exists(journal));

  {
    auto begun = WorkspaceChangeJournal::begin(std::string("team-b"), std::string("ws-2"));
    ASSERT_TRUE(begun);
    // The manifest still names team-a, so the selection is passed explicitly. The record is
    // written all the same, and the manifest stays as the put-back snapshot would leave it.
    ASSERT_TRUE(record_workspace_identity("ws-2", WorkspaceSelection{"team-b", "prod"}));
  }
  auto body = nlohmann::json::parse(sandbox.read(journal));
  body["started"] = body["started"].get<unsigned long long>() + 1;
  sandbox.write(journal, body.dump());
  // This stands for an unfinished snapshot of the same process id. Until it is put back, the
  // manifest may still change, and recovery could not tell whether the record should stay.
  sandbox.write("state/.tx." + std::to_string(::getpid()) + ".0/JOURNAL", "{}");
  // Waiting is not a failure, so no error is returned although nothing was recovered.
  EXPECT_EQ(recover_interrupted_workspace_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_TRUE(exists(record)) << "the snapshot of the same writer comes first";
  EXPECT_TRUE(exists(journal));
  // With the snapshot out of the way the manifest can be relied on. It holds team-a, so the
  // selection counts as undone, and the record that did not exist before goes together with the
  // journal.
  std::filesystem::remove_all(sandbox.path("state/.tx." + std::to_string(::getpid()) + ".0"));
  EXPECT_EQ(recover_interrupted_workspace_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(exists(journal));
}

}  // namespace
}  // namespace qm
