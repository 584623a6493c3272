// Automatic-update scheduler entries.
#include "core/updates/autoupdate_units.hpp"

#include <unistd.h>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A line feed, carriage return or other control character in the program path
// would start a new directive in the unit (or break the property list).
std::expected<void, std::string> check_program_path(std::string_view program) {
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(
          std::string("the program path holds a control character and cannot be written into a scheduler entry"));
    }
  }
  return {};
}

}  // namespace

namespace {

std::string quote_for_systemd(std::string_view value, bool double_dollars) {
  std::string out(value);
  replace_all(out, "\\", "\\\\");
  replace_all(out, "\"", "\\\"");
  replace_all(out, "%", "%%");
  if (double_dollars) replace_all(out, "$", "$$");
  return "\"" + out + "\"";
}

}  // namespace

std::string systemd_escape(std::string_view value) { return quote_for_systemd(value, true); }

std::expected<std::string, std::string> render_autoupdate_service_unit(std::string_view program) {
  if (auto ok = check_program_path(program); !ok) return std::unexpected(ok.error());
  std::string out;
  out += "[Unit]\n";
  out += "Description=Quillmesh automatic updates\n";
  out += "\n";
  out += "[Service]\n";
  out += "Type=oneshot\n";
  // systemd expands "$$" only in arguments: in the executable's own path a
  // doubled dollar would name another file, so the path keeps its "$".
  out += "ExecStart=" + quote_for_systemd(program, false) + " __autoupdate-run\n";
  return out;
}

std::expected<std::string, std::string> render_autoupdate_launchd_plist(std::string_view program,
                                                                        std::uint64_t interval_seconds) {
  if (auto ok = check_program_path(program); !ok) return std::unexpected(ok.error());
  std::string escaped(program);
  replace_all(escaped, "&", "&amp;");
  replace_all(escaped, "<", "&lt;");
  replace_all(escaped, ">", "&gt;");
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key>\n";
  out += "  <string>" + std::string(kAutoupdateLaunchdLabel) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += "    <string>" + escaped + "</string>\n";
  out += "    <string>__autoupdate-run</string>\n";
  out += "  </array>\n";
  out += "  <key>StartInterval</key>\n";
  out += "  <integer>" + std::to_string(interval_seconds) + "</integer>\n";
  out += "  <key>RunAtLoad</key>\n";
  out += "  <false/>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::optional<std::uint64_t> parse_update_interval(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::uint64_t factor = 0;
  if (text.back() == 'm') {
    factor = 1;
  } else if (text.back() == 'h') {
    factor = 60;
  } else {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > UINT64_MAX / factor) return std::nullopt;
  return value * factor;
}

std::string scheduler_control_program(SchedulerKind kind) {
  const char* variable = kind == SchedulerKind::systemd ? "QM_SYSTEMCTL" : "QM_LAUNCHCTL";
  if (auto value = env_var(variable); value && json::is_valid_utf8(*value)) return *value;
  return kind == SchedulerKind::systemd ? "systemctl" : "launchctl";
}

bool run_scheduler_control(SchedulerKind kind, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = scheduler_control_program(kind);
  if (spec.program.empty()) return false;
  spec.args = args;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.inherit_stdin = true;
  const auto result = run_process(spec);
  return result && result->success();
}

std::string current_user_id() { return std::to_string(::getuid()); }

}  // namespace qm
