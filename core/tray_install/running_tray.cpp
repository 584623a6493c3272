// Running tray processes.
#include "core/tray_install/running_tray.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

unsigned env_count(const char* name, unsigned fallback) {
  const auto value = env_var(name);
  if (!value || value->empty()) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(value->c_str(), &end, 10);
  return (*end == '\0' && n < 100000) ? static_cast<unsigned>(n) : fallback;
}

double env_seconds(const char* name, double fallback) {
  const auto value = env_var(name);
  if (!value || value->empty()) return fallback;
  char* end = nullptr;
  const double s = std::strtod(value->c_str(), &end);
  return (*end == '\0' && s >= 0 && s <= 60) ? s : fallback;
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

bool await_tray_exit(std::string_view os) {
  const unsigned tries = env_count("QM_TRAY_QUIT_TRIES", 25);
  const auto poll = std::chrono::duration<double>(env_seconds("QM_TRAY_QUIT_POLL", 0.2));
  for (unsigned i = 0; i < tries; ++i) {
    if (find_running_tray_pids(os).empty()) return true;
    std::this_thread::sleep_for(poll);
  }
  return find_running_tray_pids(os).empty();
}

bool request_tray_quit(std::string_view os, const std::vector<std::string>& pids) {
  bool delivered = false;
  for (const auto& pid : pids) {
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long n = std::stoll(pid);
    if (n > 0 && n <= 0x7FFFFFFF && ::kill(static_cast<pid_t>(n), SIGTERM) == 0) delivered = true;
  }
  return delivered && await_tray_exit(os);
}

}  // namespace qm
