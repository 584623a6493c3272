// `update status [--json] [--initialize-default]` and `update preference
// on|off [--json]`: what the installation permits for desktop application
// updates, the installed and latest releases, the health of the update
// machinery, and the user's automatic-update choice.
#include <fmt/format.h>
#include <cctype>
#include <cstdint>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/tray/tray_status.hpp"
#include "cli/commands/update/update_app.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/redaction/redaction.hpp"
#include "core/self_update/app_update_availability.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/self_update/app_update_trust.hpp"
#include "core/self_update/default_update_consent.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/updates/autoupdate_consent.hpp"
#include "core/updates/autoupdate_scheduler.hpp"

namespace qm::cli {

namespace {

// There is no default code in this file: each caller states 1 for a failed operation or 2 for
// wrong words.
CommandOutput failure(std::string_view message, std::int32_t code) {
  return CommandOutput{.stdout_text = {}, .stderr_text = fmt::format("error: {}\n", message), .exit_code = code};
}

const json::Value* member(const json::Object& object, std::string_view key) { return object.find(key); }

// Missing, not a string and empty all come back as "", so callers need only one test before they
// fall back.
std::string text_or_empty(const json::Object& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool bool_or_false(const json::Object& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The first 64 characters of `text`, white space trimmed.
std::string consent_source_word(std::string_view text) {
  // The cut comes before the trimming, so leading white space uses up the 64 characters: 70 spaces
  // followed by "explicit" give an empty word. Whole UTF-8 characters are counted, not bytes.
  std::size_t end = 0;
  for (int count = 0; end < text.size() && count < 64; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) ++end;
  }
  std::string_view cut = text.substr(0, end);
  while (!cut.empty() && std::isspace(static_cast<unsigned char>(cut.front())) != 0) cut.remove_prefix(1);
  while (!cut.empty() && std::isspace(static_cast<unsigned char>(cut.back())) != 0) cut.remove_suffix(1);
  return std::string(cut);
}

// Why the last apply of the latest release failed, when it did.
std::optional<std::string> last_apply_failure(std::string_view latest_version, std::string_view latest_build) {
  // No value means there is nothing to report, which includes a record that is missing or cannot
  // be read.
  const auto record = read_json_object(last_apply_path());
  if (!record) return std::nullopt;
  const json::Value* schema = record->find("schema");
  // The number is compared by its text, so only a plain 1 passes. This test precedes the release
  // match: a record with another schema is reported whichever release it names.
  if (schema == nullptr || !schema->is_number() || schema->as_number().text != "1") {
    return std::string("the previous application update state is invalid");
  }
  const json::Value* version = record->find("version");
  const json::Value* build = record->find("build_sha");
  // A failure concerns only the release it was recorded for. Once the feed offers a different
  // version or build, the old failure drops out of the status.
  if (version == nullptr || !version->is_string() || build == nullptr || !build->is_string() ||
      version->as_string() != latest_version || build->as_string() != latest_build) {
    return std::nullopt;
  }
  // A record without a readable status is taken as failed, so it is reported and not passed over.
  const json::Value* status_value = record->find("status");
  const std::string status = status_value != nullptr && status_value->is_string()
                                 ? std::string(status_value->as_string())
                                 : std::string("failed");
  // "started" counts too: `update apply` replaces it when it ends, so one left behind means the
  // attempt did not finish.
  if (status != "failed" && status != "started") return std::nullopt;
  std::string diagnostic = text_or_empty(*record, "diagnostic");
  if (diagnostic.empty()) diagnostic = "the previous application update did not finish";
  // Only the diagnostic is redacted at this point. The advice is added as recorded, and the
  // document redacts the joined text again.
  std::string text = redact_text(diagnostic);
  if (const std::string next = text_or_empty(*record, "next_action"); !next.empty()) text += " " + next;
  return text;
}

// Copies the tray status member `key` as it is, or `fallback` when missing.
json::Value tray_value(const json::Object& tray, std::string_view key, json::Value fallback) {
  // No type is checked, unlike in text_or_empty: a member that is present is copied whatever it
  // holds, and `fallback` serves only for a missing key.
  const json::Value* value = member(tray, key);
  return value != nullptr ? *value : std::move(fallback);
}

}  // namespace

// Most trouble does not stop the document: it ends up in `health` and `diagnostic`. Only a
// preference that cannot be read, or a default that cannot be recorded, returns an error. The
// numbered steps build on each other, since recovery can change what the later ones read.
std::expected<json::Object, CommandOutput> application_update_status_document(bool initialize_default) {
  // 2. Settle a finished restart and recover an interrupted update.
  std::optional<std::string> recovery_failure;
  // What a successful recovery has to say. It is the last choice for the diagnostic and does not
  // change the health.
  std::optional<std::string> recovery_note;
  // A plain status query skips this block, so it neither settles a restart nor recovers an update.
  if (initialize_default) {
    (void)read_restart_handshakes();
    auto recovered = application_update_platform().recover();
    if (!recovered) {
      // Kept and not returned, so the rest of the status is still gathered and the reader sees
      // "recovery-failed" with its reason.
      recovery_failure = recovered.error();
    } else {
      recovery_note = *recovered;
    }
  }

  // 3-4. Trust and preference.
  const ApplicationUpdateTrust trust = load_application_update_trust();
  // The initializing run needs settings it can write back through the default step below; a plain
  // query uses the variant meant for status.
  auto consent = initialize_default ? render_scheduler_entries() : autoupdate_settings_for_status();
  if (!consent) {
    return std::unexpected(
        failure(fmt::format("could not read the application update preference: {}", consent.error()), 1));
  }
  bool enabled = false;
  bool recorded = consent->toolkit_recorded;
  std::string default_off_reason;
  bool notice = false;
  // Where automatic apply is not supported the answer is off, whatever was stored. The stored
  // choice is not changed, and `recorded` still tells whether there is one.
  if (!trust.capability.automatic_apply_supported) {
    enabled = false;
  } else if (initialize_default && !consent->toolkit_recorded) {
    // On by default only where the scheduler entry can be made; otherwise
    // recorded off, and the reason told here, once.
    auto defaulted = record_default_toolkit_updates(*consent);
    if (!defaulted) return std::unexpected(failure(defaulted.error(), 1));
    recorded = true;
    // The notice is set only in the run that has just recorded the default as on. Later runs find
    // the choice recorded, take the last branch and leave it false.
    enabled = notice = defaulted->enabled;
    if (!defaulted->enabled) default_off_reason = defaulted->reason;
  } else {
    enabled = consent->toolkit;
  }

  // 5. Where the choice came from.
  std::string source = consent_source_word(read_json_string(consent_source_path(), "source"));
  // A missing or unfamiliar word is replaced by what the consent itself shows: "legacy-recorded"
  // when a choice is stored, "unrecorded" when none is.
  if (source != "explicit" && source != "default-enabled" && source != kDefaultUnavailableSource) {
    source = recorded ? "legacy-recorded" : "unrecorded";
  }

  // 6. The tray status, read back from its printed form.
  const CommandOutput tray_output = collect_tray_install_status_output();
  // Stays an empty object when the output is not a JSON object. Each lookup below then yields its
  // fallback.
  json::Object tray;
  bool known = false;
  if (auto parsed = json::parse(tray_output.stdout_text); parsed && parsed->is_object()) {
    tray = parsed->as_object();
    // The members are used even after a non-zero exit code, but `known` stays false and the health
    // below can become "check-failed".
    known = tray_output.exit_code == 0;
  }
  std::string installed_version = text_or_empty(tray, "version");
  // The tray's answer comes first and the owner record fills a gap. Version and build are filled
  // separately; with neither source the text stays empty.
  if (installed_version.empty() && trust.record) installed_version = trust.record->version;
  std::string installed_build = text_or_empty(tray, "build_sha");
  if (installed_build.empty() && trust.record) installed_build = trust.record->build_sha;
  const std::string latest_hint = text_or_empty(tray, "latest");
  std::string latest_build_hint = text_or_empty(tray, "latest_build_sha");
  // Only the build falls back to the installed one; a missing latest version is passed on empty.
  if (latest_build_hint.empty()) latest_build_hint = installed_build;

  // 7-9. Availability, the update answer and the last apply.
  std::optional<std::string> feed_error;
  std::optional<std::string> apply_failure;
  std::string latest_version;
  std::string latest_build;
  UpdateFreshness freshness = UpdateFreshness::unknown;
  bool latest_known = false;
  bool update_available = false;
  // Runs without an owner record as well, since the record is passed as an optional; the answer
  // decides what can be said about the latest release.
  auto availability =
      check_application_update_availability(trust.record, trust, installed_version, latest_hint, latest_build_hint);
  if (!availability) {
    feed_error = availability.error();
  } else if (availability->latest_version.empty()) {
    // An answer without a version is treated like a failed check. Then `latest_known` and
    // `update_available` stay false and the last apply is not looked up.
    feed_error = "the update source returned no release identity";
  } else {
    latest_known = true;
    latest_version = availability->latest_version;
    latest_build = availability->latest_build;
    freshness = availability->freshness;
    // An "open" answer leaves the decision to comparing the installed and latest release.
    // Otherwise only "yes" means that an update is available.
    update_available = availability->answer == UpdateAnswer::open
                           ? release_is_newer(installed_version, installed_build, latest_version, latest_build)
                           : availability->answer == UpdateAnswer::yes;
    // Needs the latest release, because a recorded failure is matched against it.
    apply_failure = last_apply_failure(latest_version, latest_build);
  }

  // 10-11. Health and the one diagnostic.
  std::string health = "healthy";
  // The first match wins, so the order is the ranking. With both an owner error and a feed error
  // the health is "owner-unknown"; a stale cache shows only when nothing above it applies.
  if (recovery_failure) {
    health = "recovery-failed";
  } else if (trust.owner_error) {
    health = "owner-unknown";
  } else if (!known) {
    health = "check-failed";
  } else if (feed_error) {
    health = "feed-unavailable";
  } else if (apply_failure) {
    health = "apply-failed";
  } else if (freshness == UpdateFreshness::stale) {
    health = "stale-package-cache";
  }
  std::string diagnostic;
  // Ranked like the health, but not tied to it: a failed tray check and a stale cache have no text
  // here. With `known` false and a feed error, the health is "check-failed" while the diagnostic
  // gives the feed's reason.
  const std::optional<std::string>* const candidates[] = {&recovery_failure, &trust.owner_error, &feed_error,
                                                          &apply_failure, &recovery_note};
  for (const auto* candidate : candidates) {
    if (*candidate) {
      diagnostic = redact_text(**candidate);
      break;
    }
  }
  // The run that recorded the default off says why, once.
  if (diagnostic.empty() && !default_off_reason.empty()) {
    // Used only when no candidate had anything to say, so a real failure is not hidden by the
    // explanation of the default.
    diagnostic = redact_text(default_off_reason_sentence(default_off_reason));
  }

  // 12. The document.
  std::string channel = text_or_empty(tray, "channel");
  // The tray may name a channel only for the latest release; that one is used when its own is
  // missing.
  if (channel.empty()) channel = text_or_empty(tray, "latest_channel");
  // The members go in by the order of kApplicationUpdateStatusKeys. A key added, moved or removed
  // here has to change there too.
  json::Object doc;
  doc.push_back("schema", json::Value(1));
  // The running release is not examined here, so both running members, the relationship and
  // `restart_required` carry the same fixed values in each document.
  doc.push_back("running_version", json::Value(""));
  doc.push_back("running_build_sha", json::Value(""));
  doc.push_back("installed_version", json::Value(installed_version));
  doc.push_back("installed_build_sha", json::Value(installed_build));
  doc.push_back("latest_version", json::Value(latest_version));
  doc.push_back("latest_build_sha", json::Value(latest_build));
  doc.push_back("version_relationship", json::Value("unknown"));
  doc.push_back("restart_required", json::Value(false));
  doc.push_back("update_available", json::Value(update_available));
  doc.push_back("channel", json::Value(channel));
  doc.push_back("packaging_format", json::Value(text_or_empty(tray, "packaging_format")));
  // The time at which this document is built, not the time of a cached feed answer; `freshness`
  // speaks about that.
  doc.push_back("checked_at", json::Value(rfc3339_utc_now()));
  doc.push_back("freshness", json::Value(update_freshness_text(freshness)));
  doc.push_back("health", json::Value(health));
  // The tray's own health word, kept apart from `health`, which is worked out above.
  doc.push_back("package_health", json::Value(text_or_empty(tray, "health")));
  doc.push_back("diagnostic", json::Value(diagnostic));
  doc.push_back("application_updates_enabled", json::Value(enabled));
  doc.push_back("application_updates_recorded", json::Value(recorded));
  doc.push_back("application_updates_consent_source", json::Value(source));
  doc.push_back("default_enabled_notice", json::Value(notice));
  // Read this late so that the three records include whatever the recovery and the restart
  // settling wrote.
  doc.push_back("last_apply", read_update_record(kLastApplyRecord));
  doc.push_back("last_restart", read_update_record(kLastRestartRecord));
  doc.push_back("last_package_handoff", read_update_record(kLastPackageHandoffRecord));
  doc.push_back("known", json::Value(known));
  doc.push_back("installed", json::Value(bool_or_false(tray, "installed")));
  doc.push_back("provenance", tray_value(tray, "provenance", json::Value("unknown")));
  // The same values as `installed_version` and `installed_build_sha` under a second name; `latest`
  // repeats `latest_version` likewise. Each pair has to stay equal.
  doc.push_back("version", json::Value(installed_version));
  doc.push_back("build_sha", json::Value(installed_build));
  doc.push_back("latest", json::Value(latest_version));
  doc.push_back("latest_known", json::Value(latest_known));
  doc.push_back("format", json::Value(text_or_empty(tray, "format")));
  doc.push_back("asset_kind", json::Value(text_or_empty(tray, "asset_kind")));
  doc.push_back("path", json::Value(text_or_empty(tray, "path")));
  doc.push_back("executable", json::Value(text_or_empty(tray, "executable")));
  doc.push_back("repair_available", json::Value(bool_or_false(tray, "repair_available")));
  doc.push_back("native_migration_available", json::Value(bool_or_false(tray, "native_migration_available")));
  // An empty list stands in for a missing one, so a reader can go through it without a test.
  doc.push_back("unmanaged_launchers", tray_value(tray, "unmanaged_launchers", json::Value(json::Array{})));
  append_update_capability(doc, trust.capability);
  return doc;
}

// The flags may come in any order and may be repeated. The report for people is made from the same
// document as the JSON, so the two agree on the facts.
CommandOutput cmd_update_status(const std::vector<std::string_view>& args) {
  bool json_mode = false;
  bool initialize = false;
  for (const auto word : args) {
    if (word == "--json") {
      json_mode = true;
    } else if (word == "--initialize-default") {
      initialize = true;
    } else {
      return failure(fmt::format("unknown flag for update status: {}", word), 2);
    }
  }
  auto doc = application_update_status_document(initialize);
  // The error is already a complete command result and goes out unchanged, in JSON mode too.
  if (!doc) return doc.error();
  // Exit code 0 whatever the health is: a JSON reader has to look at `health`, while the plain
  // report below exits with 1 for a failed check.
  if (json_mode)
    return CommandOutput{.stdout_text = to_pretty_json_line(json::Value(*doc)), .stderr_text = {}, .exit_code = 0};

  const json::Object& d = *doc;
  std::string_view mechanism = "Unknown";
  // Finds the enumerator by comparing its text, from 0 up to and including Unknown. This relies on
  // Unknown being the last enumerator, as a later one would not be tried. Without a match the name
  // stays "Unknown".
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(UpdateMechanism::Unknown); ++i) {
    const auto candidate = static_cast<UpdateMechanism>(i);
    if (update_mechanism_text(candidate) == text_or_empty(d, "update_mechanism")) {
      mechanism = update_mechanism_report_name(candidate);
    }
  }
  const json::Value* reason = d.find("automatic_apply_unsupported_reason");
  std::string text = "Quillmesh application updates\n";
  // Every managed tray install is owned by the one word linux-appimage; the
  // line names the form that is installed (a native package or an AppImage).
  std::string owner = text_or_empty(d, "installation_owner");
  if (owner == install_owner_text(InstallOwner::LinuxAppimage)) {
    // The first test is for a read that worked, the second for a record that exists. If either
    // fails, the plain owner word is printed.
    if (const auto record = read_installation_record(state_dir_or_dot()); record && *record) {
      owner = installation_owner_label(**record);
    }
  }
  text += fmt::format("  owner: {}\n", owner);
  text += fmt::format("  mechanism: {}\n", mechanism);
  text += fmt::format("  automatic: {}{}\n", bool_or_false(d, "application_updates_enabled") ? "enabled" : "disabled",
                      reason != nullptr && reason->is_string() ? fmt::format(" ({})", reason->as_string()) : "");
  const std::string installed = text_or_empty(d, "installed_version");
  text += fmt::format("  installed: {}\n", installed.empty() ? "unknown" : installed);
  const std::string latest = text_or_empty(d, "latest_version");
  const std::string health = text_or_empty(d, "health");
  const std::string diagnostic = text_or_empty(d, "diagnostic");
  // An update source (the release feed, or the package manager that owns
  // the install) that could not be read is a check that did not happen: the
  // latest line says so, the reason goes to standard error as an error, and
  // the exit code is 1. Any other finding is a warning beside a status.
  const bool check_failed = health == "feed-unavailable" || health == "check-failed";
  std::string latest_line = latest;
  if (latest.empty() && check_failed) {
    latest_line = "unknown (the update source could not be checked)";
  } else if (latest.empty()) {
    // Without a known owner an empty latest version is explained by that, not by a source that
    // failed.
    latest_line = health == "owner-unknown" ? "unknown (not checked without a known installation owner)" : "unknown";
  }
  text += fmt::format("  latest: {}\n", latest_line);
  text += fmt::format("  checked: {}\n", text_or_empty(d, "checked_at"));
  CommandOutput out{.stdout_text = std::move(text), .stderr_text = {}, .exit_code = 0};
  if (check_failed) {
    // "check-failed" can come without a diagnostic, since a failed tray check supplies none; the
    // general sentence then takes its place.
    out.stderr_text =
        fmt::format("error: {}\n", diagnostic.empty() ? "the update source could not be checked" : diagnostic);
    out.exit_code = 1;
  } else if (health != "healthy" && !diagnostic.empty() && out.stdout_text.find(diagnostic) == std::string::npos) {
    // Skipped when the report already contains the same text. With health "healthy" a recovery
    // note or the reason for the default off is not printed either; those appear in the JSON
    // document only.
    out.stderr_text = fmt::format("  warn {}\n", diagnostic);
  }
  return out;
}

// Each step has to succeed before the next: the words, the owner's permission, the current
// settings, the scheduler entry when turning on, the choice, and last its source.
CommandOutput cmd_update_preference(const std::vector<std::string_view>& args) {
  std::optional<bool> choice;
  bool json_mode = false;
  for (const auto word : args) {
    if (word == "--json") {
      json_mode = true;
    } else if ((word == "on" || word == "off") && !choice) {
      // Only the first on or off is taken. A second one, even the same word, falls through to the
      // unknown-flag error.
      choice = word == "on";
    } else {
      return failure(fmt::format("unknown flag for update preference: {}", word), 2);
    }
  }
  if (!choice) return failure("update preference requires on or off", 2);

  const ApplicationUpdateTrust trust = load_application_update_trust();
  if (trust.owner_error) return failure(*trust.owner_error, 1);
  // Applies to "off" as well: where the owner does not support automatic updates no choice is
  // recorded.
  if (!trust.capability.automatic_apply_supported) {
    return failure("the installation owner does not support automatic application updates", 1);
  }
  // The existing settings are loaded and written back with only the toolkit members changed, so
  // the others keep their values.
  auto consent = render_scheduler_entries();
  if (!consent) return failure(fmt::format("could not read the application update preference: {}", consent.error()), 1);
  // Turned on only once the scheduler entry that runs them exists.
  if (*choice) {
    SchedulerOutput lines;
    // If the entry cannot be made, the command returns before any consent is written and the
    // earlier choice stands. Turning off does not touch the scheduler here.
    if (!install_scheduler_entry(consent->interval, false, lines)) {
      return failure(fmt::format("automatic application updates were not turned on: {}",
                                 scheduler_failure_reason(lines.stderr_text)),
                     1);
    }
  }
  consent->toolkit = *choice;
  // Marks the choice as made, so a later `--initialize-default` run does not put the default in
  // its place.
  consent->toolkit_recorded = true;
  if (auto written = write_autoupdate_consent(*consent); !written) {
    return failure(fmt::format("could not record the application update preference: {}", written.error()), 1);
  }
  // Written after the choice itself. If this step fails, the command exits with 1 although the new
  // choice is already stored.
  if (auto written = write_consent_source("explicit"); !written) {
    return failure(fmt::format("could not record the application update consent source: {}", written.error()), 1);
  }
  if (json_mode) {
    json::Object out;
    out.push_back("enabled", json::Value(*choice));
    out.push_back("recorded", json::Value(true));
    out.push_back("source", json::Value("explicit"));
    out.push_back("installation_owner", json::Value(trust.capability.installation_owner));
    return CommandOutput{
        .stdout_text = to_pretty_json_line(json::Value(std::move(out))), .stderr_text = {}, .exit_code = 0};
  }
  return CommandOutput{
      .stdout_text = fmt::format("automatic application updates {}\n", *choice ? "enabled" : "disabled"),
      .stderr_text = {},
      .exit_code = 0};
}

std::optional<CommandOutput> handle_update_status(const CommandCall& call) { return cmd_update_status(call.rest(2)); }
std::optional<CommandOutput> handle_update_preference(const CommandCall& call) {
  return cmd_update_preference(call.rest(2));
}

}  // namespace qm::cli
