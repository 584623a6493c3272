// Automatic-update run record, log and status object.
#include "core/updates/autoupdate_record.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "core/updates/autoupdate_units.hpp"

namespace qm {

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string autoupdate_timestamp(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void record_scheduled_run_result(std::string_view outcome, int exit_code, std::uint64_t checked, std::uint64_t updated,
                                 std::uint64_t failed, std::string_view skip_reason, std::string_view toolkit_failure,
                                 std::int64_t unix_seconds) {
  const std::string dir = state_dir_or_dot();
  if (!is_directory(dir)) {
    if (!create_directories(dir)) return;
    (void)::chmod(dir.c_str(), 0700);
  }
  json::Object record;
  record.push_back("schema", 1);
  record.push_back("finished_at", autoupdate_timestamp(unix_seconds));
  record.push_back("finished_at_epoch", std::to_string(unix_seconds < 0 ? 0 : unix_seconds));
  record.push_back("outcome", outcome);
  record.push_back("skip_reason", skip_reason);
  record.push_back("toolkit_failure", toolkit_failure);
  record.push_back("exit_code", std::to_string(exit_code));
  record.push_back("checked", std::to_string(checked));
  record.push_back("updated", std::to_string(updated));
  record.push_back("failed", std::to_string(failed));
  (void)write_file_atomic(autoupdate_last_run_path(), json::write_pretty(json::Value(std::move(record))) + "\n");
}

void record_scheduled_run_result(std::string_view outcome, int exit_code, std::uint64_t checked, std::uint64_t updated,
                                 std::uint64_t failed, std::string_view skip_reason, std::string_view toolkit_failure) {
  record_scheduled_run_result(outcome, exit_code, checked, updated, failed, skip_reason, toolkit_failure,
                              now_seconds());
}

std::string autoupdate_log_path() { return join_path(state_dir_or_dot(), "logs/autoupdate.log"); }

void append_autoupdate_log(std::string& stdout_text, std::string_view message, bool dry_run,
                           std::int64_t unix_seconds) {
  stdout_text += "  ";
  stdout_text += message;
  stdout_text += '\n';
  if (dry_run) return;
  const std::string path = autoupdate_log_path();
  if (!create_directories(parent_of(path))) return;
  // An unreadable log (or one that is not UTF-8) keeps its readable lines in
  // their lossy form, so the new entry is still written.
  std::string text = lossy_utf8(read_file(path).value_or(std::string()));
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += autoupdate_timestamp(unix_seconds) + " " + redact_text(message) + "\n";

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() > kAutoupdateLogMaxLines) {
    std::string kept;
    for (std::size_t i = lines.size() - kAutoupdateLogMaxLines; i < lines.size(); ++i) {
      kept += lines[i];
      kept += '\n';
    }
    text = std::move(kept);
  }
  // Replaced whole by rename, so a crash mid-write never truncates the log.
  (void)write_file_atomic(path, text);
}

void append_autoupdate_log(std::string& stdout_text, std::string_view message, bool dry_run) {
  append_autoupdate_log(stdout_text, message, dry_run, now_seconds());
}

json::Object build_autoupdate_status(const AutoupdateConsent& consent) {
  const std::string scheduler = detect_scheduler_kind();
  const bool present = is_regular_file(autoupdate_timer_path()) || is_regular_file(autoupdate_launchd_plist_path());
  std::string loaded = "unavailable";
  std::string active = "unavailable";
  if (scheduler == "systemd") {
    loaded = query_systemd_unit_state("--user", "is-enabled", kAutoupdateTimerUnit);
    active = query_systemd_unit_state("--user", "is-active", kAutoupdateTimerUnit);
  } else if (scheduler == "launchd") {
    const bool ok = run_scheduler_control(
        SchedulerKind::launchd, {"print", "gui/" + current_user_id() + "/" + std::string(kAutoupdateLaunchdLabel)});
    loaded = ok ? "loaded" : "not-loaded";
    active = ok ? "active" : "inactive";
  }
  const std::string record = autoupdate_last_run_path();
  json::Object status;
  status.push_back("enabled", (consent.skills || consent.toolkit) && present);
  status.push_back("skills", consent.skills);
  status.push_back("toolkit", consent.toolkit);
  status.push_back("toolkit_recorded", consent.toolkit_recorded);
  status.push_back("interval", consent.interval);
  status.push_back("clients", consent.clients);
  status.push_back("scheduler", scheduler);
  status.push_back("unit_present", present ? "yes" : "no");
  status.push_back("unit_loaded", loaded);
  status.push_back("unit_active", active);
  status.push_back("last_run_at", read_json_string(record, "finished_at"));
  status.push_back("last_outcome", read_json_string(record, "outcome"));
  status.push_back("last_skip_reason", read_json_string(record, "skip_reason"));
  status.push_back("last_toolkit_failure", read_json_string(record, "toolkit_failure"));
  status.push_back("last_exit_code", read_json_string(record, "exit_code"));
  status.push_back("last_checked", read_json_string(record, "checked"));
  status.push_back("last_updated", read_json_string(record, "updated"));
  status.push_back("last_failed", read_json_string(record, "failed"));
  status.push_back("log", lossy_utf8(autoupdate_log_path()));
  return status;
}

}  // namespace qm
