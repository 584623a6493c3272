// The per-tool setup edits: guidance text, plan order and content, the hook
// merge inside a setup, the skill bundle and picker, integrations.
#include "core/clients/surfaces/client_setup_edits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/state/origin.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Checks the per-tool setup edits against a sandbox home. A test writes the files a user might
// already have, lets a planner fill a ConfigPlan, then inspects plan.changes or commits them and
// reads the results back. Committing is what brings the planned changes to disk, so a test that
// plans twice to prove nothing is left to do must commit in between. State files such as the
// manifest and the provenance records are written before planning, because the planners take the
// workspace and the installed skills from them. The server in kUrl stands for the one being set up
// throughout.
constexpr std::string_view kUrl = "https://qm.example/mcp";

class ClientSetupEditsTest : public qm::testing::SandboxTest {
 protected:
  // These variables can move a tool's folder away from its default place. A value inherited from
  // the developer's shell would make the fixed paths under the sandbox home wrong, so each is
  // unset before every test.
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // Turns absolute change paths into paths relative to the sandbox home by cutting the home prefix
  // and its slash: with home /t/home (7 characters), substr(8) of /t/home/.claude.json gives
  // .claude.json. It does not check the prefix, so it suits only plans whose changes all lie under
  // that home.
  std::vector<std::string> planned_paths(const ConfigPlan& plan) {
    std::vector<std::string> out;
    for (const auto& change : plan.changes) out.push_back(change.path.substr(sandbox.home().size() + 1));
    return out;
  }
};

