// Tests of the environment status, the drift check and the provenance rows
// over sandbox files: what each surface reads, which mismatches count as
// drift, and the per-client skill rows.
#include "cli/commands/status/status_environment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cli/commands/status/status_rows.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

// The sandboxes' surfaces agree on this URL unless a test overrides one, so a drift result can be
// traced to the file that was changed.
constexpr const char* kUrl = "https://custom.example/mcp";
// The clock is passed in as seconds instead of being read, so expiry cases can sit exactly on the
// boundary: kNow + 60 is still valid and kNow itself has already expired.
constexpr std::int64_t kNow = 1'800'000'000;

class StatusEnvironment : public qm::testing::SandboxTest {
 protected:
  // These variables could point the status at the developer's own files or URLs. They are removed
  // rather than emptied, because a variable that is set to an empty string counts as set, as the
  // built-in URL test shows for QM_ENV_STAGING_URL.
  void SetUp() override {
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
          "OPENCLAW_CONFIG_PATH", "QM_ENV_STAGING_URL", "QM_ENV_PRODUCTION_URL"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // A custom environment `dev` whose every surface agrees on kUrl.
  void consistent(std::string_view clients) const {
    sandbox.write("state/active", "dev\n");
    // The profile's own manifest supplies the expected URL; the manifest written next records what
    // is installed, and drift is the two disagreeing.
    sandbox.write("state/envs/dev/manifest.json", nlohmann::json{{"url", kUrl}}.dump());
    // `clients` is stored exactly as the caller passes it, spaces included, and decides which
    // client surfaces can cause drift.
    sandbox.write("state/manifest.json", nlohmann::json{{"url", kUrl}, {"clients", clients}}.dump());
    sandbox.write("home/.claude.json", nlohmann::json{{"mcpServers", {{"quill-mesh", {{"url", kUrl}}}}}}.dump());
    sandbox.write("home/.claude/CLAUDE.md", std::string("MCP server configured (") + kUrl + ")\n");
  }
  // Writes the status out and parses it again with an order-keeping parser, so tests see the
  // members as a reader of the JSON would. Each call collects afresh, so a test may change the
  // sandbox between two calls.
  nlohmann::ordered_json collect() const {
    return nlohmann::ordered_json::parse(json::write_compact(json::Value(collect_environment_status(kNow).object)));
  }
};

TEST_F(StatusEnvironment, FreshMachineHasNoDriftAndEveryMemberInOrder) {
  const EnvironmentStatus status = collect_environment_status(kNow);
  EXPECT_FALSE(status.drift);
  const auto doc = nlohmann::ordered_json::parse(json::write_compact(json::Value(status.object)));
  std::size_t i = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_EQ(it.key(), kEnvironmentStatusKeys[i++]);
  // The loop above checks just the members that are present; this count fails when trailing ones
  // are missing.
  EXPECT_EQ(i, std::size(kEnvironmentStatusKeys));
  i = 0;
  for (auto it = doc["surfaces"].begin(); it != doc["surfaces"].end(); ++it) {
    EXPECT_EQ(it.key(), kEnvironmentSurfaceKeys[i++]);
    EXPECT_EQ(it.value(), "");
  }
  // Pins the number of surfaces. Without it an empty `surfaces` object would pass the loop.
  EXPECT_EQ(i, 15u);
  EXPECT_EQ(doc["active"], "unconfigured");
  EXPECT_EQ(doc["expected_url"], "");
  // Comparing the dumped text also fixes the member order, and shows that an absent session gives
  // a null expires_at instead of leaving the member out.
  EXPECT_EQ(doc["oauth_session"].dump(), R"({"state":"absent","expires_at":null,"refreshable":false})");
  EXPECT_EQ(doc["attachments"].dump(), "{}");
  EXPECT_EQ(doc["drift"], false);
}

// Each case starts from a consistent `dev` environment with claude as its one listed client,
// applies one change, and states whether that change alone is drift.
TEST_F(StatusEnvironment, DriftRules) {
  struct Case {
    const char* name;
    std::function<void(const qm::testing::Sandbox&)> change;
    bool drift;
  };
  // Expires 60 seconds after kNow. The "valid session" case captures this string by reference, so
  // it has to outlive the case table.
  const std::string session_ok = nlohmann::json{{"url", kUrl}, {"expires_at", kNow + 60}}.dump();
  const Case cases[] = {
      {"consistent", [](const auto&) {}, false},
      {"manifest names another URL",
       [](const auto& s) {
         s.write("state/manifest.json", R"({"url":"https://other.example/mcp","clients":"claude"})");
       },
       true},
      {"listed client lacks its entry", [](const auto& s) { s.write("home/.claude.json", "{}"); }, true},
      {"listed client guidance names another URL",
       [](const auto& s) { s.write("home/.claude/CLAUDE.md", "MCP server configured (https://x.example/mcp)"); }, true},
      {"unlisted client with a wrong URL",
       [](const auto& s) { s.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://x/mcp\"\n"); },
       false},
      {"session without url is malformed",
       [](const auto& s) { s.write("state/envs/dev/oauth.json", R"({"expires_at":1})"); }, true},
      {"valid session", [&](const auto& s) { s.write("state/envs/dev/oauth.json", session_ok); }, false},
      {"session that names another server",
       [](const auto& s) {
         // 1e12 is later than kNow (1.8e9), so the session has not expired and the URL is the
         // mismatch under test.
         s.write("state/envs/dev/oauth.json", R"({"url":"https://other.example/mcp","expires_at":1e12})");
       },
       true},
      {"expired now and not refreshable",
       [](const auto& s) {
         // An expiry equal to the current time counts as expired; with no refresh token this is
         // drift.
         s.write("state/envs/dev/oauth.json", nlohmann::json{{"url", kUrl}, {"expires_at", kNow}}.dump());
       },
       true},
      {"expired but refreshable",
       [](const auto& s) {
         // The same expiry as the case before, but the refresh token and client id let the session
         // be renewed, so it is not drift.
         s.write(
             "state/envs/dev/oauth.json",
             nlohmann::json{{"url", kUrl}, {"expires_at", kNow}, {"refresh_token", "r"}, {"client_id", "c"}}.dump());
       },
       false},
      {"session without expires_at",
       [](const auto& s) {
         s.write("state/envs/dev/oauth.json", nlohmann::json{{"url", kUrl}}.dump());
       },
       true},
      {"attachment disagrees with its registry profile",
       [](const auto& s) {
         // The attachment names profile `qa`, so its URL is compared with that profile's mcpUrl:
         // old.example against qa.example.
         s.write("state/environments.json", R"({"environments":{"qa":{"mcpUrl":"https://qa.example/mcp"}}})");
         s.write("state/attachments/qa.json", R"({"name":"qa","profile":"qa","url":"https://old.example/mcp"})");
       },
       true},
      {"a non-string mcpUrl disables the attachment check",
       [](const auto& s) {
         // The profile's `url` differs from the attachment's too, so falling back to it would
         // report drift. Expecting false shows that a non-string mcpUrl ends the comparison.
         s.write("state/environments.json", R"({"environments":{"qa":{"mcpUrl":7,"url":"https://qa.example"}}})");
         s.write("state/attachments/qa.json", R"({"name":"qa","profile":"qa","url":"https://old.example/mcp"})");
       },
       false},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case keeps the files of one case, such as oauth.json, from reaching
    // the next. The base files are written out here because consistent() writes to the fixture's
    // sandbox.
    qm::testing::Sandbox local;
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME"}) {
      local.set_env(name, std::nullopt);
    }
    local.write("state/active", "dev\n");
    local.write("state/envs/dev/manifest.json", nlohmann::json{{"url", kUrl}}.dump());
    local.write("state/manifest.json", nlohmann::json{{"url", kUrl}, {"clients", "claude"}}.dump());
    local.write("home/.claude.json", nlohmann::json{{"mcpServers", {{"quill-mesh", {{"url", kUrl}}}}}}.dump());
    local.write("home/.claude/CLAUDE.md", std::string("MCP server configured (") + kUrl + ")\n");
    // Runs after the base files are written, since several changes overwrite one of them.
    c.change(local);
    const EnvironmentStatus status = collect_environment_status(kNow);
    EXPECT_EQ(status.drift, c.drift) << c.name << "\n" << json::write_pretty(json::Value(status.object));
    // The flag is exposed twice, as a field and as a JSON member, and the two must agree.
    EXPECT_EQ(status.object.find("drift")->as_bool(), status.drift) << c.name;
  }
}

TEST_F(StatusEnvironment, ClientListIsNotTrimmedAndSurfacesReadEachFormat) {
  // Splitting at the comma gives "claude" and " codex" with its leading space, so codex does not
  // count as listed and its wrong URL below is reported without being drift.
  consistent("claude, codex");
  sandbox.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://wrong.example/mcp\"\n");
  sandbox.write("home/.config/opencode/opencode.json", R"({"mcp":{"quill-mesh":{"url":"https://o.example/mcp"}}})");
  sandbox.write("home/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    url: https://h.example/mcp\n");
  const auto doc = collect();
  EXPECT_EQ(doc["drift"], false);  // " codex" is not the key codex
  EXPECT_EQ(doc["surfaces"]["codex"], "https://wrong.example/mcp");
  EXPECT_EQ(doc["surfaces"]["opencode"], "https://o.example/mcp");
  EXPECT_EQ(doc["surfaces"]["hermes"], "https://h.example/mcp");
  EXPECT_EQ(doc["surfaces"]["claude_guidance"], kUrl);
  EXPECT_EQ(doc["active"], "dev");
  EXPECT_EQ(doc["expected_url"], kUrl);
}

TEST_F(StatusEnvironment, ActiveNameAndBuiltInExpectedUrls) {
  // The name is the first line without its carriage return, so this reads as "staging".
  sandbox.write("state/active", "staging\r\nrest");
  sandbox.set_env("QM_ENV_STAGING_URL", std::string());
  EXPECT_EQ(collect()["active"], "staging");
  EXPECT_EQ(collect()["expected_url"], "");  // set, even empty
  // An empty first line means no active name here. The second line is not used instead; the name
  // comes from `environment` in the manifest.
  sandbox.write("state/active", "\nignored");
  sandbox.write("state/manifest.json", R"({"environment":"production","url":"https://p.example/mcp"})");
  sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("https://p.example/mcp"));
  const auto doc = collect();
  EXPECT_EQ(doc["active"], "production");
  EXPECT_EQ(doc["expected_url"], "https://p.example/mcp");
  EXPECT_EQ(doc["drift"], false);
}

TEST_F(StatusEnvironment, ActiveNameThatLeavesTheProfilesReadsNoOtherFile) {
  sandbox.write("state/active", "../outside\n");
  // Joining the active name to the profiles directory would lead to this file. Its URL must not
  // appear as the expected one, which comes from the main manifest instead, while the name is
  // still reported as written.
  sandbox.write("state/envs/../outside/manifest.json", R"({"url":"https://outside.example/mcp"})");
  sandbox.write("state/manifest.json", R"({"url":"https://own.example/mcp"})");
  const auto doc = collect();
  EXPECT_EQ(doc["active"], "../outside");
  EXPECT_EQ(doc["expected_url"], "https://own.example/mcp");
}

TEST_F(StatusEnvironment, AttachmentsAreKeyedByNameInByteOrder) {
  sandbox.write("state/attachments/b.json", R"({"name":"zeta","url":"https://z","clients":"claude"})");
  sandbox.write("state/attachments/a.json", R"({"profile":"p","name":"alpha","url":"https://a"})");
  // With no name there is no key to list it under, so this attachment is left out, as is the next
  // file, which holds an array rather than an object.
  sandbox.write("state/attachments/c.json", R"({"url":"https://no-name"})");
  sandbox.write("state/attachments/d.json", "[1]");
  const auto doc = collect();
  // `name` becomes the key and is not repeated inside, and members the file lacks are omitted
  // rather than written as null or empty.
  EXPECT_EQ(doc["attachments"].dump(),
            R"({"alpha":{"profile":"p","url":"https://a"},"zeta":{"url":"https://z","clients":"claude"}})");
}

TEST_F(StatusEnvironment, AttachedEntriesDrift) {
  const std::string toml_single = "[mcp_servers.qa]\nurl = 'https://qa.example/mcp'\n";
  struct Case {
    const char* name;
    const char* attachments;
    std::string codex_toml;
    bool drift;
  };
  // In the last case attachment `a` matches, because a missing entry equals its empty URL, so the
  // check has to go on to `qa` to find the difference.
  const Case cases[] = {
      {"status drift short-cuts", R"({"drift":true})", "", true},
      {"no attachments", R"({"drift":false})", "", false},
      {"empty clients never drift", R"({"attachments":{"qa":{"url":"https://qa.example/mcp","clients":""}}})", "",
       false},
      {"single quotes equal double quotes",
       R"({"attachments":{"qa":{"url":"https://qa.example/mcp","clients":"codex"}}})", toml_single, false},
      {"missing entry differs from a URL",
       R"({"attachments":{"qa":{"url":"https://qa.example/mcp","clients":"codex"}}})", "", true},
      {"missing entry equals an empty URL", R"({"attachments":{"qa":{"url":"","clients":"codex"}}})", "", false},
      {"second attachment differs",
       R"({"attachments":{"a":{"url":"","clients":"codex"},"qa":{"url":"https://qa.example/other","clients":"codex"}}})",
       toml_single, true},
  };
  for (const Case& c : cases) {
    // Written for each case even when empty, because the cases share one sandbox: the "missing
    // entry" case follows one that left a `qa` table behind.
    sandbox.write("home/.codex/config.toml", c.codex_toml);
    const auto parsed = json::parse(c.attachments);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(detect_config_drift(parsed->as_object()), c.drift) << c.name;
  }
}

TEST(StatusTomlScan, TableUrl) {
  struct Case {
    const char* text;
    const char* url;
  };
  // A url counts only inside the exact table: not before its header, not in another table, and not
  // in the `headers` subtable. A `url` line without a value gives an empty result, the same as no
  // url at all.
  const Case cases[] = {
      {"[mcp_servers.qa]\nurl = \"https://a\"\n", "https://a"},
      {"  [mcp_servers.qa]  \r\n\n  url='https://a'  \r\n", "https://a"},
      {"url = \"https://before\"\n[mcp_servers.qa]\nname = 1\n", ""},
      {"[mcp_servers.other]\nurl = \"https://b\"\n[mcp_servers.qa]\n", ""},
      {"[mcp_servers.qa]\nname = 1\nurl = \"https://c\"\n", "https://c"},
      {"[mcp_servers.qa]\nurl\n", ""},
      {"[mcp_servers.qa.headers]\nurl = \"https://d\"\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toml_table_url(c.text, "qa"), c.url) << c.text;
}

class StatusProvenanceRows : public qm::testing::SandboxTest {
 protected:
  // The name has the form skill.client.provenance; the client part selects whose rows the record
  // belongs to.
  void record(const std::string& name, const std::string& body) const { sandbox.write("state/skills/" + name, body); }
};

TEST_F(StatusProvenanceRows, RowsPerClientSortedByLabelWithIntactCheck) {
  sandbox.write("home/skill/SKILL.md", "x");
  const std::string root = sandbox.path("home/skill");
  record("notes.codex.provenance", nlohmann::json{{"version", "2"}, {"root", root}, {"files", "SKILL.md"}}.dump());
  record("notes.claude.provenance", nlohmann::json{{"version", "9"}, {"root", root}, {"files", "SKILL.md"}}.dump());
  // A record without a version is labelled `@unknown`.
  record("alpha.codex.provenance", nlohmann::json{{"root", root}, {"files", "SKILL.md;"}}.dump());
  // The record itself is well formed, but gone.md does not exist under the root, so the row is
  // broken.
  record("beta.codex.provenance", nlohmann::json{{"version", "10"}, {"root", root}, {"files", "gone.md"}}.dump());
  // Neither an empty skill name nor unreadable JSON hides a record: it still gets a row,
  // `@unknown`, marked broken.
  record(".codex.provenance", "not json");
  // The name does not end in `.provenance`, so this copy gives no row.
  record("notes.codex.provenance.bak", "{}");
  const std::vector<ProvenanceStatusRow> rows = collect_client_provenance_rows("codex");
  // `@` sorts before the letters in byte order, so the nameless record comes first.
  EXPECT_EQ(rows, (std::vector<ProvenanceStatusRow>{
                      {"@unknown", "broken"}, {"alpha@unknown", "broken"}, {"beta@10", "broken"}, {"notes@2", "ok"}}));
  EXPECT_EQ(collect_client_provenance_rows("claude"), (std::vector<ProvenanceStatusRow>{{"notes@9", "ok"}}));
  EXPECT_TRUE(collect_client_provenance_rows("grok").empty());
}

TEST(StatusValueHelpers, JoinAndNestedStrings) {
  // The number is skipped together with its separator, giving "deb,rpm" and not "deb,,rpm".
  EXPECT_EQ(join_json_strings(json::Array{"deb", 7, "rpm"}), "deb,rpm");
  EXPECT_EQ(join_json_strings(json::Array{1, nullptr}), "");
  const auto value = json::parse(R"({"protocol":{"era":"modern","n":1},"flat":"x"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(nested_json_string(*value, "protocol", "era"), "modern");
  // A value that is not a string, a parent that is not an object, and a root that is not an object
  // all give an empty string rather than an error.
  EXPECT_EQ(nested_json_string(*value, "protocol", "n"), "");
  EXPECT_EQ(nested_json_string(*value, "flat", "x"), "");
  EXPECT_EQ(nested_json_string(json::Value("s"), "protocol", "era"), "");
}

}  // namespace
}  // namespace qm::cli
