// The record of the folders client setup made: which folders may be
// recorded, what a commit records, and how the record is kept up.
#include "core/clients/edit/created_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(CreatedFolderRecordable, OnlyStrictlyInsideHomeAndAtOrInsideAToolFolder) {
  const std::string home = "/home/u";
  const std::vector<std::string> roots = {"/home/u/.agents", "/home/u/.openclaw/workspace", "/home/u", "/srv/codex",
                                          "/home"};
  struct Case {
    const char* folder;
    bool recordable;
  };
  const Case cases[] = {
      {"/home/u/.agents", true},                   // a tool's folder itself
      {"/home/u/.agents/skills/quillmesh", true},  // inside one
      {"/home/u/.openclaw/workspace", true},       // the workspace, not its parent
      {"/home/u/.openclaw", false},                // around a tool folder is not inside one
      {"/home/u", false},                          // the home itself, though listed as a root
      {"/home", false},                            // above the home
      {"/home/u/Documents", false},                // the home listed as a root counts for nothing
      {"/srv/codex/prompts", false},               // a tool folder outside the home
      {"/home/u/.agents/../Documents", false},     // no way out by ".."
      {"home/u/.agents", false},                   // relative
      {"/home/u/.agents/\xff", false},             // not UTF-8: the record could not hold it
      {"/home/u/.agents/", true},                  // a trailing separator does not count
      {"/home/user2/.agents", false},              // a neighbour with the same start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_is_recordable(c.folder, home, roots), c.recordable) << c.folder;
  }
  EXPECT_FALSE(folder_is_recordable("/home/u/.agents", "", roots));
}

class CreatedFolderCommitTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR",
                             "OPENCLAW_CONFIG_PATH", "XDG_CONFIG_HOME"}) {
      sandbox.set_env(name, std::nullopt);
    }
    ::mkdir(sandbox.home().c_str(), 0755);
    set_client_folder_roots_source(&client_folder_roots);
  }
  void TearDown() override { set_client_folder_roots_source(nullptr); }

  std::string home(std::string_view relative) const { return sandbox.home() + "/" + std::string(relative); }

  static PlannedFileChange create(const std::string& path, std::string text) {
    PlannedFileChange change;
    change.path = path;
    change.label = "test";
    change.after = std::move(text);
    change.action = ChangeAction::create;
    return change;
  }

  // The record's folders as Python's json module reads the file.
  std::vector<std::string> recorded() const {
    const std::string path = created_folder_record_path();
    if (::access(path.c_str(), F_OK) != 0) return {};
    const auto doc = testing::read_with_independent_parser("json", path);
    EXPECT_EQ(doc.value("schema", 0), 1);
    return doc.value("folders", std::vector<std::string>{});
  }
};

TEST_F(CreatedFolderCommitTest, ACommitRecordsTheToolFoldersItMadeAndNoneThatExisted) {
  ASSERT_FALSE(fs::exists(sandbox.state_dir()));
  // OpenClaw's own folder is the user's; its workspace is made by the commit.
  ::mkdir(home(".openclaw").c_str(), 0755);
  const std::vector<PlannedFileChange> changes = {
      create(home(".agents/skills/quillmesh/SKILL.md"), "skill\n"),
      create(home(".openclaw/workspace/AGENTS.md"), "guidance\n"),
      // Made as well, but no tool's: never recorded.
      create(home("notes/todo.md"), "mine\n"),
  };
  ASSERT_TRUE(commit_planned_file_changes(changes));

  EXPECT_EQ(created_folder_record_path(), sandbox.state_dir() + "/client-folders.json");
  // The state directory the record made holds sign-in records later: private.
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(recorded(), (std::vector<std::string>{home(".agents"), home(".agents/skills"),
                                                  home(".agents/skills/quillmesh"), home(".openclaw/workspace")}));
  // The record is all the state directory holds: no lock file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.state_dir()), fs::directory_iterator()), 1);

  // A later commit adds what it made and keeps the rest, each folder once.
  ASSERT_TRUE(commit_planned_file_changes(std::vector<PlannedFileChange>{
      create(home(".agents/skills/other/SKILL.md"), "x\n"), create(home(".agents/skills/quillmesh/more.md"), "y\n")}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{home(".agents"), home(".agents/skills"), home(".agents/skills/other"),
                                                  home(".agents/skills/quillmesh"), home(".openclaw/workspace")}));
}

