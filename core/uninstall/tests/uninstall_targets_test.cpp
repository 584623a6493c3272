/*
 * Checks what the uninstall planners decide, without applying anything. Each test lays out files,
 * links and records in the sandbox, calls a planner and then looks at the steps appended to
 * targets, the notes appended to kept, or the error that ended the plan. Something odd but
 * harmless is kept with a note, while an unsafe path, an overlap with the active toolkit or a bad
 * skill record is an error. The skill tests build on the same fixture and add provenance records
 * in the state directory.
 */
#include "core/uninstall/uninstall_targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/skills/skill_provenance.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class UninstallTargetsTest : public qm::testing::SandboxTest {
 protected:
  // Both variables are cleared so that values from the environment running the tests cannot
  // influence where client folders are looked for.
  void SetUp() override {
    sandbox.set_env("CODEX_HOME", std::nullopt);
    sandbox.set_env("HERMES_HOME", std::nullopt);
  }
  // The planners append to these lists and do not reset them, so a test that plans more than once
  // has to clear them itself when it compares whole lists or counts.
  std::vector<UninstallStep> targets;
  std::vector<std::string> kept;
};

TEST_F(UninstallTargetsTest, DedicatedTargetsByType) {
  const std::string home = sandbox.home();
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "x");
  sandbox.write("elsewhere/dir/file", "y");
  fs::create_directories(home + "/.agents/skills");
  fs::create_symlink(sandbox.path("elsewhere/dir"), home + "/.agents/skills/quillmesh");
  sandbox.write("home/.codex/prompts/quillmesh-session-workspace.md", "cmd");
  ::mkfifo((home + "/fifo").c_str(), 0600);
  ASSERT_TRUE(
      plan_dedicated_targets(targets, kept, home + "/.claude/skills/quillmesh", "dedicated Quillmesh skill directory"));
  ASSERT_TRUE(
      plan_dedicated_targets(targets, kept, home + "/.agents/skills/quillmesh", "dedicated Quillmesh skill directory"));
  ASSERT_TRUE(plan_dedicated_targets(targets, kept, home + "/.codex/prompts/quillmesh-session-workspace.md",
                                     "dedicated Quillmesh workspace command"));
  ASSERT_TRUE(plan_dedicated_targets(targets, kept, home + "/fifo", "x"));
  ASSERT_TRUE(plan_dedicated_targets(targets, kept, home + "/missing", "x"));
  // Five calls give three steps: the pipe adds only a note to kept, and the missing path adds
  // neither a step nor a note.
  ASSERT_EQ(targets.size(), 3U);
  const auto* tree = std::get_if<RemoveTreeStep>(&targets[0]);
  ASSERT_TRUE(tree);
  // The root is the folder's parent, which fits the rule that a tree step must lie strictly below
  // its root.
  EXPECT_EQ(tree->root, home + "/.claude/skills");
  // A linked skill folder is planned as the link, never as the folder it leads to.
  const auto* link = std::get_if<RemoveLinkStep>(&targets[1]);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, sandbox.path("elsewhere/dir"));
  EXPECT_TRUE(std::holds_alternative<RemoveFileStep>(targets[2]));
  EXPECT_EQ(kept, std::vector<std::string>{"kept unsupported dedicated target " + home + "/fifo"});
  // The filesystem root, the home directory, the state directory and a relative path are refused
  // with an error instead of a kept note, so a caller cannot carry on as if the target had been
  // skipped.
  for (const std::string& unsafe : {std::string("/"), home, sandbox.state_dir(), std::string("relative/x")}) {
    const auto result = plan_dedicated_targets(targets, kept, unsafe, "x");
    ASSERT_FALSE(result) << unsafe;
    EXPECT_EQ(result.error(), "refusing unsafe dedicated uninstall target " + unsafe);
  }
}

