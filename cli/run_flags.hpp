// The process-wide switches of one command-line run: dry-run mode and the
// refresh-forbidden flag that the tray sets for its jobs.
#pragma once

namespace qm::cli {

// Turns dry-run mode on for the rest of the process (a leading `--dry-run`).
void set_dry_run_flag();

// True when the leading `--dry-run` was given or QM_DRY_RUN is exactly "1".
[[nodiscard]] bool is_dry_run();

// True when QM_SKILLS_NO_OAUTH_REFRESH is exactly "1" and
// QM_SKILLS_OAUTH_REFRESH_OWNER is not exactly "tray".
[[nodiscard]] bool no_refresh_from_env();

}  // namespace qm::cli
