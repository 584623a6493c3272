// The self-update itself is not in this build yet.
#include "cli/commands/update.hpp"

#include "cli/entry.hpp"
#include "cli/run_flags.hpp"

namespace qm::cli {

std::optional<CommandOutput> handle_update(const CommandCall& call) {
  const EntryServices* services = call.services;
  if (services && services->remove_legacy_agent_room_files && !is_dry_run() && !has_word(call.rest(1), "--dry-run")) {
    services->remove_legacy_agent_room_files(false);
  }
  return pending_answer(call);
}

}  // namespace qm::cli
