// Tray process control.
#include "core/tray_install/process.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/state/state_dir.hpp"
#include "core/tray_install/layout.hpp"

extern char** environ;

namespace qm {

namespace {

bool kept_variable(std::string_view name) {
  static constexpr std::string_view kKept[] = {"TZ",
                                               "HOME",
                                               "USER",
                                               "PATH",
                                               "LANG",
                                               "SHELL",
                                               "LOGNAME",
                                               "TMPDIR",
                                               "DISPLAY",
                                               "LANGUAGE",
                                               "XAUTHORITY",
                                               "WAYLAND_DISPLAY",
                                               "DESKTOP_SESSION",
                                               "DBUS_SESSION_BUS_ADDRESS"};
  for (const auto kept : kKept) {
    if (name == kept) return true;
  }
  // A tray launched from a custom state directory must use that one, or it
  // would answer a restart hand-shake nobody waits for.
  if (name == "QM_STATE_DIR") return true;
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The command for `program` with only the kept desktop variables, and HOME and
// the working directory settled.
ProcessSpec filtered_desktop_environment(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    // The kept set is defined on UTF-8 names; anything else is dropped.
    if (!json::is_valid_utf8(name) || !kept_variable(name) || name == "HOME") continue;
    env.emplace_back(text);
  }
  std::optional<std::string> home;
  if (const auto value = env_var("HOME"); value && !value->empty() && is_directory(*value)) {
    home = value;
  } else if (const auto account = passwd_home_dir(); account && !account->empty() && is_directory(*account)) {
    home = account;
  } else if (value) {
    env.push_back("HOME=" + *value);
  }
  if (home) {
    env.push_back("HOME=" + *home);
    spec.cwd = home;
  }
  spec.env = std::move(env);
  return spec;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The command of process `pid` from /proc/<pid>/cmdline, its arguments joined
// by spaces, trailing white space removed; empty when it cannot be read.
std::string process_command(const std::string& pid) {
  const auto bytes = read_file("/proc/" + pid + "/cmdline");
  if (!bytes) return {};
  std::string text = *bytes;
  std::replace(text.begin(), text.end(), '\0', ' ');
  text = lossy_utf8(text);
  while (!text.empty() && is_ascii_space(text.back())) text.pop_back();
  return text;
}

// The program a process runs, from its /proc/<pid>/exe link, without the
// " (deleted)" the kernel adds once the file was replaced or removed.
std::string process_program(const std::string& pid) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

// One variable of the environment process `pid` started with.
std::optional<std::string> process_environment_value(const std::string& pid, std::string_view name) {
  const auto bytes = read_file("/proc/" + pid + "/environ");
  if (!bytes) return std::nullopt;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Whether process `pid` belongs to this user: another user's tray is never
// looked at, let alone signalled.
bool process_of_this_user(const std::string& pid) {
  struct stat st {};
  return ::stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// A program path as written and as the kernel names it in /proc/<pid>/exe
// (its folder resolved), so that either form matches; the folder may
// survive the file, which an update or a removal replaces.
struct ProgramNames {
  std::string written;
  std::string resolved;
  [[nodiscard]] bool names(std::string_view path) const {
    return !path.empty() && (path == written || (!resolved.empty() && path == resolved));
  }
};

ProgramNames program_names(std::string_view program) {
  ProgramNames names{.written = std::string(program), .resolved = {}};
  const std::size_t slash = names.written.rfind('/');
  if (slash == std::string::npos) return names;
  const std::string folder = slash == 0 ? std::string("/") : names.written.substr(0, slash);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    names.resolved = std::string(real) + (std::string_view(real) == "/" ? "" : "/") + names.written.substr(slash + 1);
    std::free(real);
  }
  return names;
}

// How process `pid` runs the tray at `program` on Linux, whatever name it was
// started by (a relative path, a link): its executable is the program, or,
// for an AppImage, it is the image's runtime (its executable is the image) or
// the tray inside the image's mount (APPIMAGE names the image, and the
// program lies in APPDIR, the mount).
std::optional<TrayProcessRole> linux_tray_role(const std::string& pid, const ProgramNames& program) {
  if (!process_of_this_user(pid)) return std::nullopt;
  const std::string executable = process_program(pid);
  if (executable.empty()) return std::nullopt;
  const bool image = program.written.ends_with(".AppImage");
  if (program.names(executable)) return image ? TrayProcessRole::appimage_runtime : TrayProcessRole::program;
  if (!image || file_name(executable) != kTrayExecutableName) return std::nullopt;
  const auto mount = process_environment_value(pid, "APPDIR");
  const auto source = process_environment_value(pid, "APPIMAGE");
  if (!mount || mount->empty() || !source || !executable.starts_with(*mount + "/")) return std::nullopt;
  if (!program.names(*source) && !program.names(program_names(*source).resolved)) return std::nullopt;
  return TrayProcessRole::appimage_program;
}

}  // namespace

void sleep_monotonic(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + duration;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec until{static_cast<time_t>(secs.count()),
                 static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(total - secs).count())};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  if (find_program_on_path("setsid")) {
    std::vector<std::string> with_setsid{program};
    with_setsid.insert(with_setsid.end(), args.begin(), args.end());
    spec = filtered_desktop_environment("setsid", with_setsid);
  } else {
    spec = filtered_desktop_environment(program, args);
  }
  spec.inherit_stdin = true;
  (void)spawn_tray_child(spec);
}

bool open_macos_app(const std::string& bundle, const std::optional<std::string>& argument) {
  if (!find_program_on_path("open")) return false;
  std::vector<std::string> args{bundle};
  if (argument) {
    args.emplace_back("--args");
    args.push_back(*argument);
  }
  return run_tray_child(filtered_desktop_environment("open", args));
}

bool run_osascript(const std::string& script) {
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", script};
  return run_tray_child(spec);
}

std::vector<TrayProcess> find_tray_processes(const TrayProcessTarget& target) {
  // The candidates are every process in /proc, ascending; which of them is the
  // tray is decided by the one comparison of next_tray_process.
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::vector<long> numeric;
  while (const dirent* entry = ::readdir(proc)) {
    if (all_digits(entry->d_name)) numeric.push_back(std::strtol(entry->d_name, nullptr, 10));
  }
  ::closedir(proc);
  std::sort(numeric.begin(), numeric.end());
  std::string candidates;
  for (const long pid : numeric) candidates += std::to_string(pid) + " ";
  std::vector<TrayProcess> found;
  std::size_t cursor = 0;
  while (auto process = next_tray_process(candidates, cursor, target.platform, target.match_path)) {
    found.push_back(std::move(*process));
  }
  return found;
}

std::vector<std::string> find_tray_process_ids(const TrayProcessTarget& target) {
  std::vector<std::string> ids;
  for (auto& process : find_tray_processes(target)) ids.push_back(std::move(process.pid));
  return ids;
}

std::optional<TrayProcess> next_tray_process(std::string_view search_output, std::size_t& cursor,
                                             std::string_view os_name, std::string_view expected_executable) {
  if (expected_executable.empty()) {
    cursor = search_output.size();
    return std::nullopt;
  }
  const ProgramNames program = program_names(expected_executable);
  while (cursor < search_output.size()) {
    while (cursor < search_output.size() && is_ascii_space(search_output[cursor])) ++cursor;
    const std::size_t start = cursor;
    while (cursor < search_output.size() && !is_ascii_space(search_output[cursor])) ++cursor;
    const std::string word(search_output.substr(start, cursor - start));
    if (!all_digits(word)) continue;
    if (os_name == "linux") {
      if (const auto role = linux_tray_role(word, program)) return TrayProcess{.pid = word, .role = *role};
      continue;
    }
    const std::string command = process_command(word);
    if (command.empty()) continue;
    if (command == expected_executable ||
        (command.starts_with(expected_executable) && command.size() > expected_executable.size() &&
         command[expected_executable.size()] == ' ')) {
      return TrayProcess{.pid = word, .role = TrayProcessRole::program};
    }
  }
  return std::nullopt;
}

std::optional<std::string> next_tray_pid(std::string_view search_output, std::size_t& cursor, std::string_view os_name,
                                         std::string_view expected_executable) {
  auto found = next_tray_process(search_output, cursor, os_name, expected_executable);
  if (!found) return std::nullopt;
  return std::move(found->pid);
}

std::vector<pid_t> parse_pid_texts(const std::vector<std::string>& texts) {
  std::vector<pid_t> pids;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) continue;
    if (value <= 0 || value > 2147483647LL) continue;
    pids.push_back(static_cast<pid_t>(value));
  }
  return pids;
}

