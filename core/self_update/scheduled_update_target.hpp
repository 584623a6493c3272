// Whether this installation may update its toolkit on a schedule: itself,
// through another owner (with the command the user should run), or not at all.
#pragma once

#include <string>

#include "core/release/install_owner.hpp"

namespace qm {

struct ScheduledUpdateTarget {
  enum class Kind { self_update, owner_handoff, refusal };
  Kind kind = Kind::refusal;
  InstallOwner owner = InstallOwner::Standalone;  // owner_handoff
  std::string command;                            // owner_handoff: what the user runs instead
  std::string message;                            // refusal
};

// The answer for the owner proven for the state directory and the running program.
[[nodiscard]] ScheduledUpdateTarget scheduled_update_target();

}  // namespace qm
