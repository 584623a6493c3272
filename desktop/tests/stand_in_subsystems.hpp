// Do-nothing forms of the subsystems that the shell calls, for tests and the
// start-up benchmark that run the shell without the tray's real parts: the
// supervisor's worker and event stream are threads that wait for the stop,
// the main window is the one given.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "desktop/attention/restored_state.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/presentation/tray_icon.hpp"

namespace qm::tray::testing {

namespace stand_ins {

// Builds a complete set of subsystems in which most calls return at once with an empty or
// successful result. The supervisor is the part with behaviour of its own: build makes one Waiter
// that the handle, the worker thread and the event stream share, and stop sets its flag, wakes the
// waiters and joins both threads. A thread that waits on it therefore ends only after stop has
// been called on the same handle. Restoring attention state, the diagnostics and the tray icon are
// passed on to code outside this namespace.
class StandInDesktopInstall final : public DesktopInstall {
 public:
  std::expected<std::optional<std::string>, std::string> run_preflight(Application& /*app*/) override {
    // The outer expected holds a value and the inner optional is empty: the preflight succeeded
    // and has no string to hand back.
    return std::optional<std::string>();
  }
};

class StandInAuditLog final : public AuditLog {
 public:
  void append(const std::optional<std::string>& /*state_dir*/, const TrayAuditKind& /*event*/) override {}
};

class StandInAgentRuntimes final : public AgentRuntimes {
 public:
  std::expected<void, std::string> register_detected(const std::string& /*registry_path*/,
                                                     const ToolEnvironment& /*env*/) override {
    return {};
  }
  // Hands back the directories of the given environment unchanged, so a search sees just what the
  // caller put in path_dirs.
  std::vector<std::string> search_path(const ToolEnvironment& env) override { return env.path_dirs; }
};

class StandInWakeMonitor final : public WakeMonitor {
 public:
  std::shared_ptr<WakeActivation> start(const std::optional<std::string>& /*state_dir*/) override {
    // Each start gives a fresh, non-null activation; shutdown ignores it, so its lifetime rests on
    // the shared pointer alone.
    return std::make_shared<WakeActivation>();
  }
  void shutdown(WakeActivation* /*activation*/) override {}
};

class StandInAgentSessions final : public AgentSessions {
 public:
  void handle_deep_link_urls(Application& /*app*/, const json::Value& /*payload*/) override {}
};

class StandInTelemetryRelay final : public TelemetryRelay {
 public:
  void start(RelayChildSlot& /*slot*/) override {}
  void stop(RelayChildSlot& slot) override {
    // start leaves the slot untouched, but a caller may have filled it, so the child is dropped
    // under the slot's own mutex.
    std::lock_guard lock(slot.mutex);
    slot.child.reset();
  }
};

class StandInAttention final : public Attention {
 public:
  std::shared_ptr<AttentionState> restore(const std::optional<std::string>& path) override {
    // Not a do-nothing form: the given path goes to the attention code, so the result can depend
    // on what is stored there.
    return attention::restore_attention_state(path);
  }
  void notify(Application& /*app*/, const std::string& /*title*/, const std::string& /*body*/,
              std::string_view /*category*/, bool /*final_flag*/) override {}
};

// The stand-in supervisor's own state: the stop that its threads wait for.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. It goes from false to true and is never set back, so a Waiter serves one
  // run.
  bool stopped = false;

