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

}  // namespace
}  // namespace qm
