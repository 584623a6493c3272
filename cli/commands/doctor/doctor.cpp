/*
 * Builds a text report on the health of the installation by running a fixed series of checks, and
 * returns it as command output or inside a block to paste. run_doctor parses the flags and chooses
 * between cmd_doctor and report_block, which both take their findings from doctor_diagnostics.
 * That function passes one DoctorReport through the sections, which append lines to it, and its
 * failure count decides the closing line and the exit code of cmd_doctor. The service's answer,
 * fetched before the sections run, decides whether the workspace and the skill registry are
 * compared at all.
 */
#include "cli/commands/doctor/doctor.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/skills/skills_list.hpp"
#include "cli/commands/status/status_collectors.hpp"
#include "cli/commands/status/status_payload.hpp"
#include "cli/commands/telemetry/telemetry.hpp"
#include "cli/commands/update/autoupdate_status.hpp"
#include "core/agents/registry_divergence.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/version.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/redaction/redaction.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// Used in two cases: when no clients are configured, and when the configured ones have no
// provenance records.
constexpr std::string_view kNoHubSkills = "no hub-installed skills (install with: quillmesh skills install <slug>)";

// Gives nothing for a clock set before 1970, because the cast to unsigned would turn a negative
// count into a time far in the future.
std::optional<std::uint64_t> now_epoch_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds);
}

// The fallback covers a missing key and a value of another type. An empty string that is present
// is returned as it is.
std::string string_or(const json::Object& object, std::string_view key, std::string_view fallback) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string(fallback);
}

