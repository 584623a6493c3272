// The dry-run switch.
#include "core/environments/dry_run.hpp"

#include <atomic>

#include "core/base/process/env_vars.hpp"

namespace qm {
namespace {

// Only ever set, never cleared. Atomic, so threads may read it while another sets it.
std::atomic<bool> g_dry_run{false};

}  // namespace

void set_dry_run_flag() { g_dry_run.store(true); }

// Once the flag is set, the variable is no longer looked at.
bool is_dry_run() { return g_dry_run.load() || env_var("QM_DRY_RUN") == "1"; }

std::vector<std::string> no_relaunch_args(bool no_relaunch) {
  if (no_relaunch) return {"--no-relaunch"};
  return {};
}

}  // namespace qm
