/*
 * Exercises the saving of environment files before a change and their return after it. A snapshot
 * call records an entry for a path and keeps its content as "value.N" in the snapshot directory,
 * and restoring an entry rebuilds the path from that. The tests share one fixture with an empty
 * snapshot and run on real files, links and modes in a sandbox. The later ones cover keeping a
 * file by a second name instead of copying it, which holds only while writers replace the file by
 * a rename.
 */
#include "core/state/environment_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "testing/sandbox.hpp"

namespace {

// lstat reports a link itself and not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SnapshotTest : public qm::testing::SandboxTest {
 protected:
  // Creates the snapshot directory up front, so the tests can call the snapshot functions at once.
  SnapshotTest() {
    snapshot.state_dir = sandbox.state_dir();
    snapshot.dir = sandbox.path("snap");
    ::mkdir(snapshot.dir.c_str(), 0700);
  }
  std::string state(const std::string& relative) const { return sandbox.state_dir() + "/" + relative; }

  qm::EnvironmentSurfaceSnapshot snapshot;
};

TEST_F(SnapshotTest, OwnershipRules) {
  const std::string s = sandbox.state_dir();
  EXPECT_TRUE(qm::is_environment_profile_path(s + "/envs/prod", s));
  // Repeated slashes, "." components and a trailing slash do not change the verdict.
  EXPECT_TRUE(qm::is_environment_profile_path(s + "//envs/./prod/", s));
  // Only a direct child of envs is a profile, so neither a file inside one nor envs itself passes.
  EXPECT_FALSE(qm::is_environment_profile_path(s + "/envs/prod/manifest.json", s));
  EXPECT_FALSE(qm::is_environment_profile_path(s + "/envs/.x", s));
  EXPECT_FALSE(qm::is_environment_profile_path(s + "/envs", s));
  EXPECT_FALSE(qm::is_environment_profile_path(s + "/other/prod", s));

  // A file outside the attachments directory is owned only when it is registered: the same path is
  // refused with an empty list and accepted with this one.
  const std::vector<std::string> registered = {sandbox.home() + "/.claude.json"};
  EXPECT_TRUE(qm::is_owned_attachment_file(s + "/attachments/laptop.json", {}, s));
  EXPECT_TRUE(qm::is_owned_attachment_file(s + "/attachments/my_lap-1.json", {}, s));
  EXPECT_FALSE(qm::is_owned_attachment_file(s + "/attachments/sub/laptop.json", {}, s));
  EXPECT_FALSE(qm::is_owned_attachment_file(s + "/attachments/.json", {}, s));
  EXPECT_FALSE(qm::is_owned_attachment_file(s + "/attachments/laptop.JSON", {}, s));
  // The part before ".json" must be a valid record name, which allows no dot.
  EXPECT_FALSE(qm::is_owned_attachment_file(s + "/attachments/lap.top.json", {}, s));
  EXPECT_FALSE(qm::is_owned_attachment_file(sandbox.home() + "/.claude.json", {}, s));
  EXPECT_TRUE(qm::is_owned_attachment_file(sandbox.home() + "//.claude.json", registered, s));
  EXPECT_TRUE(qm::is_attachment_record_name("a"));
  EXPECT_FALSE(qm::is_attachment_record_name("-a"));
  EXPECT_FALSE(qm::is_attachment_record_name(std::string(65, 'a')));
}

TEST_F(SnapshotTest, OwnedFilesAreCopiedOnceWithTheirMode) {
  const std::string file = sandbox.write("home/.claude.json", "{\"a\":1}");
  ::chmod(file.c_str(), 0640);
  snapshot.owned_files = {file};
  ASSERT_TRUE(qm::snapshot_environment_path(snapshot, file, qm::SnapshotPathKind::owned_file));
  // Taking the same path again succeeds but adds no entry and uses no new number. The first state
  // therefore stays the one that a restore brings back.
  ASSERT_TRUE(qm::snapshot_environment_path(snapshot, file, qm::SnapshotPathKind::owned_file));
  ASSERT_EQ(snapshot.entries.size(), 1U);
  EXPECT_EQ(snapshot.next_copy_index, 1U);
  const auto& entry = snapshot.entries[0];
  EXPECT_EQ(entry.path, file);
  EXPECT_EQ(entry.copy, std::optional<std::string>(sandbox.path("snap/value.1")));
  EXPECT_TRUE(entry.parent_existed);
  EXPECT_EQ(sandbox.read("snap/value.1"), "{\"a\":1}");
  EXPECT_EQ(mode_of(sandbox.path("snap/value.1")), 0640U);
}

