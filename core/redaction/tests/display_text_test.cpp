#include "core/redaction/display_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
  std::size_t max_bytes = 160;
  std::size_t max_chars = 120;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SanitizeDisplayText, Table) {
  const std::string nbsp = "\xC2\xA0";
  const std::vector<Case> cases = {
      {"plain", "Release planning", "Release planning"},
      {"empty", "", std::nullopt},
      {"exactly the byte limit", repeat("a", 160), repeat("a", 120)},
      {"one byte over the limit", repeat("a", 161), std::nullopt},
      {"over the limit even when it would shrink", repeat(" ", 100) + "a" + repeat(" ", 60), std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"line feed", "a\nb", std::nullopt},
      {"carriage return", "a\rb", std::nullopt},
      {"delete",
       "a\x7F"
       "b",
       std::nullopt},
      {"next line U+0085",
       "a\xC2\x85"
       "b",
       std::nullopt},
      {"nul", std::string("a\0b", 3), std::nullopt},
      {"right-to-left override", "invoice\xE2\x80\xAEgpj.exe", std::nullopt},
      {"left-to-right embedding",
       "a\xE2\x80\xAA"
       "b",
       std::nullopt},
      {"first strong isolate",
       "a\xE2\x81\xA8"
       "b",
       std::nullopt},
      {"pop directional isolate",
       "a\xE2\x81\xA9"
       "b",
       std::nullopt},
      {"right-to-left mark is kept",
       "a\xE2\x80\x8F"
       "b",
       "a\xE2\x80\x8F"
       "b"},
      {"zero-width space is kept",
       "a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},
      {"invalid byte",
       "a\xFF"
       "b",
       std::nullopt},
      {"cut sequence", "ab\xE2\x80", std::nullopt},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       std::nullopt},
      {"encoded surrogate",
       "a\xED\xA0\x80"
       "b",
       std::nullopt},
      {"mixed separators", "  Hello " + nbsp + "  world  ", "Hello world"},
      {"markup characters", "a&b<c>d", "a b c d"},
      {"markup only", "<&>", std::nullopt},
      {"separators only", " " + nbsp + "\xE3\x80\x80", std::nullopt},
      {"lone scheme separator", "alpha :// beta", "alpha beta"},
      {"web address", "see example.org://path", "see example.org path"},
      {"scheme and host split", "https://example.org", "https example.org"},
      {"a long word is cut", repeat("x", 130), repeat("x", 120)},
      {"characters, not bytes", repeat("\xC3\xA9", 130), repeat("\xC3\xA9", 120), 400},
      {"emoji counts once", repeat("\xF0\x9F\x98\x80", 5), repeat("\xF0\x9F\x98\x80", 3), 160, 3},
      {"cut just after a space keeps it", repeat("a", 119) + " bcd", repeat("a", 119) + " "},
      {"secret is redacted", "token qm_Xy7k_Q2mN9-pR4sT6vW8zA1b here", "token qm_[redacted] here"},
      {"redaction that lengthens is still cut", "Bearer abc", "Bearer [redac", 160, 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::sanitize_display_text(c.input, c.max_bytes, c.max_chars), c.expected) << c.name;
  }
}

// A long text is cut to the byte limit before it is cleaned, never across a
// character, so its start still shows.
TEST(SanitizeCutDisplayText, Table) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"short text as before", "Approve the release notes", "Approve the release notes"},
      {"long ascii title is cut", repeat("word ", 39), repeat("word ", 24)},
      {"cut between characters", repeat("a", 159) + e_acute + "tail", repeat("a", 159), 160, 400},
      {"two-byte character ending at the limit is kept", repeat("a", 158) + e_acute + "tail",
       repeat("a", 158) + e_acute, 160, 400},
      {"three-byte character split one byte in", repeat("a", 159) + euro, repeat("a", 159), 160, 400},
      {"three-byte character split two bytes in", repeat("a", 158) + euro, repeat("a", 158), 160, 400},
      {"four-byte character split", repeat("a", 157) + emoji + "b", repeat("a", 157), 160, 400},
      {"control character in the kept part still refuses", "a\tb" + repeat("c", 200), std::nullopt},
      {"control character past the cut is cut away", repeat("c", 160) + "\x01", repeat("c", 120)},
      {"bidi override in the kept part still refuses", "\xE2\x80\xAE" + repeat("c", 200), std::nullopt},
      {"secret at the start is still redacted", "qm_Xy7k_Q2mN9-pR4sT6vW8zA1b " + repeat("z", 200),
       "qm_[redacted] " + repeat("z", 106)},
      {"secret across the cut is redacted whole", repeat("z", 150) + " qm_Xy7k_Q2mN9-pR4sT6vW8zA1b",
       repeat("z", 150) + " qm_[redac", 160, 400},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cut = qm::cut_at_character_boundary(c.input, c.max_bytes);
    EXPECT_LE(cut.size(), c.max_bytes) << c.name;
    EXPECT_EQ(qm::sanitize_cut_display_text(c.input, c.max_bytes, c.max_chars), c.expected) << c.name;
  }
}

// A text cut just after a space is not stable: sanitising it again trims it,
// so callers that compare must compare the trimmed text.
TEST(SanitizeDisplayText, CutAtASpaceIsTrimmedOnTheSecondPass) {
  const auto once = qm::sanitize_display_text(std::string(119, 'a') + " tail", 160, 120);
  ASSERT_TRUE(once);
  ASSERT_EQ(once->size(), 120U);
  EXPECT_EQ(qm::sanitize_display_text(*once, 160, 120), std::string(119, 'a'));
}

}  // namespace
