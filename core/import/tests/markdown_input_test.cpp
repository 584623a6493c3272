// Markdown input: limits at their exact boundaries, the order of the checks
// and the derived title.
#include "core/import/markdown_input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// One input with its expected outcome; the error text is compared in full, so rewording a message
// means changing it here too.
struct ContentCase {
  const char* name;
  std::string bytes;
  std::string title;
  std::string error;  // empty: accepted
};

// Repeats whole byte sequences, which the fill constructor of std::string cannot do for a
// four-byte character.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(MarkdownInput, ChecksRunInOrderAndStopAtTheirExactLimits) {
  const std::string limit = "Markdown input exceeds the 1,000,000-character limit.";
  // Where an input breaks two rules, the expected message shows which check comes first: size
  // before the rest, UTF-8 before binary, content before title. Inputs with a NUL are given an
  // explicit length, since the literal would otherwise end at that byte. White space includes
  // U+3000, written as three bytes.
  const std::vector<ContentCase> cases = {
      {"exactly 1,000,000 characters", repeat("a", 1'000'000), "t", ""},
      {"1,000,001 characters", repeat("a", 1'000'001), "t", limit},
      // 4,000,000 bytes of four-byte characters is exactly the character limit too.
      {"4,000,000 bytes", repeat("\xF0\x9F\x98\x80", 1'000'000), "t", ""},
      {"4,000,001 bytes hit the byte cap first", repeat("\xF0\x9F\x98\x80", 1'000'000) + "a", "t", limit},
      {"invalid UTF-8 before binary", std::string("ab\0\xFF", 4), "t", "Markdown input must be valid UTF-8."},
      {"only white space", " \n\t\r\n\xE3\x80\x80", "t", "Markdown input must not be empty."},
      {"NUL", std::string("a\0b", 3), "t", "Markdown input appears to be binary, not text."},
      {"vertical tab", "a\vb", "t", "Markdown input appears to be binary, not text."},
      {"DEL", "a\x7F", "t", "Markdown input appears to be binary, not text."},
      {"NEL", "a\xC2\x85", "t", "Markdown input appears to be binary, not text."},
      {"tab, LF, CR and FF pass", "a\tb\nc\rd\fe", "t", ""},
      {"byte-order mark passes", "\xEF\xBB\xBF# hi", "t", ""},
      {"content error before title error", std::string("\0", 1), "", "Markdown input appears to be binary, not text."},
      {"spaces-only title", "# x", "   ", "title must not be empty."},
      {"200-character title of 4-byte characters", "# x", repeat("\xF0\x9F\x98\x80", 200), ""},
      {"201-character title", "# x", repeat("b", 201), "title must be valid text of 200 characters or fewer."},
  };
  for (const ContentCase& c : cases) {
    auto result = check_markdown_input(c.bytes, c.title);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // Accepted content comes back byte for byte, the byte-order mark included.
      EXPECT_EQ(result->content, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(MarkdownInput, ContentIsKeptAsReadAndTheTitleIsTrimmed) {
  // The title ends in a space and U+2003, so trimming has to know Unicode white space and not just
  // ASCII.
  auto result = check_markdown_input("\n\n# Notes\n", "  My notes \xE2\x80\x83");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content, "\n\n# Notes\n");
  EXPECT_EQ(result->title, "My notes");
}

TEST(MarkdownInput, TitleFromFileName) {
  EXPECT_EQ(title_from_file_name("/x/notes.md"), "notes");
  // Only the last suffix is removed.
  EXPECT_EQ(title_from_file_name("release.final.md"), "release.final");
  EXPECT_EQ(title_from_file_name("docs/README"), "README");
  // A name that is nothing but the suffix leaves no title, and neither do ".." or a name that is
  // not valid UTF-8.
  EXPECT_EQ(title_from_file_name("a/.md"), "");
  EXPECT_EQ(title_from_file_name("a/.."), "");
  EXPECT_EQ(title_from_file_name("a/\xFF.md"), "");
}

TEST(MarkdownInput, ReadsFilesAndStandardInputWithinTheCap) {
  testing::Sandbox sandbox;
  const std::string dotmd = sandbox.write("in/.md", "# body\n");
  // An empty title argument asks for one derived from the file name. For .md that is empty too, so
  // the read succeeds and the title check then refuses the input.
  auto derived = read_markdown_input(dotmd, "");
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error(), "title must not be empty.");

  const std::string notes = sandbox.write("in/notes.md", "# body\n");
  auto read = read_markdown_input(notes, "");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "notes");

  // Standard input far larger than the cap is refused after reading one byte past it.
  const std::string big = sandbox.write("in/big.md", std::string(kMarkdownMaxBytes + 4096, 'a'));
  // The test hands over an open descriptor in place of the real standard input and closes it
  // itself afterwards.
  const int in = ::open(big.c_str(), O_RDONLY);
  // The dash selects the descriptor. There is no file name to derive a title from, so one is
  // given.
  auto piped = read_markdown_input("-", "Big", in);
  ::close(in);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "Markdown input exceeds the 1,000,000-character limit.");

  // A file that cannot be opened gives one fixed message without the path.
  EXPECT_EQ(read_markdown_input(sandbox.path("in/missing.md"), "t").error(), "could not read the Markdown input.");
}

}  // namespace
}  // namespace qm