TEST_F(SnapshotTest, MissingPathsAndRefusals) {
  const std::string missing = state("attachments/laptop.json");
  ASSERT_TRUE(qm::snapshot_environment_path(snapshot, missing, qm::SnapshotPathKind::owned_file));
  ASSERT_EQ(snapshot.entries.size(), 1U);
  // A missing path is still recorded, with no copy, which is how a restore knows to remove what
  // the change created.
  EXPECT_EQ(snapshot.entries[0].copy, std::nullopt);
  // The attachments directory does not exist yet. This check has to run before desk.json is laid
  // below, because that creates the directory.
  EXPECT_FALSE(snapshot.entries[0].parent_existed);

  const std::string unowned = sandbox.write("home/notes.txt", "x");
  EXPECT_EQ(qm::snapshot_environment_path(snapshot, unowned, qm::SnapshotPathKind::owned_file).error(),
            "refusing to snapshot unowned environment path: " + unowned);

  const std::string not_dir = sandbox.write("state/envs/prod", "a file");
  EXPECT_EQ(qm::snapshot_environment_path(snapshot, not_dir, qm::SnapshotPathKind::profile_directory).error(),
            "environment profile path is not a directory: " + not_dir);

  const std::string dir_as_file = state("attachments/desk.json");
  // Writing a file beneath desk.json makes desk.json a directory, the wrong kind for an owned
  // file.
  sandbox.write("state/attachments/desk.json/inner", "");
  EXPECT_EQ(qm::snapshot_environment_path(snapshot, dir_as_file, qm::SnapshotPathKind::owned_file).error(),
            "environment-owned file path is not a file: " + dir_as_file);

  const std::string dangling = state("attachments/gone.json");
  // A link whose target is missing is an error for an owned file, unlike a path that is absent
  // altogether.
  ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_EQ(qm::snapshot_environment_path(snapshot, dangling, qm::SnapshotPathKind::owned_file).error(),
            "No such file or directory");

  // Failed snapshots record nothing, but the counter moved on.
  EXPECT_EQ(snapshot.entries.size(), 1U);
  // Five calls left one entry and the counter at 4, so the counter is no measure of the number of
  // entries; it only keeps copy names apart.
  EXPECT_EQ(snapshot.next_copy_index, 4U);
}

