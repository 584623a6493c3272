// Tests of `skills list` against the service double's skill registry.
#include "cli/commands/skills/skills_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/tests/skills_fixture.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/skills/skill_provenance.hpp"

namespace qm::cli {
namespace {

// Runs `skills list` against the registry double and compares its JSON document, text table and
// error text. SetUp leaves one installed tool, claude, and one registry skill, demo, whose codex
// state is installing. A test then shapes the local side with files and provenance records, or the
// remote side by overriding `/api/skills`, before it calls run(). The last test leaves the command
// out and calls the provenance check directly.
class SkillsList : public SkillsSandbox {
 protected:
  // The base SetUp must run first: put_skill needs the registry it creates, and install_tools
  // writes into its sandbox.
  void SetUp() override {
    SkillsSandbox::SetUp();
    install_tools({"claude"});
    put_skill("demo", "1.0", "sha256:one", {{"SKILL.md", "# Demo\n"}}, {{"codex", "installing"}});
  }
  void record(std::string_view slug, std::string_view client, const std::string& json) {
    // The path comes from the product code, so the record lands where the command looks for it.
    // sandbox.write takes a path relative to the sandbox root, so the root and the slash after it
    // are cut off: a root of 6 characters leaves the text from index 7.
    const std::string path = service::skill_provenance_path(slug, client);
    sandbox.write(path.substr(sandbox.root().size() + 1), json);
  }
};

TEST_F(SkillsList, JsonDocumentLayoutAndClientEntries) {
  sandbox.write("home/.claude/skills/demo/SKILL.md", "x");
  // The codex record names a root in claude's directory, and the file written above makes it
  // intact. Its hash equals the registry's while its version, 0.9, does not. Claude has the same
  // file but no record, which is why its local_origin below stays `none`.
  record("demo", "codex",
         R"({"version":"0.9","content_hash":"sha256:one","root":")" + sandbox.home() +
             R"(/.claude/skills/demo","files":"SKILL.md","installed_at":"2026-01-01T00:00:00+00:00"})");
  const CommandOutput out = run({"skills", "list", "--json"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const std::string& doc = out.stdout_text;
  // The port differs from run to run, so the comparison stops before it and the next one resumes
  // at the quote after it.
  EXPECT_TRUE(doc.starts_with("{\n  \"schema\": 1,\n  \"api_base\": \"http://127.0.0.1:")) << doc;
  EXPECT_NE(doc.find("\",\n  \"workspace\": \"\",\n  \"skills\": [\n    {\"slug\":\"demo\",\"name\":\"Demo\","
                     "\"source\":\"managed_document\",\"version\":\"1.0\",\"content_hash\":\"sha256:one\","
                     "\"clients\":{\"claude\":{\"state\":\"available\""),
            std::string::npos)
      << doc;
  // The three braces close the last client entry, the clients object and the skill, all on the
  // skill's single line.
  EXPECT_TRUE(doc.ends_with("}}}\n  ]\n}\n")) << doc;

  // ordered_json keeps the order of the document. Plain json sorts its keys, which would make the
  // order checks below meaningless.
  const auto json = nlohmann::ordered_json::parse(doc);
  const auto& clients = json["skills"][0]["clients"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : clients.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "opencode", "grok", "hermes", "openclaw"}));
  std::size_t i = 0;
  for (const auto& [key, value] : clients["claude"].items()) EXPECT_EQ(key, kSkillClientEntryKeys[i++]);
  // The loop checks the order only; this count fails when the entry ends before the last expected
  // key.
  EXPECT_EQ(i, std::size(kSkillClientEntryKeys));
  EXPECT_EQ(clients["claude"]["local_origin"], "none");
  EXPECT_EQ(clients["claude"]["tool_detected"], true);
  EXPECT_EQ(clients["codex"]["tool_detected"], false);
  // Installing with an intact record: a pending intent and an update, although the hashes match.
  EXPECT_EQ(clients["codex"]["local_origin"], "hub");
  EXPECT_EQ(clients["codex"]["pending_intent"], true);
  EXPECT_EQ(clients["codex"]["update_available"], true);
  // The pinned version is the one in the local record, not the registry's 1.0.
  EXPECT_EQ(clients["codex"]["pinned"]["version"], "0.9");
  EXPECT_TRUE(clients["grok"]["failure_reason"].is_null());
}

