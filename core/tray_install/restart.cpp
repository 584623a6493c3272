// Tray restart and environment convergence. Only SIGTERM is ever sent.
#include "core/tray_install/restart.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/program_lookup.hpp"

namespace qm {

namespace {

constexpr const char* kStopFailed = "could not stop the running tray to invalidate its environment cache";

bool any_present(const std::vector<pid_t>& pids) { return !retain_present_pids(pids).empty(); }

// The second application name is tried only when the quit request for the first one fails.
bool macos_quit() { return run_osascript("quit app \"Quillmesh\"") || run_osascript("quit app \"Quillmesh Tray\""); }

}  // namespace

std::expected<std::optional<std::string>, OwnerPlatformMismatch> native_tray_removal_hint(InstallOwner owner) {
  switch (owner) {
    case InstallOwner::LinuxDeb:
      return std::optional<std::string>("sudo apt-get purge quill-mesh-tray");
    case InstallOwner::LinuxRpm:
      return std::optional<std::string>("sudo dnf remove quill-mesh-tray");
    case InstallOwner::LinuxAppimage:
    case InstallOwner::Standalone:
      return std::optional<std::string>();
    // Owners that are not Linux installs end here, so the caller can tell a mismatch from an
    // install that simply has no removal command.
    default:
      return std::unexpected(OwnerPlatformMismatch{owner, "linux"});
  }
}

// Works in three stages: stop the instances with known ids, stop those found through the target,
// then check both again before launching. An error in any stage returns before the launch. A
// platform other than "linux" or "macos" never succeeds, since no relaunch branch covers it.
std::expected<void, std::string> restart_tray_after_environment_switch(const TrayProcessTarget& target) {
  const bool linux_platform = target.platform == "linux";
  const bool macos = target.platform == "macos";
  // Stop the instances whose ids are known.
  const std::vector<pid_t> known = parse_pid_texts(target.known_pids);
  if (!known.empty() && any_present(known)) {
    bool stopped = false;
    if (macos) {
      // The result is ignored because the wait below decides; if the quit request did not work,
      // SIGTERM follows.
      if (find_program_on_path("osascript")) (void)macos_quit();
      stopped = wait_for_pids_to_exit(known);
    }
    if (!stopped && (macos || linux_platform)) {
      // The list is filtered again just before signalling, so ids that went away during the wait
      // above get no signal.
      for (const pid_t pid : retain_present_pids(known)) (void)::kill(pid, SIGTERM);
      stopped = wait_for_pids_to_exit(known);
    }
    if (!stopped) return std::unexpected(std::string(kStopFailed));
  }
  // Stop the instances found by their executable path.
  const std::vector<std::string> found = find_tray_process_ids(target);
  if (!found.empty()) {
    bool started = false;
    if (linux_platform) {
      for (const pid_t pid : parse_pid_texts(found)) {
        // One delivered signal is enough to go on, since a process may exit between the lookup and
        // the `kill`. The polling below still requires that all of them disappear.
        if (::kill(pid, SIGTERM) == 0) started = true;
      }
    } else if (macos) {
      if (!find_program_on_path("osascript")) return std::unexpected(std::string(kStopFailed));
      started = macos_quit();
    }
    if (!started) return std::unexpected(std::string(kStopFailed));
    const std::uint32_t tries = read_tries_env("QM_TRAY_QUIT_TRIES");
    const auto pause = read_poll_interval_env("QM_TRAY_QUIT_POLL");
    bool gone = false;
    for (std::uint32_t i = 0; i < tries && !gone; ++i) {
      if (find_tray_process_ids(target).empty()) {
        gone = true;
      } else {
        sleep_monotonic(pause);
      }
    }
    // The loop looks before each pause, so this last lookup covers an exit during the final one:
    // with 3 tries there are 3 pauses and up to 4 lookups. It also decides alone when the number
    // of tries is 0.
    if (!gone && !find_tray_process_ids(target).empty()) return std::unexpected(std::string(kStopFailed));
  }
  // Never start a second instance.
  if (any_present(known)) {
    return std::unexpected(std::string("previous tray instance is still running; not launching a second instance"));
  }
  if (!find_tray_process_ids(target).empty()) {
    return std::unexpected(std::string("another tray instance is still running; not launching a second instance"));
  }
  // Relaunch.
  if (linux_platform) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a regular file is accepted; any one of the three
    // execute bits is enough.
    if (::stat(target.launch_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      spawn_detached(target.launch_path, {});
      return {};
    }
  } else if (macos && open_macos_app(target.launch_path, std::nullopt)) {
    return {};
  }
  return std::unexpected(std::string("could not relaunch the tray after environment switch"));
}

std::expected<TrayConvergence, std::string> await_tray_environment_convergence(
    const std::string& state_dir, const std::string& expected_mcp_url, const std::optional<TrayProcessTarget>& target) {
  const std::string cache = state_dir + "/tray/environment-cache.json";
  // The old cache must go before the restart, or the polling could read what the previous instance
  // wrote. A file that is already absent is fine; any other failure stops here with the tray
  // untouched.
  if (::unlink(cache.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("could not remove " + cache + ": " + std::strerror(errno));
  }
  // Without a target the cache has still been removed, so that part of the switch is done.
  if (!target) return TrayConvergence::no_tray;
  if (auto restarted = restart_tray_after_environment_switch(*target); !restarted) {
    return std::unexpected(restarted.error());
  }
  const std::uint32_t tries = read_tries_env("QM_ENV_TRAY_CONVERGE_TRIES");
  const auto pause = read_poll_interval_env("QM_ENV_TRAY_CONVERGE_POLL");
  for (std::uint32_t i = 0; i < tries; ++i) {
    // A cache that is absent, unparsable or lacks the expected string fields is not an error; the
    // next round reads it again.
    if (auto text = read_file(cache)) {
      if (auto value = json::parse(*text, {}); value && value->is_object()) {
        const json::Object& object = value->as_object();
        const json::Value* api_base = object.find("api_base");
        const json::Value* pid = object.find("pid");
        if (api_base && pid && api_base->is_string() && pid->is_string()) {
          std::string base(api_base->as_string());
          while (!base.empty() && base.back() == '/') base.pop_back();
          if (base + "/mcp" == expected_mcp_url) {
            const auto ids = find_tray_process_ids(*target);
            // The recorded pid must belong to an instance running now, compared as text. A
            // matching address left by a process that has since exited does not count.
            if (std::find(ids.begin(), ids.end(), pid->as_string()) != ids.end()) return TrayConvergence::converged;
          }
        }
      }
    }
    sleep_monotonic(pause);
  }
  // Running out of tries is reported as a value, not an error: the tray was relaunched but did not
  // confirm the address in time.
  return TrayConvergence::not_converged;
}

}  // namespace qm
