/*
 * Turns the consent into a value or a finished command failure, so that the status printer only
 * passes a failure on and never prints JSON for a consent it could not read.
 */
#include "cli/commands/update/autoupdate_status.hpp"

#include "cli/commands/common/json_output.hpp"
#include "core/updates/autoupdate_record.hpp"

namespace qm::cli {

std::expected<AutoupdateConsent, CommandOutput> require_autoupdate_consent() {
  auto consent = autoupdate_settings_for_status();
  if (consent) return std::move(*consent);
  CommandOutput failure;
  failure.stderr_text = "error: could not read automatic-update consent: " + consent.error() + "\n";
  failure.exit_code = 1;
  return std::unexpected(std::move(failure));
}

CommandOutput autoupdate_status_json() {
  auto consent = require_autoupdate_consent();
  // Moves the failure's texts out instead of copying them.
  if (!consent) return std::move(consent).error();
  CommandOutput out;
  out.stdout_text = to_pretty_json_line(json::Value(build_autoupdate_status(*consent)));
  return out;
}

}  // namespace qm::cli
