// The automatic-update scheduler entry.
#include "core/updates/autoupdate_scheduler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_units.hpp"

namespace qm {

namespace {

constexpr std::string_view kCurrentServiceDescription = "Description=Quillmesh automatic updates\n";
constexpr std::string_view kLegacyServiceDescription =
    "Description=Quillmesh Knackhouse autoupdate (quillmesh autoupdate run)\n";
constexpr std::string_view kCurrentTimerDescription = "Description=Quillmesh automatic-update timer";
constexpr std::string_view kLegacyTimerDescription = "Description=Quillmesh Knackhouse autoupdate timer";
constexpr std::string_view kCurrentPlistArgs = "    <string>__autoupdate-run</string>";
constexpr std::string_view kLegacyPlistArgs = "    <string>autoupdate</string>\n    <string>run</string>";

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (const auto pos = text.find(from); pos != std::string::npos) text.replace(pos, from.size(), to);
}

void ok_line(SchedulerOutput& out, std::string_view text) {
  out.stdout_text += "  ok   ";
  out.stdout_text += text;
  out.stdout_text += '\n';
}
void detail_line(SchedulerOutput& out, std::string_view text) {
  out.stdout_text += "  ";
  out.stdout_text += text;
  out.stdout_text += '\n';
}
void warn_line(SchedulerOutput& out, std::string_view text) {
  out.stderr_text += "  warn ";
  out.stderr_text += text;
  out.stderr_text += '\n';
}
// A text that begins with spaces continues the error above it: it lines up
// under that text instead of repeating the prefix.
void error_line(SchedulerOutput& out, std::string_view text) {
  out.stderr_text += text.starts_with(' ') ? "       " : "error: ";
  out.stderr_text += text;
  out.stderr_text += '\n';
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> interval_seconds(std::string_view interval) {
  const auto minutes = parse_update_interval(interval);
  if (!minutes || *minutes > UINT64_MAX / 60) return std::nullopt;
  return *minutes * 60;
}

bool write_text(const std::string& path, std::string_view text) { return write_file_atomic(path, text).has_value(); }

// The account name for the lingering advice.
std::string user_name_for_advice() {
  ProcessSpec spec;
  spec.program = "id";
  spec.args = {"-un"};
  spec.capture_stderr = false;
  if (const auto r = run_process(spec); r && r->success()) {
    const std::string_view name = trim_unicode_whitespace(r->out);
    if (!name.empty()) return std::string(name);
  }
  if (auto user = env_var("USER"); user && json::is_valid_utf8(*user)) return *user;
  return "<you>";
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string systemd_unit_dir() {
  if (auto dir = env_var("QM_AUTOUPDATE_UNIT_DIR")) return *dir;
  return join_path(home_dir(), ".config/systemd/user");
}

std::string launch_agent_dir() {
  if (auto dir = env_var("QM_LAUNCH_AGENT_DIR")) return *dir;
  return join_path(home_dir(), "Library/LaunchAgents");
}

std::string autoupdate_service_path() { return join_path(systemd_unit_dir(), "quillmesh-autoupdate.service"); }
std::string autoupdate_timer_path() { return join_path(systemd_unit_dir(), "quillmesh-autoupdate.timer"); }
std::string autoupdate_launchd_plist_path() { return join_path(launch_agent_dir(), "com.quillmesh.autoupdate.plist"); }

std::string autoupdate_program() { return lossy_utf8(local_bin_cli_path(home_dir())); }

std::string detect_scheduler_kind() {
  if (auto kind = non_empty_utf8_var("QM_SCHEDULER")) return *kind;
  return find_program_on_path("systemctl") ? "systemd" : "none";
}

std::optional<std::string> current_service_text(std::string_view program) {
  auto text = render_autoupdate_service_unit(program);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> legacy_service_text(std::string_view program) {
  auto text = current_service_text(program);
  if (!text) return std::nullopt;
  replace_first(*text, kCurrentServiceDescription, kLegacyServiceDescription);
  // The run arguments are the last thing in the text.
  const std::string_view current_args = " __autoupdate-run\n";
  text->replace(text->size() - current_args.size(), current_args.size(), " autoupdate run\n");
  return text;
}

std::string current_timer_text(std::string_view interval) {
  std::string out;
  out += "[Unit]\n";
  out += kCurrentTimerDescription;
  out += "\n\n[Timer]\nOnBootSec=5m\nOnUnitActiveSec=";
  out += interval;
  out += "\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n";
  return out;
}

std::string legacy_timer_text(std::string_view interval) {
  std::string text = current_timer_text(interval);
  replace_first(text, kCurrentTimerDescription, kLegacyTimerDescription);
  return text;
}

std::optional<std::string> current_plist_text(std::string_view program, std::string_view interval) {
  const auto seconds = interval_seconds(interval);
  if (!seconds) return std::nullopt;
  auto text = render_autoupdate_launchd_plist(program, *seconds);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> legacy_plist_text(std::string_view program, std::string_view interval) {
  auto text = current_plist_text(program, interval);
  if (!text) return std::nullopt;
  replace_first(*text, kCurrentPlistArgs, kLegacyPlistArgs);
  return text;
}

bool file_content_is(const std::string& path, const std::optional<std::string>& first,
                     const std::optional<std::string>& second) {
  const auto content = read_file(path, 1 << 20);
  if (!content) return false;
  return (first && *content == *first) || (second && *content == *second);
}

bool install_scheduler_entry(std::string_view interval, bool dry_run, SchedulerOutput& out) {
  const auto minutes = parse_update_interval(interval);
  if (!minutes || *minutes < 5) {
    error_line(out, "the stored automatic-update interval is invalid.");
    return false;
  }
  const std::string program = autoupdate_program();
  const std::string kind = detect_scheduler_kind();
  out.stdout_text += "  scheduler: " + kind + "\n";
  out.stdout_text += "  interval:  " + std::string(interval) + "\n";
  out.stdout_text += "  command:   " + program + " __autoupdate-run\n";
  out.stdout_text += "\n";

  if (kind == "systemd") {
    if (!run_scheduler_control(SchedulerKind::systemd, {"--user", "show-environment"})) {
      error_line(out, "no systemd user session is reachable (headless SSH without lingering?).");
      error_line(out, "  Enable lingering so user timers run without an active login:");
      error_line(out, "    loginctl enable-linger " + user_name_for_advice());
      error_line(out, "  Then re-run the automatic-update command.");
      return false;
    }
    const std::string service = autoupdate_service_path();
    const std::string timer = autoupdate_timer_path();
    // A program path with a control character would add directives to the unit.
    const auto service_text = current_service_text(program);
    if (!service_text) {
      error_line(out, "the program path " + program + " holds a control character; no scheduler entry was written.");
      return false;
    }
    if (dry_run) {
      detail_line(out, "[dry-run] would write " + service + " and " + timer + ", then enable the timer");
      return true;
    }
    if (!create_directories(systemd_unit_dir()) || !write_text(service, *service_text)) {
      error_line(out, "could not write " + service);
      return false;
    }
    if (!write_text(timer, current_timer_text(interval))) {
      error_line(out, "could not write " + timer);
      return false;
    }
    ok_line(out, "wrote " + service);
    ok_line(out, "wrote " + timer);
    if (!run_scheduler_control(SchedulerKind::systemd, {"--user", "daemon-reload"})) {
      error_line(out, "systemctl --user daemon-reload failed.");
      return false;
    }
    if (run_scheduler_control(SchedulerKind::systemd,
                              {"--user", "enable", "--now", std::string(kAutoupdateTimerUnit)})) {
      ok_line(out, "enabled quillmesh-autoupdate.timer (systemd user timer, every " + std::string(interval) + ")");
      return true;
    }
    error_line(out, "could not enable quillmesh-autoupdate.timer.");
    return false;
  }

  if (kind == "launchd") {
    const std::uint64_t seconds = *minutes > UINT64_MAX / 60 ? UINT64_MAX : *minutes * 60;
    const std::string plist = autoupdate_launchd_plist_path();
    const auto plist_text = render_autoupdate_launchd_plist(program, seconds);
    if (!plist_text) {
      error_line(out, "the program path " + program + " holds a control character; no scheduler entry was written.");
      return false;
    }
    if (dry_run) {
      detail_line(out, "[dry-run] would write " + plist + " and bootstrap it into gui/$(id -u)");
      return true;
    }
    if (!create_directories(launch_agent_dir())) {
      error_line(out, "could not create " + launch_agent_dir());
      return false;
    }
    const std::string uid = current_user_id();
    (void)run_scheduler_control(SchedulerKind::launchd,
                                {"bootout", "gui/" + uid + "/" + std::string(kAutoupdateLaunchdLabel)});
    if (!write_text(plist, *plist_text)) {
      error_line(out, "could not write " + plist);
      return false;
    }
    ok_line(out, "wrote " + plist);
    if (run_scheduler_control(SchedulerKind::launchd, {"bootstrap", "gui/" + uid, plist})) {
      ok_line(out, "bootstrapped com.quillmesh.autoupdate (launchd agent, every " + std::string(interval) + ")");
      return true;
    }
    if (run_scheduler_control(SchedulerKind::launchd, {"load", "-w", plist})) {
      ok_line(out, "loaded com.quillmesh.autoupdate via launchctl load -w (every " + std::string(interval) + ")");
      return true;
    }
    error_line(out, "could not load the launchd agent (" + plist + "). Load it manually with:");
    error_line(out, "  launchctl bootstrap gui/$(id -u) " + plist);
    return false;
  }

  const std::string schedule =
      *minutes < 60 ? "*/" + std::to_string(*minutes) + " * * * *" : "0 */" + std::to_string(*minutes / 60) + " * * *";
  error_line(out, "no supported user scheduler on this machine (need a systemd user session or launchd).");
  error_line(out, "  You can still schedule the refresh yourself \xE2\x80\x94 e.g. this crontab line:");
  error_line(out, "    " + schedule + " " + shell_single_quote(program) + " __autoupdate-run");
  return false;
}

bool apply_scheduler_consent(SchedulerOutput& out, bool dry_run, std::string_view interval) {
  const std::string program = autoupdate_program();
  const std::string prefix = dry_run ? "[dry-run] would " : "";
  const std::string service = autoupdate_service_path();
  const std::string timer = autoupdate_timer_path();
  const bool service_owned = file_content_is(service, current_service_text(program), legacy_service_text(program));
  const bool timer_owned =
      !interval.empty() && file_content_is(timer, current_timer_text(interval), legacy_timer_text(interval));
  if (service_owned || timer_owned) {
    std::string files;
    if (service_owned) files = service;
    if (timer_owned) files += (files.empty() ? "" : ", ") + timer;
    detail_line(out, prefix + "stop the owned systemd user timer and remove " + files);
    if (!dry_run) {
      (void)run_scheduler_control(SchedulerKind::systemd,
                                  {"--user", "disable", "--now", std::string(kAutoupdateTimerUnit)});
      if (service_owned) (void)::unlink(service.c_str());
      if (timer_owned) (void)::unlink(timer.c_str());
      (void)run_scheduler_control(SchedulerKind::systemd, {"--user", "daemon-reload"});
    }
  }
  if (!service_owned && is_regular_file(service)) warn_line(out, "kept changed or unowned scheduler file " + service);
  if (!timer_owned && is_regular_file(timer)) warn_line(out, "kept changed or unowned scheduler file " + timer);

  const std::string plist = autoupdate_launchd_plist_path();
  const bool plist_owned =
      file_content_is(plist, current_plist_text(program, interval), legacy_plist_text(program, interval));
  if (plist_owned) {
    detail_line(out, prefix + "boot out + remove launchd agent -> " + plist);
    if (!dry_run) {
      (void)run_scheduler_control(SchedulerKind::launchd,
                                  {"bootout", "gui/" + current_user_id() + "/" + std::string(kAutoupdateLaunchdLabel)});
      (void)::unlink(plist.c_str());
    }
  } else if (is_regular_file(plist)) {
    warn_line(out, "kept changed or unowned scheduler file " + plist);
  }
  return service_owned || timer_owned || plist_owned;
}

std::string query_systemd_unit_state(std::string_view a, std::string_view b, std::string_view c) {
  ProcessSpec spec;
  spec.program = scheduler_control_program(SchedulerKind::systemd);
  if (spec.program.empty()) return "unknown";
  spec.args = {std::string(a), std::string(b), std::string(c)};
  spec.capture_stderr = false;
  const auto result = run_process(spec);
  if (!result) return "unknown";
  std::string line = lossy_utf8(result->out.substr(0, result->out.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() ? "unknown" : line;
}

}  // namespace qm
