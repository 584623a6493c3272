/*
 * Checks how setup state is derived from files and environment, and how it is then worded for
 * people. The fixture writes a manifest, a session with its grants, and client configuration files
 * into a sandbox, and the status functions read them back. Connection state and each tool's
 * credential state are tested separately first, then together in the full status document. The
 * last tests build documents by hand and pass them to the text renderer, which takes an optional
 * set of findings for details the document lacks.
 */
#include "core/setup/setup_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/base/json.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/service/session_refusal.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Grants store this token's fingerprint while client files hold the token itself; signed_in needs
// the two to agree, so both are built from this constant.
constexpr const char* kToken = "qmh_claude_token_1234567890";

// Gives each test a sandbox cut off from the caller's tool settings, plus helpers that write the
// inputs. Each helper replaces its whole file, so a later call in a test discards the earlier
// state.
class SetupStatusTest : public testing::SandboxTest {
 protected:
  // Clears variables that could point at real tools or configuration, and narrows PATH to the
  // sandbox's bin directory, so a command is found there only if a test puts it there.
  void SetUp() override {
    for (const char* name :
         {"QM_CLAUDE_CLI", "QM_GROK_CLI", "CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
          "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH", "QM_LOCAL_BIN", "APPIMAGE", "QM_TEST_TOKEN"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("PATH", sandbox.path("bin"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system"));
  }

  // The extra text is spliced in before the closing brace, so it must be empty or begin with a
  // comma.
  void manifest(const std::string& extra) {
    sandbox.write("state/manifest.json", R"({"url":"https://mesh.example/mcp")" + extra + "}");
  }

  // Expiry is given in seconds from now, so 3600 means one hour left and 0 means expiring at this
  // moment. The grants text follows expires_at directly and needs its own leading comma.
  void session(long long expires_in, const std::string& grants) {
    const long long at = static_cast<long long>(std::time(nullptr)) + expires_in;
    sandbox.write("state/oauth.json", "{\"access_token\":\"a\",\"expires_at\":" + std::to_string(at) + grants + "}");
  }

  // Builds session members for exactly one client. The grant's expiry is a fixed date, apart from
  // the session's own, which lets tests tell which of the two a status reports.
  static std::string grants_for(const std::string& client, const std::string& token) {
    return R"(,"family_id":"fam1","harness_grants":{")" + client +
           R"(":{"grant_id":"g1","expires_at":"2030-01-01T00:00:00Z","token_fingerprint":")" +
           bearer_fingerprint(token) + R"("}})";
  }

  // Returns by value because the map is local to this call. The lookup result is dereferenced
  // unchecked, so the key must be one the map contains.
  static ClientFiles files_of(std::string_view key) {
    const auto map = client_file_map();
    return *find_client(map, key);
  }

  // Compact JSON lets the tests compare member names, order and null values in one string.
  static std::string auth(std::string_view key) {
    return json::write_compact(json::Value(setup_client_auth_status(files_of(key))));
  }
};

TEST_F(SetupStatusTest, ConnectionStateTable) {
  // With token-env the named variable decides the state and no session file is needed: unset and
  // empty both give none, and x gives valid. The origin is the manifest URL without its /mcp path.
  manifest(R"(,"auth":"token-env:QM_TEST_TOKEN")");
  EXPECT_EQ(setup_connection_state(), (SetupConnectionState{"none", "https://mesh.example"}));
  sandbox.set_env("QM_TEST_TOKEN", std::string());
  EXPECT_EQ(setup_connection_state().session, "none");
  sandbox.set_env("QM_TEST_TOKEN", std::string("x"));
  EXPECT_EQ(setup_connection_state().session, "valid");

  manifest("");
  EXPECT_EQ(setup_connection_state(), (SetupConnectionState{"none", ""}));  // no session file: no origin either
  session(3600, "");
  EXPECT_EQ(setup_connection_state(), (SetupConnectionState{"valid", "https://mesh.example"}));
  // Zero seconds left already counts as expired, while one second left, tested below, is still
  // valid.
  session(0, "");
  EXPECT_EQ(setup_connection_state().session, "expired");
  // Inside the refresh margin the session is still signed in: credential
  // resolution refreshes it before it is used.
  session(30, "");
  EXPECT_EQ(setup_connection_state().session, "valid");
  session(1, "");
  EXPECT_EQ(setup_connection_state().session, "valid");
  // A session file without expires_at counts as no session, not as an expired one.
  sandbox.write("state/oauth.json", R"({"access_token":"a"})");
  EXPECT_EQ(setup_connection_state().session, "none");
}

TEST_F(SetupStatusTest, ClientAuthStatusTable) {
  manifest("");
  EXPECT_EQ(auth("claude"), R"({"state":"signed_out","expiresAt":null})");  // no session file

  session(3600, "");
  // A session with no grant members at all gives unsupported_server; once grants exist, a tool
  // without one is merely signed_out.
  EXPECT_EQ(auth("claude"), R"({"state":"unsupported_server","expiresAt":null})");  // no grant data

  session(3600, grants_for("claude", kToken));
  EXPECT_EQ(auth("codex"), R"({"state":"signed_out","expiresAt":null})");                     // no grant for the tool
  // expiresAt is filled from the grant even though the tool is not signed in, because the grant
  // exists and only the header is absent.
  EXPECT_EQ(auth("claude"), R"({"state":"signed_out","expiresAt":"2030-01-01T00:00:00Z"})");  // no header

  struct Case {
    const char* name;
    std::string header;
    const char* state;
  };
  // The scheme matters as well as the token: the right token under Basic is misconfigured. A
  // bearer of only spaces is misconfigured too, not treated like an absent header.
  const Case cases[] = {
      {"matching", std::string("Bearer ") + kToken, "signed_in"},
      {"other_scheme", std::string("Basic ") + kToken, "misconfigured"},
      {"only_spaces", "Bearer    ", "misconfigured"},
      {"other_token", "Bearer qmh_copied_from_elsewhere", "misconfigured"},
  };
  for (const Case& c : cases) {
    sandbox.write("home/.claude.json", R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://mesh.example/mcp",)"
                                       R"("headers":{"Authorization":")" +
                                           c.header + "\"}}}}");
    EXPECT_EQ(auth("claude"), std::string(R"({"state":")") + c.state + R"(","expiresAt":"2030-01-01T00:00:00Z"})")
        << c.name;
  }

  // The service's last answer refused the session: its grants go with it.
  sandbox.write("home/.claude.json", R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://mesh.example/mcp",)"
                                     R"("headers":{"Authorization":"Bearer )" +
                                         std::string(kToken) + "\"}}}}");
  // The header still matches the grant here, so the recorded refusal alone turns the state to
  // signed_out. Recording an acceptance brings signed_in back without touching any file of the
  // tool.
  record_session_refused("credential_invalid");
  EXPECT_EQ(auth("claude"), R"({"state":"signed_out","expiresAt":"2030-01-01T00:00:00Z"})");
  record_session_accepted();
  EXPECT_EQ(auth("claude"), R"({"state":"signed_in","expiresAt":"2030-01-01T00:00:00Z"})");
  // A grant request for the tool whose answer an ended process never
  // recorded: the bearer may be one the service retired.
  sandbox.write("state/pending-harness-grant-claude.json",
                R"({"harness":"claude","family_id":"fam1","recorded_fingerprint":")" + bearer_fingerprint(kToken) +
                    R"(","pid":0})");
  // The header and the grant still agree, yet the unfinished request outweighs that match.
  EXPECT_EQ(auth("claude"), R"({"state":"misconfigured","expiresAt":"2030-01-01T00:00:00Z"})");
  ::unlink(sandbox.path("state/pending-harness-grant-claude.json").c_str());

  // The pending revocation names fam0 while the session belongs to fam1, and it still takes
  // precedence over the tool's matching grant. The grant's expiry is no longer reported either.
  sandbox.write("state/pending-revoke-fam0.json", R"({"url":"https://mesh.example/mcp"})");
  EXPECT_TRUE(pending_family_revocation_exists());
  EXPECT_EQ(auth("claude"), R"({"state":"family_revocation_pending","expiresAt":null})");
}

