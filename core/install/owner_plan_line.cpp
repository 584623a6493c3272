#include "core/install/owner_plan_line.hpp"

#include "core/base/fs/paths.hpp"

namespace qm {

std::string describe_owner_record_step(const OwnerRecordStep& step) {
  const std::string path = lossy_utf8(step.path);
  switch (step.kind) {
    case OwnerRecordStep::Kind::Update:
      return "update " + path + ": clear the removed previous installation";
    case OwnerRecordStep::Kind::Remove:
      break;
  }
  return "remove " + path + ": completed installation owner record";
}

std::string owner_record_plan_line(const std::optional<OwnerRecordStep>& step) {
  if (!step) return {};
  return "  " + describe_owner_record_step(*step) + "\n";
}

}  // namespace qm
