// Tests of `skills sync`: the built-in bundle and its registry replacement,
// the picker, the guidance blocks, dry runs and the failures that stop it.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/commands/skills/skills.hpp"
#include "cli/tests/skills_fixture.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// Runs `skills sync` in the sandbox and checks the files it writes, its messages and its exit
// codes. The clients come from --install-clients or else from the choice already made. For each
// one the sync installs the product skill, from the registry or else from the built-in bundle,
// then the workspace picker, then the guidance block. Several tests run the command more than once
// in the same home, so later checks build on the files and records that earlier runs left.
class SkillsSync : public SkillsSandbox {};

// Without a list the sync works on the tools the user chose and no other; no
// choice writes nothing; a named list writes the skill files of the named
// tools and never changes the choice, with or without a record before it.
TEST_F(SkillsSync, TouchesTheChosenToolsOnly) {
  // An empty recorded choice is not the same as no record: it means that no tool is wanted, and
  // traces on disk do not override it.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{}));
  // What a removal leaves behind must not count as a choice.
  fs::create_directories(home(".claude/skills/quillmesh"));
  CommandOutput out = run({"skills", "sync"});
  // Having nothing to do is a success: the explanation goes to stdout and the exit code is 0.
  EXPECT_EQ(out, (CommandOutput{"No coding tool is set up for Quillmesh; nothing was synced (choose tools with "
                                "'quillmesh setup apply --clients <list>', or name them with --install-clients).\n",
                                "", 0}));
  EXPECT_FALSE(exists(".claude/skills/quillmesh/SKILL.md"));

  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"grok"}));
  out = run({"skills", "sync"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.starts_with("Syncing Quillmesh skill + context (grok)\n")) << out.stdout_text;
  EXPECT_TRUE(exists(".grok/skills/quillmesh/SKILL.md"));
  EXPECT_FALSE(exists(".claude/skills/quillmesh/SKILL.md"));
  // This is where codex gets its skill, so its absence shows that codex was left alone.
  EXPECT_FALSE(exists(".agents/skills/quillmesh"));

  ASSERT_EQ(run({"skills", "sync", "--install-clients", "codex"}).exit_code, 0);
  EXPECT_TRUE(exists(".agents/skills/quillmesh/SKILL.md"));
  EXPECT_EQ(read_client_choice(), (std::vector<std::string>{"grok"}));

  // Before any record: the choice the traces showed is kept, so the files
  // written now make no tool chosen for the hook repair or the switch.
  fs::remove(sandbox.path("state/client-choice.json"));
  // Codex and grok have files from the runs above, and claude gets its own in this run. The answer
  // must still be codex and grok, so the choice has to be taken from the traces before claude's
  // files are written.
  ASSERT_EQ(run({"skills", "sync", "--install-clients", "claude"}).exit_code, 0);
  EXPECT_TRUE(exists(".claude/skills/quillmesh/SKILL.md"));
  EXPECT_EQ(read_client_choice(), (std::vector<std::string>{"codex", "grok"}));
  EXPECT_EQ(chosen_clients(), (std::vector<std::string>{"codex", "grok"}));
}

// A chosen tool that keeps the user's own entry gets no skill, picker or
// guidance, named or not, and the sync says so; the others are synced.
TEST_F(SkillsSync, AToolKeepingTheUsersOwnEntryGetsNothing) {
  install_tools({"claude", "codex"});
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "codex"}));
  // The user's entry sits under the same kind of name but has its own address and token variable,
  // which marks it as not managed by the sync.
  const std::string own =
      "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\nbearer_token_env_var = \"MINE\"\n";
  sandbox.write("home/.codex/config.toml", own);
  // The first pass relies on the recorded choice, the second names the tools. Naming codex
  // outright must not override the user's entry.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"skills", "sync"},
        std::vector<std::string_view>{"skills", "sync", "--install-clients", "codex,claude"}}) {
    const CommandOutput out = run(args);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    // Skipping a tool is only a warning on stderr; the exit code stays 0 because claude is still
    // synced.
    EXPECT_NE(out.stderr_text.find("  warn codex keeps its manually configured Quillmesh MCP entry (at "
                                   "https://mine.example/mcp)"),
              std::string::npos)
        << out.stderr_text;
    EXPECT_EQ(sandbox.read("home/.codex/config.toml"), own);
    // These are the three places codex would be written to: skill, guidance and picker.
    for (const char* path : {".agents", ".codex/AGENTS.md", ".codex/prompts"}) EXPECT_FALSE(exists(path)) << path;
    EXPECT_TRUE(exists(".claude/skills/quillmesh/SKILL.md"));
    EXPECT_TRUE(exists(".claude/CLAUDE.md"));
  }
}

