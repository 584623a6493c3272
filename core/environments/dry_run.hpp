// The process-wide dry-run switch and the relaunch flag of update steps.
#pragma once

#include <string>
#include <vector>

namespace qm {

// Turns dry-run mode on for the rest of the process (a leading `--dry-run`).
void set_dry_run_flag();

// True after `set_dry_run_flag`, or when QM_DRY_RUN is exactly "1".
[[nodiscard]] bool is_dry_run();

// ["--no-relaunch"] when `no_relaunch` is set, else nothing.
[[nodiscard]] std::vector<std::string> no_relaunch_args(bool no_relaunch);

}  // namespace qm