TEST_F(SkillsList, TextTable) {
  const CommandOutput out = run({"skills", "list"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // Cuts out the port, which is needed to build the expected title. The address starts at index 25
  // and its 10 characters end before index 35; with a five-digit port the bracket is at 40, and 40
  // - 25 - 10 gives the length 5.
  const std::string origin =
      "http://127.0.0.1:" + out.stdout_text.substr(out.stdout_text.find("127.0.0.1:") + 10,
                                                   out.stdout_text.find(')') - out.stdout_text.find("127.0.0.1:") - 10);
  // The full text is compared, so column widths count. The two client orders differ: the table
  // puts opencode before grok, the install hint grok before opencode.
  EXPECT_EQ(out.stdout_text,
            "Workspace skills (" + origin +
                "):\n\n"
                "  SKILL                    VERSION        CLAUDE             CODEX              OPENCODE           "
                "GROK               HERMES             OPENCLAW           NAME\n"
                "  demo                     1.0            available          installing         available          "
                "available          available          available          Demo\n"
                "\nInstall with: quillmesh skills install <slug> "
                "[--clients claude,codex,grok,opencode,hermes,openclaw]\n");
}

TEST_F(SkillsList, ShortLinesBuiltinCopyAndBadSource) {
  // Mixes CRLF and LF line ends, both of which must parse. The dashes in the quillmesh row stand
  // for a missing version and hash and come out as null. The `builtin` in the last field of x must
  // not make that skill bundled.
  registry->override_get(
      "/api/skills", testing::DoubleResponse::text(200,
                                                   "qm-skills 1\r\nskill\tquillmesh\t-\t-\tavailable\tavailable\tQ\r\n"
                                                   "skill\tx\t2\th\tavailable\tavailable\tX\t\t\tbuiltin\r\n"
                                                   // Fewer than seven fields: not a skill of the listing.
                                                   "skill\ttruncated\t1\th\tavailable\tavailable\r\n"
                                                   "skill\r\n"
                                                   "other\tline\n"));
  // A copy without a record counts as `builtin` for this slug, whereas the unrecorded demo copy in
  // the first test has the origin `none`.
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x");
  const CommandOutput out = run({"skills", "list", "--json"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto json = nlohmann::json::parse(out.stdout_text);
  // Of the five rows only the two with at least seven fields remain; the assertion also guards the
  // indexing below.
  ASSERT_EQ(json["skills"].size(), 2u);
  const auto& q = json["skills"][0];
  EXPECT_EQ(q["source"], "bundled");
  EXPECT_TRUE(q["version"].is_null());
  EXPECT_TRUE(q["content_hash"].is_null());
  // The local copy decides `state`, while `registry_state` keeps the registry's answer; here the
  // two disagree and reconciliation is required.
  EXPECT_EQ(q["clients"]["claude"]["state"], "installed");
  EXPECT_EQ(q["clients"]["claude"]["registry_state"], "available");
  EXPECT_EQ(q["clients"]["claude"]["local_origin"], "builtin");
  EXPECT_EQ(q["clients"]["claude"]["reconciliation_required"], true);
  EXPECT_EQ(q["clients"]["hermes"]["registry_state"], "available");
  EXPECT_EQ(q["clients"]["codex"]["local_origin"], "none");
  EXPECT_EQ(json["skills"][1]["source"], "managed_document");
}

TEST_F(SkillsList, EmptyListing) {
  registry->override_get("/api/skills", testing::DoubleResponse::text(200, "qm-skills 1\n"));
  const CommandOutput json = run({"skills", "list", "--json"});
  EXPECT_TRUE(json.stdout_text.ends_with("\"workspace\": \"\",\n  \"skills\": [\n  ]\n}\n")) << json.stdout_text;
  EXPECT_TRUE(nlohmann::json::parse(json.stdout_text)["skills"].empty());
  const CommandOutput text = run({"skills", "list"});
  // The table with one skill has six line ends: title, blank, header, row, blank and hint. Without
  // the row five are left.
  EXPECT_EQ(std::count(text.stdout_text.begin(), text.stdout_text.end(), '\n'), 5);
}

TEST_F(SkillsList, Failures) {
  struct Case {
    testing::DoubleResponse response;
    std::string error;
  };
  // The text the server sends with the 500 is not repeated to the user; only the status is.
  const Case cases[] = {
      {testing::DoubleResponse::text(500, "error: registry offline\n"),
       "error: skill registry list failed: HTTP 500\n"},
      {testing::DoubleResponse::text(401, ""),
       "error: OAuth session was revoked or is no longer authorized for the skill registry; run 'quillmesh login'.\n"},
      {testing::DoubleResponse::text(404, ""),
       "error: the service has no skill registry (HTTP 404).\n         Sign in to the right server with 'quillmesh "
       "login --server https://<host>/mcp'.\n"},
      {testing::DoubleResponse::text(200, "qm-skills 2\n"),
       "error: unexpected response from the skill registry (not an qm-skills v1 listing).\n"},
  };
  for (const Case& c : cases) {
    registry->override_get("/api/skills", c.response);
    EXPECT_EQ(run({"skills", "list"}), (CommandOutput{"", c.error, 1}));
    // A failed listing prints plain text on stderr even with --json, unlike the flag error below,
    // which becomes a JSON document on stdout.
    EXPECT_EQ(run({"skills", "list", "--json"}), (CommandOutput{"", c.error, 1}));
  }
  EXPECT_EQ(run({"skills", "list", "--all"}), (CommandOutput{"", "error: unknown flag for skills list: --all\n", 2}));
  const CommandOutput json = run({"skills", "list", "--json", "--all"});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(json.stdout_text)["error"], "error: unknown flag for skills list: --all");
  // The last override is still in place and would give exit code 1. The 2 shows that a missing
  // token ends the run before that answer matters.
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  EXPECT_EQ(run({"skills", "list"}).exit_code, 2);
}

TEST_F(SkillsList, ProvenanceFilesIntactCountsEmptyPieces) {
  sandbox.write("home/skill/a.md", "a");
  sandbox.write("home/skill/b.md", "b");
  // The `files` string is left open here so that each record can close it with its own list.
  const std::string base = R"({"root":")" + sandbox.home() + R"(/skill","files":")";
  record("demo", "claude", base + R"(a.md;b.md"})");
  const std::string path = service::skill_provenance_path("demo", "claude");
  EXPECT_TRUE(skills::provenance_files_intact(path));
  // Both files exist throughout, so only the extra semicolon changes the result: `a.md;b.md;`
  // splits into two names and an empty piece, and the empty piece fails the check.
  record("demo", "claude", base + R"(a.md;b.md;"})");
  EXPECT_FALSE(skills::provenance_files_intact(path));
  record("demo", "claude", base + R"(a.md;;b.md"})");
  EXPECT_FALSE(skills::provenance_files_intact(path));
}

}  // namespace
}  // namespace qm::cli