// The registry's copy is recorded as the current product skill, so setup
// keeps it; the built-in bundle written again drops the record.
TEST_F(SkillsSync, RecordsWhichCopyOfTheProductSkillIsCurrent) {
  put_skill("quillmesh", "7.1", "h", {{"SKILL.md", "# From the registry\n"}});
  ASSERT_EQ(run({"skills", "sync", "--install-clients", "codex"}).exit_code, 0);
  // The paths are built by hand and must match those the sync uses for codex, because the check
  // looks for the installed copy under skill_dir.
  const ClientFiles codex{.config_path = home(".codex/config.toml"),
                          .guidance_path = home(".codex/AGENTS.md"),
                          .skill_dir = home(".agents/skills/quillmesh"),
                          .name = "codex"};
  // The result holds the names of the registry's files, and is empty as an optional when the
  // installed copy is not the current one.
  EXPECT_EQ(current_registry_product_skill(codex), (std::vector<std::string>{"SKILL.md"}));
  // A file the user changed is no longer the registry's copy.
  sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "# edited\n");
  EXPECT_FALSE(current_registry_product_skill(codex));
  sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "# From the registry\n");
  // Putting the same text back is enough to count as current again, so the check follows the
  // file's content and not the fact that it was rewritten.
  EXPECT_TRUE(current_registry_product_skill(codex));

  // A failing listing makes the sync fall back to the bundle, which overwrites the registry's
  // copy. The record has to go with it, or setup would keep treating the bundle as a registry
  // version.
  registry->override_get("/api/skills", testing::DoubleResponse::text(500, ""));
  ASSERT_EQ(run({"skills", "sync", "--install-clients", "codex"}).exit_code, 0);
  EXPECT_FALSE(current_registry_product_skill(codex));
  EXPECT_EQ(sandbox.read("home/.agents/skills/quillmesh/SKILL.md"), builtin_skill_bundle().front().text);
}

