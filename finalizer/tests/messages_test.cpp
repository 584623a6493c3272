#include "finalizer/messages.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 0}}), "none");
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 1}}), "one item");
  EXPECT_EQ(format_ftl_message(kResource, "exact", {{"n", 5}}), "5 items");
  EXPECT_EQ(format_ftl_message(kResource, "missing", {{"n", 5}}), std::nullopt);
  EXPECT_EQ(format_ftl_message(kResource, "plain", {}), std::nullopt);
}

}  // namespace
}  // namespace qm::finalizer
