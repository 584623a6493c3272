/*
 * Checks that repeated lookups sharing one cursor step through the folders whose folded name
 * equals the key, in array order, and that a name that is not a string is still matched through a
 * text form.
 */
#include "core/import/folder_lookup.hpp"

#include <gtest/gtest.h>

#include "core/base/casefold.hpp"

namespace qm {
namespace {

TEST(FolderLookup, FoldedNamesInOrder) {
  const auto parsed = json::parse(
      R"([1,{"name":"Notes","folder_id":"a"},{"name":null,"folder_id":"b"},{"name":"notes","folder_id":"c"},)"
      R"({"name":12,"folder_id":"d"},{"name":false,"folder_id":"e"},{"folder_id":"f"}])");
  ASSERT_TRUE(parsed.has_value());
  const auto& folders = parsed->as_array();
  std::size_t cursor = 0;
  const auto key = casefold_name("NOTES");
  const json::Value* first = find_folder_by_name(folders, key, cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->find("folder_id")->as_string(), "a");
  const json::Value* second = find_folder_by_name(folders, key, cursor);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->find("folder_id")->as_string(), "c");
  // The cursor has passed both matches, so the walk ends in null.
  EXPECT_EQ(find_folder_by_name(folders, key, cursor), nullptr);

  struct Case {
    const char* wanted;
    const char* folder_id;
  };
  // Null answers to None, 12 to its digits, false to FALSE once folded, and an absent name to the
  // empty string.
  for (const Case& c : {Case{"None", "b"}, Case{"12", "d"}, Case{"FALSE", "e"}, Case{"", "f"}}) {
    cursor = 0;
    const json::Value* found = find_folder_by_name(folders, casefold_name(c.wanted), cursor);
    ASSERT_NE(found, nullptr) << c.wanted;
    EXPECT_EQ(found->find("folder_id")->as_string(), c.folder_id) << c.wanted;
  }
}

}  // namespace
}  // namespace qm