TEST_F(CreatedFolderCommitTest, ACommitThatMakesNoFolderWritesNoRecord) {
  ::mkdir(home(".codex").c_str(), 0755);
  ASSERT_TRUE(commit_planned_file_changes(std::vector<PlannedFileChange>{create(home(".codex/AGENTS.md"), "g\n")}));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/client-folders.json"));
}

TEST_F(CreatedFolderCommitTest, AFailedCommitTakesItsFoldersAwayAndRecordsNone) {
  ::mkdir(home(".openclaw").c_str(), 0755);
  const std::vector<PlannedFileChange> changes = {
      create(home(".agents/skills/quillmesh/SKILL.md"), "skill\n"),
      create(home(".openclaw/workspace/AGENTS.md"), "guidance\n"),
  };
  for (const CommitStep failing : {CommitStep::stage, CommitStep::apply}) {
    SCOPED_TRACE(failing == CommitStep::stage ? "stage" : "apply");
    const auto failed = commit_with_fault_hook(changes, [&](CommitStep step, const std::string& path) {
      return step == failing && path == changes[1].path ? std::optional(IoError::with_message(EIO, "injected"))
                                                        : std::nullopt;
    });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(home(".agents")));
    EXPECT_FALSE(fs::exists(home(".openclaw/workspace")));
    EXPECT_TRUE(fs::is_directory(home(".openclaw")));
    EXPECT_TRUE(recorded().empty());
  }
}

TEST_F(CreatedFolderCommitTest, WithoutARootsSourceNothingIsRecorded) {
  set_client_folder_roots_source(nullptr);
  ASSERT_TRUE(commit_planned_file_changes(
      std::vector<PlannedFileChange>{create(home(".agents/skills/quillmesh/SKILL.md"), "skill\n")}));
  EXPECT_TRUE(fs::exists(home(".agents/skills/quillmesh/SKILL.md")));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/client-folders.json"));
}

TEST_F(CreatedFolderCommitTest, CreatingDirectoriesRecordsOnlyTheOnesMade) {
  ::mkdir(home(".agents").c_str(), 0755);
  ASSERT_TRUE(create_directories_recorded(home(".agents/skills/notes")));
  EXPECT_TRUE(fs::is_directory(home(".agents/skills/notes")));
  EXPECT_EQ(recorded(), (std::vector<std::string>{home(".agents/skills"), home(".agents/skills/notes")}));
  // A file in the way is reported as before.
  ASSERT_TRUE(write_file_atomic(home(".grok"), "not a folder"));
  EXPECT_FALSE(create_directories_recorded(home(".grok/skills")));
}

TEST_F(CreatedFolderCommitTest, ForgettingKeepsTheFoldersThatStayAndDropsAnEmptyRecord) {
  const std::string record = created_folder_record_path();
  // No record: none is made.
  ASSERT_TRUE(forget_removed_folders(record));
  EXPECT_FALSE(fs::exists(record));

  ASSERT_TRUE(commit_planned_file_changes(std::vector<PlannedFileChange>{
      create(home(".agents/skills/quillmesh/SKILL.md"), "s\n"), create(home(".grok/AGENTS.md"), "g\n")}));
  fs::remove_all(home(".agents/skills"));
  ASSERT_TRUE(forget_removed_folders(record));
  EXPECT_EQ(recorded(), (std::vector<std::string>{home(".agents"), home(".grok")}));

  // A link in place of a recorded folder is not the folder.
  fs::remove_all(home(".grok"));
  fs::create_directory_symlink(home(".agents"), home(".grok"));
  ASSERT_TRUE(forget_removed_folders(record));
  EXPECT_EQ(recorded(), (std::vector<std::string>{home(".agents")}));

  fs::remove_all(home(".agents"));
  ASSERT_TRUE(forget_removed_folders(record));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(CreatedFolderCommitTest, AnUnreadableRecordIsReportedAndLeftAlone) {
  const std::string record = created_folder_record_path();
  sandbox.write("state/client-folders.json", "{\"schema\": 2, \"folders\": []}\n");
  const auto read = read_created_folders(record);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("unsupported schema 2"), std::string::npos) << read.error();
  EXPECT_FALSE(record_created_folders(record, std::vector<std::string>{home(".agents")}, sandbox.home(),
                                      std::vector<std::string>{home(".agents")}));
  EXPECT_EQ(sandbox.read("state/client-folders.json"), "{\"schema\": 2, \"folders\": []}\n");
  EXPECT_TRUE(read_created_folders(sandbox.path("state/none.json")).value().empty());
}

}  // namespace
}  // namespace qm
