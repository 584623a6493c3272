// The staged copy of the toolkit, its backup and its undo.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "core/install/managed_copy.hpp"
#include "core/install/toolkit_location.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ManagedCopyTest : public testing::SandboxTest {
 protected:
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ManagedCopyTest, FreshAndReplacedActivations) {
  const std::string source = sandbox.write("src/quillmesh", "new program");
  const std::string root = sandbox.path("root");
  sandbox.write("root/.keep", "");
  const std::string target = root + "/quillmesh";

  auto fresh = install_managed_toolkit_copy(source, root, target);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->backup);
  EXPECT_EQ(sandbox.read("root/quillmesh"), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  ASSERT_TRUE(undo_toolkit_activation(*fresh));
  EXPECT_EQ(entries(root), std::vector<std::string>{".keep"});

  sandbox.write("root/quillmesh", "old program");
  auto replaced = install_managed_toolkit_copy(source, root, target);
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(replaced->backup);
  EXPECT_EQ(sandbox.read("root/quillmesh"), "new program");
  ASSERT_TRUE(undo_toolkit_activation(*replaced));
  EXPECT_EQ(sandbox.read("root/quillmesh"), "old program");
  EXPECT_EQ(entries(root), (std::vector<std::string>{".keep", "quillmesh"}));

  auto kept = install_managed_toolkit_copy(source, root, target);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(discard_toolkit_backup(*kept));
  EXPECT_EQ(entries(root), (std::vector<std::string>{".keep", "quillmesh"}));
}

TEST_F(ManagedCopyTest, FailuresLeaveNothingBehind) {
  const std::string root = sandbox.path("root");
  sandbox.write("root/quillmesh/inside", "x");  // the target is a directory
  const std::string source = sandbox.write("src/quillmesh", "program");
  auto onto_dir = install_managed_toolkit_copy(source, root, root + "/quillmesh");
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().starts_with("could not activate the managed toolkit copy: ")) << onto_dir.error();
  EXPECT_EQ(entries(root), std::vector<std::string>{"quillmesh"});

  auto missing = install_managed_toolkit_copy(sandbox.path("src/none"), root, root + "/other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not stage the managed toolkit copy: ")) << missing.error();
  EXPECT_EQ(entries(root), std::vector<std::string>{"quillmesh"});
}

TEST_F(ManagedCopyTest, ContentComparison) {
  const std::string a = sandbox.write("a", "same bytes");
  const std::string b = sandbox.write("b", "same bytes");
  const std::string c = sandbox.write("c", "same bytez");
  EXPECT_TRUE(file_matches_sha256(a, b));
  EXPECT_FALSE(file_matches_sha256(a, c));
  EXPECT_FALSE(file_matches_sha256(a, sandbox.path("missing")));
}

}  // namespace
}  // namespace qm
