#include "core/base/regex.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Regex, UnicodeClassesAndCaseFolding) {
  const auto ws = Regex::compile(R"(^\s+$)").value();
  EXPECT_EQ(ws.matches("\xE3\x80\x80\xC2\xA0"), true);  // ideographic space, no-break space
  const auto word = Regex::compile(R"(\bsecret\b)", Regex::kCaseless).value();
  EXPECT_EQ(word.matches("a SECRET here"), true);
  EXPECT_EQ(word.matches("\xC3\xA9secret"), false);  // é is a word character: no boundary
  EXPECT_EQ(word.matches("\xC5\xBF"
                         "ecret"),
            true);  // long s folds to s
}

TEST(Regex, DollarEndOnlyRefusesTrailingLineFeed) {
  const auto plain = Regex::compile("^[a-z]+$").value();
  const auto strict = Regex::compile("^[a-z]+$", Regex::kDollarEndOnly).value();
  EXPECT_EQ(plain.matches("abc\n"), true);
  EXPECT_EQ(strict.matches("abc\n"), false);
  EXPECT_EQ(strict.matches("abc"), true);
}

TEST(Regex, PatternsWithGroupsMatchAndMatchesInterleave) {
  const auto groups = Regex::compile(R"(^(a)(b)?(c)\3$)").value();
  const auto other = Regex::compile(R"((x)(y))").value();
  // One match after another, on two patterns, on one thread: each answer is its own.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(groups.matches("abcc"), true);
    EXPECT_EQ(other.matches("no"), false);
    EXPECT_EQ(groups.matches("acc"), true);
    EXPECT_EQ(other.matches("--xy--"), true);
    EXPECT_EQ(groups.matches("abc"), false);
  }
}

TEST(Regex, ReplaceAllWithGroups) {
  const auto re = Regex::compile(R"(\b(qm[ar])_[A-Za-z0-9]+)").value();
  EXPECT_EQ(re.replace_all("a qma_xyz and qmr_123 end", "${1}_[redacted]"), "a qma_[redacted] and qmr_[redacted] end");
  EXPECT_EQ(re.replace_all(std::string(100000, 'x'), "y"),
            std::string(100000, 'x'));  // grows past the first buffer guess
  EXPECT_EQ(Regex::compile("x").value().replace_all(std::string(1000, 'x'), "yy")->size(), 2000u);
}

TEST(Regex, FailuresAreReported) {
  EXPECT_FALSE(Regex::compile("(").has_value());
  const auto re = Regex::compile("a").value();
  EXPECT_EQ(re.matches("\xFF"
                       "a"),
            std::nullopt);  // invalid UTF-8
  EXPECT_EQ(re.replace_all("\xFF", "b"), std::nullopt);
  // Catastrophic backtracking stops at the match limit instead of running away.
  const auto bad = Regex::compile("^(a+)+$").value();
  const auto r = bad.matches(std::string(40, 'a') + "b");
  EXPECT_NE(r, std::optional<bool>(true));
}

TEST(FixedRegex, CompiledOnceAndShared) {
  static const FixedRegex kPattern("^x+$", Regex::kDollarEndOnly);
  EXPECT_EQ(&kPattern.get(), &kPattern.get());
  EXPECT_EQ(kPattern.get().matches("xxx"), true);
}

}  // namespace
}  // namespace qm
