#include "core/base/casefold.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Casefold, FullFoldingAboveLatin1) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"Stra\xC3\x9F"
       "e",
       "strasse"},
      {"STRA\xE1\xBA\x9E"
       "E",
       "strasse"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xC4\xB0", "i\xCC\x87"},
      {"\xC2\xB5", "\xC2\xB5"},  // below U+00C0 stays
  };
  for (const Case& c : cases) EXPECT_EQ(casefold_name(c.text), c.folded) << c.text;
}

// Only A-Z fold: a header or key name never matches a look-alike with other
// bytes, nor one of another length.
TEST(Casefold, AsciiIequals) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"Authorization", "authorization", true},
      {"ETAG", "etag", true},
      {"", "", true},
      {"etag", "etags", false},
      {"[", "{", false},  // 'Z' + 1 and 'z' + 1 stay apart
      {"@", "`", false},  // 'A' - 1 and 'a' - 1 stay apart
      {"Ã", "Ã©", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace qm