TEST_F(SetupStatusTest, HermesTokenComesFromTheEnvFile) {
  manifest("");
  session(3600, grants_for("hermes", kToken));
  // The YAML holds a placeholder, not a token, so the comparison with the grant depends on the
  // variable's line in the .env file beside it.
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: https://mesh.example/mcp\n    headers:\n"
                "      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
  EXPECT_EQ(auth("hermes"), R"({"state":"misconfigured","expiresAt":"2030-01-01T00:00:00Z"})");  // no key line
  sandbox.write("home/.hermes/.env", std::string("OTHER=1\nMCP_QUILL_MESH_API_KEY=") + kToken + "\n");
  EXPECT_EQ(auth("hermes"), R"({"state":"signed_in","expiresAt":"2030-01-01T00:00:00Z"})");
}

TEST_F(SetupStatusTest, DocumentAndText) {
  manifest("");
  session(3600, "");
  // This record has no completed_without_tools member, and the completion section below still
  // reports no_tools as false.
  sandbox.write("state/setup.json", R"({"schema":1,"clients":"claude","completed_at":"2026-01-01T00:00:00Z"})");
  const std::string claude = sandbox.write("bin/claude", "#!/bin/sh\n");
  ::chmod(claude.c_str(), 0755);
  // With the managed block in place, the reason expected below names just the MCP entry and the
  // skill.
  sandbox.write("home/.claude/CLAUDE.md",
                "# >>> quill-mesh devkit (managed) >>>\nx\n# <<< quill-mesh devkit (managed) <<<\n");

  const json::Object doc = cmd_setup_status();
  std::string keys;
  // Joins the keys in document order, so a reordered, added or dropped section fails the test.
  for (const auto& [k, v] : doc) keys += std::string(k) + ",";
  EXPECT_EQ(keys, "schema,authentication,exposure,migration,completion,tools,");
  EXPECT_EQ(json::write_compact(*doc.find("authentication")),
            R"({"state":"valid","origin":"https://mesh.example","revocation":"none"})");
  EXPECT_EQ(json::write_compact(*doc.find("completion")),
            R"({"complete":true,"no_tools":false,"completed_at":"2026-01-01T00:00:00Z","clients":"claude"})");
  const json::Array& tools = doc.find("tools")->as_array();
  ASSERT_EQ(tools.size(), 6U);
  const std::string first = json::write_compact(tools[0]);
  // The executable in bin supplies the path evidence and cli_available; codex has neither and is
  // not_detected. Both report unsupported_server because the session carries no grants.
  EXPECT_EQ(first, R"({"tool":"claude","state":"repairable","evidence":["path"],"cli_available":true,)"
                   R"("credential":{"state":"unsupported_server","expiresAt":null},)"
                   R"("reason":"the MCP entry is missing; the built-in skill is missing"})");
  // A tool that is not detected has no reason member at all, rather than an empty one.
  EXPECT_EQ(json::write_compact(tools[1]),
            R"({"tool":"codex","state":"not_detected","evidence":[],"cli_available":false,)"
            R"("credential":{"state":"unsupported_server","expiresAt":null}})");

  const std::string text = setup_status_text(doc);
  // The prefix stops at the exposure label, leaving its value open; the lines after it are
  // searched for separately.
  EXPECT_TRUE(text.starts_with("Quillmesh setup status\n  authentication: valid https://mesh.example\n  exposure: "))
      << text;
  EXPECT_NE(text.find("\n  migration pending: false\n  setup complete: true\n  claude: repairable\n"
                      "    the MCP entry is missing; the built-in skill is missing\n  codex: not_detected\n"),
            std::string::npos)
      << text;
}

// The command missing from PATH is not called broken; another program in
// its place is.
TEST(SetupStatusText, ACommandMissingFromPathIsNotBroken) {
  // State and detail are the same in both rounds, so the wording can depend only on the conflict
  // flag.
  for (const bool conflict : {false, true}) {
    json::Object doc;
    doc.push_back(
        "exposure",
        json::Object{{"state", "broken"}, {"detail", "quillmesh does not resolve on PATH"}, {"conflict", conflict}});
    EXPECT_NE(setup_status_text(doc).find(conflict ? "  exposure: broken (quillmesh does not resolve on PATH)\n"
                                                   : "  exposure: not on PATH (quillmesh does not resolve on PATH)\n"),
              std::string::npos)
        << setup_status_text(doc);
  }
}

// A configured tool whose credential cannot be counted on is told why and
// what repairs it; a refused session is told on the authentication line.
TEST(SetupStatusText, CredentialIssuesAreWordedWithTheirRepair) {
  json::Object doc;
  doc.push_back("authentication", json::Object{{"state", "valid"}, {"origin", "https://mesh.example"}});
  json::Array tools;
  // All four tools get the same document entry, so any difference between their lines must come
  // from the findings.
  for (const char* tool : {"claude", "codex", "grok", "hermes"}) {
    tools.emplace_back(json::Object{{"tool", tool},
                                    {"state", "configured"},
                                    {"credential", json::Object{{"state", "signed_out"}, {"expiresAt", nullptr}}}});
  }
  doc.push_back("tools", std::move(tools));
  SetupStatusFindings findings;
  // The choice is repeated as the client list in the suggested commands. Leaving hermes out of
  // both the choice and the issues selects the wording that suggests no command.
  findings.choice = "claude,codex,grok";
  findings.credential_issues = {{"claude", ToolCredentialIssue::missing},
                                {"codex", ToolCredentialIssue::may_be_replaced},
                                {"grok", ToolCredentialIssue::not_live}};
  const std::string text = setup_status_text(doc, findings);
  for (const char* line :
       {"  authentication: valid https://mesh.example\n",
        "  claude: configured, but it holds no Quillmesh credential yet; run 'quillmesh setup apply --clients "
        "claude,codex,grok' to give it one\n",
        "  codex: configured, but its Quillmesh credential may have been replaced at the service: a quillmesh command "
        "asked for a new one and did not record the answer; run 'quillmesh setup apply --clients claude,codex,grok' "
        "to give it a new one\n",
        "  grok: configured, but its Quillmesh credential is not the one the service issued for it last; run "
        "'quillmesh login --install-clients claude,codex,grok' to give it a new one\n",
        // Not chosen, yet configured with no grant: said plainly, not as a signed-out user.
        "  hermes: configured, but without a working Quillmesh credential (none is recorded for it)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The raw state name must not leak into the text, although every tool entry carries it.
  EXPECT_EQ(text.find("signed_out"), std::string::npos) << text;

  // The document still says valid, so the refusal in the findings has to override it on the
  // authentication line, with the origin kept.
  findings.session_refused = "credential_invalid";
  // Claude is still in the choice, but the advice changes from setup apply to login, because the
  // session itself was refused.
  findings.credential_issues = {{"claude", ToolCredentialIssue::session_refused}};
  const std::string refused = setup_status_text(doc, findings);
  EXPECT_NE(refused.find("  authentication: refused by the service (credential_invalid) https://mesh.example; run "
                         "'quillmesh login' to sign in again\n"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("  claude: configured, but the service refused the sign-in session, and its Quillmesh "
                         "credential with it; run 'quillmesh login' to sign in again\n"),
            std::string::npos)
      << refused;
}

TEST(SetupStatusText, MissingFieldsPrintEmptyOrNull) {
  // Exposure, migration, completion and tools are left out on purpose. Absent texts print as
  // nothing, which leaves the bare parentheses and the space after none; absent flags print null,
  // and without tools no tool lines follow.
  json::Object doc;
  doc.push_back("schema", 1);
  doc.push_back("authentication", json::Object{{"state", "none"}, {"origin", ""}});
  EXPECT_EQ(setup_status_text(doc),
            "Quillmesh setup status\n  authentication: none \n  exposure:  ()\n  migration pending: null\n"
            "  setup complete: null\n");
}

}  // namespace
}  // namespace qm
