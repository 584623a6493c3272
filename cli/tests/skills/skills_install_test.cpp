// Tests of `skills install` and `skills retry` against the service double's
// skill registry: the per-client install with its reports, provenance and
// stale-file removal, the tool pre-flight, the JSON result and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/commands/skills/skills.hpp"
#include "cli/tests/skills_fixture.hpp"
#include "core/clients/surfaces/client_choice.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Runs the real `skills install` and `skills retry` commands through `run` and checks three things
// afterwards: the text or JSON the command gave, the files in the sandbox home and state
// directory, and the reports the registry received. A test starts with Claude and Codex installed
// and skill `demo` 1.0 published. One that needs other content publishes `demo` again, which
// replaces the first. Failures are arranged through `QM_SKILLS_TEST_*` variables, registry
// overrides or files planted in the sandbox.
class SkillsInstall : public SkillsSandbox {
 protected:
  // GoogleTest calls the most derived `SetUp`, so the base class's preparation would not happen
  // without the explicit call.
  void SetUp() override {
    SkillsSandbox::SetUp();
    // Grok and Hermes are left out on purpose: the pre-flight and skip tests depend on their being
    // missing.
    install_tools({"claude", "codex"});
    // One file sits in a subdirectory, so installs must create `docs` too. The hash is plain text
    // that the record must repeat as it is.
    put_skill("demo", "1.0", "sha256:one", {{"SKILL.md", "# Demo\n"}, {"docs/guide.md", "guide\n"}});
  }
};