TEST_F(SkillsSync, WithoutAUrlWritesTheBundleAndPickerOnly) {
  // Empties the connection's URL. The skill and picker can be written without one, but the
  // guidance names the server and cannot.
  write_manifest("", "");
  const CommandOutput out = run({"skills", "sync", "--install-clients", "codex,claude"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // The title repeats the list as it was typed, codex first, while the sections follow the sync's
  // own order, claude first.
  EXPECT_TRUE(out.stdout_text.starts_with(
      "Syncing Quillmesh skill + context (codex,claude)\n  (MCP config is left untouched \u2014 this only refreshes "
      "skill/context files)\n\n  claude:\n  skill source: built-in\n  install skill -> " +
      home(".claude/skills/quillmesh") + "\n  install workspace picker -> " +
      home(".claude/skills/quillmesh-session-workspace/SKILL.md") + " (type /quillmesh-session-workspace)\n\n  codex:"))
      << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with("\nSkill/context sync complete.\n"));
  // Codex gets the picker as a prompt, so its command has the `/prompts:` prefix that claude's
  // lacks.
  EXPECT_NE(out.stdout_text.find("(type /prompts:quillmesh-session-workspace)"), std::string::npos);
  const std::string warn =
      "  warn no connected URL in manifest \u2014 refreshed skill files only (run 'quillmesh login' to refresh "
      "guidance).\n";
  // The warning is given once per client, so two clients produce it twice and neither stops the
  // other.
  EXPECT_EQ(out.stderr_text, warn + warn);
  for (const BundleFile& file : builtin_skill_bundle()) {
    EXPECT_EQ(sandbox.read("home/.claude/skills/quillmesh/" + std::string(file.name)), file.text);
  }
  EXPECT_FALSE(exists(".claude/CLAUDE.md"));
  // Without a URL the registry must not be asked at all.
  EXPECT_TRUE(service->requests().empty() || service->count("GET", "/api/skills") == 0U);
}

TEST_F(SkillsSync, RegistryCopyReplacesTheBundleAndGuidanceIsWritten) {
  put_skill("quillmesh", "7.1", "h", {{"SKILL.md", "# From the registry\n"}, {"rooms/agent-rooms.md", "rooms\n"}});
  // A file from an earlier skill that the new copy does not contain. It has to disappear, so the
  // directory is replaced as a whole rather than written over.
  sandbox.write("home/.claude/skills/quillmesh/stale.md", "old\n");
  // The user's own text has CRLF line ends, which must survive when the managed block is added.
  sandbox.write("home/.claude/CLAUDE.md", "# Mine\r\nkeep this\r\n");
  // The file name carries the slug and the client. Codex's guidance should list the two codex
  // records only, and an empty version is shown as unknown.
  sandbox.write("state/skills/zeta.codex.provenance", R"({"version":"3"})");
  sandbox.write("state/skills/1st.codex.provenance", R"({"version":""})");
  sandbox.write("state/skills/other.claude.provenance", R"({"version":"9"})");
  const CommandOutput out = run({"skills", "sync", "--install-clients=claude,codex"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  checking Knackhouse for the built-in skill\n"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("  skill source: Knackhouse version 7.1\n"), std::string::npos);
  EXPECT_EQ(sandbox.read("home/.claude/skills/quillmesh/SKILL.md"), "# From the registry\n");
  EXPECT_FALSE(exists(".claude/skills/quillmesh/stale.md"));
  EXPECT_NE(out.stdout_text.find("  refreshed managed QM block in " + home(".claude/CLAUDE.md") + "\n"),
            std::string::npos);
  const std::string claude_md = sandbox.read("home/.claude/CLAUDE.md");
  EXPECT_TRUE(claude_md.starts_with("# Mine\r\nkeep this\r\n"));
  EXPECT_NE(claude_md.find("MCP server configured (" + service->mcp_url() + ")"), std::string::npos);
  // Claude has a record too, for `other`, yet its guidance carries no list of installed skills;
  // only codex's does.
  EXPECT_EQ(claude_md.find("Installed Quillmesh Skills"), std::string::npos);
  const std::string agents = sandbox.read("home/.codex/AGENTS.md");
  const std::size_t first = agents.find("- `1st` (version unknown)");
  // zeta was written first but must come second: the list is sorted by slug, and `1` sorts before
  // `z`.
  const std::size_t second = agents.find("- `zeta` (version 3)");
  EXPECT_NE(first, std::string::npos) << agents;
  EXPECT_LT(first, second);
  EXPECT_EQ(agents.find("`other`"), std::string::npos);
  EXPECT_TRUE(registry->reports().empty());  // the product skill is not reported
  // No temporary directories are left beside the skill.
  for (const auto& entry : fs::directory_iterator(home(".claude/skills"))) {
    // A replacement is prepared under a temporary name in this directory, so a leftover would show
    // up as an extra entry beside the skill.
    EXPECT_EQ(entry.path().filename().string().find(".qm-"), std::string::npos) << entry.path();
  }
}

TEST_F(SkillsSync, BadRegistryAnswersFallBackToTheBundleSilently) {
  // The file name climbs out of the skill directory. One such name must make the sync refuse the
  // whole content.
  const auto unsafe = testing::skill_content_text("1", "h", {{"../escape.md", "x"}});
  struct Case {
    const char* name;
    std::string path;
    testing::DoubleResponse response;
  };
  // Covers each stage at which the registry can fail: the listing's status, its first line, the
  // content's file names, the content's first line, and no answer at all. The trailing space in
  // `qm-skills 1 ` is enough to reject a listing, and the held case ends only if the sync gives up
  // waiting by itself.
  const Case cases[] = {
      {"listing 500", "/api/skills", testing::DoubleResponse::text(500, "error: down\n")},
      {"listing 409", "/api/skills", testing::DoubleResponse::text(409, "")},
      {"other first line", "/api/skills", testing::DoubleResponse::text(200, "qm-skills 1 \n")},
      {"unsafe content", "/api/skills/quillmesh/content", testing::DoubleResponse::text(200, unsafe)},
      {"content frame", "/api/skills/quillmesh/content", testing::DoubleResponse::text(200, "qm-skill-content 2\n")},
      {"never answers", "/api/skills", testing::DoubleResponse::held()},
  };
  // A good registry copy is present throughout, so only the override can cause the fallback.
  put_skill("quillmesh", "7.1", "h", {{"SKILL.md", "# From the registry\n"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the listing overrides of earlier cases would still apply, and the content cases
    // would never get as far as the content.
    registry->clear_overrides();
    registry->override_get(c.path, c.response);
    const CommandOutput out = run({"skills", "sync", "--install-clients", "claude"});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    // The fallback shows only in the `skill source` line on stdout; it gives no warning and does
    // not change the exit code.
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_NE(out.stdout_text.find("  skill source: built-in\n"), std::string::npos);
    EXPECT_EQ(sandbox.read("home/.claude/skills/quillmesh/SKILL.md"), std::string(builtin_skill_bundle()[0].text));
  }
  // Where `../escape.md` would land when resolved against the skill directory
  // `.claude/skills/quillmesh`.
  EXPECT_FALSE(fs::exists(sandbox.path("home/.claude/skills/escape.md")));
}

TEST_F(SkillsSync, AFailedCommitStopsAtThatClient) {
  // The registry copy stays the previous skill when the guidance fails later on; the skill is swapped first.
  sandbox.set_env("QM_SKILLS_TEST_FAIL_COMMIT", home(".claude/CLAUDE.md"));
  // Claude comes first and fails at its last step, the guidance, so grok is never started. Nothing
  // is rolled back: the skill already installed for claude stays.
  const CommandOutput out = run({"skills", "sync", "--install-clients", "claude,grok"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text, "error: could not write guidance block to " + home(".claude/CLAUDE.md") + "\n");
  EXPECT_EQ(out.stdout_text.find("grok:"), std::string::npos);
  EXPECT_EQ(out.stdout_text.find("complete"), std::string::npos);
  EXPECT_TRUE(exists(".claude/skills/quillmesh/SKILL.md"));
  EXPECT_FALSE(exists(".grok"));
}

TEST_F(SkillsSync, DryRunLinesAndNoContact) {
  // No list is given on the command line, so the client comes from the manifest's `clients` value.
  write_manifest_clients("claude");
  // The block holds outdated text between the managed markers, so the dry run has something to
  // refresh.
  sandbox.write("home/.claude/CLAUDE.md",
                "# >>> quill-mesh devkit (managed) >>>\nold\n# <<< quill-mesh devkit (managed) <<<\n");
  CommandOutput out = run({"skills", "sync", "--dry-run"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const std::string dir = home(".claude/skills/quillmesh");
  const std::string file = home(".claude/CLAUDE.md");
  EXPECT_NE(out.stdout_text.find("  [dry-run] would install skill -> " + dir + "\n  [dry-run] create " + dir +
                                 "/SKILL.md: write Quillmesh skill file\n"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] would install workspace picker -> " +
                                 home(".claude/skills/quillmesh-session-workspace/SKILL.md") +
                                 " (type /quillmesh-session-workspace)\n"),
            std::string::npos);
  EXPECT_NE(out.stdout_text.find("  [dry-run] would refresh managed block in " + file + "\n"), std::string::npos);
  EXPECT_TRUE(out.stdout_text.ends_with("  [dry-run] would refresh managed QM block in " + file +
                                        "\n\nDry run complete \u2014 no changes were made.\n"));
  // A dry run neither asks the registry nor creates directories, so it describes the built-in
  // skill.
  EXPECT_EQ(service->count("GET", "/api/skills"), 0U);
  EXPECT_FALSE(exists(".claude/skills"));

  // After a real run, the dry run has nothing to change.
  ASSERT_EQ(run({"skills", "sync"}).exit_code, 0);
  // This test puts no product skill in the registry, so the real run installed the bundle, which
  // is also what the dry run compares against.
  out = run({"skills", "sync", "--dry-run"});
  EXPECT_NE(out.stdout_text.find("  [dry-run] no skill file changes needed under " + dir + "\n"), std::string::npos);
  EXPECT_NE(out.stdout_text.find("  [dry-run] workspace picker is current at "), std::string::npos);
  EXPECT_NE(out.stdout_text.find("  [dry-run] no managed block changes needed in " + file + "\n"), std::string::npos);
}

TEST_F(SkillsSync, ArgumentErrors) {
  // The argument after --install-clients is taken as its value even when it looks like a flag, so
  // `--dry-run` is reported as an unknown client.
  const std::string clients_error =
      "error: unknown client '--dry-run' (use claude,codex,grok,opencode,hermes,openclaw)\n";
  EXPECT_EQ(run({"skills", "sync", "--install-clients", "--dry-run"}), (CommandOutput{"", clients_error, 2}));
  EXPECT_EQ(run({"skills", "sync", "--dry-run", "--auto"}),
            (CommandOutput{"", "error: unknown flag for skills sync: --auto\n", 2}));
  EXPECT_EQ(run({"skills", "sync", "--json"}), (CommandOutput{"", "error: unknown flag for skills sync: --json\n", 2}));
  // Names are not trimmed: the space after the comma stays part of the name and shows in the
  // message.
  EXPECT_EQ(run({"skills", "sync", "--install-clients", "claude, codex"}).stderr_text,
            "error: unknown client ' codex' (use claude,codex,grok,opencode,hermes,openclaw)\n");
  write_manifest("", "");
  // `all` (and `both`) stand for the installed tools: none here.
  EXPECT_EQ(run({"skills", "sync", "--install-clients", "both"}),
            (CommandOutput{"",
                           "error: --install-clients all names no coding tool installed on this machine; nothing "
                           "was synced\n",
                           2}));
  EXPECT_FALSE(exists(".openclaw"));
  install_tools({"claude", "openclaw"});
  const CommandOutput all = run({"skills", "sync", "--install-clients", "both"});
  // With only two tools installed the group shrinks to them, and the four left out are named first
  // so that the user sees why they are missing.
  EXPECT_TRUE(
      all.stdout_text.starts_with("--install-clients all left out Codex, Grok, OpenCode and Hermes: not "
                                  "installed on this machine\nSyncing Quillmesh skill + context "
                                  "(claude,openclaw)\n"))
      << all.stdout_text;
  EXPECT_NE(all.stdout_text.find("\n  openclaw:\n"), std::string::npos);
  EXPECT_EQ(all.stdout_text.find("\n  codex:\n"), std::string::npos);
  // The tools left out must not gain even an empty folder, since a folder could later be taken as
  // a trace of the tool.
  for (const char* folder : {".codex", ".agents", ".grok", ".config/opencode", ".hermes"}) {
    EXPECT_FALSE(exists(folder)) << folder;
  }
  // A missing value behaves like no option: the chosen tools. The named
  // sync above kept the choice the traces showed before it (none).
  const CommandOutput missing = run({"skills", "sync", "--install-clients"});
  EXPECT_TRUE(missing.stdout_text.starts_with("No coding tool is set up for Quillmesh; nothing was synced"))
      << missing.stdout_text;
}

}  // namespace
}  // namespace qm::cli
