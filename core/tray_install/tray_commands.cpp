/*
 * Rewrites the desktop entry of a managed tray and handles the small JSON files in the `tray`
 * folder of the state directory. Runtime reports go out through write_runtime_report, which does
 * not escape its arguments, so the two validity checks belong before it. Switch outcomes come in
 * through claim_switch_outcome, which takes the file by renaming it and uses
 * switch_outcome_in_progress to leave a running switch alone. No state is kept in memory between
 * calls; processes meet only in the file system.
 */
#include "core/tray_install/tray_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/desktop_entry.hpp"
#include "core/tray_install/provenance.hpp"

namespace qm {
namespace {

std::string tray_dir() { return state_dir_or_dot() + "/tray"; }

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
std::optional<std::time_t> parse_rfc3339(std::string_view text) {
  // Reads exactly `n` digits at `at`, and gives nullopt if the text ends early or holds anything
  // else, such as a sign or a space.
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // 19 characters of date and time plus at least a "Z" make 20. The length test must come first,
  // since the fixed positions after it are read without further checks.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The fraction is skipped, not rounded: 07:54:00.250Z counts as 07:54:00Z. A dot without
    // digits is refused.
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return std::nullopt;
  }
  long offset = 0;
  // Both forms must end exactly at the end of the text, so trailing characters are refused, and so
  // is a time without a zone.
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // "+01:00" gives 3600, which is subtracted at the end: 08:59:30+01:00 becomes 07:59:30Z.
    offset = (text[at] == '+' ? 1 : -1) * (*oh * 3600L + *om * 60L);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // `timegm` reads the fields as UTC whatever the local time zone is. It also carries over a
  // second of 60, so 23:59:60 becomes 00:00:00 of the next day.
  return ::timegm(&tm) - offset;
}

std::optional<json::Object> read_switch_record(const std::string& path) {
  const auto text = read_file(path, std::size_t{1} << 20);
  if (!text) return std::nullopt;
  return parse_switch_outcome(*text);
}

}  // namespace

int refresh_tray_entry(TrayReport& report) {
  const auto layout = current_tray_layout();
  const auto record = layout ? read_layout_provenance(*layout) : std::nullopt;
  if (!record) {
    report.error("no managed tray provenance — nothing to refresh. Run 'quillmesh tray install' first.");
    return 1;
  }
  if (record->os != "linux" || record->desktop_entry.empty()) {
    report.error("tray refresh-entry only applies to a managed Linux install with a desktop entry.");
    return 1;
  }
  const std::string& path = record->desktop_entry;
  // Ownership is decided by the marker line in the file itself, not by the path in the record. A
  // missing file passes and is created below.
  if (const auto existing = read_file(path, std::size_t{1} << 20);
      existing && existing->find("X-Quillmesh-Managed=true") == std::string::npos) {
    report.error(path + " exists and is not a managed tray desktop entry — refusing to overwrite it.");
    return 1;
  }
  const std::string text =
      render_tray_desktop_entry(tray_provenance_executable(*record), record->format, !record->icons.empty());
  AtomicWriteOptions options;
  options.create_parent = true;
  if (!write_file_atomic(path, text, options)) {
    report.error("could not rewrite " + path + ".");
    return 1;
  }
  // The icon folder is handed on only when the install recorded icons of its own.
  std::optional<std::string> icons;
  if (!record->icons.empty()) {
    if (auto dir = tray_icons_dir()) icons = *dir;
  }
  // Comes after the write, so that the desktop caches are rebuilt from the new entry.
  refresh_desktop_caches(path, icons);
  report.ok("refreshed " + path + " and its scheme registration.");
  return 0;
}

