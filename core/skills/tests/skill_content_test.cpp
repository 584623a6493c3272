// Tests of registry skill content: headers, the safe path rule, validation,
// writing into a skill directory (never through a symbolic link) and the
// removal of listed files.
#include "core/skills/skill_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using Kind = SkillContentError::Kind;

TEST(SkillContent, HeadersAndBlockPaths) {
  // CRLF and LF lines are mixed on purpose: the carriage return must not end up in the value
  // "1.2". The last opening line has no newline at all and still counts as a block.
  const std::string text =
      "qm-skill-content 1\r\nversion: 1.2\r\nfiles: 3\n>>>QM-FILE a.md\nhash: inside\n>>>QM-FILE \n>>>QM-FILE\n"
      "<<<QM-FILE\n>>>QM-FILE a.md";
  EXPECT_EQ(content_header_value(text, "version"), "1.2");
  EXPECT_EQ(content_header_value(text, "hash"), "inside");  // a header line inside a block counts
  EXPECT_EQ(content_header_value(text, "missing"), std::nullopt);
  // The space after the colon is part of a header, so "version:1" is none.
  EXPECT_EQ(content_header_value("version:1", "version"), std::nullopt);
  // The ten-character marker is no opening line; empty and repeated paths are kept.
  EXPECT_EQ(split_skill_content_files(text), (std::vector<std::string>{"a.md", "", "a.md"}));
}

TEST(SkillContent, SafeRelativePaths) {
  // Hidden names are refused as the first component and accepted below a directory. Empty, "." and
  // ".." components fail wherever they stand, and so do a space, a backslash and bytes outside
  // ASCII.
  const std::pair<std::string_view, bool> cases[] = {
      {"SKILL.md", true}, {"dir/.hidden", true},  {"a-b_c.d/e", true}, {"a/../b", false}, {"a//b", false},
      {"a/./b", false},   {"dir/", false},        {".hidden", false},  {"/abs", false},   {"a b", false},
      {"a\\b", false},    {"caf\xc3\xa9", false}, {"", false},         {"..", false},     {"a/..", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(SkillContent, ValidationErrors) {
  // The blocks have no end marker: the next opening line, or the end of the text, closes them. An
  // empty files_header leaves the header line out altogether.
  const auto blocks = [](std::string_view files_header, int n) {
    std::string text = "qm-skill-content 1\n";
    if (!files_header.empty()) text += std::string(files_header) + "\n";
    for (int i = 0; i < n; ++i) text += ">>>QM-FILE f" + std::to_string(i) + ".md\nx\n";
    return text;
  };
  EXPECT_EQ(validate_skill_file_paths(blocks("", 0)).error().kind, Kind::NoFiles);
  struct Case {
    std::string_view header;
    int blocks;
    // Without a value the content is expected to pass.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> truncated;  // count, declared
  };
  // The header's text has to be the plain decimal count. "02" and "+2" are refused with two blocks
  // although both are read as 2, which is why count and declared are equal in those errors. Text
  // that gives no number is reported as 0, and so is 99999999999999999999, which is above the
  // 64-bit maximum of 18446744073709551615. An empty or absent header turns the comparison off, so
  // five blocks pass under "files: ".
  const Case cases[] = {
      {"files: 2", 3, std::pair{3, 2}},
      {"files: 02", 2, std::pair{2, 2}},
      {"files: +2", 2, std::pair{2, 2}},
      {"files: x", 1, std::pair{1, 0}},
      {"files: +", 1, std::pair{1, 0}},
      {"files: -1", 1, std::pair{1, 0}},
      {"files: 99999999999999999999", 1, std::pair{1, 0}},
      {"files: 2", 2, std::nullopt},
      {"files: ", 5, std::nullopt},
      {"", 4, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = validate_skill_file_paths(blocks(c.header, c.blocks));
    if (!c.truncated) {
      EXPECT_TRUE(result) << c.header;
      continue;
    }
    ASSERT_FALSE(result) << c.header;
    EXPECT_EQ(result.error().kind, Kind::Truncated) << c.header;
    EXPECT_EQ(result.error().count, c.truncated->first) << c.header;
    EXPECT_EQ(result.error().declared, c.truncated->second) << c.header;
  }
  // The text starts with "x" and still gets as far as the path check: this validation does not ask
  // for the content's usual first line. The empty path that the splitter keeps is turned down
  // here.
  const auto unsafe = validate_skill_file_paths("x\n>>>QM-FILE ok.md\n>>>QM-FILE \n>>>QM-FILE ../up\n");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, Kind::UnsafePath);
  EXPECT_EQ(unsafe.error().path, "");  // the first unsafe path, an empty one
}

class SkillFiles : public testing::SandboxTest {
 protected:
  // The path alone: the directory does not exist until a test or the code under test makes it, and
  // the test of invalid content relies on that.
  std::string dir() const { return sandbox.path("skills/demo"); }
};

TEST_F(SkillFiles, WritesBlocksAsFiles) {
  // The blocks cover a CRLF file, text outside any block, an empty file in a new subdirectory, a
  // repeated path whose first block has no end marker, and a last line without a newline.
  const std::string text =
      "qm-skill-content 1\nversion: 1\n"
      ">>>QM-FILE SKILL.md\r\n# Demo\r\nline two\r\n<<<QM-FILE\r\n"
      "ignored between blocks\n"
      ">>>QM-FILE docs/empty.md\n<<<QM-FILE\n"
      ">>>QM-FILE dup.md\nfirst\n>>>QM-FILE dup.md\nsecond\n"
      ">>>QM-FILE docs/deep/last.md\nno terminator";
  const auto written = write_skill_files(text, dir());
  ASSERT_TRUE(written) << written.error().message;
  // Paths come back in block order with repeats kept, so "dup.md" is listed twice for a single
  // file on disk.
  EXPECT_EQ(*written, (std::vector<std::string>{"SKILL.md", "docs/empty.md", "dup.md", "dup.md", "docs/deep/last.md"}));
  EXPECT_EQ(sandbox.read("skills/demo/SKILL.md"), "# Demo\nline two\n");
  EXPECT_EQ(sandbox.read("skills/demo/docs/empty.md"), "");
  EXPECT_TRUE(fs::is_regular_file(dir() + "/docs/empty.md"));
  // The later block replaces the earlier one; the two are not joined.
  EXPECT_EQ(sandbox.read("skills/demo/dup.md"), "second\n");
  // Lines are written with a newline of their own, so the unfinished last line gains one.
  EXPECT_EQ(sandbox.read("skills/demo/docs/deep/last.md"), "no terminator\n");
}

TEST_F(SkillFiles, InvalidContentWritesNothing) {
  // Three files are declared and one is there. The check runs before anything is created, so not
  // even the skill directory appears.
  const auto written = write_skill_files("x\nfiles: 3\n>>>QM-FILE a.md\nA\n", dir());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Truncated);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SkillFiles, SymbolicLinksInsideAreRefused) {
  const std::string outside = sandbox.path("outside");
  fs::create_directories(outside);
  sandbox.write("outside/victim.md", "keep\n");
  fs::create_directories(dir());
  // A linked file and a linked subdirectory, both leading out of the skill directory.
  fs::create_symlink(outside + "/victim.md", dir() + "/SKILL.md");
  fs::create_directory_symlink(outside, dir() + "/docs");
  // Both names pass the rule for safe relative paths, so the refusal has to come from looking at
  // the disk. The first has the link as its last component, the second as a parent directory.
  for (const std::string_view path : {"SKILL.md", "docs/victim.md"}) {
    const std::string text = "qm-skill-content 1\n>>>QM-FILE " + std::string(path) + "\nremote bytes\n";
    const auto written = write_skill_files(text, dir());
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().kind, Kind::Io);
    EXPECT_NE(written.error().message.find("symbolic link"), std::string::npos) << written.error().message;
  }
  EXPECT_EQ(sandbox.read("outside/victim.md"), "keep\n");
}

TEST_F(SkillFiles, InjectedFailureKeepsEarlierFiles) {
  // The value picks the write that fails, here the second. The file a.md stays since nothing is
  // rolled back, b.md fails, and c.md is never reached.
  sandbox.set_env("QM_SKILLS_TEST_FAIL_WRITE", "2");
  const auto written = write_skill_files("x\n>>>QM-FILE a.md\nA\n>>>QM-FILE b.md\nB\n>>>QM-FILE c.md\nC\n", dir());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Io);
  EXPECT_EQ(sandbox.read("skills/demo/a.md"), "A\n");
  EXPECT_FALSE(fs::exists(dir() + "/b.md"));
  EXPECT_FALSE(fs::exists(dir() + "/c.md"));
}