TEST(GuidanceText, ReplacesTheUrlOnceAndKeepsTwentySevenLines) {
  // The URL holds the placeholder's own text on purpose. A replacement that searched its own
  // output again would find __URL__ inside the inserted URL and change it a second time; the next
  // check wants it left as passed in.
  const std::string text = guidance_text("https://x.example/__URL__/mcp");
  EXPECT_NE(text.find("MCP server configured (https://x.example/__URL__/mcp). Load"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
  EXPECT_TRUE(text.starts_with("## Quillmesh\n\nThis machine"));
  EXPECT_NE(text.find("secrets (`qm_` tokens)."), std::string::npos);
  EXPECT_NE(text.find("etc.) \u2014 propose"), std::string::npos);
}

TEST_F(ClientSetupEditsTest, PlansInMapOrderWithEveryPieceOfOneClient) {
  ConfigPlan plan;
  // The keys are given as codex, claude, but the expected list starts with Claude's files: the
  // order of the plan comes from the client map, not from the caller.
  ASSERT_TRUE(plan_client_setup_edits(plan, std::vector<std::string>{"codex", "claude"}, kUrl));
  const auto paths = planned_paths(plan);
  std::vector<std::string> expected = {".claude/CLAUDE.md", ".claude.json"};
  // The bundle files are taken from the built-in list, so adding a skill text changes the
  // expectation with it. Their order inside the plan is still checked.
  for (const auto& file : builtin_skill_bundle())
    expected.push_back(".claude/skills/quillmesh/" + std::string(file.name));
  expected.push_back(".claude/skills/quillmesh-session-workspace/SKILL.md");
  expected.push_back(".claude/settings.json");
  expected.push_back(".codex/AGENTS.md");
  expected.push_back(".codex/config.toml");
  // Codex's bundle goes under .agents/skills, while its guidance, config, picker and hooks stay
  // under .codex. Its picker is a prompt file, where Claude gets a skill folder with a SKILL.md.
  for (const auto& file : builtin_skill_bundle())
    expected.push_back(".agents/skills/quillmesh/" + std::string(file.name));
  expected.push_back(".codex/prompts/quillmesh-session-workspace.md");
  expected.push_back(".codex/hooks.json");
  EXPECT_EQ(paths, expected);

  // The texts are read back from disk after the commit, and the second plan below depends on these
  // files being there.
  auto done = commit_planned_file_changes(plan.changes);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(sandbox.read("home/.codex/prompts/quillmesh-session-workspace.md"), session_workspace_command_text());
  EXPECT_EQ(sandbox.read("home/.claude/skills/quillmesh-session-workspace/SKILL.md"), session_workspace_skill_text());
  const std::string guidance = sandbox.read("home/.claude/CLAUDE.md");
  // No CLAUDE.md existed, so the managed block's opening marker is the very first line of the new
  // file.
  EXPECT_TRUE(guidance.starts_with("# >>> quill-mesh devkit (managed) >>>\n## Quillmesh\n")) << guidance;

  // A second run over the same URL plans nothing at all.
  ConfigPlan again;
  ASSERT_TRUE(plan_client_setup_edits(again, std::vector<std::string>{"claude", "codex"}, kUrl));
  // The streamed message is evaluated only when the expectation fails, that is when the plan has a
  // change, so front() is not called on an empty vector.
  EXPECT_TRUE(again.empty()) << planned_paths(again).front();
}

// The tool file whose `quill-mesh` entry for this server is written anew is
// labelled for the entry and its credential, as the plan found the file: an
// entry missing or at another of the user's Quillmesh environments is
// written anew; one already on this server is only edited.
TEST_F(ClientSetupEditsTest, AFileWhoseEntryIsWrittenAnewIsLabelledForIt) {
  // Only the start of the label is compared, which leaves room for further words when one file
  // change carries several edits.
  constexpr std::string_view kWritten = "write the quill-mesh MCP entry with its harness credential";
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because the second case is put together at run
    // time from staging_mcp_url().
    std::string entries;
    bool written_anew;
  } cases[] = {
      {"missing", R"("docs": {"type": "http", "url": "https://docs.example/mcp"})", true},
      {"at another environment", R"("quill-mesh": {"type": "http", "url": ")" + staging_mcp_url() + R"("})", true},
      {"on this server", R"("quill-mesh": {"type": "sse", "url": "https://qm.example/mcp"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file of the one before, and no plan is committed in this loop, so
    // every case is judged on its own entry alone.
    sandbox.write("home/.claude.json", "{\n  \"mcpServers\": {" + c.entries + "},\n  \"projects\": {}\n}\n");
    ConfigPlan plan;
    ASSERT_TRUE(plan_client_setup_edits(plan, std::vector<std::string>{"claude"}, kUrl));
    const auto file = std::ranges::find_if(plan.changes, [&](const PlannedFileChange& change) {
      return change.path == sandbox.path("home/.claude.json");
    });
    // Must stay fatal: the next line dereferences the iterator, and the end iterator may not be
    // dereferenced. It also proves that the entry already on this server still gets a planned
    // edit, since its type is sse.
    ASSERT_NE(file, plan.changes.end());
    EXPECT_EQ(file->label.starts_with(kWritten), c.written_anew) << file->label;
  }
}

// Setup, the switch's refresh and the skills commands write one block per
// tool: Codex's lists the registry skills installed into Codex, and a second
// setup keeps it, so it plans nothing.
TEST_F(ClientSetupEditsTest, CodexBlockKeepsTheInstalledSkillsSection) {
  // The record's file name carries the skill and then the client. Of the two records only
  // team-notes belongs to Codex; the one for claude is there to show that it does not leak into
  // Codex's block.
  sandbox.write("state/skills/team-notes.codex.provenance", R"({"version":"1.2"})");
  sandbox.write("state/skills/other.claude.provenance", R"({"version":"5"})");
  ConfigPlan plan;
  ASSERT_TRUE(plan_client_setup_edits(plan, std::vector<std::string>{"claude", "codex"}, kUrl));
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  const std::string agents = sandbox.read("home/.codex/AGENTS.md");
  EXPECT_NE(agents.find("### Installed Quillmesh Skills"), std::string::npos) << agents;
  EXPECT_NE(agents.find("- `team-notes` (version 1.2)"), std::string::npos) << agents;
  // Claude has a recorded skill too, yet its guidance gets no such section: the list is part of
  // the Codex text only.
  EXPECT_EQ(sandbox.read("home/.claude/CLAUDE.md").find("Installed Quillmesh Skills"), std::string::npos);
  // Compares the whole file, so nothing may stand outside the two markers. client_guidance_text
  // reads the same sandbox state as the setup did, which is why the skills section appears on both
  // sides.
  EXPECT_EQ(agents, "# >>> quill-mesh devkit (managed) >>>\n" + client_guidance_text("codex", kUrl) +
                        "# <<< quill-mesh devkit (managed) <<<\n");

  ConfigPlan again;
  ASSERT_TRUE(plan_client_setup_edits(again, std::vector<std::string>{"claude", "codex"}, kUrl));
  EXPECT_TRUE(again.empty()) << planned_paths(again).front();
  ConfigPlan refreshed;
  // Refresh is a second way to the same block. If it built the text differently from setup, the
  // two would keep rewriting each other's result and this plan would not be empty.
  ASSERT_TRUE(refresh_guidance_blocks(refreshed, std::vector<std::string>{"codex"}, kUrl));
  EXPECT_TRUE(refreshed.empty()) << planned_paths(refreshed).front();
}

// A registry copy of the product skill recorded by the sync, unchanged since,
// is current: setup plans no bundle over it. Changed, the bundle comes back.
TEST_F(ClientSetupEditsTest, RecordedRegistryCopyOfTheProductSkillIsKept) {
  const std::string skill = sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "# From the registry\n");
  // The record ties the folder to the content of the listed files as they are now, so it has to
  // follow the write above.
  ASSERT_TRUE(record_registry_product_skill("codex", sandbox.home() + "/.agents/skills/quillmesh",
                                            std::vector<std::string>{"SKILL.md"}, "9.9"));
  ConfigPlan plan;
  ASSERT_TRUE(plan_client_setup_edits(plan, std::vector<std::string>{"codex"}, kUrl));
  // The folder holds just SKILL.md, without the other bundle files, and still none of them is
  // planned: a current registry copy stands for the whole skill and is not filled up from the
  // bundle.
  for (const std::string& path : planned_paths(plan)) {
    EXPECT_FALSE(path.starts_with(".agents/skills/quillmesh/")) << path;
  }
  // The file no longer matches what was recorded, so the copy stops being current and the same
  // setup call plans the built-in SKILL.md over the edited one.
  sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "# edited by hand\n");
  ConfigPlan changed;
  ASSERT_TRUE(plan_client_setup_edits(changed, std::vector<std::string>{"codex"}, kUrl));
  const auto paths = planned_paths(changed);
  EXPECT_NE(std::find(paths.begin(), paths.end(), ".agents/skills/quillmesh/SKILL.md"), paths.end());
  (void)skill;
}

TEST_F(ClientSetupEditsTest, WorkspaceHeaderOnlyForTheConnectedServer) {
  // The manifest's URL equals kUrl, so its workspace belongs to the server being set up and goes
  // into the tool's config.
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp","workspace":"team-a"})");
  ConfigPlan plan;
  ASSERT_TRUE(plan_client_setup_edits(plan, std::vector<std::string>{"opencode"}, kUrl));
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  EXPECT_NE(sandbox.read("home/.config/opencode/opencode.json").find("team-a"), std::string::npos)
      << sandbox.read("home/.config/opencode/opencode.json");

  // The manifest is now at another server while the setup still targets kUrl. A workspace named
  // there means nothing to this server, so team-b must stay out. Grok is used because its config
  // has not been touched by the first half.
  sandbox.write("state/manifest.json", R"({"url":"https://other.example/mcp","workspace":"team-b"})");
  ConfigPlan other;
  ASSERT_TRUE(plan_client_setup_edits(other, std::vector<std::string>{"grok"}, kUrl));
  ASSERT_TRUE(commit_planned_file_changes(other.changes));
  EXPECT_EQ(sandbox.read("home/.grok/config.toml").find("team-b"), std::string::npos);
}

TEST_F(ClientSetupEditsTest, ABrokenHooksFileStopsTheSetup) {
  // Stop holds an object where the merge needs an array of hooks. Setup refuses the plan instead
  // of replacing a value it cannot merge into.
  sandbox.write("home/.claude/settings.json", R"({"hooks":{"Stop":{}}})");
  ConfigPlan plan;
  auto refused = plan_client_setup_edits(plan, std::vector<std::string>{"claude"}, kUrl);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientConfigError::Kind::InvalidConfig);
  // The message names the full path of the field, hooks.Stop, so that the user can find the place
  // to repair.
  EXPECT_EQ(refused.error().reason, "existing 'hooks.Stop' field is not a JSON array");
}

