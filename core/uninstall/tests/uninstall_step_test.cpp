/*
 * Exercises uninstall steps against real files in a sandbox. A step carries what planning saw,
 * such as the file text, the link target or a tree digest; the tests then leave the disk alone or
 * change it and hand the step to apply_uninstall_step. Unchanged targets must go, changed ones
 * must be refused with a fixed error and stay. The later tests look at the digests behind this:
 * the tree digest, the shape digest and the snapshot of the program root.
 */
#include "core/uninstall/uninstall_step.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/fs/atomic_file.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class UninstallStepTest : public qm::testing::SandboxTest {
 protected:
  std::string put(const std::string& relative, const std::string& text) { return sandbox.write(relative, text); }
  // A digest failure is recorded with EXPECT and the test runs on with an empty TreeDigest,
  // because a helper that returns a value cannot use ASSERT.
  TreeDigest digest_of(const std::string& dir) {
    auto digest = directory_tree_digest(dir);
    EXPECT_TRUE(digest) << digest.error();
    return digest.value_or(TreeDigest{});
  }
};

TEST_F(UninstallStepTest, PlanLines) {
  EXPECT_EQ(describe_uninstall_step(RemoveFileStep{"/h/f", "x", "scheduled update log"}),
            "remove scheduled update log: /h/f");
  EXPECT_EQ(describe_uninstall_step(RemoveDirIfEmptyStep{"/h/d", "managed client skill directory"}),
            "remove managed client skill directory if empty: /h/d");
  EXPECT_EQ(describe_uninstall_step(UpdateFileStep{"/h/.bashrc", "a", "b", "owned toolkit PATH profile entry"}),
            "update owned toolkit PATH profile entry: /h/.bashrc");
  // The byte 0xFF is not valid UTF-8, so the plan line shows U+FFFD in its place, which is EF BF
  // BD in UTF-8.
  EXPECT_EQ(describe_uninstall_step(RemoveLinkStep{std::string("/h/\xff"), "t", "owned toolkit PATH link"}),
            "remove owned toolkit PATH link: /h/\xEF\xBF\xBD");
}

