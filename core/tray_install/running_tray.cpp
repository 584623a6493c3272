// Running tray processes.
#include "core/tray_install/running_tray.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/tray_install/process.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

namespace {

std::string managed_executable(std::string_view os) {
  const auto layout = current_tray_layout();
  if (!layout) return {};
  return managed_tray_executable(*layout, os);
}

}  // namespace

std::string tray_target_os() {
  auto value = env_var("QM_TRAY_OS");
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return "linux";
  return *value;
}

std::vector<std::string> find_running_tray_pids(std::string_view os) {
  // On Linux the managed executable exists only for an installer-owned
  // provenance; the processes are read from /proc, so a path that merely
  // appears among a process's arguments (an editor opened on it) never counts.
  const std::string executable = managed_executable(os);
  if (executable.empty()) return {};
  return find_tray_process_ids(
      TrayProcessTarget{.platform = std::string(os), .match_path = executable, .launch_path = {}, .known_pids = {}});
}

bool wait_for_tray_exit_within(std::chrono::steady_clock::duration timeout, std::chrono::steady_clock::duration poll) {
  const std::string os = tray_target_os();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (find_running_tray_pids(os).empty()) return true;
    sleep_monotonic(std::chrono::duration_cast<std::chrono::nanoseconds>(poll));
  }
  return find_running_tray_pids(os).empty();
}

bool wait_for_tray_exit() {
  return wait_for_tray_exit_within(std::chrono::seconds(20), std::chrono::milliseconds(200));
}

bool launch_detached(std::string_view os, const std::string& path, const std::vector<std::string>& args) {
  if (os == "macos") {
    return open_macos_app(path, args.empty() ? std::nullopt : std::optional<std::string>(args.front()));
  }
  if (path.find('\0') != std::string::npos || ::access(path.c_str(), X_OK) != 0) return false;
  spawn_detached(path, args);
  return true;
}

std::optional<RunningTray> locate_running_installed_tray() {
  const std::string os = tray_target_os();
  if (os != "linux" && os != "macos") return std::nullopt;
  auto pids = find_running_tray_pids(os);
  if (pids.empty()) return std::nullopt;
  RunningTray tray{.os = os, .executable = managed_executable(os), .launch_target = {}, .pids = std::move(pids)};
  if (os == "macos") {
    auto bundle = macos_app_bundle_path();
    if (!bundle) return std::nullopt;
    tray.launch_target = *bundle;
  } else {
    tray.launch_target = tray.executable;
  }
  return tray;
}

std::chrono::nanoseconds tray_quit_poll_interval() {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::milliseconds(200);
  const auto value = env_var("QM_TRAY_QUIT_POLL");
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(value->c_str(), &end);
  if (end == value->c_str() || end != value->c_str() + value->size()) return kDefault;
  // A pause that cannot be waited (none, negative or endless) is one second.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds <= 0) return std::chrono::seconds(1);
  // Kept representable; far beyond any sensible pause.
  if (seconds > 1e9) return std::chrono::seconds(1000000000);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

bool await_tray_exit(std::string_view os) {
  const std::uint32_t tries = read_tries_env("QM_TRAY_QUIT_TRIES");
  const auto poll = tray_quit_poll_interval();
  for (std::uint32_t i = 0; i < tries; ++i) {
    if (find_running_tray_pids(os).empty()) return true;
    sleep_monotonic(poll);
  }
  return find_running_tray_pids(os).empty();
}

bool request_tray_quit(std::string_view os, const std::vector<std::string>& pids) {
  if (pids.empty()) return false;
  return stop_tray_processes(os, managed_executable(os)).empty();
}

std::vector<std::string> find_tray_pids_of(std::string_view os, const std::string& executable) {
  if (executable.empty()) return {};
  return find_tray_process_ids(
      TrayProcessTarget{.platform = std::string(os), .match_path = executable, .launch_path = {}, .known_pids = {}});
}

namespace {

void send_quit(const TrayProcess& process) {
  const std::string& pid = process.pid;
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) return;
  const long long n = std::stoll(pid);
  if (n > 0 && n <= 0x7FFFFFFF) (void)::kill(static_cast<pid_t>(n), SIGTERM);
}

}  // namespace

std::vector<std::string> stop_tray_processes(std::string_view os, const std::string& executable) {
  if (executable.empty()) return {};
  const TrayProcessTarget target{
      .platform = std::string(os), .match_path = executable, .launch_path = {}, .known_pids = {}};
  auto found = find_tray_processes(target);
  if (found.empty()) return {};
  // The tray programs are asked first. An AppImage runtime serves the files
  // of the program it started and ends with it, so it is asked only once no
  // program of its image is left: a mount taken away under a running tray
  // would crash it instead of letting it quit.
  const auto is_runtime = [](const TrayProcess& p) { return p.role == TrayProcessRole::appimage_runtime; };
  bool runtimes_asked = false;
  const auto ask = [&](const std::vector<TrayProcess>& processes) {
    const bool only_runtimes = std::all_of(processes.begin(), processes.end(), is_runtime);
    for (const auto& process : processes) {
      if (!is_runtime(process)) send_quit(process);
    }
    if (only_runtimes && !runtimes_asked) {
      for (const auto& process : processes) send_quit(process);
      runtimes_asked = true;
    }
  };
  ask(found);
  const std::uint32_t tries = read_tries_env("QM_TRAY_QUIT_TRIES");
  const auto poll = tray_quit_poll_interval();
  for (std::uint32_t i = 0; i < tries; ++i) {
    sleep_monotonic(poll);
    found = find_tray_processes(target);
    if (found.empty()) return {};
    // A runtime whose program has gone is asked now.
    if (std::all_of(found.begin(), found.end(), is_runtime)) ask(found);
  }
  std::vector<std::string> left;
  for (auto& process : find_tray_processes(target)) left.push_back(std::move(process.pid));
  return left;
}

}  // namespace qm
