#include "desktop/shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/env_vars.hpp"

namespace qm::tray::shell {

namespace {

// One Exec argument: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string exec_argument(const std::string& arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`=%";
  if (!arg.empty() && arg.find_first_of(reserved) == std::string::npos) return arg;
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  // The whole value is a desktop-entry string, in which a backslash is escaped again.
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string one_line(const std::string& text) {
  std::string out;
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string autostart_entry_path(const std::string& name) {
  std::string base;
  if (auto config = non_empty_var("XDG_CONFIG_HOME"); config && config->front() == '/') {
    base = *config;
  } else if (auto home = non_empty_var("HOME")) {
    base = *home + "/.config";
  } else {
    return {};
  }
  return base + "/autostart/" + name + ".desktop";
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  std::string exec = exec_argument(entry.executable);
  for (const auto& arg : entry.args) exec += " " + exec_argument(arg);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + one_line(entry.display_name) + "\nComment=Starts " +
         one_line(entry.display_name) + " when you log in\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry) {
  const std::string path = autostart_entry_path(entry.name);
  if (path.empty()) return std::unexpected(std::string("no home directory is known for the autostart entry"));
  AtomicWriteOptions options;
  options.mode = 0644;
  if (auto written = write_file_atomic(path, autostart_entry_text(entry), options); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::expected<void, std::string> disable_autostart(const std::string& name) {
  const std::string path = autostart_entry_path(name);
  if (path.empty()) return std::unexpected(std::string("no home directory is known for the autostart entry"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("could not remove " + path + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<bool, std::string> autostart_enabled(const std::string& name) {
  const std::string path = autostart_entry_path(name);
  if (path.empty()) return std::unexpected(std::string("no home directory is known for the autostart entry"));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected("could not read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return false;
  auto text = read_file(path, 64 * 1024);
  if (!text) return std::unexpected(text.error().message);
  return text->find("\nHidden=true") == std::string::npos;
}

}  // namespace qm::tray::shell
