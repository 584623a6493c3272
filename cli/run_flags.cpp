// Process-wide run switches.
#include "cli/run_flags.hpp"

#include "core/environments/dry_run.hpp"
#include "core/state/state_dir.hpp"

namespace qm::cli {

// The core keeps the one process-wide switch, so that the environment code
// sees the leading `--dry-run` too.
void set_dry_run_flag() { qm::set_dry_run_flag(); }

bool is_dry_run() { return qm::is_dry_run(); }

bool no_refresh_from_env() {
  return env_var("QM_SKILLS_NO_OAUTH_REFRESH") == "1" && env_var("QM_SKILLS_OAUTH_REFRESH_OWNER") != "tray";
}

}  // namespace qm::cli