bool is_valid_runtime_api_base(std::string_view api_base) {
  // 8 and 7 are the lengths of the two prefixes, so at least one character must follow the scheme.
  if (!(api_base.starts_with("https://") && api_base.size() > 8) &&
      !(api_base.starts_with("http://") && api_base.size() > 7))
    return false;
  // Must stay ahead of the loop, which trusts the lead byte and reads the following bytes without
  // a bounds check.
  if (!json::is_valid_utf8(api_base)) return false;
  // Decode just enough UTF-8 to refuse Unicode white space and C1 controls.
  for (std::size_t i = 0; i < api_base.size();) {
    const auto c = static_cast<unsigned char>(api_base[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    }
    // Each further byte adds its low six bits: E2 80 83 starts as 2, becomes 0x80 and then 0x2003,
    // which the space range below refuses.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(api_base[i + k]) & 0x3F);
    i += n;
    // A quote, a backslash or a control character would break the JSON string that
    // write_runtime_report builds.
    if (cp == '"' || cp == '\\' || cp < 32 || (cp >= 127 && cp <= 159)) return false;
    if (cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return false;
  }
  return true;
}

bool is_valid_runtime_pid(std::string_view pid) {
  if (pid.empty() || pid == "0") return false;
  for (const char c : pid) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool write_runtime_report(std::string_view api_base, std::string_view pid) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char observed[32];
  const std::size_t n = std::strftime(observed, sizeof observed, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The values are pasted in as they are, so they must have passed the two checks above. The pid
  // is written as a string, which keeps leading zeros.
  const std::string text = "{ \"api_base\": \"" + std::string(api_base) + "\", \"pid\": \"" + std::string(pid) +
                           "\", \"observed_at\": \"" + std::string(observed, n) + "\" }\n";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  return write_file_atomic(tray_dir() + "/environment-cache.json", text, options).has_value();
}

// Any missing, mistyped or unreadable field gives false, so a damaged record can be claimed and
// does not block the outcome for good.
bool switch_outcome_in_progress(const json::Object& record, std::time_t now) {
  const json::Value* status = record.find("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "in-progress") return false;
  const json::Value* pid_value = record.find("cli_pid");
  const auto pid = pid_value != nullptr ? pid_value->to_i64() : std::nullopt;
  // The upper limit is 2147483647, which keeps the cast to `pid_t` from changing the value. Zero
  // and negative numbers do not name a single process.
  if (!pid || *pid <= 0 || *pid > 0x7FFFFFFF) return false;
  // Only a process that is surely absent ends the check here. A pid that exists is not enough,
  // because the system may have given the number to another process; the start time has to agree.
  if (probe_pid(static_cast<pid_t>(*pid)) == PidProbe::absent) return false;
  const json::Value* started = record.find("started_at");
  if (started == nullptr || !started->is_string()) return false;
  const auto at = parse_rfc3339(started->as_string());
  return at && now - *at <= 360;
}

std::optional<json::Object> claim_switch_outcome() {
  const std::string path = tray_dir() + "/environment-switch.json";
  // The name lies in the same folder, so the rename is a single atomic step, and the pid keeps the
  // claims of different processes apart.
  const std::string claimed = tray_dir() + "/environment-switch.json.claimed." + std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto text = read_file(path, std::size_t{1} << 20);
    if (!text) return std::nullopt;
    // Looks before taking, so that the file of a running switch normally never leaves its place.
    if (const auto record = parse_switch_outcome(*text);
        record && switch_outcome_in_progress(*record, std::time(nullptr)))
      return std::nullopt;
    // A failed rename usually means that another reader was faster. The second round then finds no
    // file and ends, or finds a newer record and tries for that one.
    if (!rename_file(path, claimed)) continue;
    // Read again, because a new switch may have replaced the file between the first read and the
    // rename. If the record taken belongs to a running switch, it is put back.
    auto record = read_switch_record(claimed);
    if (record && switch_outcome_in_progress(*record, std::time(nullptr))) {
      (void)rename_file(claimed, path);
      return std::nullopt;
    }
    (void)::unlink(claimed.c_str());
    // The claimed file is gone by now, so the outcome is handed over once. For a malformed record
    // this is nullopt, and the file does not come back.
    return record;
  }
  return std::nullopt;
}

}  // namespace qm
