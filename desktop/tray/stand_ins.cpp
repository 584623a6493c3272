// The do-nothing forms of the subsystems that the shell calls.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/agents/agent_discovery.hpp"
#include "desktop/attention/restored_state.hpp"
#include "desktop/common/io_error_kind.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/presentation/tray_host_monitor.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/wake/deep_links.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray {

namespace {

// Supplies a full set of subsystems in which some members do nothing or give fixed answers while
// others forward to working code, such as the audit log, agent discovery and attention restore.
// The factory at the end puts them together around a main window that its caller provides. Only
// the supervisor has a life cycle here: its build step creates one shared waiter, the worker and
// event-stream threads both block on it, and its stop step releases and joins them. Stopping
// therefore needs a handle made by the same class.
class StandInDesktopInstall final : public DesktopInstall {
 public:
  std::expected<std::optional<std::string>, std::string> run_preflight(Application& /*app*/) override {
    return std::optional<std::string>();
  }
};

class TrayAuditLog final : public AuditLog {
 public:
  void append(const std::optional<std::string>& state_dir, const TrayAuditKind& event) override {
    append_tray_log(state_dir, event);
  }
};

class CoreAgentRuntimes final : public AgentRuntimes {
 public:
  std::expected<void, std::string> register_detected(const std::string& registry_path,
                                                     const ToolEnvironment& env) override {
    // Only the name of the I/O error kind goes back to the caller; the registry path and other
    // details are dropped.
    auto registered = register_detected_runtimes(registry_path, env);
    if (!registered) return std::unexpected(std::string(io_error_kind_name(registered.error().code)));
    return {};
  }
  // The agents' search path: the user's PATH, then the directories the
  // command-line children search (where an agent installed beside the CLI
  // lives), each once.
  std::vector<std::string> search_path(const ToolEnvironment& env) override {
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    // Insertion into the set decides whether a directory is new, so the first occurrence keeps its
    // place and the user's PATH takes precedence over the command-line directories. Empty entries
    // are skipped.
    const auto add = [&](const std::string& dir) {
      if (!dir.empty() && seen.insert(dir).second) dirs.push_back(dir);
    };
    for (const auto& dir : env.path_dirs) add(dir);
    const std::string cli = supervisor::resolve_cli_environment();
    // Splits on colons: "/a::/b" gives "/a", an empty piece that add drops, then "/b", where the
    // failed find is clamped to the size 6 and start becomes 7. With <=, a trailing colon or an
    // empty string yields one last empty piece, which is harmless.
    for (std::size_t start = 0; start <= cli.size();) {
      const std::size_t colon = std::min(cli.find(':', start), cli.size());
      add(cli.substr(start, colon - start));
      start = colon + 1;
    }
    return dirs;
  }
};

class StandInTelemetryRelay final : public TelemetryRelay {
 public:
  void start(RelayChildSlot& /*slot*/) override {}
  void stop(RelayChildSlot& slot) override {
    std::lock_guard lock(slot.mutex);
    slot.child.reset();
  }
};

class StandInAttention final : public Attention {
 public:
  std::shared_ptr<AttentionState> restore(const std::optional<std::string>& path) override {
    return attention::restore_attention_state(path);
  }
  void notify(Application& /*app*/, const std::string& /*title*/, const std::string& /*body*/,
              std::string_view /*category*/, bool /*final_flag*/) override {}
};

// The stand-in supervisor's own state: the stop that its threads wait for.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex and never set back to false, so a thread that starts waiting after the
  // stop returns at once.
  bool stopped = false;

  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a notification sent before the wait began.
    changed.wait(lock, [this] { return stopped; });
  }
};

class StandInSupervisor final : public Supervisor {
 public:
  std::shared_ptr<SupervisorHandle> build(Application& /*app*/, SupervisorInputs /*inputs*/) override {
    auto handle = std::make_shared<SupervisorHandle>();
    auto waiter = std::make_shared<Waiter>();
    handle->internals = waiter;
    // The closures share ownership of the waiter, so it outlives the handle if the thread does.
    // Each call starts a new thread, which stop can join only once it is stored in the handle's
    // worker slot.
    handle->worker_start = [waiter] { return std::thread([waiter] { waiter->wait(); }); };
    const char* stream = std::getenv("QM_TRAY_USE_EVENT_STREAM");
    // Only the exact value "0" turns the stream off; unset, empty or "false" leaves it on.
    handle->has_event_stream = stream == nullptr || std::strcmp(stream, "0") != 0;
    return handle;
  }
  // Blocks the calling thread until stop; taking the handle by value keeps the waiter alive
  // meanwhile.
  void run_event_stream(std::shared_ptr<SupervisorHandle> handle) override {
    static_cast<Waiter*>(handle->internals.get())->wait();
  }
  void stop(SupervisorHandle& handle) override {
    handle.stopping = true;
    auto* waiter = static_cast<Waiter*>(handle.internals.get());
    {
      // Setting the flag under the lock keeps a waiter from missing it between its check and its
      // sleep.
      std::lock_guard lock(waiter->mutex);
      waiter->stopped = true;
    }
    waiter->changed.notify_all();
    // The joins come after the release above, since either thread would otherwise block forever.
    // Call stop from neither of these threads, because a thread cannot join itself.
    for (auto [mutex, slot] : {std::pair{&handle.event_stream_join_mutex, &handle.event_stream_thread},
                               std::pair{&handle.worker_join_mutex, &handle.worker_thread}}) {
      std::optional<std::thread> thread;
      {
        std::lock_guard lock(*mutex);
        // Taking the thread out under the lock lets the join run without holding it, and a
        // repeated stop finds an empty slot.
        thread.swap(*slot);
      }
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
    // Every command is reported as accepted, though nothing acts on it.
    updates->send = [](int /*command*/) { return true; };
    return updates;
  }
  void stop(ApplicationUpdateSupervisor& updates) override { updates.stopped = true; }
};

class StatusNotifierHost final : public TrayHost {
 public:
  void watch(Application& app, const TrayServices& services) override { watch_tray_host(app, services); }
};

class StandInSkillsView final : public SkillsView {
 public:
  void publish_check_result(Application& /*app*/, const TrayServices& /*services*/, const SupervisorStatus& /*status*/,
                            bool /*attended*/) override {}
};

}  // namespace

Subsystems stand_in_subsystems(std::shared_ptr<MainWindow> main_window) {
  Subsystems subsystems;
  subsystems.diagnostics = diagnostics::make_tray_diagnostics();
  subsystems.desktop_install = std::make_shared<StandInDesktopInstall>();
  subsystems.audit_log = std::make_shared<TrayAuditLog>();
  subsystems.agent_runtimes = std::make_shared<CoreAgentRuntimes>();
  subsystems.wake_monitor = wake::make_wake_monitor();
  subsystems.telemetry_relay = std::make_shared<StandInTelemetryRelay>();
  subsystems.attention = std::make_shared<StandInAttention>();
  subsystems.tray_icon = std::make_shared<NativeTrayIcon>();
  subsystems.supervisor = std::make_shared<StandInSupervisor>();
  subsystems.application_updates = std::make_shared<StandInApplicationUpdates>();
  subsystems.main_window = std::move(main_window);
  subsystems.tray_host = std::make_shared<StatusNotifierHost>();
  subsystems.agent_sessions = wake::make_agent_sessions();
  subsystems.skills_view = std::make_shared<StandInSkillsView>();
  return subsystems;
}

}  // namespace qm::tray