TEST_F(UninstallTargetsTest, PreviousOwnerOverlapAndLinks) {
  const std::string prev_root = sandbox.path("prev");
  const std::string prev_exe = sandbox.write("prev/bin/quillmesh", "old");
  InstallationRecord active;
  active.executable_path = sandbox.path("active/bin/quillmesh");
  active.install_root = sandbox.path("active");
  fs::create_directories(sandbox.home() + "/.local/bin");
  const std::string link = sandbox.home() + "/.local/bin/quillmesh";

  struct Overlap {
    std::string name;
    PreviousInstallation previous;
  };
  // The active toolkit and the previous one must be fully apart. In the second case the previous
  // root is the sandbox root, which holds active/bin/quillmesh; in the third the previous root
  // active/old lies inside the active root; in the last the executable is in other while its root
  // is prev.
  const std::vector<Overlap> overlaps = {
      {"same executable", {InstallOwner::Standalone, active.executable_path, prev_root, std::nullopt}},
      {"root holds the active toolkit",
       {InstallOwner::Standalone, sandbox.path("x/quillmesh"), sandbox.root(), std::nullopt}},
      {"active root holds the previous",
       {InstallOwner::Standalone, sandbox.path("active/old/q"), sandbox.path("active/old"), std::nullopt}},
      {"executable outside its root",
       {InstallOwner::Standalone, sandbox.path("other/quillmesh"), prev_root, std::nullopt}},
  };
  for (const auto& o : overlaps) {
    const auto result = plan_previous_owner_removals(o.previous, active, targets, kept);
    ASSERT_FALSE(result) << o.name;
    EXPECT_EQ(result.error(), "the previous installation overlaps the active toolkit. No files were removed");
  }
  // An overlap is found before anything is appended, so a refused plan leaves no partial list of
  // steps.
  EXPECT_TRUE(targets.empty());

  const PreviousInstallation previous{InstallOwner::LinuxAppimage, prev_exe, prev_root, link};
  // The link lies in home/.local/bin, so three steps up lead to the sandbox root and from there to
  // prev/bin/quillmesh, the previous executable. A relative link must be recognised as leading
  // there.
  fs::create_symlink("../../../prev/bin/quillmesh", link);
  ASSERT_TRUE(plan_previous_owner_removals(previous, active, targets, kept));
  ASSERT_EQ(targets.size(), 2U);
  const auto* step = std::get_if<RemoveLinkStep>(&targets[0]);
  ASSERT_TRUE(step);
  // The step keeps the text of the link as stored, not the resolved path, because applying it
  // compares that text again.
  EXPECT_EQ(step->target, "../../../prev/bin/quillmesh");
  // The step carries the content read while planning, which lets a later edit be noticed.
  EXPECT_EQ(std::get<RemoveFileStep>(targets[1]).expected, "old");

  targets.clear();
  fs::remove(link);
  // The PATH entry now leads to the active toolkit, so removing it would break the installation
  // that is being kept; it is left with a note.
  fs::create_symlink(active.executable_path, link);
  ASSERT_TRUE(plan_previous_owner_removals(previous, active, targets, kept));
  EXPECT_EQ(kept, std::vector<std::string>{"kept changed previous PATH entry " + link});
  fs::remove(link);
  sandbox.write("home/.local/bin/quillmesh", "file");
  // Without this the note from the call before would still be in the list and the comparison below
  // would fail.
  kept.clear();
  ASSERT_TRUE(plan_previous_owner_removals(previous, active, targets, kept));
  EXPECT_EQ(kept, std::vector<std::string>{"kept ambiguous previous PATH entry " + link});
}

class ManagedSkillRemovalTest : public UninstallTargetsTest {
 protected:
  // The folder comes from the product code instead of being spelled out here, so the records agree
  // with the place where client skills really live. The result is dereferenced unchecked, which
  // needs a client and a slug that the function accepts.
  std::string skill_root(const std::string& slug) { return *skills::client_skill_dir("claude", slug); }
  // The file name and the fields inside are given separately so that a test can make them
  // disagree. The values are pasted into the JSON without escaping and must not contain quotes or
  // backslashes.
  std::string record(const std::string& name, const std::string& slug, const std::string& client,
                     const std::string& root, const std::string& files) {
    return sandbox.write("state/skills/" + name, "{\"schema\": 1, \"slug\": \"" + slug + "\", \"client\": \"" + client +
                                                     "\", \"root\": \"" + root + "\", \"files\": \"" + files + "\"}\n");
  }
};

TEST_F(ManagedSkillRemovalTest, ListedFilesTheirFolderAndTheRecord) {
  const std::string root = skill_root("notes");
  sandbox.write("home/.claude/skills/notes/SKILL.md", "a");
  sandbox.write("home/.claude/skills/notes/ref/b.md", "b");
  // The list is split at semicolons. The file gone.md is not on disk and the trailing semicolons
  // give empty entries; neither leads to a step or an error.
  const std::string rec = record("notes.claude.provenance", "notes", "claude", root, "SKILL.md;ref/b.md;gone.md;;");
  // Neither this file nor the next one counts as a record: the first lacks the suffix, the second
  // has no client part in its name.
  sandbox.write("state/skills/README", "not a record");
  sandbox.write("state/skills/nodot.provenance", "ignored");
  ASSERT_TRUE(plan_managed_skill_removals(targets, ConfigPlan{}));
  std::vector<std::string> lines;
  for (const auto& t : targets) lines.push_back(describe_uninstall_step(t));
  // The order matters: the folder step removes only an empty folder, so it has to follow the
  // files, and the record that lists them comes last.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "remove provenance-listed managed skill file: " + root + "/SKILL.md",
                       "remove provenance-listed managed skill file: " + root + "/ref/b.md",
                       "remove empty provenance-owned skill directory if empty: " + root,
                       "remove managed skill provenance: " + rec,
                   }));
}

