// The tray's shared service values and the handles of the background parts
// that setup starts and the shutdown sequence stops. The subsystems that own
// a handle fill in its meaning; the shell only creates, installs and hands
// them on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.hpp"

namespace qm::tray {

// A value behind its own lock.
template <typename T>
struct Locked {
  std::mutex mutex;
  T value{};
};

// Whether the desktop's status-notifier host is there.
enum class TrayHostState : std::uint8_t { available = 0, watcher_missing = 1, bus_unavailable = 2 };

// The slot of the telemetry relay's child process.
struct RelayChildSlot {
  std::mutex mutex;
  std::optional<pid_t> child;
};

// The wake activation that the wake monitor returns; the wake subsystem
// derives its own state from it.
class WakeActivation {
 public:
  virtual ~WakeActivation() = default;
};

// The eight shared values, in their fixed order.
struct TrayServices {
  std::shared_ptr<std::atomic<bool>> window_unavailable = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> tray_host_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<Locked<std::optional<std::string>>> text = std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<RelayChildSlot> relay_child = std::make_shared<RelayChildSlot>();
  std::shared_ptr<Locked<std::shared_ptr<WakeActivation>>> wake_activation =
      std::make_shared<Locked<std::shared_ptr<WakeActivation>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> toolkit_notice =
      std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<std::atomic<bool>> uninstall_in_progress = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The renderer watchdog's state, installed first by setup.
struct DiagnosticsWatchdog {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<bool> enabled{false};
  // The last sequence the main window answered with tray_diagnostics_pong.
  std::atomic<std::uint64_t> last_pong{0};
};

// The job supervisor as the shell uses it. The supervisor subsystem builds it.
struct SupervisorHandle {
  SupervisorHandle() = default;
  SupervisorHandle(const SupervisorHandle&) = delete;
  SupervisorHandle& operator=(const SupervisorHandle&) = delete;
  // Threads that were never joined are let go rather than ending the process.
  ~SupervisorHandle() {
    for (auto* slot : {&worker_thread, &event_stream_thread}) {
      if (*slot && (*slot)->joinable()) (*slot)->detach();
    }
  }

  // The worker's one-shot start action; running it starts the worker thread.
  std::mutex worker_start_mutex;
  std::optional<std::function<std::thread()>> worker_start;
  std::mutex worker_join_mutex;
  std::optional<std::thread> worker_thread;
  // The event stream, when the supervisor has one.
  bool has_event_stream = false;
  std::mutex event_stream_join_mutex;
  std::optional<std::thread> event_stream_thread;
  // The number of environment-switch jobs running now.
  std::shared_ptr<std::atomic<std::uint64_t>> environment_switches = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> stopping{false};
  std::atomic<bool> uninstalling{false};
  // Set while an attended skills check runs: the worker's own flag, shared.
  std::shared_ptr<std::atomic<bool>> checking = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> renderer_hand_off = std::make_shared<std::atomic<bool>>(false);
  // Whether the main window is on screen; the main window sets it as it maps
  // and unmaps, the worker reads it.
  std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);
  // Sends the worker ReleaseTray without a lease and without waiting for the
  // reply, so that the native side takes the tray icon and menu back.
  std::function<void()> release_tray;
  // Asks the worker for an attended status refresh, or makes a parked one
  // attended (the tray menu's "Open Quillmesh" and an icon click).
  std::function<void()> kick_pending_refresh;
  // The subsystem's own state.
  std::shared_ptr<void> internals;
};

// The application-update supervisor as the shell uses it.
struct ApplicationUpdateSupervisor {
  std::atomic<bool> stopped{false};
  // Sends one command to the update worker; false when it cannot be sent.
  std::function<bool(int)> send;
  // A copy of the application-update projection (its JSON object in the
  // fixed key order), taken under the update state's lock.
  std::function<json::Value()> snapshot_projection;
  std::shared_ptr<void> internals;
};

// The worker command that the shell's resumed event sends.
inline constexpr int kApplicationUpdateResumedCommand = 6;

}  // namespace qm::tray