  void wait() {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping and after each wake-up: a thread that arrives after
    // the stop returns at once, and a spurious wake-up does not end the wait.
    changed.wait(lock, [this] { return stopped; });
  }
};

class StandInSupervisor final : public Supervisor {
 public:
  std::shared_ptr<SupervisorHandle> build(Application& /*app*/, SupervisorInputs /*inputs*/) override {
    auto handle = std::make_shared<SupervisorHandle>();
    auto waiter = std::make_shared<Waiter>();
    // run_event_stream and stop cast internals back to Waiter without a check, so they may only be
    // given handles built here.
    handle->internals = waiter;
    // No thread starts here; the caller runs worker_start when it wants one. The thread holds its
    // own reference to the waiter, which therefore outlives the handle if need be.
    handle->worker_start = [waiter] { return std::thread([waiter] { waiter->wait(); }); };
    const char* stream = std::getenv("QM_TRAY_USE_EVENT_STREAM");
    // On unless the variable is exactly "0": unset, "1" and "false" all leave the event stream
    // enabled.
    handle->has_event_stream = stream == nullptr || std::strcmp(stream, "0") != 0;
    return handle;
  }
  void run_event_stream(std::shared_ptr<SupervisorHandle> handle) override {
    // Blocks the calling thread until stop. The handle is taken by value, which keeps the Waiter
    // alive during the wait.
    static_cast<Waiter*>(handle->internals.get())->wait();
  }
  void stop(SupervisorHandle& handle) override {
    // Set before the waiters are released, so code that runs after a wait returns finds it already
    // true.
    handle.stopping = true;
    auto* waiter = static_cast<Waiter*>(handle.internals.get());
    {
      // Without the lock, the change and its notification could fall between a waiter's test of
      // the flag and its sleep, and that thread would never wake.
      std::lock_guard lock(waiter->mutex);
      waiter->stopped = true;
    }
    waiter->changed.notify_all();
    for (auto [mutex, slot] : {std::pair{&handle.event_stream_join_mutex, &handle.event_stream_thread},
                               std::pair{&handle.worker_join_mutex, &handle.worker_thread}}) {
      std::optional<std::thread> thread;
      {
        std::lock_guard lock(*mutex);
        // Takes the thread out of the handle under the lock and joins it without the lock. A
        // second stop finds the slot empty and skips the join.
        thread.swap(*slot);
      }
      // A thread cannot join itself, so stop must not run on the worker or event stream thread.
      if (thread && thread->joinable()) thread->join();
    }
  }
  SupervisorStatus read_state(SupervisorHandle& /*handle*/) override { return SupervisorStatus{}; }
};

class StandInApplicationUpdates final : public ApplicationUpdates {
 public:
  std::shared_ptr<ApplicationUpdateSupervisor> start(Application& /*app*/, const std::string& /*version*/,
                                                     const std::string& /*build_sha*/,
                                                     ApplicationUpdateTiming /*timing*/,
                                                     std::shared_ptr<SupervisorHandle> /*supervisor*/) override {
    auto updates = std::make_shared<ApplicationUpdateSupervisor>();
    // Reports success for any command and drops it, also after stop, since stopped is not looked
    // at here.
    updates->send = [](int /*command*/) { return true; };
    return updates;
  }
  void stop(ApplicationUpdateSupervisor& updates) override { updates.stopped = true; }
};

class StandInTrayHost final : public TrayHost {
 public:
  void watch(Application& /*app*/, const TrayServices& /*services*/) override {}
};

class StandInSkillsView final : public SkillsView {
 public:
  void publish_check_result(Application& /*app*/, const TrayServices& /*services*/, const SupervisorStatus& /*status*/,
                            bool /*attended*/) override {}
};

}  // namespace stand_ins

inline Subsystems stand_in_subsystems(std::shared_ptr<MainWindow> main_window) {
  using namespace stand_ins;
  Subsystems subsystems;
  subsystems.diagnostics = diagnostics::make_tray_diagnostics();
  subsystems.desktop_install = std::make_shared<StandInDesktopInstall>();
  subsystems.audit_log = std::make_shared<StandInAuditLog>();
  subsystems.agent_runtimes = std::make_shared<StandInAgentRuntimes>();
  subsystems.wake_monitor = std::make_shared<StandInWakeMonitor>();
  subsystems.telemetry_relay = std::make_shared<StandInTelemetryRelay>();
  subsystems.attention = std::make_shared<StandInAttention>();
  subsystems.tray_icon = std::make_shared<NativeTrayIcon>();
  subsystems.supervisor = std::make_shared<StandInSupervisor>();
  subsystems.application_updates = std::make_shared<StandInApplicationUpdates>();
  subsystems.main_window = std::move(main_window);
  subsystems.tray_host = std::make_shared<StandInTrayHost>();
  subsystems.agent_sessions = std::make_shared<StandInAgentSessions>();
  subsystems.skills_view = std::make_shared<StandInSkillsView>();
  return subsystems;
}

}  // namespace qm::tray::testing
