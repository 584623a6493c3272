/*
 * Runs `collect_workspace_entries` over one array that mixes valid and faulty entries, calling it
 * until it returns nothing.
 */
#include "core/environments/workspace_entries.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

TEST(WorkspaceEntries, SkipsInvalidEntriesAndCleansNames) {
  const auto parsed = json::parse(R"([
    {"id":")" + std::string(129, 'a') +
                                  R"(","slug":"s","name":"n"},
    {"id":"a/b","slug":"s","name":"n"},
    {"id":"w1","slug":"team.one","name":"Team\tOne \u0085"},
    {"id":"w2","slug":"s2"},
    {"id":"w4","slug":"s4","name":7},
    "not an object",
    {"id":"w3","slug":"s3","name":"\u009fX\u007f"}
  ])");
  ASSERT_TRUE(parsed.has_value());
  const auto& values = parsed->as_array();
  std::size_t cursor = 0;
  std::vector<WorkspaceEntry> found;
  while (auto e = collect_workspace_entries(values, cursor)) found.push_back(*e);
  ASSERT_EQ(found.size(), 2u);
  // The tab becomes a space inside the name; U+0085 becomes one at the end and is trimmed away.
  EXPECT_EQ(found[0], (WorkspaceEntry{"w1", "team.one", "Team One"}));
  EXPECT_EQ(found[1], (WorkspaceEntry{"w3", "s3", "X"}));
  // The last call passes over whatever remains, so the cursor ends at the size.
  EXPECT_EQ(cursor, values.size());
}

}  // namespace
}  // namespace qm
