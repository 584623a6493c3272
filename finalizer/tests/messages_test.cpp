/*
 * Pins the wording of format_owned_remnants and the behaviour of format_ftl_message, which renders
 * a named message from resource text. The wording is checked against fixed strings, then against
 * the catalogue at QM_SHARED_MESSAGES, so a change to one copy alone fails here. An inline
 * resource then covers variant selection and the cases that yield no text.
 */
#include "finalizer/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "finalizer/records.hpp"

namespace qm::finalizer {
namespace {

TEST(FinalizerMessages, OwnedRemnantsPicksTheEnglishPluralForm) {
  EXPECT_EQ(format_owned_remnants(0), "uninstall verification found 0 owned remnants");
  EXPECT_EQ(format_owned_remnants(1), "uninstall verification found 1 owned remnant");
  EXPECT_EQ(format_owned_remnants(2), "uninstall verification found 2 owned remnants");
  EXPECT_EQ(format_owned_remnants(1000), "uninstall verification found 1000 owned remnants");
  // The bundle and the built-in wording agree.
  EXPECT_EQ(format_ftl_message(finalizer_ftl_resource(), "owned-remnants", {{"count", 1}}),
            "uninstall verification found 1 owned remnant");
}

// The finalizer carries its own copy of the message, as it runs without the
// tray's resources; the copy must say what the tray's shared catalogue says.
TEST(FinalizerMessages, OwnedRemnantsMatchesTheSharedCatalogue) {
  std::ifstream in(QM_SHARED_MESSAGES);
  ASSERT_TRUE(in) << QM_SHARED_MESSAGES;
  const std::string shared((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 21 ends in 1 but takes the plural in English, so a rule that looked only at the last digit
  // would fail here.
  for (const std::uint64_t count : {0U, 1U, 2U, 21U}) {
    const auto expected = format_ftl_message(shared, "owned-remnants", {{"count", count}});
    ASSERT_TRUE(expected.has_value()) << count;
    EXPECT_EQ(format_owned_remnants(count), *expected) << count;
  }
}

TEST(FinalizerMessages, FormatterHandlesPlainMessagesAndRefusesWhatItCannotFormat) {
  constexpr std::string_view kResource =
      "# a comment\n"
      "plain = hello { $n } times\n"
      "exact =\n"
      "    { $n ->\n"
      "        [0] none\n"
      "        [one] one item\n"
      "       *[other] { $n } items\n"
      "    }\n";
  EXPECT_EQ(format_ftl_message(kResource, "plain", {{"n", 3}}), "hello 3 times");
  // English puts 0 in the "other" category, so "none" shows that the literal [0] variant was
  // matched instead of the default, which would give "0 items".
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 0}}), "none");
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 1}}), "one item");
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 5}}), "5 items");
  EXPECT_EQ(format_ftl_message(kResource, "missing", {{"n", 5}}), std::nullopt);
  // Without a value for $n the result is nullopt, not a partly filled text.
  EXPECT_EQ(format_ftl_message(kResource, "plain", {}), std::nullopt);
}

}  // namespace
}  // namespace qm::finalizer
