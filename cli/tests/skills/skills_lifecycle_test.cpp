// Tests of `skills update` (the re-pin decisions) and `skills uninstall`
// (only what the record lists goes) against the service double's registry.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/commands/skills/skills.hpp"
#include "cli/tests/skills_fixture.hpp"
#include "core/clients/surfaces/client_choice.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// Runs `skills update` and `skills uninstall` against copies that `installed` plants as if an
// earlier install had left them: files on disk plus a provenance record. `update` compares the
// record with what the registry publishes and installs again where they differ; `uninstall` works
// from the record alone. The tests publish a skill, plant its copies, run the command, and then
// look at the output, the files, the records and the reports to the registry.
class SkillsLifecycle : public SkillsSandbox {
 protected:
  void SetUp() override {
    SkillsSandbox::SetUp();
    // Grok, Hermes and the others stay missing, so a copy planted for one of them belongs to a
    // tool that is not on the machine.
    install_tools({"claude", "codex"});
  }
  // A record of an earlier install with its files on disk.
  void installed(const std::string& slug, const std::string& client, const std::string& hash,
                 const std::string& skill_dir_relative, const std::vector<std::string>& files) {
    // Becomes the record's `files` text: `SKILL.md` and `docs/a.md` give `SKILL.md;docs/a.md`.
    std::string joined;
    for (const std::string& file : files) {
      if (!joined.empty()) joined += ';';
      joined += file;
      // The text starts with `old`, so a test can tell a planted file from one the command wrote.
      sandbox.write("home/" + skill_dir_relative + "/" + file, "old " + file + "\n");
    }
    // The version is fixed at 0.9, below the versions the tests publish. `content_hash` is the
    // caller's choice, because that is what `update` compares.
    const nlohmann::ordered_json record = {{"schema", 1},          {"slug", slug},
                                           {"client", client},     {"version", "0.9"},
                                           {"content_hash", hash}, {"root", home(skill_dir_relative)},
                                           {"files", joined}};
    // The slug and the client are part of the file name, so the same skill has a separate record
    // for each tool.
    sandbox.write("state/skills/" + slug + "." + client + ".provenance", record.dump(2) + "\n");
  }
};