TEST_F(SnapshotTest, ProfileDirectoryTreeKeepsModesAndLinks) {
  const std::string profile = state("envs/prod");
  sandbox.write("state/envs/prod/manifest.json", "{}");
  const std::string secret = sandbox.write("state/envs/prod/oauth.json", "token");
  ::chmod(secret.c_str(), 0640);
  sandbox.write("state/envs/prod/private/key", "k");
  ::chmod(state("envs/prod/private").c_str(), 0700);
  // One link resolves inside the tree and the other nowhere. Both must be copied as links with
  // their text unchanged, so a dangling one does not fail the snapshot as it does for an owned
  // file.
  ASSERT_EQ(::symlink("oauth.json", state("envs/prod/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", state("envs/prod/dangling").c_str()), 0);
  ::chmod(profile.c_str(), 0750);

  ASSERT_TRUE(qm::snapshot_environment_path(snapshot, profile, qm::SnapshotPathKind::profile_directory));
  const std::string copy = sandbox.path("snap/value.1");
  EXPECT_EQ(mode_of(copy), 0750U);
  EXPECT_EQ(mode_of(copy + "/oauth.json"), 0640U);
  EXPECT_EQ(mode_of(copy + "/private"), 0700U);
  EXPECT_EQ(sandbox.read("snap/value.1/private/key"), "k");
  // readlink writes no terminating zero; the zeroed buffer, read one byte short, supplies it.
  char target[64] = {};
  ASSERT_GT(::readlink((copy + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "oauth.json");
  ASSERT_GT(::readlink((copy + "/dangling").c_str(), target, sizeof target - 1), 0);
}

TEST_F(SnapshotTest, RestoreOfOneEntryPutsEachKindBack) {
  const std::string dotfile = sandbox.write("dotfiles/claude.json", "old");
  ::chmod(dotfile.c_str(), 0640);
  const std::string linked = sandbox.home() + "/.claude.json";
  // The target is relative to the directory holding the link, so from home it leads to the
  // dotfiles directory beside it.
  ASSERT_EQ(::symlink("../dotfiles/claude.json", linked.c_str()), 0);
  const std::string plain = sandbox.write("home/.codex/config.toml", "a = 1\n");
  const std::string profile = state("envs/prod");
  sandbox.write("state/envs/prod/manifest.json", "{}");
  ::chmod(profile.c_str(), 0750);
  const std::string absent = state("attachments/laptop.json");
  snapshot.owned_files = {linked, plain};
  // Covers four kinds of entry: a linked file, a plain file, a profile directory and a path that
  // does not exist. The checks below index the entries in this order.
  for (const auto& [path, kind] :
       {std::pair{linked, qm::SnapshotPathKind::owned_file}, std::pair{plain, qm::SnapshotPathKind::owned_file},
        std::pair{profile, qm::SnapshotPathKind::profile_directory},
        std::pair{absent, qm::SnapshotPathKind::owned_file}}) {
    ASSERT_TRUE(qm::snapshot_environment_path(snapshot, path, kind));
  }
  // The link's text is stored as written, not resolved, so the restored link is relative again.
  EXPECT_EQ(snapshot.entries[0].link_target, std::optional<std::string>("../dotfiles/claude.json"));
  EXPECT_EQ(snapshot.entries[1].link_target, std::nullopt);

  // The change replaced the link with a file, the file with a directory,
  // the profile with a file, and created the record.
  ASSERT_EQ(::unlink(linked.c_str()), 0);
  sandbox.write("home/.claude.json", "detached");
  ASSERT_EQ(::unlink(plain.c_str()), 0);
  // Turns the former file into a non-empty directory, which a restore cannot replace by a plain
  // rename of a file over it.
  sandbox.write("home/.codex/config.toml/inner", "x");
  std::filesystem::remove_all(profile);
  sandbox.write("state/envs/prod", "not a directory");
  sandbox.write("state/attachments/laptop.json", "{}");

  for (const auto& entry : snapshot.entries) ASSERT_TRUE(qm::restore_environment_path(entry)) << entry.path;
  char target[64] = {};
  ASSERT_GT(::readlink(linked.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../dotfiles/claude.json");
  // The link comes back and its target still holds the old content, so restoring did not turn the
  // linked file into a separate one.
  EXPECT_EQ(sandbox.read("dotfiles/claude.json"), "old");
  EXPECT_EQ(mode_of(dotfile), 0640U);
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "a = 1\n");
  EXPECT_EQ(mode_of(profile), 0750U);
  EXPECT_EQ(sandbox.read("state/envs/prod/manifest.json"), "{}");
  // The entry has no copy, so restoring it means deleting the record made since.
  EXPECT_FALSE(std::filesystem::exists(absent));
  // Nothing staged beside the paths is left over.
  for (const auto& dir : {sandbox.home(), sandbox.home() + "/.codex", state("envs")}) {
    // Looks for names containing ".qm-" in each directory where a path was put back.
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(item.path().filename().string().find(".qm-"), std::string::npos) << item.path();
    }
  }

  // A link whose target the change deleted gets its target back.
  ASSERT_EQ(::unlink(dotfile.c_str()), 0);
  ASSERT_TRUE(qm::restore_environment_path(snapshot.entries[0]));
  EXPECT_EQ(sandbox.read("dotfiles/claude.json"), "old");
}

TEST_F(SnapshotTest, PreservedMarker) {
  // The earlier content is longer than the new line, so a write that did not truncate would leave
  // a tail behind.
  const std::string marker = sandbox.write("snap/PRESERVED", "old content that is longer");
  ::chmod(marker.c_str(), 0644);
  ASSERT_TRUE(qm::mark_snapshot_preserved(snapshot.dir));
  EXPECT_EQ(sandbox.read("snap/PRESERVED"), "restore failed\n");
  // An existing marker with mode 0644 is tightened, not just a new one created with 0600.
  EXPECT_EQ(mode_of(marker), 0600U);
  EXPECT_FALSE(qm::mark_snapshot_preserved(sandbox.path("no/such/dir")));
}

}  // namespace

namespace {

// Equal inode numbers show that two names are one file, provided both are on the same file system.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

TEST_F(SnapshotTest, AFileReplacedByRenamesIsKeptByASecondNameAndRestoresExactly) {
  // A large file with bytes of every value, as a tool's history holds.
  std::string original;
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two block
  // sizes and a block put at the wrong offset would show.
  for (int i = 0; i < 300000; ++i) original += static_cast<char>(i % 251);
  const std::string file = sandbox.write("home/.claude.json", original);
  ::chmod(file.c_str(), 0600);
  snapshot.owned_files = {file};
  ASSERT_TRUE(qm::snapshot_environment_path(snapshot, file, qm::SnapshotPathKind::owned_file,
                                            qm::SnapshotKeep::link_when_renamed_over));
  // A rename over the file replaces only the name in its directory. The old inode lives on under
  // this second name with its bytes untouched, whereas a write in place would alter both.
  const std::string copy = sandbox.path("snap/value.1");
  // No copy of the bytes: the snapshot names the same file.
  EXPECT_EQ(inode_of(copy), inode_of(file));
  // Asked for nothing else, a snapshot copies (a writer may change the file
  // in place).
  qm::EnvironmentSurfaceSnapshot copied = snapshot;
  // The entries must be cleared, or the path would count as already taken and be skipped. The
  // counter is kept, so the next copy is value.2 even though the directory is new.
  copied.entries.clear();
  copied.dir = sandbox.path("snap2");
  ::mkdir(copied.dir.c_str(), 0700);
  ASSERT_TRUE(qm::snapshot_environment_path(copied, file, qm::SnapshotPathKind::owned_file));
  EXPECT_NE(inode_of(sandbox.path("snap2/value.2")), inode_of(file));
  EXPECT_EQ(sandbox.read("snap2/value.2"), original);

  // Every writer replaces the file by a rename, as the commit does.
  ASSERT_TRUE(qm::write_file_atomic(file, "{\"changed\":true}\n", {.mode = 0644}).has_value());
  // The rename gave the path a new inode, so the second name still holds the first content.
  EXPECT_EQ(sandbox.read("snap/value.1"), original);
  ASSERT_TRUE(qm::restore_environment_path(snapshot.entries[0]));
  EXPECT_EQ(sandbox.read("home/.claude.json"), original);
  // The replacement was written with mode 0644, so 0600 here shows that the mode was restored
  // along with the bytes.
  EXPECT_EQ(mode_of(file), 0600U);

  // Restoring a file that never changed gives the same bytes too.
  ASSERT_TRUE(qm::restore_environment_path(snapshot.entries[0]));
  EXPECT_EQ(sandbox.read("home/.claude.json"), original);
}

// The files a command's own commit replaces by renames are linked by every
// snapshot taken while it names them, though the caller asked for copies; other
// files are still copied, and once the scope ends copies are made again.
TEST_F(SnapshotTest, FilesNamedByARenamedOverScopeAreLinkedWhileItLasts) {
  const std::string original(300000, 'x');
  const std::string tool = sandbox.write("home/.claude.json", original);
  const std::string other = sandbox.write("home/.codex/config.toml", "a = 1\n");
  snapshot.owned_files = {tool, other};
  {
    // The path is spelled with a doubled slash on purpose: the scope must match the file however
    // its path is written. The object's lifetime is the scope, so it needs a name; an unnamed
    // temporary would end at once.
    const qm::SnapshotRenamedOverFiles scope({sandbox.home() + "//.claude.json"});
    ASSERT_TRUE(qm::snapshot_environment_path(snapshot, tool, qm::SnapshotPathKind::owned_file));
    ASSERT_TRUE(qm::snapshot_environment_path(snapshot, other, qm::SnapshotPathKind::owned_file));
  }
  EXPECT_EQ(inode_of(sandbox.path("snap/value.1")), inode_of(tool));
  // The config file is not named by the scope, so it has an inode of its own although it was taken
  // in the same block.
  EXPECT_NE(inode_of(sandbox.path("snap/value.2")), inode_of(other));
  EXPECT_EQ(sandbox.read("snap/value.2"), "a = 1\n");

  // Two numbers are used by now, so the copy taken after the scope becomes value.3.
  qm::EnvironmentSurfaceSnapshot later = snapshot;
  later.entries.clear();
  later.dir = sandbox.path("snap2");
  ::mkdir(later.dir.c_str(), 0700);
  ASSERT_TRUE(qm::snapshot_environment_path(later, tool, qm::SnapshotPathKind::owned_file));
  EXPECT_NE(inode_of(sandbox.path("snap2/value.3")), inode_of(tool));

  // The commit's rename leaves the linked name holding what a restore puts back.
  ASSERT_TRUE(qm::write_file_atomic(tool, "{\"changed\":true}\n").has_value());
  // Entry 0 is the linked one, so this shows that a file kept by a second name restores as fully
  // as a copied one.
  ASSERT_TRUE(qm::restore_environment_path(snapshot.entries[0]));
  EXPECT_EQ(sandbox.read("home/.claude.json"), original);
}