std::vector<pid_t> retain_present_pids(const std::vector<pid_t>& pids) {
  std::vector<pid_t> present;
  for (const pid_t pid : pids) {
    if (::kill(pid, 0) == 0 || errno != ESRCH) present.push_back(pid);
  }
  return present;
}

std::uint32_t read_tries_env(const char* name) {
  const auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return 25;
  std::string_view text = *value;
  if (text.starts_with("+")) text.remove_prefix(1);
  if (!all_digits(text)) return 25;
  std::uint64_t n = 0;
  for (const char c : text) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 4294967295ULL) return 25;
  }
  return static_cast<std::uint32_t>(n);
}

std::chrono::nanoseconds read_poll_interval_env(const char* name) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::milliseconds(200);
  const auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(value->c_str(), &end);
  if (end != value->c_str() + value->size() || std::isnan(seconds) || std::isinf(seconds) || seconds <= 0) {
    return kDefault;
  }
  // Far beyond any sensible pause; kept representable.
  if (seconds > 1e9) return std::chrono::seconds(1000000000);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

bool wait_for_pids_to_exit(const std::vector<pid_t>& pids) {
  const std::uint32_t tries = read_tries_env("QM_TRAY_QUIT_TRIES");
  const auto pause = read_poll_interval_env("QM_TRAY_QUIT_POLL");
  for (std::uint32_t i = 0; i < tries; ++i) {
    if (retain_present_pids(pids).empty()) return true;
    sleep_monotonic(pause);
  }
  return retain_present_pids(pids).empty();
}

}  // namespace qm
