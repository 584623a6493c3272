/*
 * Exercises the directory listing and the bottom-up directory walk on real trees built in a
 * sandbox, including paths that do not exist.
 */
#include "core/base/fs/directory_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class DirectoryListingTest : public qm::testing::SandboxTest {};

TEST_F(DirectoryListingTest, ListsNamesWithoutDotEntries) {
  sandbox.write("d/a", "");
  sandbox.write("d/.hidden", "");
  std::filesystem::create_directories(sandbox.path("d/sub"));
  DirectoryListing listing(sandbox.path("d"));
  ASSERT_TRUE(listing.is_open());
  // A set, because the file system hands out directory entries in no fixed order.
  std::set<std::string> names;
  while (auto name = listing.next_name()) names.insert(*name);
  EXPECT_EQ(names, (std::set<std::string>{"a", ".hidden", "sub"}));

  DirectoryListing missing(sandbox.path("missing"));
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.next_name(), std::nullopt);
}

TEST_F(DirectoryListingTest, DirectoriesBottomUp) {
  std::filesystem::create_directories(sandbox.path("a/b/c"));
  std::filesystem::create_directories(sandbox.path("elsewhere/d"));
  // The link leads to a directory that holds `d`, yet neither `a/l` nor anything below it is
  // expected: the walk does not follow or report links to directories.
  std::filesystem::create_directory_symlink(sandbox.path("elsewhere"), sandbox.path("a/l"));
  sandbox.write("a/b/file", "x");
  std::vector<std::string> out;
  collect_directories_bottom_up(sandbox.path("a"), out);
  EXPECT_EQ(out, (std::vector<std::string>{sandbox.path("a/b/c"), sandbox.path("a/b"), sandbox.path("a")}));
  out.clear();
  // A root that is a plain file, or is missing as below, still comes back as the single entry.
  collect_directories_bottom_up(sandbox.path("a/b/file"), out);
  EXPECT_EQ(out, std::vector<std::string>{sandbox.path("a/b/file")});
  out.clear();
  collect_directories_bottom_up(sandbox.path("missing"), out);
  EXPECT_EQ(out, std::vector<std::string>{sandbox.path("missing")});
}

}  // namespace
}  // namespace qm