TEST_F(ClientSetupEditsTest, RefreshMovesTheEntryAndRewritesGuidance) {
  // The user's own entry at a server none of the environments is on stays.
  const std::string own = "[mcp_servers.quill-mesh]\nurl = \"https://old.example/mcp\"\n";
  sandbox.write("home/.grok/config.toml", own);
  ConfigPlan kept;
  ASSERT_TRUE(refresh_guidance_blocks(kept, std::vector<std::string>{"grok"}, kUrl));
  // Guidance changes may be in this plan; only the config file must be absent from it. The plan is
  // never committed, so the second half starts from the same files.
  for (const PlannedFileChange& change : kept.changes) EXPECT_NE(change.path, sandbox.path("home/.grok/config.toml"));
  // The entry on the origin of an environment of the user's moves.
  sandbox.write("state/envs/old/manifest.json", R"({"url":"https://old.example/mcp"})");
  // Text of the user's own in the guidance file, to show that the managed block is added after it
  // and does not replace it.
  sandbox.write("home/.grok/AGENTS.md", "mine\n");
  ConfigPlan plan;
  // The same call as before gives another result only because old.example is now the URL of a
  // recorded environment. That is what marks the entry as one that refresh may move to kUrl.
  ASSERT_TRUE(refresh_guidance_blocks(plan, std::vector<std::string>{"grok"}, kUrl));
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  EXPECT_NE(sandbox.read("home/.grok/config.toml").find("url = \"https://qm.example/mcp\""), std::string::npos);
  const std::string guidance = sandbox.read("home/.grok/AGENTS.md");
  EXPECT_TRUE(guidance.starts_with("mine\n")) << guidance;
  EXPECT_NE(guidance.find("(https://qm.example/mcp)"), std::string::npos);
}

// Planning a bundle also cleans its folder: whatever is not one of the bundle's files is removed,
// at any depth, while directories are left standing. The fixture mixes plain files, a nested file
// and links to a file, to a folder and to nothing.
TEST_F(ClientSetupEditsTest, SkillBundleRemovesForeignFilesButNotFolders) {
  const std::string dir = sandbox.path("home/.claude/skills/quillmesh");
  ConfigPlan fresh;
  ASSERT_TRUE(plan_builtin_skill_bundle(fresh, dir));
  // One change for each built-in text, as the folder does not exist yet. This plan is not
  // committed, so the later one holds the same nine writes beside its removals.
  EXPECT_EQ(fresh.changes.size(), 9u);
  sandbox.write("home/.claude/skills/quillmesh/notes about me.txt", "x");
  sandbox.write("home/.claude/skills/quillmesh/sub/SKILL.md", "x");
  const std::string target = sandbox.write("elsewhere.txt", "z");
  ::symlink(target.c_str(), sandbox.path("home/.claude/skills/quillmesh/file-link").c_str());
  // A file behind the directory link. It would be lost if the cleaning followed the link instead
  // of removing the link itself.
  const std::string linked_dir = sandbox.write("linked/dir/kept.md", "k");
  ::symlink(sandbox.path("linked/dir").c_str(), sandbox.path("home/.claude/skills/quillmesh/dir-link").c_str());
  ::symlink("nowhere", sandbox.path("home/.claude/skills/quillmesh/sub/dangling").c_str());
  ConfigPlan plan;
  auto planned = plan_builtin_skill_bundle(plan, dir);
  ASSERT_TRUE(planned) << planned.error().to_string();
  std::vector<std::string> removed;
  for (const auto& change : plan.changes) {
    // A change with no after content is a removal; the bundle's own writes have one and are
    // skipped here. The paths come out in byte order, which puts sub/SKILL.md before sub/dangling
    // because capitals sort first.
    if (!change.after) removed.push_back(change.path.substr(dir.size() + 1));
  }
  // Links count as files whatever they lead to, and go as links.
  EXPECT_EQ(removed,
            (std::vector<std::string>{"dir-link", "file-link", "notes about me.txt", "sub/SKILL.md", "sub/dangling"}));
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  for (const char* gone : {"dir-link", "file-link", "sub/dangling", "notes about me.txt"}) {
    struct stat st {};
    // lstat looks at the link itself. With stat a dangling link would seem to be gone even while
    // it was still there.
    EXPECT_NE(::lstat((dir + "/" + gone).c_str(), &st), 0) << gone;
  }
  EXPECT_EQ(sandbox.read("elsewhere.txt"), "z");
  EXPECT_EQ(sandbox.read("linked/dir/kept.md"), "k");
  struct stat sub {};
  EXPECT_EQ(::stat((dir + "/sub").c_str(), &sub), 0);  // the emptied folder stays
  // The byte 0xff cannot occur in UTF-8. One such name refuses the whole plan, even though the
  // file would only have been removed.
  sandbox.write(std::string("home/.claude/skills/quillmesh/bad\xff"), "x");
  ConfigPlan bad;
  auto refused = plan_builtin_skill_bundle(bad, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "skill path is not UTF-8");
}

TEST(SkillBundle, NineTextsInOrderEachEndingWithALineBreak) {
  // The order is part of the check: byte order, with the capitals of SKILL.md first. The test
  // below relies on it when it takes element 0 as the main skill text.
  const std::vector<std::string> names = {
      "SKILL.md",          "agent-rooms.md",      "human-feedback.md", "logbook.md",     "managed-documents.md",
      "multi-document.md", "proposal-summary.md", "safety.md",         "thread-brief.md"};
  std::vector<std::string> actual;
  for (const auto& file : builtin_skill_bundle()) {
    actual.emplace_back(file.name);
    EXPECT_TRUE(file.text.ends_with("\n")) << file.name;
  }
  EXPECT_EQ(actual, names);
  const std::string_view skill = builtin_skill_bundle()[0].text;
  EXPECT_TRUE(skill.starts_with("---\nname: Quillmesh\ndescription: Use when working with Quillmesh documents"));
  for (std::string_view tool : {"quillmesh_search_documents", "quillmesh_list_review_threads",
                                "quillmesh_workflow_finish_run", "quillmesh_read_redline_reply"}) {
    EXPECT_NE(skill.find(tool), std::string_view::npos) << tool;
  }
}

TEST(SessionWorkspacePicker, FormsAndFiles) {
  EXPECT_TRUE(session_workspace_skill_text().starts_with("---\nname: quillmesh-session-workspace\n"));
  EXPECT_TRUE(
      session_workspace_command_text().starts_with("---\ndescription: Select the Quillmesh workspace for this "
                                                   "session\nargument-hint: [workspace-slug-or-id]\n---\n"));
  // For a command file the full path is split at its last slash into directory and file name. For
  // a skill directory the path is the directory itself and the file name is fixed as SKILL.md.
  auto command = session_workspace_command_files(PickerCommandFile{"/c/prompts/quillmesh-session-workspace.md"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->directory, "/c/prompts");
  EXPECT_EQ(command->file_name, "quillmesh-session-workspace.md");
  auto skill = session_workspace_command_files(PickerSkillDirectory{"/s/quillmesh-session-workspace"});
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->file_name, "SKILL.md");
  // A client without a picker gives an empty result, which callers must test before using the
  // fields.
  EXPECT_FALSE(session_workspace_command_files(NoPicker{}));
}

TEST_F(ClientSetupEditsTest, PickerRemovalTakesOnlyThePickerFile) {
  sandbox.write("home/.grok/skills/quillmesh-session-workspace/SKILL.md", "x");
  // A user's file beside the picker. The single planned change below shows that the removal names
  // the picker file and not its folder.
  sandbox.write("home/.grok/skills/quillmesh-session-workspace/keep.md", "y");
  ConfigPlan plan;
  ASSERT_TRUE(plan_session_workspace_removal(plan, *find_client(client_file_map(), "grok")));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_TRUE(plan.changes[0].path.ends_with("quillmesh-session-workspace/SKILL.md"));
  EXPECT_FALSE(plan.changes[0].after);
}

TEST_F(ClientSetupEditsTest, OptionalIntegrationsPerFormat) {
  const auto map = client_file_map();
  struct Case {
    const char* key;
    const char* file;
    std::string text;
    bool expected;
  };
  // In Claude's JSON the name counts as a key at any depth and with any value, so {"linear":1}
  // inside a list is a hit while gitlab is not. Text that does not parse is searched for the
  // quoted name followed by a colon, which is why the broken text without the colon gives false.
  // OpenCode's linear entry does not count. In Hermes's YAML a github key indented by two spaces
  // counts and one indented by four does not.
  const std::vector<Case> cases = {
      {"claude", "home/.claude.json", R"({"projects":{"/p":{"mcpServers":{"github":{}}}}})", true},
      {"claude", "home/.claude.json", R"({"list":[{"deep":{"linear":1}}]})", true},
      {"claude", "home/.claude.json", R"({"mcpServers":{"gitlab":{}}})", false},
      {"claude", "home/.claude.json", "{ broken \"linear\" :", true},
      {"claude", "home/.claude.json", "{ broken \"linear\"", false},
      {"opencode", "home/.config/opencode/opencode.json", R"({"mcp":{"linear":{}}})", false},
      {"codex", "home/.codex/config.toml", "[mcp_servers.github]\n", true},
      {"hermes", "home/.hermes/config.yaml", "mcp_servers:\r\n  github:\r\n", true},
      {"hermes", "home/.hermes/config.yaml", "mcp_servers:\n    github:\n", false},
  };
  // Cases for the same tool overwrite one file, so each result depends on its own text alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sandbox.write(c.file, c.text);
    EXPECT_EQ(optional_integration_status(*find_client(map, c.key)), c.expected);
  }
  // No OpenClaw file was written, and the answer is a plain false, not an error.
  EXPECT_FALSE(optional_integration_status(*find_client(map, "openclaw")));
}

}  // namespace
}  // namespace qm
