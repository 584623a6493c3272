// Disabling automatic updates.
#include "cli/commands/autoupdate_disable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/updates/autoupdate_consent.hpp"
#include "core/updates/autoupdate_scheduler.hpp"

namespace qm::cli {

// Reads the consent first, then removes the scheduler entry with the interval found in that
// consent, and deletes the consent file last. A consent that cannot be read ends the run with code
// 1 before the other two steps. A dry run starts from a view of the consent, passes its flag on to
// the scheduler step and returns ahead of the unlink.
CommandOutput disable_automatic_updates(bool dry_run) {
  AutoupdateConsent consent;
  if (dry_run) {
    consent = autoupdate_consent_dry_run_view();
  } else {
    auto loaded = render_scheduler_entries();
    if (!loaded) return CommandOutput{"", "error: " + loaded.error() + "\n", 1};
    consent = std::move(*loaded);
  }
  CommandOutput output;
  push_line(output.stdout_text, "Disabling Quillmesh automatic updates");
  SchedulerOutput scheduler;
  const bool removed = apply_scheduler_consent(scheduler, dry_run, consent.interval);
  output.stdout_text += scheduler.stdout_text;
  output.stderr_text += scheduler.stderr_text;
  // Either a removed entry or one consent flag is enough, so a leftover of just one kind is still
  // reported as having been enabled.
  const bool was_on = removed || consent.skills || consent.toolkit;
  if (dry_run) {
    if (was_on) {
      push_line(output.stdout_text, "Dry run complete \xE2\x80\x94 no changes were made.");
    } else {
      push_ok_line(output, "automatic updates were not enabled \xE2\x80\x94 nothing to remove");
    }
    return output;
  }
  // A record that is already gone (ENOENT) counts as success, so disabling twice does not fail.
  if (::unlink(autoupdate_consent_path().c_str()) != 0 && errno != ENOENT) {
    return CommandOutput{
        "", "error: could not remove automatic-update consent: " + std::string(std::strerror(errno)) + "\n", 1};
  }
  if (was_on) {
    push_ok_line(output, "automatic updates disabled");
  } else {
    push_ok_line(output, "automatic updates were not enabled \xE2\x80\x94 nothing to remove");
  }
  return output;
}

}  // namespace qm::cli
