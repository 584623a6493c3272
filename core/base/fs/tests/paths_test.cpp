/*
 * Pins down the path and text helpers as pure string functions: no case touches the file system,
 * so the paths named need not exist.
 */
#include "core/base/fs/paths.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Paths, Blank) {
  struct Case {
    std::string value;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\n", true},
      {"\xC2\xA0\xE3\x80\x80", true},  // NBSP, ideographic space
      {" a ", false},
      {"\xFF", false},          // U+FFFD after conversion is not white space
      {"\xE2\x80\x8B", false},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.value), c.blank) << '"' << c.value << '"';
}

TEST(Paths, TrimAndLossy) {
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83 ab c\xC2\x85"), "ab c");
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // `\xFF` escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");  // one replacement for a truncated sequence
}

TEST(Paths, Join) {
  EXPECT_EQ(join_path("/home/u", ".quillmesh"), "/home/u/.quillmesh");
  EXPECT_EQ(join_path("/home/u/", ".quillmesh"), "/home/u/.quillmesh");
  EXPECT_EQ(join_path("/", ".quillmesh"), "/.quillmesh");
  EXPECT_EQ(join_path("", "a"), "a");
  // An absolute second part replaces the base.
  EXPECT_EQ(join_path("/base", "/abs"), "/abs");
}

TEST(Paths, SameLexically) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated and trailing slashes and an inner `.` are ignored, but a leading `./` counts. `..` is
  // not resolved, since with `/a` a symlink, `/a/../b` may not be `/b`.
  const Case cases[] = {
      {"/home/u", "/home/u/", true},
      {"/home//u", "/home/u", true},
      {"/home/./u", "/home/u", true},
      {"./a", "./a/", true},
      {"./a", "a", false},
      {"/a/../b", "/b", false},
      {"/Home", "/home", false},
      {"a", "/a", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_lexically(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// A trailing slash is dropped first, so `/x/y/` gives `/x`, where `std::filesystem` would give
// `/x/y`. Climbing from `/a` goes to `/` and then to the empty string.
TEST(Paths, ParentAndName) {
  EXPECT_EQ(parent_path("a/b"), "a");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), "");
  EXPECT_EQ(parent_path("/x/y/"), "/x");
  EXPECT_EQ(file_name("/x/y.json"), "y.json");
}

}  // namespace
}  // namespace qm