TEST_F(SkillFiles, RemovalTouchesOnlyListedFilesAndTheirEmptiedDirectories) {
  sandbox.write("skills/demo/SKILL.md", "s");
  sandbox.write("skills/demo/docs/a.md", "a");
  sandbox.write("skills/demo/notes/user.md", "mine");
  sandbox.write("skills/demo/empty-by-user/.keep", "");
  // Writing a file and deleting it again leaves a directory that was empty before the removal
  // under test starts.
  fs::remove(dir() + "/empty-by-user/.keep");
  sandbox.write("skills/outside.md", "o");
  const std::string lone = sandbox.path("lone");
  fs::create_directories(lone);
  fs::create_directory_symlink(lone, dir() + "/linked");
  sandbox.write("lone/x.md", "x");

  // The empty, "../" and absolute names are not safe relative paths. "missing.md" is not there,
  // "notes" is a directory, and "linked/x.md" leads through a link to a file that exists. None of
  // these stops the two proper entries from being removed.
  remove_listed_skill_files(
      dir(), {"SKILL.md", "docs/a.md", "", "../outside.md", "/etc/hostname", "missing.md", "notes", "linked/x.md"});
  EXPECT_FALSE(fs::exists(dir() + "/SKILL.md"));
  EXPECT_FALSE(fs::exists(dir() + "/docs"));                     // emptied by the removal
  EXPECT_EQ(sandbox.read("skills/demo/notes/user.md"), "mine");  // a listed directory is not removed
  EXPECT_TRUE(fs::is_directory(dir() + "/empty-by-user"));       // not emptied by the removal: stays
  EXPECT_EQ(sandbox.read("skills/outside.md"), "o");
  EXPECT_EQ(sandbox.read("lone/x.md"), "x");  // never through a link
  // The root stays because notes, linked and empty-by-user are still in it.
  EXPECT_TRUE(fs::is_directory(dir()));

  // The root goes once the removal leaves it empty.
  const std::string other = sandbox.path("skills/other");
  sandbox.write("skills/other/sub/f.md", "f");
  // Removing f.md empties sub, and removing sub empties the root, so the cleanup climbs more than
  // one level.
  remove_listed_skill_files(other, {"sub/f.md"});
  EXPECT_FALSE(fs::exists(other));
  remove_listed_skill_files(sandbox.path("nowhere"), {"a.md"});  // no root: nothing happens
}

}  // namespace
}  // namespace qm::skills
