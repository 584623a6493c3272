/*
 * Checks which file names in a directory yield a provenance stem, and that skill values turn into
 * compact JSON strings one by one.
 */
#include "core/clients/skill_listing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class SkillListingTest : public qm::testing::SandboxTest {};

TEST_F(SkillListingTest, ProvenanceStems) {
  for (const char* name : {"x.codex.provenance", ".codex.provenance", "x.codex.provenance.bak", "y.txt"}) {
    sandbox.write(std::string("p/") + name, "");
  }
  sandbox.write("p/\xFF.codex.provenance", "");
  DirectoryListing listing(sandbox.path("p"));
  std::set<std::string> stems;
  while (auto stem = next_codex_provenance_stem(listing)) stems.insert(*stem);
  // The bare suffix yields an empty stem, while the .bak name and the name with the byte FF yield
  // none. The set makes the check independent of directory order.
  EXPECT_EQ(stems, (std::set<std::string>{"x", ""}));
}

TEST(SkillListing, SkillsAsCompactJson) {
  const auto values = json::parse(R"([{"a": 1}, "x", [ ]])").value();
  EXPECT_EQ(skills_to_json_values(values.as_array()), (std::vector<std::string>{R"({"a":1})", R"("x")", "[]"}));
}

}  // namespace
}  // namespace qm