TEST_F(ManagedSkillRemovalTest, CoveredFilesAreNotPlannedAgain) {
  const std::string root = skill_root("notes");
  sandbox.write("home/.claude/skills/notes/SKILL.md", "a");
  sandbox.write("home/.claude/skills/notes/x.md", "x");
  record("notes.claude.provenance", "notes", "claude", root, "SKILL.md;x.md");
  ConfigPlan changes;
  // A planned client change counts as cover for its path, just as a tree step does for what lies
  // below it.
  changes.changes.push_back(PlannedFileChange{.path = root + "/x.md", .label = "remove Quillmesh skill file"});
  targets.emplace_back(RemoveTreeStep{root, sandbox.home() + "/.claude/skills", "dedicated", {}});
  ASSERT_TRUE(plan_managed_skill_removals(targets, changes));
  // The dedicated tree covers SKILL.md; the change covers x.md.
  EXPECT_EQ(targets.size(), 3U);
}

TEST_F(ManagedSkillRemovalTest, UntrustworthyRecordsEndThePlan) {
  const std::string root = skill_root("notes");
  sandbox.write("home/.claude/skills/notes/SKILL.md", "a");
  // The link lies inside the skill folder, so its name passes the path checks and only its type
  // gives it away.
  fs::create_symlink(sandbox.path("outside"), sandbox.home() + "/.claude/skills/notes/link.md");
  const std::string dir = sandbox.state_dir() + "/skills/";
  struct Case {
    std::string name;
    std::function<std::string()> make;  // answers the expected error
  };
  const std::vector<Case> cases = {
      {"upper-case slug",
       [&] {
         // The file name and the slug agree here, so the refusal comes from the upper-case letter
         // and not from a mismatch.
         record("Notes.claude.provenance", "Notes", "claude", root, "SKILL.md");
         return "managed skill provenance is invalid: " + dir + "Notes.claude.provenance";
       }},
      {"leading dash",
       [&] {
         record("-n.claude.provenance", "-n", "claude", root, "SKILL.md");
         return "managed skill provenance is invalid: " + dir + "-n.claude.provenance";
       }},
      {"unknown client",
       [&] {
         record("notes.vim.provenance", "notes", "vim", root, "SKILL.md");
         return "managed skill provenance is invalid: " + dir + "notes.vim.provenance";
       }},
      {"root of another skill",
       [&] {
         // Name, slug and client fit together; only the root points at the folder of another
         // skill.
         record("notes.claude.provenance", "notes", "claude", skill_root("other"), "SKILL.md");
         return "managed skill provenance does not match its owned target: " + dir + "notes.claude.provenance";
       }},
      {"slug differs from its name",
       [&] {
         record("notes.claude.provenance", "other", "claude", root, "SKILL.md");
         return "managed skill provenance does not match its owned target: " + dir + "notes.claude.provenance";
       }},
      {"absolute file",
       [&] {
         record("notes.claude.provenance", "notes", "claude", root, "/etc/passwd");
         return "managed skill provenance names an unsafe path: " + dir + "notes.claude.provenance";
       }},
      {"climbing file",
       [&] {
         // The first .. cancels a, and the second climbs out of the skill folder.
         record("notes.claude.provenance", "notes", "claude", root, "a/../../x");
         return "managed skill provenance names an unsafe path: " + dir + "notes.claude.provenance";
       }},
      {"listed file replaced by a link",
       [&] {
         record("notes.claude.provenance", "notes", "claude", root, "link.md");
         return "managed skill target is not a regular file: " + root + "/link.md";
       }},
  };
  for (const auto& c : cases) {
    // The records of the previous case must go first, since a leftover bad record could end the
    // plan with its own error instead of the expected one.
    fs::remove_all(sandbox.state_dir() + "/skills");
    const std::string expected = c.make();
    targets.clear();
    const auto result = plan_managed_skill_removals(targets, ConfigPlan{});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), expected) << c.name;
  }
}

}  // namespace
}  // namespace qm
