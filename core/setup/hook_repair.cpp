// The silent hook repair under the lock of the tool choice.
#include "core/setup/hook_repair.hpp"

#include "core/auth/tool_choice_lock.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// How long a repair waits for another command's hold on the choice.
constexpr int kRepairWaitSeconds = 3;

bool a_hook_needs_repair() { return !hook_clients_to_repair().empty(); }

}  // namespace

void repair_agent_hooks_under_choice_lock() {
  if (!a_hook_needs_repair()) return;
  auto lock = lock_tool_choice(state_dir_or_dot(), {}, kRepairWaitSeconds);
  if (!lock) return;
  ensure_agent_hooks_current();
}

}  // namespace qm
