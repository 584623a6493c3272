/*
 * Checks the path rules for skill files and the plans that write or remove such files under one
 * skill directory. Sandbox files supply what is on disk; the planners add to the fixture's plan,
 * which the tests read back without applying it. A refused path ends the planning with an error,
 * but changes planned before it stay in the plan.
 */
#include "core/clients/skill_plans.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(SkillPaths, ValidAndInvalid) {
  for (const char* ok : {"SKILL.md", "references/guide.md", "scripts/.env.example", "a-b_c/d.e.f"}) {
    EXPECT_TRUE(validate_skill_relative_path(ok).has_value()) << ok;
  }
  // A dot at the very start is refused, though scripts/.env.example passes above. Empty, "." and
  // ".." components fail too, as do spaces, non-ASCII letters and backslashes.
  for (const char* bad : {"", ".hidden", "/abs", "a//b", "a/", "a/../b", "a/./b", "..", "a/..", "with space.md",
                          "caf\xc3\xa9.md", "back\\slash"}) {
    auto checked = validate_skill_relative_path(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().to_string(), std::string("invalid skill path: ") + bad);
  }
}

class SkillPlansTest : public qm::testing::SandboxTest {
 protected:
  ConfigPlan plan;
};

TEST_F(SkillPlansTest, WritesPlanOnlyWhatChanges) {
  const std::string dir = sandbox.path("skills/quillmesh");
  sandbox.write("skills/quillmesh/SKILL.md", "same\n");
  const std::vector<SkillFile> files = {
      {"SKILL.md", "same\n"}, {"references/guide.md", "guide\n"}, {"scripts/.env.example", "X=\n"}};
  ASSERT_TRUE(plan_skill_file_write(plan, dir, files).has_value());
  const auto lines = describe_planned_changes(plan.changes);
  // Three files go in and two changes come out, since SKILL.md already holds the same text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "create " + dir + "/references/guide.md: write Quillmesh skill file");
  EXPECT_EQ(lines[1], "create " + dir + "/scripts/.env.example: write Quillmesh skill file");
  EXPECT_FALSE(plan.changes[0].is_private);
}

TEST_F(SkillPlansTest, RepeatedPathStopsAfterTheFirstIsPlanned) {
  // The third file repeats SKILL.md, so planning fails there: "a" and "b" are planned, "c" and "d"
  // are not.
  const std::vector<SkillFile> files = {{"SKILL.md", "a"}, {"x.md", "b"}, {"SKILL.md", "c"}, {"y.md", "d"}};
  auto planned = plan_skill_file_write(plan, sandbox.path("s"), files);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().to_string(), "invalid skill path: SKILL.md");
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0].after, "a");

  // Without this reset the two changes above would be counted along with the one for ok.md.
  plan = {};
  const std::vector<SkillFile> escaping = {{"ok.md", "a"}, {"../../.bashrc", "evil"}};
  EXPECT_EQ(plan_skill_file_write(plan, sandbox.path("s"), escaping).error().kind,
            ClientConfigError::Kind::InvalidSkillPath);
  EXPECT_EQ(plan.changes.size(), 1u);
}

TEST_F(SkillPlansTest, RemovalsOfExistingFilesOnly) {
  const std::string dir = sandbox.path("skills/q");
  sandbox.write("skills/q/SKILL.md", "x");
  sandbox.write("skills/q/references/a.md", "y");
  const std::vector<std::string> paths = {"SKILL.md", "missing.md", "references/a.md"};
  ASSERT_TRUE(plan_skill_file_removals(plan, dir, paths).has_value());
  // missing.md is not on disk, so it is passed over without a change or an error.
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0].action, ChangeAction::remove);
  EXPECT_EQ(plan.changes[1].label, "remove Quillmesh skill file");
  const std::vector<std::string> bad = {"a/../b"};
  EXPECT_FALSE(plan_skill_file_removals(plan, dir, bad).has_value());
}

}  // namespace
}  // namespace qm
