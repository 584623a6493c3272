/*
 * Checks what setup apply reports and remembers: its messages, the tools that still lack a usable
 * credential, and the stored setup record. The credential test takes one tool through an accepted,
 * a refused, a pending and a user-owned bearer, with the state kept in sandbox files and read back
 * by the calls under test. Its steps depend on their order, because the session answer that one
 * call records decides what the next query returns. The record test writes nearly equal records
 * and compares the stored text.
 */
#include "core/setup/setup_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/release/checksum.hpp"
#include "core/service/session_refusal.hpp"
#include "core/setup/credential_transaction.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(SetupApplyTexts, MissingToolsMessageNamesEveryTool) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {{"codex"}, "Codex is not installed on this machine; install Codex, then run setup plan again"},
      {{"codex", "grok"}, "Codex and Grok are not installed on this machine; install them, then run setup plan again"},
      {{"codex", "grok", "hermes"},
       "Codex, Grok and Hermes are not installed on this machine; install them, then run setup plan again"},
  };
  // The number of keys picks the wording: one gives "is not installed ... install Codex", two or
  // more give "are not installed ... install them". The last name is joined with "and" and no
  // comma before it, so three keys read "Codex, Grok and Hermes".
  for (const Case& c : cases) EXPECT_EQ(missing_tools_message(c.keys), c.message);
}

TEST(SetupApplyTexts, TextReportListsActionsAndWarnings) {
  SetupApplySummary summary;
  summary.actions.push_back(PlanChange{"/h/.codex/config.toml", "add the MCP entry", "add", "mcp", "codex"});
  summary.warnings = {"harness credential for codex deferred until sign-in"};
  // Given as codex, claude but printed as claude,codex: the report does not follow the order of
  // the list.
  summary.clients = {"codex", "claude"};
  EXPECT_EQ(setup_apply_text(summary),
            "Quillmesh setup apply\n  clients: claude,codex\n  add /h/.codex/config.toml: add the MCP entry\n"
            "  warn harness credential for codex deferred until sign-in\n  ok Setup is complete.\n");
  summary.clients.clear();
  summary.actions.clear();
  summary.warnings.clear();
  EXPECT_EQ(setup_apply_text(summary), "Quillmesh setup apply\n  clients: none\n  ok Setup is complete.\n");
}

// The completion counts a tool set up only while its credential can be
// counted on: not after the service refused the session, nor while a grant
// request for it has no recorded answer. A bearer nothing records is the
// user's own entry, which is none of the setup's business.
class SetupApplyCompletion : public testing::SandboxTest {
 protected:
  void SetUp() override {
    testing_homes();
    sandbox.write("state/manifest.json", R"({"url":"https://mesh.example/mcp","clients":"claude"})");
    sandbox.write("state/oauth.json", R"({"access_token":"a","family_id":"fam1","harness_grants":{}})");
    // The bearer in the configuration and the one on record must be the same token. Without the
    // second call the entry would count as the user's own, and the test would no longer start from
    // a credential that setup answers for.
    claude_bearer("qmh_claude");
    testing::record_issued_bearer("claude", "qmh_claude");
  }
  void claude_bearer(const std::string& token) {
    sandbox.write("home/.claude.json", R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://mesh.example/mcp",)"
                                       R"("headers":{"Authorization":"Bearer )" +
                                           token + R"("}}}})");
  }
  void testing_homes() {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
};

TEST_F(SetupApplyCompletion, ACredentialThatCannotBeCountedOnLeavesTheSetupUnfinished) {
  const std::vector<std::string> claude{"claude"};
  const std::string url = "https://mesh.example/mcp";
  EXPECT_TRUE(tools_without_credential(claude, url).empty());

  SetupApplySummary summary;
  summary.clients = claude;
  // Here the warning is what carries the refusal. The answer drawn from the summary is stored,
  // which is why the next query lists claude although its configuration and bearer are the same as
  // before.
  summary.warnings = {harness_provision_warning("claude", "unauthorized")};
  EXPECT_TRUE(record_session_answer_of(summary)) << "a grant refused as unauthorized refuses the session";
  EXPECT_EQ(tools_without_credential(claude, url), claude);
  summary.warnings.clear();
  summary.credential_outcomes = {{"claude", "provisioned"}};
  EXPECT_FALSE(record_session_answer_of(summary)) << "a grant issued accepts it again";
  EXPECT_TRUE(tools_without_credential(claude, url).empty());

  // The request names the family of the stored session and the first 16 hex digits of the SHA-256
  // of the bearer now in the configuration, so the missing answer concerns this very bearer.
  sandbox.write("state/pending-harness-grant-claude.json",
                R"({"harness":"claude","family_id":"fam1","recorded_fingerprint":")" +
                    sha256_hex("qmh_claude").substr(0, 16) + R"(","pid":0})");
  EXPECT_EQ(tools_without_credential(claude, url), claude);

  // The user's own token at the same address: kept, and no tool of ours
  // lacks a credential, whatever the session's state.
  claude_bearer("qmh_users_own");
  EXPECT_TRUE(tools_without_credential(claude, url).empty());
  record_session_refused("unauthorized");
  EXPECT_TRUE(tools_without_credential(claude, url).empty());

  // Filled in by hand, since the last query named no tool. A missing credential takes the
  // completion line away, and the refused session puts the login step before the repeated apply,
  // which names the tool concerned.
  summary.credential_missing = claude;
  summary.session_refused = true;
  const std::string text = setup_apply_text(summary);
  EXPECT_EQ(text.find("Setup is complete."), std::string::npos) << text;
  EXPECT_NE(text.find("the service refused the sign-in session; run 'quillmesh login', then 'quillmesh setup apply "
                      "--clients claude'"),
            std::string::npos)
      << text;
}

class SetupRecordRewrite : public testing::SandboxTest {};

TEST_F(SetupRecordRewrite, UnchangedRecordKeepsItsTimeAndChangedOneIsRewritten) {
  const SetupRecord first{"codex", "2026-01-01T00:00:00Z", "0.5.92", "", false};
  ASSERT_TRUE(write_setup_record_if_changed(first));
  const std::string stored = sandbox.read("state/setup.json");
  SetupRecord later = first;
  later.completed_at = "2026-02-02T00:00:00Z";
  // Only the time differs, so the call reports success without changing the stored text. A
  // repeated setup therefore keeps the time of the first completion.
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_EQ(sandbox.read("state/setup.json"), stored);
  later.clients = "";
  // A different tool list makes the record a new one, and now the later time goes into the file
  // with it.
  later.completed_without_tools = true;
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_NE(sandbox.read("state/setup.json").find("2026-02-02T00:00:00Z"), std::string::npos);
  // A record of another schema counts as absent.
  sandbox.write("state/setup.json", R"({"schema":2,"clients":"","completed_at":"x"})");
  ASSERT_TRUE(write_setup_record_if_changed(later));
  EXPECT_NE(sandbox.read("state/setup.json").find("\"schema\": 1"), std::string::npos)
      << sandbox.read("state/setup.json");
}

}  // namespace
}  // namespace qm