// The full successful path for two clients, checked in the output, the files, the reports, the
// provenance record, the manifest and the Codex guidance block.
TEST_F(SkillsInstall, InstallsReportsAndRecordsEachClient) {
  // Codex is set up for Quillmesh, so its guidance block lists the skill.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "codex"}));
  const CommandOutput out = run({"skills", "install", "demo", "--clients", "claude,codex"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, "");
  const std::string claude_dir = home(".claude/skills/demo");
  // Codex reads skills from `.agents/skills`, while its guidance block lives in
  // `.codex/AGENTS.md`, so the two paths differ.
  const std::string codex_dir = home(".agents/skills/demo");
  const std::string agents = home(".codex/AGENTS.md");
  // The whole text is compared, which also fixes the order: the clients follow the `--clients`
  // list, and for Codex the guidance refresh is printed before its `ok` line. Claude has no such
  // refresh.
  EXPECT_EQ(out.stdout_text, "Installing skill 'demo' (1.0)\n\n  claude:\n  ok   installed demo@1.0 -> " + claude_dir +
                                 "\n\n  codex:\n  refreshed Installed-Skills context block in " + agents +
                                 "\n  ok   installed demo@1.0 -> " + codex_dir + "\n\nSkill install complete.\n");
  EXPECT_EQ(sandbox.read("home/.claude/skills/demo/docs/guide.md"), "guide\n");
  // A client is finished before the next one begins: its `installing` report and its outcome come
  // as a pair.
  EXPECT_EQ(registry->report_states(),
            (std::vector<std::string>{"claude:installing", "claude:installed", "codex:installing", "codex:installed"}));

  // The installed report, read back with an independent parser.
  const auto installed = nlohmann::json::parse(registry->reports()[1].body);
  // Index 1 is `claude:installed`, the second of the four reports, so the root is Claude's
  // directory and not the Codex one.
  EXPECT_EQ(installed["root"], claude_dir);
  // The report carries the files as an array in the order they were published; the record below
  // joins the same names with `;`.
  EXPECT_EQ(installed["files"], nlohmann::json::array({"SKILL.md", "docs/guide.md"}));
  EXPECT_EQ(installed["machine_id"], machine_id);
  EXPECT_EQ(installed["machine_label"], "test-host");

  // The record, byte for byte apart from the time.
  const std::string record = sandbox.read("state/skills/demo.claude.provenance");
  // The braces are escaped because they would otherwise be repetition operators, and the digits
  // are doubly escaped, once for C++ and once for the regex. Just the time is left open, in UTC
  // form with a closing `Z`.
  const std::regex layout(
      "\\{\n  \"schema\": 1,\n  \"slug\": \"demo\",\n  \"client\": \"claude\",\n  \"version\": \"1.0\",\n"
      "  \"content_hash\": \"sha256:one\",\n  \"root\": \"" +
      claude_dir + "\",\n  \"files\": \"SKILL.md;docs/guide.md\",\n  \"machine_id\": \"" + machine_id +
      "\",\n  \"machine_label\": \"test-host\",\n  \"installed_at\": "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n  \"installed_by\": \"named\"\n\\}\n");
  // `regex_match` must cover the whole text, so an added field, a changed order or a lost final
  // newline fails here, where a search would let it pass.
  EXPECT_TRUE(std::regex_match(record, layout)) << record;

  const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
  // The manifest key is built from the slug and the client, and the value holds the state and the
  // version.
  EXPECT_EQ(manifest["skill_demo_claude"], "installed@1.0");
  EXPECT_EQ(manifest["skill_demo_codex"], "installed@1.0");
  EXPECT_NE(sandbox.read("home/.codex/AGENTS.md")
                .find("- `demo` (version 1.0) \u2014 read `~/.agents/skills/demo/SKILL.md` and follow it.\n"),
            std::string::npos);
}

// When the registry already has the client as installed, announcing `installing` is left out, but
// the closing report is still sent.
TEST_F(SkillsInstall, RegistryStateInstalledSkipsOnlyTheInstallingReport) {
  // Replaces the `demo` of `SetUp` with one whose registry state for Claude is already
  // `installed`.
  put_skill("demo", "1.0", "sha256:one", {{"SKILL.md", "x\n"}}, {{"claude", "installed"}});
  const CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(registry->report_states(), (std::vector<std::string>{"claude:installed"}));
}

// Stale files are those the previous record lists and the new version lacks. A file that no record
// lists belongs to the user and stays.
TEST_F(SkillsInstall, ReinstallRemovesOnlyStaleFiles) {
  put_skill("demo", "1.0", "h1", {{"SKILL.md", "one\n"}, {"docs/old.md", "old\n"}, {"keep.md", "k\n"}});
  // This install writes the record that the later ones compare with; without it nothing would
  // count as stale.
  ASSERT_EQ(run({"skills", "install", "demo", "--clients", "claude"}).exit_code, 0);
  // Put into the skill directory after the install, so the record does not know it.
  sandbox.write("home/.claude/skills/demo/mine.md", "user file\n");

  // The same content again removes nothing.
  CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
  EXPECT_EQ(out.stdout_text.find("stale"), std::string::npos);

  // The record lists `SKILL.md`, `docs/old.md` and `keep.md`; version 2.0 has `SKILL.md` and
  // `keep.md`. The difference is `docs/old.md`, hence the count of 1 below.
  put_skill("demo", "2.0", "h2", {{"SKILL.md", "two\n"}, {"keep.md", "k\n"}});
  out = run({"skills", "install", "demo", "--clients", "claude"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  removing 1 stale file(s) from the previous version\n"), std::string::npos);
  // Checks the directory and not just the file: `docs` became empty when `old.md` went, so it is
  // removed as well.
  EXPECT_FALSE(exists(".claude/skills/demo/docs"));
  EXPECT_EQ(sandbox.read("home/.claude/skills/demo/SKILL.md"), "two\n");
  EXPECT_EQ(sandbox.read("home/.claude/skills/demo/mine.md"), "user file\n");
}

// A record can point to a directory other than the current one. Its files are cleaned up there if
// the path looks like this skill's directory for the client, and are left alone otherwise.
TEST_F(SkillsInstall, RecordWithAnotherRootHasItsFilesRemovedThereOnlyWhenItIsASkillDirectory) {
  // A former home of the tool: all its recorded files go.
  const std::string former = sandbox.path("old-home/.claude/skills/demo");
  // The path still ends in `.claude/skills/demo`, as a skill directory does, though it lies under
  // a different home.
  sandbox.write("old-home/.claude/skills/demo/SKILL.md", "old\n");
  // Overwrites Claude's record with a minimal one, so that the next install takes `root` for the
  // place of the previous copy.
  const auto record = [&](const std::string& root) {
    sandbox.write("state/skills/demo.claude.provenance",
                  nlohmann::json({{"schema", 1}, {"root", root}, {"files", "SKILL.md"}}).dump());
  };
  record(former);
  CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // `SKILL.md` is also part of the new version, but that copy is written under the current home.
  // At the former root even a file of the same name is stale, and the emptied directory goes with
  // it.
  EXPECT_FALSE(fs::exists(former));

  // A tampered root elsewhere is refused, and its files stay.
  sandbox.write("precious/SKILL.md", "keep\n");
  // The install above wrote a fresh record with the current root, so the foreign root has to be
  // planted again.
  record(sandbox.path("precious"));
  out = run({"skills", "install", "demo", "--clients", "claude"});
  // Refusing the old root is a warning; the new copy is installed and the command succeeds.
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("it is not a skill directory for demo"), std::string::npos) << out.stderr_text;
  EXPECT_EQ(sandbox.read("precious/SKILL.md"), "keep\n");
}

// Three ways in which writing can fail. In all of them the command exits with 1 and the registry
// gets `failed` after `installing`; the retry hint is given for skill files but not for the
// provenance record.
TEST_F(SkillsInstall, FailedWritesGiveTheFailedReportAndTheRetryHint) {
  const std::string dir = home(".claude/skills/demo");
  struct Case {
    const char* name;
    // A function and not a value, because the failure has to be set up inside the loop, after the
    // previous case has been cleared away.
    std::function<void()> arrange;
    std::string fail_line;
    bool retry_hint;
  };
  // In the planted link case `docs` points out of the skill directory, so writing `docs/guide.md`
  // would land in `elsewhere`. The install has to fail instead of following the link.
  const Case cases[] = {
      {"second file", [&] { sandbox.set_env("QM_SKILLS_TEST_FAIL_WRITE", "2"); },
       "  FAIL demo (claude): could not write skill files under " + dir + "\n", true},
      {"planted link",
       [&] {
         fs::create_directories(dir);
         fs::create_directory_symlink(sandbox.path("elsewhere"), dir + "/docs");
       },
       "  FAIL demo (claude): could not write skill files under " + dir + "\n", true},
      {"provenance rename", [&] { sandbox.set_env("QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME", "1"); },
       "  FAIL demo (claude): could not record install provenance under " + sandbox.state_dir() + "/skills\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before `arrange`, which may build its link inside this directory. `remove_all`
    // deletes a symbolic link itself and does not follow it.
    fs::remove_all(dir);
    fs::create_directories(sandbox.path("elsewhere"));
    c.arrange();
    // No client state is given, so the install starts with its `installing` report, which the
    // checks below count on.
    registry->put(testing::RegistrySkill{
        .slug = "demo",
        .version = "1.0",
        .content = testing::skill_content_text("1.0", "h", {{"SKILL.md", "s\n"}, {"docs/guide.md", "g\n"}})});
    // Reports add up over the cases: the count is 0 before the first, 2 before the second and 4
    // before the third. The offset picks out this run's pair.
    const auto before = registry->reports().size();
    const CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_text.find(c.fail_line), std::string::npos) << out.stderr_text;
    // Compares presence with the expected flag, so a hint that appears in the provenance case
    // fails just as a missing one does in the others.
    EXPECT_EQ(out.stdout_text.find("fix the path/permissions, then: quillmesh skills retry demo --clients claude") !=
                  std::string::npos,
              c.retry_hint);
    EXPECT_TRUE(out.stdout_text.ends_with("Skill install finished with failures \u2014 see diagnostics above.\n"));
    const auto states = registry->report_states();
    // An `ASSERT`, because the two lines after it index into the vector and would read past its
    // end if a report were missing.
    ASSERT_EQ(states.size(), before + 2);
    EXPECT_EQ(states[before], "claude:installing");
    EXPECT_EQ(states[before + 1], "claude:failed");
    EXPECT_FALSE(fs::exists(sandbox.path("elsewhere/guide.md")));
    // Both variables are unset whichever case ran; otherwise one case's failure would carry over
    // into the next.
    for (const char* name : {"QM_SKILLS_TEST_FAIL_WRITE", "QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // Drops any record, so that the next case starts as a first install. `fs::remove` just returns
    // false when the file does not exist.
    fs::remove(sandbox.state_dir() + "/skills/demo.claude.provenance");
  }
}

// The guidance block is secondary to an install: failing to write it prints an error but leaves
// the exit code at 0. `skills uninstall` treats the same failure as its own and exits with 1.
TEST_F(SkillsInstall, FailedGuidanceCommitDoesNotFailTheInstall) {
  // Codex has to be a chosen tool, or no block would be attempted and the arranged failure would
  // not be reached.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"codex"}));
  sandbox.set_env("QM_SKILLS_TEST_FAIL_COMMIT", home(".codex/AGENTS.md"));
  const CommandOutput out = run({"skills", "install", "demo", "--clients", "codex"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "error: could not write guidance block to " + home(".codex/AGENTS.md") + "\n");
  EXPECT_FALSE(exists(".codex/AGENTS.md"));
}

// A tool named with `--clients` must be installed. One missing tool refuses the whole command
// before the registry is asked, even for the tools that are there.
TEST_F(SkillsInstall, PreflightRejectsExplicitMissingToolsBeforeAnyRequest) {
  CommandOutput out = run({"skills", "install", "demo", "--clients", "claude,grok"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text,
            "error: tool_not_detected: grok \u2014 Grok is not installed on this machine (no 'grok' executable was "
            "found). Install Grok, then run: quillmesh skills install demo --clients grok\n"
            "error: nothing was written: no skill files, provenance, manifest state, guidance, or Hub install "
            "state.\n");
  // The request count proves the order: the tools are checked before the skill list is fetched.
  EXPECT_EQ(service->count("GET", "/api/skills"), 0U);

  out = run({"skills", "install", "demo", "--clients", "grok,hermes", "--json"});
  EXPECT_EQ(out.exit_code, 1);
  const auto json = nlohmann::json::parse(out.stdout_text);
  EXPECT_EQ(json["error"]["code"], "tool_not_detected");
  EXPECT_EQ(json["error"]["message"], "Grok, Hermes not installed on this machine; nothing was written");
  // Rejected clients keep the order of the list, so index 1 is Hermes.
  EXPECT_EQ(json["rejected"][1]["client"], "hermes");
  // The order is checked in the raw text, because `nlohmann::json` sorts its keys when parsing and
  // would put `error` ahead of `schema`.
  EXPECT_LT(out.stdout_text.find("\"schema\""), out.stdout_text.find("\"error\""));
  EXPECT_LT(out.stdout_text.find("\"slug\""), out.stdout_text.find("\"rejected\""));
  // Claude is installed and was named in the first run, yet it got nothing, because Grok beside it
  // was refused.
  EXPECT_FALSE(exists(".claude/skills/demo"));
}

// "all" stands for the installed tools: those that are not installed are
// named as skipped, and a tool named by its key is still refused.
TEST_F(SkillsInstall, AllStandsForTheInstalledTools) {
  CommandOutput out = run({"skills", "install", "demo", "--clients", "all"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(exists(".claude/skills/demo/SKILL.md"));
  EXPECT_TRUE(exists(".agents/skills/demo/SKILL.md"));
  for (const char* line : {"  warn grok: Grok is not installed on this machine (no 'grok' executable was found) "
                           "\u2014 skipped (tool_not_detected).\n",
                           "  warn hermes: Hermes is not installed on this machine (no 'hermes' executable was "
                           "found) \u2014 skipped (tool_not_detected).\n"}) {
    EXPECT_NE(out.stderr_text.find(line), std::string::npos) << out.stderr_text;
  }
  // Naming Grok beside `all` makes it an explicit request again, so its absence is an error and
  // not a warning.
  out = run({"skills", "install", "demo", "--clients", "all,grok"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_text.find("error: tool_not_detected: grok"), std::string::npos) << out.stderr_text;
}

// A Codex nobody set up for Quillmesh gets the skill it was named for, but no
// guidance block claiming the service is configured there.
TEST_F(SkillsInstall, ACodexNobodyChoseGetsTheSkillButNoBlock) {
  // Claude alone is chosen, so Codex is named for the skill but not set up for the service.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude"}));
  const CommandOutput out = run({"skills", "install", "demo", "--clients", "codex"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(exists(".agents/skills/demo/SKILL.md"));
  EXPECT_FALSE(exists(".codex/AGENTS.md"));
  // Naming a client for one install does not add it to the user's choice.
  EXPECT_EQ(read_client_choice(), std::vector<std::string>{"claude"});
}

// Without `--clients` the tools come from the manifest. Nobody named them for this command, so a
// missing one is skipped with a warning and the result is still `ok`.
TEST_F(SkillsInstall, ManifestClientsWithAMissingToolSkipIt) {
  write_manifest_clients("claude,grok");
  const CommandOutput out = run({"skills", "install", "demo", "--json"});
  EXPECT_EQ(out.exit_code, 0) << out.stdout_text;
  const auto json = nlohmann::json::parse(out.stdout_text);
  // The skipped client comes first although the manifest lists Grok second: the pre-flight records
  // its skips before any install runs.
  EXPECT_EQ(json["results"], nlohmann::json::parse(R"([{"client":"grok","outcome":"skipped","code":"tool_not_detected"},
                                                        {"client":"claude","outcome":"installed"}])"));
  EXPECT_EQ(json["ok"], true);
  EXPECT_FALSE(json.contains("error"));
  // In JSON mode the warning that would go to stderr becomes an entry of `diagnostics`, without
  // its newline.
  EXPECT_EQ(json["diagnostics"][0],
            "  warn grok: Grok is not installed on this machine (no 'grok' executable was found) \u2014 skipped "
            "(tool_not_detected).");
  std::vector<std::string> keys;
  // `ordered_json` keeps the keys as they were written; the plain `json` type would sort them and
  // hide a changed order.
  const auto ordered = nlohmann::ordered_json::parse(out.stdout_text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "slug", "ok", "exit_code", "results", "log", "diagnostics"}));
}

// Mistakes in the arguments exit with 2 and send no request. Each case runs twice, as plain text
// and with `--json`, so both forms must describe the same error.
TEST_F(SkillsInstall, UsageErrorsAndTheirJsonCodes) {
  struct Case {
    std::vector<std::string_view> args;
    std::string stderr_text;
    std::string code;
  };
  // Client names are matched exactly: a space after the comma becomes part of the name, and
  // capitals are not folded. `retry` shares the argument handling of `install`, which is why its
  // unknown flag is reported for `skills install`.
  const Case cases[] = {
      {{"skills", "install"},
       "error: usage: quillmesh skills install <slug> [--clients claude,codex,grok,opencode,hermes,openclaw] "
       "[--json]\n",
       "invalid_arguments"},
      {{"skills", "install", "demo", "--clients", "claude, codex"},
       "error: unknown client ' codex' (use claude,codex,grok,opencode,hermes,openclaw)\n",
       "invalid_clients"},
      {{"skills", "install", "demo", "--clients", "Claude"},
       "error: unknown client 'Claude' (use claude,codex,grok,opencode,hermes,openclaw)\n",
       "invalid_clients"},
      {{"skills", "install", "Demo"},
       "error: invalid skill slug: Demo (lowercase letters, digits, hyphens)\n",
       "invalid_arguments"},
      {{"skills", "install", "a", "b"}, "error: skills install takes one skill slug\n", "invalid_arguments"},
      // No list and no tool chosen: nothing is written into any tool.
      {{"skills", "install", "demo"},
       "error: no coding tool is chosen for Quillmesh; name the tools with --clients "
       "claude,codex,grok,opencode,hermes,openclaw (or choose them with 'quillmesh setup apply --clients <list>')\n",
       "invalid_arguments"},
      {{"skills", "retry", "demo", "--force"},
       "error: unknown flag for skills install: --force\n",
       "invalid_arguments"},
  };
  for (const Case& c : cases) {
    CommandOutput out = run(c.args);
    EXPECT_EQ(out, (CommandOutput{"", c.stderr_text, 2}));
    // A copy, since the case is constant. The flag goes last, so JSON output has to work even when
    // an earlier argument is the wrong one.
    std::vector<std::string_view> with_json = c.args;
    with_json.push_back("--json");
    out = run(with_json);
    EXPECT_EQ(out.exit_code, 2);
    const auto json = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(json["error"]["code"], c.code) << c.stderr_text;
    EXPECT_EQ(json["error"]["retryable"], false);
    // Skips the 7 characters of `error: ` and compares the next 20; for the first case that is
    // `usage: quillmesh ski`. The JSON message has no prefix of its own.
    EXPECT_TRUE(json["error"]["message"].get<std::string>().starts_with(c.stderr_text.substr(7, 20)));
  }
  // Has to stand before the install below, which does fetch the skill list.
  EXPECT_EQ(service->count("GET", "/api/skills"), 0U);
  // An empty item between two commas is ignored.
  EXPECT_EQ(run({"skills", "install", "demo", "--clients", "claude,,codex"}).exit_code, 0);
}

TEST_F(SkillsInstall, NoCredentialIsNotAuthenticated) {
  // Without these clients the command would stop earlier, because no tool is chosen, and the
  // credential would not be looked at.
  write_manifest_clients("claude,codex");
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  const CommandOutput out = run({"skills", "install", "demo", "--json"});
  EXPECT_EQ(out.exit_code, 2);
  const auto json = nlohmann::json::parse(out.stdout_text);
  EXPECT_EQ(json["error"]["code"], "not_authenticated");
  // Unlike the usage errors, which also exit with 2, this one is marked retryable: the same
  // command can work once there is a credential.
  EXPECT_EQ(json["error"]["retryable"], true);
}

// How answers of the registry turn into messages, first for the skill list and then for the
// content of one skill. All of these exit with 1 and leave stdout empty.
TEST_F(SkillsInstall, RegistryFailures) {
  struct Case {
    std::string path;
    testing::DoubleResponse response;
    std::string error;
  };
  // A body that starts with `error: ` is quoted without that prefix; any other body, such as an
  // HTML page, is replaced by the status, as in `HTTP 502`. A status of 200 is not enough either,
  // since the body must begin with the expected format line.
  const Case cases[] = {
      {"/api/skills", testing::DoubleResponse::text(500, "error: registry offline\n"),
       "error: skill registry list failed: registry offline\n"},
      {"/api/skills", testing::DoubleResponse::text(502, "<html>bad gateway</html>"),
       "error: skill registry list failed: HTTP 502\n"},
      {"/api/skills", testing::DoubleResponse::text(403, ""),
       "error: OAuth session was revoked or is no longer authorized for the skill registry; run 'quillmesh login'.\n"},
      {"/api/skills", testing::DoubleResponse::text(200, "qm-skills 2\n"),
       "error: unexpected response from the skill registry (not an qm-skills v1 listing).\n"},
      {"/api/skills/demo/content", testing::DoubleResponse::text(409, "error: skill is archived\n"),
       "error: skill 'demo' is not installable: skill is archived\n"},
      {"/api/skills/demo/content", testing::DoubleResponse::text(200, "<html></html>"),
       "error: unexpected response for skill 'demo' (not an qm-skill-content v1 frame).\n"},
  };
  for (const Case& c : cases) {
    // An override left from a list case would stop the run before the content request, and the
    // content cases would never be reached.
    registry->clear_overrides();
    registry->override_get(c.path, c.response);
    const CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
    EXPECT_EQ(out, (CommandOutput{"", c.error, 1}));
  }
  const CommandOutput out = run({"skills", "install", "other", "--clients", "claude"});
  EXPECT_EQ(out.stderr_text, "error: no skill named 'other' in this workspace \u2014 see 'quillmesh skills list'.\n");
  EXPECT_FALSE(exists(".claude/skills/demo"));
  // The content failures count here too, so `installing` is not reported until the content has
  // been fetched and accepted.
  EXPECT_TRUE(registry->reports().empty());
}

// The active environment has no registry: a switch to it would change
// nothing, so the error names the server, as the listing does.
TEST_F(SkillsInstall, ListingStatus404NamesTheServerNotASwitch) {
  registry->override_get("/api/skills", testing::DoubleResponse::text(404, ""));
  const CommandOutput out = run({"skills", "install", "demo", "--clients", "claude"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stderr_text.starts_with("error: the service has no skill registry")) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("Sign in to the right server with 'quillmesh login --server "), std::string::npos)
      << out.stderr_text;
  // The advice must not be to switch environments, so the text of that command may not appear
  // anywhere.
  EXPECT_EQ(out.stderr_text.find("env use"), std::string::npos) << out.stderr_text;
}

// A dry run goes as far as downloading the content, then stops before files, records and reports.
// The pre-flight still applies to it.
TEST_F(SkillsInstall, DryRunDownloadsButWritesAndReportsNothing) {
  const CommandOutput out = run({"skills", "install", "demo", "--dry-run", "--clients", "claude,codex,grok", "--json"});
  // grok is explicit and missing, so it is rejected first.
  EXPECT_EQ(out.exit_code, 1);
  // The second run takes its clients from the manifest, both of them installed, so it passes the
  // pre-flight.
  write_manifest_clients("claude,codex");
  const CommandOutput dry = run({"skills", "install", "demo", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.stdout_text;
  const auto json = nlohmann::json::parse(dry.stdout_text);
  EXPECT_EQ(json["results"][0]["outcome"], "dry_run");
  // The log holds the output line by line: index 0 is the heading, 1 the blank line, 2 the
  // client's name and 3 its result.
  EXPECT_EQ(json["log"][3], "  [dry-run] would install demo@1.0 -> " + home(".claude/skills/demo"));
  EXPECT_EQ(json["log"].back(), "Dry run complete \u2014 no changes were made.");
  // One download serves both clients, and the rejected run before it made none.
  EXPECT_EQ(service->count("GET", "/api/skills/demo/content"), 1U);
  EXPECT_FALSE(exists(".claude/skills/demo"));
  EXPECT_TRUE(registry->reports().empty());
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/skills"));
}

}  // namespace
}  // namespace qm::cli
