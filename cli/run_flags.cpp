// Process-wide run switches.
#include "cli/run_flags.hpp"

#include <atomic>

#include "core/state/state_dir.hpp"

namespace qm::cli {
namespace {

std::atomic<bool> g_dry_run{false};

}  // namespace

void set_dry_run_flag() { g_dry_run.store(true); }

bool is_dry_run() { return g_dry_run.load() || env_var("QM_DRY_RUN") == "1"; }

bool no_refresh_from_env() {
  return env_var("QM_SKILLS_NO_OAUTH_REFRESH") == "1" && env_var("QM_SKILLS_OAUTH_REFRESH_OWNER") != "tray";
}

}  // namespace qm::cli