// Two separate reasons to install again. Claude's copy has hash `h1` while the registry has `h2`;
// the Codex copy already matches `h2`, but the registry's state for it is `installing`, a request
// that is still open.
TEST_F(SkillsLifecycle, UpdateRepinsOnHashChangeAndPendingIntent) {
  put_skill("demo", "2.0", "h2", {{"SKILL.md", "new\n"}}, {{"codex", "installing"}});
  installed("demo", "claude", "h1", ".claude/skills/demo", {"SKILL.md"});
  installed("demo", "codex", "h2", ".agents/skills/demo", {"SKILL.md"});
  const CommandOutput out = run({"skills", "update"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("demo (claude): update available \u2014 re-pinning to the current version.\n"
                                 "Installing skill 'demo' (2.0)\n\n  claude:\n"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("demo (codex): pending hub update intent \u2014 re-pinning"), std::string::npos);
  EXPECT_EQ(sandbox.read("home/.claude/skills/demo/SKILL.md"), "new\n");
  // The record must take over the new hash; otherwise the next update would find the same
  // difference again.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/skills/demo.claude.provenance"))["content_hash"], "h2");
  // The closing line about everything being up to date may not appear once a copy was re-pinned.
  EXPECT_EQ(out.stdout_text.find("All hub-installed"), std::string::npos);
}

// Cases that look like a reason to update but are not one. The output is the same for all, and
// nothing is reported to the registry.
TEST_F(SkillsLifecycle, UpdateLeavesCurrentCopiesAlone) {
  struct Case {
    std::string registry_hash;
    // Passed to the registry as its state for Claude, the one client this test uses.
    std::string codex_state;
    bool delete_file;
  };
  // In the first case the hash matches and an `installing` request is open, but a recorded file is
  // gone, and the copy is left as it is. In the second the registry gives `-` in place of a hash,
  // which differs from `h1` and still does not count as a change.
  const Case cases[] = {{"h1", "installing", true}, {"-", "available", false}, {"", "installed", false}};
  for (const Case& c : cases) {
    put_skill("demo", "1.0", c.registry_hash, {{"SKILL.md", "s\n"}}, {{"claude", c.codex_state}});
    // Planted again in every round, which also brings back the file that the first case deletes.
    installed("demo", "claude", "h1", ".claude/skills/demo", {"SKILL.md", "extra.md"});
    if (c.delete_file) fs::remove(home(".claude/skills/demo/extra.md"));
    const CommandOutput out = run({"skills", "update", "--clients", "claude"});
    EXPECT_EQ(out, (CommandOutput{"  demo (claude): up to date.\nAll hub-installed skills are up to date.\n", "", 0}))
        << c.registry_hash;
  }
  // Checked after the loop, so it covers all the rounds together.
  EXPECT_TRUE(registry->reports().empty());
}

// Copies that cannot be updated, for lack of the tool or of the published skill, give warnings and
// an exit code of 0. An unreachable list is an error.
TEST_F(SkillsLifecycle, UpdateReportsMissingSkillsAndTools) {
  put_skill("demo", "2.0", "h2", {{"SKILL.md", "s\n"}});
  // `gone` is never published, so its record refers to a skill the registry does not know.
  installed("gone", "claude", "h1", ".claude/skills/gone", {"SKILL.md"});
  installed("demo", "grok", "h1", ".grok/skills/demo", {"SKILL.md"});
  CommandOutput out = run({"skills", "update", "--clients", "all"});
  EXPECT_EQ(out.exit_code, 0);
  // Grok's copy does have an update, `h1` against `h2`, so saying that everything is up to date
  // would be wrong; this message points to the warnings instead.
  EXPECT_EQ(out.stdout_text,
            "Nothing was re-pinned: the copies with an update belong to coding tools that are not on this machine "
            "(see the warnings above).\n");
  EXPECT_EQ(out.stderr_text,
            "  warn demo (grok): Grok is not installed on this machine \u2014 skipped (tool_not_detected); the managed "
            "files remain (clear them with: quillmesh skills uninstall demo --clients grok).\n"
            "  warn gone: not in the workspace registry anymore \u2014 skipping (uninstall to clear it).\n");
  // Without --clients every recorded copy is checked, whichever tool holds it.
  EXPECT_EQ(run({"skills", "update"}), out);
  // Removes the records but not the skill files: what counts as installed is decided by the
  // records.
  fs::remove_all(sandbox.state_dir() + "/skills");
  out = run({"skills", "update"});
  EXPECT_EQ(out.stdout_text, "No hub-installed skills on this machine \u2014 nothing to update.\n");
  EXPECT_EQ(run({"skills", "update", "--json"}).stderr_text, "error: unknown flag for skills update: --json\n");
  // There are still no records here, yet the error wins over `nothing to update`, so the list is
  // fetched before the records are found to be empty.
  registry->override_get("/api/skills", testing::DoubleResponse::text(500, ""));
  EXPECT_EQ(run({"skills", "update"}), (CommandOutput{"", "error: skill registry list failed: HTTP 500\n", 1}));
}

// A complete uninstall with a connection: the recorded files, the record and the manifest entry
// go, and the registry hears that the skill is `available` for the client again.
TEST_F(SkillsLifecycle, UninstallRemovesOnlyListedFilesAndReportsAvailable) {
  installed("demo", "claude", "h1", ".claude/skills/demo", {"SKILL.md", "docs/a.md"});
  // Lies inside the skill directory but is not in the record, so it has to survive, and its
  // directories with it.
  sandbox.write("home/.claude/skills/demo/notes/mine.md", "user\n");
  // The address and the credential are needed for the report to the registry; the
  // `skill_demo_claude` entry is there to be removed.
  sandbox.write("state/manifest.json", nlohmann::json({{"url", service->mcp_url()},
                                                       {"auth", "token-env:QM_TEST_BEARER"},
                                                       {"skill_demo_claude", "installed@0.9"}})
                                           .dump());
  registry->put(testing::RegistrySkill{.slug = "demo"});
  const CommandOutput out = run({"skills", "uninstall", "demo"});
  EXPECT_EQ(
      out, (CommandOutput{"Uninstalling skill 'demo'\n\n  claude:\n  ok   removed demo for claude (" +
                              home(".claude/skills/demo") + ")\n\nSkill uninstall complete: removed demo for claude.\n",
                          "", 0}));
  EXPECT_FALSE(exists(".claude/skills/demo/SKILL.md"));
  // `docs` held nothing but a recorded file, so it is removed once empty, while `notes` stays
  // because of the user's file.
  EXPECT_FALSE(exists(".claude/skills/demo/docs"));
  EXPECT_EQ(sandbox.read("home/.claude/skills/demo/notes/mine.md"), "user\n");
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/skills/demo.claude.provenance"));
  EXPECT_FALSE(nlohmann::json::parse(sandbox.read("state/manifest.json")).contains("skill_demo_claude"));
  EXPECT_EQ(registry->report_states(), (std::vector<std::string>{"claude:available"}));
}

// The user names the skill: every copy a record names goes, whichever tools
// are chosen; a skill no record names is an error; a list narrows the removal.
TEST_F(SkillsLifecycle, UninstallTakesEveryRecordedCopyAndRefusesAnUnknownSlug) {
  // The chosen tool has no copy of the skill, which shows that the choice does not limit what is
  // removed.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"codex"}));
  installed("demo", "claude", "h1", ".claude/skills/demo", {"SKILL.md"});
  installed("demo", "grok", "h1", ".grok/skills/demo", {"SKILL.md"});
  installed("demo", "hermes", "h1", ".hermes/skills/demo", {"SKILL.md"});
  // Leaves the manifest without a connection; the removal has to work offline.
  write_manifest("", "");
  CommandOutput out = run({"skills", "uninstall", "demo", "--clients", "grok"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  // The tools that keep their copy are listed together with the exact option that would remove
  // them.
  EXPECT_TRUE(
      out.stdout_text.ends_with("demo stays installed for claude, hermes; remove it with --clients "
                                "claude,hermes.\nSkill uninstall complete: removed demo for grok.\n"))
      << out.stdout_text;
  EXPECT_FALSE(exists(".grok/skills/demo/SKILL.md"));
  EXPECT_TRUE(exists(".claude/skills/demo/SKILL.md"));

  // OpenCode has no copy. Although others exist, the command fails and names them, and it does not
  // widen the list to include them.
  out = run({"skills", "uninstall", "demo", "--clients", "opencode"});
  EXPECT_EQ(out, (CommandOutput{"",
                                "error: skill 'demo' is not installed for the named tools; it is installed for claude, "
                                "hermes (remove it with --clients claude,hermes).\n",
                                1}));
  // Claude and Hermes are what is left after Grok. Hermes is not installed on this machine, which
  // does not prevent its copy from being removed.
  out = run({"skills", "uninstall", "demo"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.ends_with("Skill uninstall complete: removed demo for claude, hermes.\n"));
  EXPECT_FALSE(exists(".claude/skills/demo/SKILL.md"));
  EXPECT_FALSE(exists(".hermes/skills/demo/SKILL.md"));

  out = run({"skills", "uninstall", "nope-never"});
  EXPECT_EQ(out, (CommandOutput{"",
                                "error: skill 'nope-never' is not installed for any coding tool (no provenance record) "
                                "\u2014 see 'quillmesh skills list'.\n",
                                1}));
}

// A record is a file on disk and its contents are checked before anything is deleted: the root
// must be a skill directory of this skill, and the names must stay below it.
TEST_F(SkillsLifecycle, UninstallRefusesForeignRootsAndClimbingNames) {
  sandbox.write("precious/SKILL.md", "keep\n");
  sandbox.write("home/.claude/skills/escape.md", "keep\n");
  // Here the root is wrong: `precious` is no skill directory, so its `SKILL.md` stays even though
  // the record lists it.
  sandbox.write("state/skills/demo.claude.provenance",
                nlohmann::json({{"root", sandbox.path("precious")}, {"files", "SKILL.md"}}).dump());
  // Here the root is right but the names are not: one climbs out with `..`, the other is absolute.
  sandbox.write(
      "state/skills/demo.codex.provenance",
      nlohmann::json({{"root", home(".agents/skills/demo")}, {"files", "../escape.md;/etc/hostname"}}).dump());
  write_manifest("", "");
  const CommandOutput out = run({"skills", "uninstall", "demo"});
  // Refused files and the missing connection are warnings, and the uninstall itself counts as
  // done.
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(sandbox.read("precious/SKILL.md"), "keep\n");
  EXPECT_EQ(sandbox.read("home/.claude/skills/escape.md"), "keep\n");
  EXPECT_NE(out.stderr_text.find("left the files under " + sandbox.path("precious") + " alone"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("  warn registry not reachable (no connection/token) \u2014 uninstall not reported"),
            std::string::npos);
  // Without a URL the Codex guidance is not refreshed, only warned about.
  EXPECT_NE(out.stderr_text.find("no connected URL in manifest \u2014 Codex context block not refreshed."),
            std::string::npos);
  // The record goes even though none of its names could be removed, so the skill no longer counts
  // as installed for Codex.
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/skills/demo.codex.provenance"));
}

// A Codex the user did not choose gets no guidance block from an uninstall.
TEST_F(SkillsLifecycle, UninstallWritesNoBlockIntoACodexNobodyChose) {
  // Codex is left out of the choice, while the copy planted below belongs to it.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude"}));
  installed("demo", "codex", "h1", ".agents/skills/demo", {"SKILL.md"});
  const CommandOutput out = run({"skills", "uninstall", "demo", "--clients", "codex"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_FALSE(exists(".agents/skills/demo"));
  EXPECT_FALSE(exists(".codex/AGENTS.md"));
}

// The dry run, the usage errors and the guidance refresh, in that order. The steps build on one
// another, since the dry run must leave the copy that the later uninstall removes.
TEST_F(SkillsLifecycle, UninstallDryRunUsageAndGuidanceFailure) {
  // Codex is one of the tools the user chose, so its guidance block is kept current.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "codex"}));
  installed("demo", "codex", "h1", ".agents/skills/demo", {"SKILL.md"});
  CommandOutput out = run({"skills", "uninstall", "demo", "--dry-run"});
  EXPECT_EQ(out.stdout_text,
            "Uninstalling skill 'demo'\n\n  codex:\n  [dry-run] would remove the provenance-listed files under " +
                home(".agents/skills/demo") + "\n\nDry run complete \u2014 no changes were made.\n");
  EXPECT_TRUE(exists(".agents/skills/demo/SKILL.md"));
  EXPECT_EQ(run({"skills", "uninstall"}).stderr_text,
            "error: usage: quillmesh skills uninstall <slug> [--clients claude,codex,grok,opencode,hermes,openclaw]\n");
  EXPECT_EQ(run({"skills", "uninstall", "a", "b"}),
            (CommandOutput{"", "error: skills uninstall takes one skill slug\n", 2}));

  // Makes writing this one file fail; the removal of the skill files is not affected.
  sandbox.set_env("QM_SKILLS_TEST_FAIL_COMMIT", home(".codex/AGENTS.md"));
  out = run({"skills", "uninstall", "demo"});
  // The block might still name the removed skill, so here the failed refresh makes the command
  // exit with 1, where `skills install` would exit with 0.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stderr_text.ends_with("error: could not write guidance block to " + home(".codex/AGENTS.md") + "\n"));
  EXPECT_EQ(out.stdout_text.find("Skill uninstall complete."), std::string::npos);
  // The files are already gone when the refresh fails: they are removed first and not restored.
  EXPECT_FALSE(exists(".agents/skills/demo"));

  // With the refresh working, the Codex block no longer lists the removed skill.
  sandbox.set_env("QM_SKILLS_TEST_FAIL_COMMIT", std::nullopt);
  // A second skill has to remain for Codex, so that the new block has something to list.
  installed("other", "codex", "h1", ".agents/skills/other", {"SKILL.md"});
  // Planted anew, because the failed run above had already removed the files.
  installed("demo", "codex", "h1", ".agents/skills/demo", {"SKILL.md"});
  out = run({"skills", "uninstall", "demo", "--clients", "codex"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  const std::string agents = sandbox.read("home/.codex/AGENTS.md");
  // `other` is not published in this test, and the version is the 0.9 of `installed`: the block is
  // built from the records, not from the registry.
  EXPECT_NE(agents.find("- `other` (version 0.9)"), std::string::npos);
  EXPECT_EQ(agents.find("`demo`"), std::string::npos);
}

}  // namespace
}  // namespace qm::cli
