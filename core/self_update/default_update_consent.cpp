/*
 * Turns the outcome of one scheduler install attempt into two stored records: the consent, and a
 * source record that carries the failure reason. The reason is cut from the scheduler's captured
 * error text, and a later start reads it back from the source record without trying the scheduler
 * again.
 */
#include "core/self_update/default_update_consent.hpp"

#include "core/base/json.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_scheduler.hpp"

namespace qm {

std::string scheduler_failure_reason(std::string_view stderr_text) {
  // Without a newline `find` gives npos, and `substr` then takes the whole text.
  std::string_view reason = stderr_text.substr(0, stderr_text.find('\n'));
  while (reason.starts_with(' ')) reason.remove_prefix(1);
  // Leading spaces have to be gone by now, or the prefix would not match. "  error: no
  // session.\nhint" ends as "no session".
  if (reason.starts_with("error: ")) reason.remove_prefix(7);
  while (reason.ends_with('.')) reason.remove_suffix(1);
  return std::string(reason);
}

std::string default_off_reason_sentence(std::string_view reason) {
  return "automatic updates stay off: " + std::string(reason) +
         "; turn them on with 'quillmesh update auto on' once that is possible";
}

std::expected<DefaultToolkitUpdates, std::string> record_default_toolkit_updates(AutoupdateConsent consent) {
  SchedulerOutput lines;
  const bool installed = install_scheduler_entry(consent.interval, false, lines);
  consent.toolkit = installed;
  consent.toolkit_recorded = true;
  DefaultToolkitUpdates outcome{.enabled = installed, .reason = {}};
  if (!installed) {
    outcome.reason = scheduler_failure_reason(lines.stderr_text);
    // The error text can be empty, or nothing but a prefix and full stops; an "off" outcome still
    // needs a reason to show.
    if (outcome.reason.empty()) outcome.reason = "no scheduler entry could be made";
  }
  // `toolkit_recorded` is set on failure too, so "off" is stored as a recorded answer and not as a
  // missing one.
  if (auto written = write_autoupdate_consent(consent); !written) {
    return std::unexpected("could not record the default application update preference: " + written.error());
  }
  if (auto written = write_consent_source(installed ? std::string_view("default-enabled") : kDefaultUnavailableSource,
                                          outcome.reason);
      !written) {
    return std::unexpected("could not record the application update consent source: " + written.error());
  }
  return outcome;
}

std::string default_unavailable_reason() {
  const std::string path = consent_source_path();
  if (read_json_string(path, "source") != kDefaultUnavailableSource) return {};
  return read_json_string(path, "reason");
}

}  // namespace qm