// Only a JSON true counts; the string "true" and the number 1 are read as false.
bool bool_true(const json::Object& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Text that does not parse and JSON that is not an object give the same empty result, so callers
// handle both as one failure.
std::optional<json::Object> parse_object(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return std::move(value->as_object());
}

// The error-code overload makes a path that cannot be examined count as absent instead of throwing
// out of the report.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// slug -> the registry's content hash; nothing when no listing can be used.
std::optional<std::map<std::string, std::string>> registry_hashes(bool refresh_forbidden) {
  // Without a stored url there is no service to ask, so the listing is not requested.
  if (read_json_string(connection_manifest_path(), "url").empty()) {
    return std::nullopt;
  }
  const auto listing = collect_skills_status(refresh_forbidden);
  if (listing.exit_code != 0) {
    return std::nullopt;
  }
  const auto object = parse_object(listing.stdout_text);
  const auto* skills = object ? object->find("skills") : nullptr;
  if (skills == nullptr || !skills->is_array()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> hashes;
  for (const auto& element : skills->as_array()) {
    const auto* entry = element.if_object();
    // An unusable entry is skipped and does not spoil the listing; only the skill it belongs to
    // then shows as unknown. If a slug occurs twice, the later entry wins.
    if (entry == nullptr) {
      continue;
    }
    const auto* slug = entry->find("slug");
    const auto* hash = entry->find("content_hash");
    if (slug != nullptr && slug->is_string() && hash != nullptr && hash->is_string()) {
      hashes[std::string(slug->as_string())] = std::string(hash->as_string());
    }
  }
  return hashes;
}

// A provenance record of one client: its file name as stored, and that name
// read as UTF-8 with invalid bytes replaced, from which the slug comes.
struct ProvenanceName {
  // The exact bytes on disk, needed to open the file again: a name with replaced bytes would point
  // to a file that does not exist.
  std::string stored;
  // Goes into the report and supplies the slug, so it has to be valid text.
  std::string shown;
};

// The record files of `client` in `skills_dir`, by file name.
std::vector<ProvenanceName> provenance_names(const fs::path& skills_dir, std::string_view client) {
  // The dots on both sides tie the match to one client: "notes.codex.provenance" belongs to
  // "codex" and to no other name.
  const std::string suffix = "." + std::string(client) + ".provenance";
  std::vector<ProvenanceName> names;
  std::error_code ec;
  fs::directory_iterator it(skills_dir, ec);
  // A skills directory that is missing or cannot be read is treated like one without records.
  if (ec) {
    return names;
  }
  // Advancing with an error code keeps a failed directory read from throwing; the names collected
  // up to then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    std::string name = it->path().filename().string();
    std::string shown = lossy_utf8(name);
    // A name that is the suffix alone names no skill to re-install.
    if (shown.size() > suffix.size() && shown.ends_with(suffix)) {
      names.push_back({std::move(name), std::move(shown)});
    }
  }
  // Directory order is unspecified, so sorting keeps the lines in the same order from run to run.
  // The stored names are compared because they are unique within a directory.
  std::sort(names.begin(), names.end(),
            [](const ProvenanceName& a, const ProvenanceName& b) { return a.stored < b.stored; });
  return names;
}

// Formats like "2024-05-01T09:30:00Z", 20 characters and a terminator, which the buffer holds with
// room to spare. A clock before 1970 is shown as the start of 1970.
std::string utc_timestamp() {
  const auto seconds = now_epoch_seconds().value_or(0);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Reads like "linux (x86_64)", or "linux (unknown)" when the kernel gives no answer.
std::string os_text() {
  utsname names{};
  std::string machine = "unknown";
  if (uname(&names) == 0) {
    machine = names.machine;
  }
  return "linux (" + machine + ")";
}

// Runs the telemetry command's own "doctor" and copies both of its output streams into the report,
// so its errors appear among the findings and are redacted with them. Whatever its nonzero exit
// code was, it adds one failure.
void telemetry_section(DoctorReport& report, bool refresh_forbidden) {
  const std::vector<std::string_view> words{"doctor"};
  const auto relay = cmd_telemetry(words, refresh_forbidden);
  report.text += relay.stdout_text;
  report.text += relay.stderr_text;
  if (relay.exit_code != 0) {
    report_fail(report, "local telemetry relay needs attention",
                "run: quillmesh telemetry status, then repair or disable explicitly");
  }
}

}  // namespace

// Tells three cases apart: a record that cannot be read fails, an absent record adds no line, and
// a record that was read is compared with the running version.
void doctor_version_check(DoctorReport& report) {
  const auto record = read_installation_record(state_dir_or_dot());
  if (!record) {
    report_fail(report, "could not read installation record: " + display_install_ownership_error(record.error()),
                "run: quillmesh update");
    return;
  }
  // The read succeeded but found no record, so there is no version to compare with.
  if (!*record) {
    return;
  }
  // A plain text comparison: a running CLI that is older and one that is newer than the record are
  // both a mixed release.
  if ((*record)->version == kQuillmeshVersion) {
    report_ok(report, "CLI version matches installation record");
    return;
  }
  report_fail(report,
              "mixed release: running CLI version " + std::string(kQuillmeshVersion) +
                  " does not match installation record version " + (*record)->version,
              "run: quillmesh update");
}

// Goes through the provenance records client by client. Each skill first has to have its files
// intact; only then is its content hash held against the registry's. A broken skill is a failure,
// while an outdated one is just a warning.
void doctor_skill_checks(DoctorReport& report, const std::vector<std::string>& clients, bool refresh_forbidden,
                         bool registry_reachable) {
  // When the service did not answer, the listing is not requested either, and intact skills are
  // reported with the registry state "unknown".
  const auto hashes = registry_reachable ? registry_hashes(refresh_forbidden) : std::nullopt;
  if (clients.empty()) {
    report_detail(report, kNoHubSkills);
    return;
  }
  const fs::path skills_dir = fs::path(state_dir_or_dot()) / "skills";
  bool any = false;
  // This list fixes the order of the lines whatever order the clients were given in. A client
  // missing from it is not checked here, so a new one has to be added.
  for (const std::string_view client : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    if (std::find(clients.begin(), clients.end(), client) == clients.end()) {
      continue;
    }
    const std::string suffix = "." + std::string(client) + ".provenance";
    for (const auto& name : provenance_names(skills_dir, client)) {
      any = true;
      // Cuts the client suffix off the readable name: "notes.codex.provenance" has 22 characters
      // and the suffix 17, which leaves the 5 of "notes".
      const std::string slug = name.shown.substr(0, name.shown.size() - suffix.size());
      const std::string path = (skills_dir / name.stored).string();
      std::string version = read_json_string(path, "version");
      if (version.empty()) {
        version = "unknown";
      }
      const std::string root = read_json_string(path, "root");
      const std::string head = std::string(client) + " skill '" + slug + "'";
      // The one intact rule of skills list and status (an empty piece of the
      // list counts as missing); the first missing file is named when there is one.
      if (!skills::provenance_files_intact(path)) {
        // Stays in place when the record is not intact although every piece on its list is a
        // regular file, or when the list has no pieces.
        std::string detail = "its recorded file list is not whole";
        for (const auto& piece : skills::split_files(read_json_string(path, "files"))) {
          if (!regular_file_at(fs::path(root) / piece)) {
            detail = "missing " + piece;
            break;
          }
        }
        report_fail(report, head + " is broken (" + detail + ")",
                    "re-run: quillmesh skills install " + slug + " --clients " + std::string(client));
        // A broken install gets no registry line, since its recorded hash no longer describes what
        // is on disk.
        continue;
      }
      const std::string healthy = head + "@" + version + " healthy (registry: ";
      // Without a listing this is an empty iterator that must not be compared or followed. The
      // test for the missing listing therefore has to stand first in the condition below.
      const auto found = hashes ? hashes->find(slug) : std::map<std::string, std::string>::const_iterator{};
      if (!hashes || found == hashes->end()) {
        report_ok(report, healthy + "unknown)");
      } else if (found->second == read_json_string(path, "content_hash")) {
        report_ok(report, healthy + "current)");
      } else {
        // Reached on any difference between the two hashes, also when the record holds none. The
        // version is only displayed and plays no part in the decision.
        report_warn(report, head + "@" + version + " has an update available — run: quillmesh skills update " + slug);
      }
    }
  }
  // Set for any record, healthy or broken, so this line appears only when no checked client has
  // one.
  if (!any) {
    report_detail(report, kNoHubSkills);
  }
}

// Compares what the user agreed to with what the scheduler holds. The tests run from the outside
// in: a readable status, consent, a scheduler entry, an active entry and last the latest run. The
// first one that fails ends the section, so one cause gives one finding. The current time is only
// passed on to the description of that run.
void doctor_automatic_update_checks(DoctorReport& report, std::string_view status_json,
                                    std::optional<std::uint64_t> now_epoch) {
  const auto status = parse_object(status_json);
  if (!status) {
    // A damaged consent record is named, with the one command that writes
    // it again; the status commands would only fail on it too.
    if (autoupdate_consent_damaged()) {
      const std::string text = damaged_autoupdate_consent_text();
      // Splits the sentence into finding and remedy and relies on "; run " being in it. For "is
      // damaged; run x" the cut is at 10: the first 10 characters name the problem, and the text
      // from 12 on, "run x", is the remedy.
      const std::size_t cut = text.find("; run ");
      report_fail(report, "the automatic-update record " + text.substr(0, cut), text.substr(cut + 2));
      return;
    }
    report_fail(report, "automatic-update status failed", "run: quillmesh skills sync --auto; quillmesh update auto");
    return;
  }
  // Both jobs are held against the same scheduler entry, so consent to either one is reason enough
  // for it to exist.
  const bool consent = bool_true(*status, "skills") || bool_true(*status, "toolkit");
  // A status without this field is read as having no scheduler entry.
  const auto unit_present = string_or(*status, "unit_present", "no");
  const auto unit_active = string_or(*status, "unit_active", "");
  const auto interval = string_or(*status, "interval", "");
  constexpr std::string_view kDisagree = "automatic-update consent and scheduler entry do not agree";
  constexpr std::string_view kDisagreeFix =
      "run: quillmesh skills sync --auto off; quillmesh update auto off; then enable the required jobs";
  if (!consent) {
    // With no consent only a plain "no" is in order. With consent only "yes" will do, so any third
    // value is reported as a disagreement either way.
    if (unit_present == "no") {
      report_detail(report,
                    "automatic updates disabled (opt in with: quillmesh skills sync --auto on or quillmesh update "
                    "auto on)");
    } else {
      report_fail(report, kDisagree, kDisagreeFix);
    }
    return;
  }
  // An entry without an interval is treated like a missing one, as the line below could not say
  // how often it runs.
  if (interval.empty() || unit_present != "yes") {
    report_fail(report, kDisagree, kDisagreeFix);
    return;
  }
  if (unit_active != "active") {
    report_fail(report, "automatic-update scheduler is not active", "run the enabled automatic-update command again");
    return;
  }
  report_ok(report, "automatic updates enabled (every " + interval + ")");
  // Read only now because the last run is described just for a scheduler that is enabled and
  // active.
  const auto finished_at = read_json_string(autoupdate_last_run_path(), "finished_at_epoch");
  describe_scheduled_run(report, *status, finished_at, now_epoch);
}

// Looks for entries named ".tx." and something more that hold a regular file called PRESERVED, and
// warns with the path of each. Entries without that marker are passed over. A state directory that
// cannot be listed adds nothing.
void doctor_recovery_snapshots(DoctorReport& report, const std::string& state_dir) {
  std::error_code ec;
  fs::directory_iterator it(state_dir, ec);
  if (ec) {
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const auto name = it->path().filename().string();
    // The cheap tests on the name come before the one that touches the disk. The name must be
    // valid UTF-8 because the path is written into the report.
    if (name.starts_with(".tx.") && json::is_valid_utf8(name) && regular_file_at(it->path() / "PRESERVED")) {
      report_warn(report, "recovery snapshot preserved at " + it->path().string());
    }
  }
}

// Shows the state directory in use and where that choice came from, then adds one failure for each
// other state directory that enables runtimes this one does not.
void doctor_state_dir_checks(DoctorReport& report) {
  const auto inspection = inspect_runtime_registries();
  if (!inspection) {
    report_fail(report, "no state directory resolves",
                "set HOME (USERPROFILE on Windows) to the account's home directory, or set QM_STATE_DIR");
    return;
  }
  report_detail(report, inspection->state_dir + " (source: " + std::string(state_dir_source_word(*inspection)) + ")");
  for (const auto& other : inspection->divergent_registries) {
    // Joins the cleaned names with commas, each in quotes, so two runtimes read as 'a', 'b'.
    std::string names;
    for (const auto& runtime : other.enabled_runtimes) {
      if (!names.empty()) {
        names += ", ";
      }
      names += "'" + clean_display_name(runtime) + "'";
    }
    report_fail(report,
                "another state directory " + other.path + " (" + std::string(state_dir_source_label(other.origin)) +
                    ") enables runtime " + names + ", which the state directory above does not",
                state_dir_divergence_advice(inspection->state_dir, other.enabled_runtimes));
  }
  if (inspection->divergent_registries.empty()) {
    report_ok(report, "no other state directory enables a wake runtime");
  }
}

// Runs the sections in the order they are printed. Headings are written here and the checks add
// only their own lines, so a new check needs its heading just before its call. The summary must
// stay last, because it reads the failure count once everything has been added.
DoctorReport doctor_diagnostics(const std::vector<std::string>& clients, bool refresh_forbidden) {
  DoctorReport report;
  report_line(report, "Quillmesh devkit doctor");
  // The service is asked first: the session's line and the tools' credential
  // lines say what it answered.
  const DoctorServiceAnswer service = ask_doctor_service(refresh_forbidden);
  doctor_version_check(report);
  report_line(report, "Environment drift:");
  doctor_environment_drift_checks(report);
  report_line(report, "Workspace drift:");
  // This result is used twice: here it decides on the workspace checks, and further down it tells
  // the skill checks whether asking the registry makes sense.
  const bool service_answered = doctor_service_lines(report, service);
  if (service_answered) {
    doctor_workspace_drift_checks(report, clients, refresh_forbidden);
  } else if (service.refused) {
    // A refusal and silence are worded differently, since the first means that the service was
    // reached and turned the session down.
    report_detail(report, "workspace selector not verified (the Quillmesh service refused the sign-in session)");
  } else {
    report_detail(report, "workspace selector not verified (the Quillmesh service did not answer)");
  }
  report_line(report, "System:");
  report_ok(report, "OS supported (linux)");
  report_line(report, "Client configuration:");
  doctor_client_choice_check(report);
  doctor_client_configuration_checks(report, clients);
  report_line(report, "Knackhouse installs:");
  doctor_skill_checks(report, clients, refresh_forbidden, service_answered);
  report_line(report, "Agent Room session capture:");
  doctor_session_capture_checks(report);
  report_line(report, "State directory:");
  doctor_state_dir_checks(report);
  report_line(report, "Wake runtimes:");
  doctor_wake_runtime_checks(report);
  report_line(report, "Desktop application updates:");
  doctor_desktop_update_checks(report, desktop_update_status_json());
  report_line(report, "Automatic updates:");
  // Only the printed status is passed on. If it is no JSON object, the check itself reports that,
  // so the exit code is not looked at here.
  doctor_automatic_update_checks(report, autoupdate_status_json().stdout_text, now_epoch_seconds());
  report_line(report, "Telemetry relay:");
  telemetry_section(report, refresh_forbidden);
  // Has no heading, as it adds nothing at all when no snapshot was kept.
  doctor_recovery_snapshots(report, state_dir_or_dot());
  report_line(report, "");
  if (report.failures == 0) {
    report_line(report, "doctor: all checks passed.");
  } else {
    report_line(report, "doctor: " + std::to_string(report.failures) + " check(s) failed — see remediation above.");
  }
  return report;
}

// Findings go to stdout even when checks failed, so a caller has to look at the exit code and not
// at stderr.
CommandOutput cmd_doctor(const std::vector<std::string>& clients, bool refresh_forbidden) {
  const auto report = doctor_diagnostics(clients, refresh_forbidden);
  return CommandOutput{
      .stdout_text = redacted_report_text(report), .stderr_text = {}, .exit_code = report.failures == 0 ? 0 : 1};
}

namespace {

// Stands in for the status when that cannot be parsed, using only the manifest and the running
// version. "connected" then means no more than that a url is stored. Without a manifest it is
// false, "auth" is "browser-oauth" and the other manifest fields are empty.
json::Value fallback_status(const std::optional<json::Object>& manifest) {
  const auto text = [&](std::string_view key) { return manifest ? string_or(*manifest, key, "") : std::string(); };
  std::string auth = text("auth");
  if (auth.empty()) {
    auth = "browser-oauth";
  }
  return json::Object{{"connected", !text("url").empty()},
                      {"url", text("url")},
                      {"workspace", text("workspace")},
                      {"auth", auth},
                      {"skill_version", text("skill_version")},
                      {"bridge_version", std::string(kQuillmeshVersion)},
                      {"clients", text("clients")}};
}

// Collects everything first and lays out the text afterwards: the connection from the manifest,
// the diagnostics, then the status as JSON. A missing manifest or an unreadable status does not
// stop the block, as each has its replacement text.
std::string report_block(const std::vector<std::string>& clients, bool refresh_forbidden) {
  auto manifest = read_json_object(connection_manifest_path());
  const auto diagnostics = doctor_diagnostics(clients, refresh_forbidden);
  const auto payload = status_json_payload(refresh_forbidden);
  auto parsed = json::parse(payload.stdout_text);
  // Has to come before the workspace is overwritten below, so the replacement status shows the
  // workspace as stored while the connection part shows the resolved one.
  const json::Value status = parsed ? std::move(*parsed) : fallback_status(manifest);
  if (manifest) {
    // The workspace as status shows it: the selector, else the session's own.
    (*manifest)["workspace"] = workspace_info_for_status(refresh_forbidden);
  }

  // The diagnostics keep the doctor's own words; the parts around them are
  // redacted each as a whole.
  std::string head = "===== Quillmesh bridge doctor report =====\n";
  head += "generated:      " + utc_timestamp() + "\n";
  head += "bridge_version: " + std::string(kQuillmeshVersion) + "\n";
  head += "os:             " + os_text() + "\n";
  head += "\n----- connection (from manifest) -----\n";
  if (!manifest) {
    head += "(no manifest — run 'quillmesh login')\n";
  } else {
    const auto text = [&](std::string_view key) { return string_or(*manifest, key, ""); };
    head += "url:            " + text("url") + "\n";
    head += "workspace:      " + text("workspace") + "\n";
    head += "clients:        " + text("clients") + "\n";
    head += "auth:           " + text("auth") + "\n";
    head += "connected_at:   " + text("updated_at") + "\n";
  }
  head += "\n----- diagnostics -----\n";
  std::string diag = redacted_report_text(diagnostics);
  // Drops the blank end of the diagnostics so that the two line breaks opening the tail always
  // leave exactly one empty line.
  while (!diag.empty() && (diag.back() == '\n' || diag.back() == ' ' || diag.back() == '\t' || diag.back() == '\r')) {
    diag.pop_back();
  }
  std::string tail = "\n\n----- status -----\n";
  tail += to_pretty_json_line(status);
  tail += "===== end report (safe to paste — secrets redacted) =====\n";
  return redact_text(head) + diag + redact_text(tail);
}

}  // namespace

// Goes through all flags before any check runs, so a mistyped one costs no call to the service.
// When the client list is given more than once, the last one counts.
CommandOutput run_doctor(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  bool report_mode = false;
  std::optional<std::string> list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--report") {
      report_mode = true;
    } else if (arg == "--install-clients") {
      // The next word is taken whatever it looks like: in "--install-clients --report" the list
      // becomes "--report" and report mode stays off. Only a missing word is an error here.
      if (i + 1 == args.size()) {
        return usage_error("error: --install-clients needs a value\n");
      }
      list = std::string(args[++i]);
    } else if (arg.starts_with("--install-clients=")) {
      list = std::string(arg.substr(std::string_view("--install-clients=").size()));
    } else {
      return usage_error("error: unknown flag for doctor: " + std::string(arg) + "\n");
    }
  }
  // The manifest's clients are used only when the flag was not given. An empty value, as in
  // "--install-clients=", still goes to the parser and does not fall back to the manifest.
  auto clients = list ? parse_client_list(*list) : read_manifest_clients();
  if (!clients) {
    return usage_error("error: " + clients.error() + "\n");
  }
  if (report_mode) {
    return CommandOutput{.stdout_text = report_block(*clients, refresh_forbidden), .stderr_text = {}, .exit_code = 0};
  }
  return cmd_doctor(*clients, refresh_forbidden);
}

// Skips the first word of the call, so run_doctor sees only what follows the command name. The
// result always holds an output, even for a usage error.
std::optional<CommandOutput> handle_doctor(const CommandCall& call) {
  return run_doctor(call.rest(1), call.no_refresh);
}

}  // namespace qm::cli
