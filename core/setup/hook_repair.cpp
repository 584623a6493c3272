// The silent hook repair under the lock of the tool choice.
#include "core/setup/hook_repair.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/agents/wake_hooks.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// How long a repair waits for another command's hold on the choice.
constexpr int kRepairWaitSeconds = 3;

bool a_hook_needs_repair() {
  for (const HookTarget& target : managed_hook_clients()) {
    std::optional<std::string> text;
    if (auto read = read_file(target.path)) {
      text = std::move(*read);
    } else if (!read.error().is_not_found()) {
      continue;
    }
    std::optional<std::string_view> view;
    if (text) view = *text;
    auto next = plan_wake_hooks_install(view, wake_hook_command(target.runtime), wake_hook_events(target.runtime));
    if (next && *next) return true;
  }
  return false;
}

}  // namespace

void repair_agent_hooks_under_choice_lock() {
  if (!a_hook_needs_repair()) return;
  auto lock = lock_tool_choice(state_dir_or_dot(), {}, kRepairWaitSeconds);
  if (!lock) return;
  ensure_agent_hooks_current();
}

}  // namespace qm