// Every kind of change between planning and execution is refused and the
// target stays as it is.
TEST_F(UninstallStepTest, ChangedTargetsAreRefusedAndKept) {
  // The cases share one sandbox, so each uses its own names below it; what a refused step leaves
  // behind cannot disturb the next case.
  struct Case {
    std::string name;
    std::function<UninstallStep()> plan;  // plans against the current disk
    std::function<void()> change;         // what happens before execution
    std::string error;
    std::string survivor;  // a path that must still exist afterwards
  };
  const std::string home = sandbox.home();
  const std::vector<Case> cases = {
      {"edited file",
       [&] {
         // The old and new texts have the same length, so a check of the file size alone would not
         // notice this edit.
         return UninstallStep(RemoveFileStep{put("home/a.txt", "one"), "one", "x"});
       },
       [&] { put("home/a.txt", "two"); }, "file changed after uninstall planning", home + "/a.txt"},
      {"edited file in the toolkit directory of the state",
       [&] {
         // Lying in the state directory does not exempt this file from the comparison, whereas
         // logs/autoupdate.log in the next test is removed although it changed.
         return UninstallStep(RemoveFileStep{put("state/cli/bin/q", "one"), "one", "x"});
       },
       [&] { put("state/cli/bin/q", "two"); }, "file changed after uninstall planning",
       sandbox.state_dir() + "/cli/bin/q"},
      {"retargeted link",
       [&] {
         // The target need not exist: a symlink only stores this text, and it is the text that the
         // step compares.
         fs::create_symlink("/usr/bin/a", home + "/l1");
         return UninstallStep(RemoveLinkStep{home + "/l1", "/usr/bin/a", "x"});
       },
       [&] {
         fs::remove(home + "/l1");
         fs::create_symlink("/usr/bin/b", home + "/l1");
       },
       "link changed after uninstall planning", home + "/l1"},
      {"link replaced by a file",
       [&] {
         fs::create_symlink("/usr/bin/a", home + "/l2");
         return UninstallStep(RemoveLinkStep{home + "/l2", "/usr/bin/a", "x"});
       },
       [&] {
         fs::remove(home + "/l2");
         // The path is the same but is now a regular file, so the step has to look at the kind of
         // entry and not just at the name. The file put here is the survivor.
         put("home/l2", "file");
       },
       "link changed after uninstall planning", home + "/l2"},
      {"new file in a tree",
       [&] {
         put("home/tree/a", "1");
         // The digest is taken here, at planning time, so the file added by the change below is
         // missing from it.
         return UninstallStep(RemoveTreeStep{home + "/tree", sandbox.root(), "x", digest_of(home + "/tree")});
       },
       [&] { put("home/tree/new", "2"); }, "directory contents changed after uninstall planning", home + "/tree/new"},
      {"tree replaced by a symlink",
       [&] {
         put("home/t2/a", "1");
         return UninstallStep(RemoveTreeStep{home + "/t2", sandbox.root(), "x", digest_of(home + "/t2")});
       },
       [&] {
         // Through the link the tree shows the same name and content as before; what must be
         // noticed is that the directory itself became a link. A failing ASSERT leaves only this
         // lambda, and the loop goes on to apply the step.
         ASSERT_TRUE(rename_file(home + "/t2", home + "/elsewhere"));
         fs::create_symlink(home + "/elsewhere", home + "/t2");
       },
       "directory ownership changed after uninstall planning", home + "/elsewhere/a"},
      {"tree whose root is the home directory",
       [&] {
         put("home/t3/a", "1");
         // Nothing changes in this case. The step is refused for its root alone, since the home
         // directory is not accepted as the owner of a tree.
         return UninstallStep(RemoveTreeStep{home + "/t3", home, "x", digest_of(home + "/t3")});
       },
       [] {}, "directory ownership changed after uninstall planning", home + "/t3/a"},
      {"tree equal to its root",
       [&] {
         put("home/t4/a", "1");
         // A tree has to lie strictly below its root; path and root being equal is refused even
         // though the digest still matches.
         return UninstallStep(RemoveTreeStep{home + "/t4", home + "/t4", "x", digest_of(home + "/t4")});
       },
       [] {}, "directory ownership changed after uninstall planning", home + "/t4/a"},
      {"socket in a tree",
       [&] {
         put("home/t5/a", "1");
         return UninstallStep(RemoveTreeStep{home + "/t5", sandbox.root(), "x", digest_of(home + "/t5")});
       },
       [&] {
         // Binding creates the directory entry, and closing the descriptor does not remove it, so
         // the socket is still in the tree when the step runs.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string where = home + "/t5/s";
         // The strict comparison leaves room for the terminating NUL that the copy below includes;
         // a sandbox path that is too long fails here instead of running past the array.
         ASSERT_LT(where.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       },
       "unsupported directory entry type", home + "/t5/a"},
  };
  for (const auto& c : cases) {
    // The plan has to run before the change, so that the step holds the old state of the disk.
    const UninstallStep step = c.plan();
    c.change();
    const auto result = apply_uninstall_step(step);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // symlink_status looks at the entry itself. A plain exists would follow a link such as l1 and
    // report a missing target as a missing link.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.survivor))) << c.name;
  }
}

TEST_F(UninstallStepTest, UnchangedAndStateOwnedTargetsAreRemoved) {
  const std::string home = sandbox.home();
  // A state-owned file goes even after it changed; so does a state-owned tree.
  const std::string state_file = put("state/logs/autoupdate.log", "old");
  const std::string state_tree = sandbox.state_dir() + "/sessions";
  put("state/sessions/a", "1");
  // The empty digest does not match this tree, and another file is added after planning; the step
  // still succeeds because its root is the state directory.
  const UninstallStep state_tree_step = RemoveTreeStep{state_tree, sandbox.state_dir(), "x", TreeDigest{}};
  put("state/logs/autoupdate.log", "new and longer");
  put("state/sessions/b", "2");
  const std::string file = put("home/f", "same");
  fs::create_symlink("rel/target", home + "/link");
  put("home/tree/a/b", "1");
  fs::create_symlink("a/b", home + "/tree/l");
  // The first step expects an empty text although the log has content, which is ignored for a
  // state-owned file. The link is stored as rel/target but planned as rel//target/, so extra
  // slashes do not count as a change, and neither does the trailing slash on the tree's root. The
  // last digest is taken while this list is built, before any step runs, and covers a tree that
  // contains a symlink.
  const std::vector<UninstallStep> steps = {
      RemoveFileStep{state_file, "", "x"},
      state_tree_step,
      RemoveFileStep{file, "same", "x"},
      RemoveLinkStep{home + "/link", "rel//target/", "x"},
      RemoveTreeStep{home + "/tree", sandbox.root() + "/", "x", digest_of(home + "/tree")},
  };
  for (const auto& step : steps) {
    auto result = apply_uninstall_step(step);
    EXPECT_TRUE(result) << describe_uninstall_step(step) << ": " << result.error();
    // The planned link dangles, so only a look at the entry itself proves that it is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(uninstall_step_path(step)))) << describe_uninstall_step(step);
    // Gone targets count as done on a second run.
    EXPECT_TRUE(apply_uninstall_step(step)) << describe_uninstall_step(step);
  }
}

TEST_F(UninstallStepTest, UpdateKeepsModeAndRefusesEdits) {
  const std::string path = put("home/.bashrc", "a\nblock\n");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(apply_uninstall_step(UpdateFileStep{path, "a\nblock\n", "a\n", "x"}));
  EXPECT_EQ(sandbox.read("home/.bashrc"), "a\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The rewritten file must still be 0600, as set before the
  // step.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Already as planned (an earlier cleanup of the same run made the edit).
  EXPECT_TRUE(apply_uninstall_step(UpdateFileStep{path, "a\nblock\n", "a\n", "x"}));
  // The disk now holds "a\n", which is neither the planned old text nor the planned new one, here
  // empty, so the step is refused. The call before it passed because the new text was already
  // there.
  const auto refused = apply_uninstall_step(UpdateFileStep{path, "a\nblock\n", "", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file changed after uninstall planning");
  EXPECT_EQ(sandbox.read("home/.bashrc"), "a\n");
}

TEST_F(UninstallStepTest, RemoveDirIfEmptyLeavesAFilledDirectory) {
  put("home/d/file", "1");
  // Success does not mean that the directory went: a filled one is left alone without an error, so
  // the test has to look at the disk.
  EXPECT_TRUE(apply_uninstall_step(RemoveDirIfEmptyStep{sandbox.home() + "/d", "x"}));
  EXPECT_TRUE(fs::exists(sandbox.home() + "/d/file"));
  fs::remove(sandbox.home() + "/d/file");
  EXPECT_TRUE(apply_uninstall_step(RemoveDirIfEmptyStep{sandbox.home() + "/d", "x"}));
  EXPECT_FALSE(fs::exists(sandbox.home() + "/d"));
}

TEST_F(UninstallStepTest, TreeDigestFollowsNamesAndContentNotModes) {
  put("one/a", "1");
  put("one/sub/b", "2");
  const TreeDigest one = digest_of(sandbox.path("one"));
  fs::copy(sandbox.path("one"), sandbox.path("copy"), fs::copy_options::recursive);
  // The copy lies elsewhere, so the digest must depend on names relative to the tree and not on
  // its own path.
  EXPECT_EQ(digest_of(sandbox.path("copy")), one);
  ::chmod(sandbox.path("copy/a").c_str(), 0700);
  EXPECT_EQ(digest_of(sandbox.path("copy")), one);
  // The content equals that of one/a, so the name c is all that differs.
  put("renamed/c", "1");
  put("renamed/sub/b", "2");
  EXPECT_NE(digest_of(sandbox.path("renamed")), one);
  fs::create_directories(sandbox.path("empty"));
  // An empty directory has a digest too, and not an error. The fixed value pins the result, so a
  // change in how trees are hashed shows up here.
  EXPECT_EQ(tree_digest_hex(digest_of(sandbox.path("empty"))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UninstallStepTest, ShapeDigestSeesNamesAndTypesButNotContents) {
  put("state-tree/a", "1");
  put("state-tree/sub/b", "2");
  const auto shape = directory_tree_shape_digest(sandbox.path("state-tree"));
  ASSERT_TRUE(shape);
  put("state-tree/a", "a much longer content");
  EXPECT_EQ(directory_tree_shape_digest(sandbox.path("state-tree")), *shape);
  // The new file is empty, so its name alone must change the shape.
  put("state-tree/sub/c", "");
  EXPECT_NE(directory_tree_shape_digest(sandbox.path("state-tree")), *shape);
  // The pipe sits one level down: an unsupported entry makes the whole digest fail, also from
  // inside a subdirectory.
  ASSERT_EQ(::mkfifo(sandbox.path("state-tree/sub/pipe").c_str(), 0600), 0);
  const auto refused = directory_tree_shape_digest(sandbox.path("state-tree"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported directory entry type");
}

TEST_F(UninstallStepTest, ProgramRootDigest) {
  InstallationRecord record;
  record.owner = InstallOwner::LinuxDeb;
  record.install_root = sandbox.path("root");
  put("root/bin/quillmesh", "x");
  // The result has two layers. The outer one tells success from failure, and the inner one is
  // empty when there is no digest, as for a package owner even though the root exists.
  EXPECT_EQ(*snapshot_program_root(record), std::nullopt);
  record.owner = InstallOwner::Standalone;
  const auto first = snapshot_program_root(record);
  // Both layers are tested before the double dereference below relies on them.
  ASSERT_TRUE(first && *first);
  put("root/bin/quillmesh", "y");
  EXPECT_NE(**snapshot_program_root(record), **first);
  record.install_root = sandbox.path("missing");
  // A missing root is a success without a digest, not an error.
  EXPECT_EQ(*snapshot_program_root(record), std::nullopt);
}

}  // namespace
}  // namespace qm
