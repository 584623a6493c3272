/*
 * Checks the text of the plan line for an owner record step: the kind selects the wording, and
 * spaces in the path stay unquoted.
 */
#include <gtest/gtest.h>

#include "core/install/owner_plan_line.hpp"

namespace qm {
namespace {

TEST(OwnerPlanLineTest, LinesByKind) {
  struct Case {
    OwnerRecordStep::Kind kind;
    std::string path;
    std::string line;
  };
  // In the last case the byte 0xFF is not valid UTF-8 and comes out as the replacement character
  // U+FFFD.
  const std::vector<Case> cases = {
      {OwnerRecordStep::Kind::Remove, "/srv/qm/installation.json",
       "  remove /srv/qm/installation.json: completed installation owner record\n"},
      {OwnerRecordStep::Kind::Update, "/home/a b/.quillmesh/installation.json",
       "  update /home/a b/.quillmesh/installation.json: clear the removed previous installation\n"},
      {OwnerRecordStep::Kind::Remove, std::string("/srv/\xff/installation.json"),
       "  remove /srv/\xEF\xBF\xBD/installation.json: completed installation owner record\n"},
  };
  for (const auto& c : cases) {
    OwnerRecordStep step;
    step.kind = c.kind;
    step.path = c.path;
    EXPECT_EQ(owner_record_plan_line(step), c.line);
    // The plan line is the description, indented by two spaces and ended with a newline.
    EXPECT_EQ("  " + describe_owner_record_step(step) + "\n", c.line);
  }
  // No step gives no line, not an empty one.
  EXPECT_EQ(owner_record_plan_line(std::nullopt), "");
}

}  // namespace
}  // namespace qm
