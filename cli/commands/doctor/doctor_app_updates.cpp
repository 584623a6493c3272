// The doctor's summary of the desktop application's updates, read from the
// JSON document of `update status --json`.
#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/update/update_app.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::cli {
namespace {

// The text of `key`, or `fallback` when it is missing, not a text or empty:
// a report line never shows an empty value.
std::string text_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::string(fallback);
  return std::string(value->as_string());
}

std::string text_or_unknown(const json::Object& object, std::string_view key) {
  return text_or(object, key, "unknown");
}

}  // namespace

std::optional<std::string> desktop_update_status_json() {
  auto document = application_update_status_document(false);
  if (!document) return std::nullopt;
  return json::write_compact(json::Value(std::move(*document)));
}

void doctor_desktop_update_checks(DoctorReport& report, const std::optional<std::string>& status_json) {
  auto parsed = json::parse(status_json.value_or(std::string()));
  if (!status_json || !parsed || !parsed->is_object()) {
    report_warn(report, "application update status is unavailable; run: quillmesh update status --json");
    return;
  }
  const json::Object& status = parsed->as_object();
  const auto* enabled = status.find("application_updates_enabled");
  const std::string apply =
      enabled != nullptr && enabled->is_bool() ? (enabled->as_bool() ? "enabled" : "disabled") : std::string("unknown");
  report_detail(report, "owner " + text_or_unknown(status, "installation_owner") + "; mechanism " +
                            text_or_unknown(status, "update_mechanism") + "; automatic apply " + apply + " (" +
                            text_or_unknown(status, "application_updates_consent_source") + ")");
  report_detail(report, "installed " + text_or(status, "installed_version", "none") + "; latest " +
                            text_or(status, "latest_version", "not checked") + "; channel " +
                            text_or_unknown(status, "channel") + "; health " + text_or_unknown(status, "health"));
  constexpr std::pair<std::string_view, std::string_view> kRecords[] = {
      {"last_apply", "last application apply"},
      {"last_restart", "last verified restart"},
      {"last_package_handoff", "last package handoff"},
  };
  for (const auto& [key, label] : kRecords) {
    const auto* record = status.find(key);
    if (record != nullptr && record->is_object()) {
      report_detail(report, std::string(label) + ": " + text_or_unknown(record->as_object(), "status") + " at " +
                                text_or_unknown(record->as_object(), "at"));
    } else {
      report_detail(report, std::string(label) + ": none recorded");
    }
  }
  const auto* diagnostic = status.find("diagnostic");
  if (diagnostic != nullptr && diagnostic->is_string() && !diagnostic->as_string().empty()) {
    report_warn(report, "application update diagnostic: " + redact_text(diagnostic->as_string()));
  }
}

}  // namespace qm::cli
