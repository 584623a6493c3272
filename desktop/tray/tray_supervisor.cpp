// The tray shell's `Supervisor` on the job supervisor's core: the handle's
// one-shot worker start, the event-stream thread and the ordered stop.
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/environments/environment_registry.hpp"
#include "desktop/attention/restored_state.hpp"
#include "desktop/common/home.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/presentation/workspace_names.hpp"
#include "desktop/supervisor/event_stream.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/supervisor/serve_client.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"
#include "desktop/tray/workspace_name_reader.hpp"

namespace qm::tray::supervisor {

namespace {

// What the shell's handle keeps of this supervisor.
struct Internals {
  std::shared_ptr<SupervisorCore> core;
  // Present in serve transport only.
  std::shared_ptr<ServeClient> serve;
  EventStream stream;
  // The shared records of the timed work.
  std::shared_ptr<TickContext> ticks;
};

// The skills check result goes to the skills view and the diagnostics stop
// to the diagnostics subsystem, both looked up when they are needed: the
// shell installs them before the worker starts and they live as long as it.
// The notification platform and the window events come from the
// application state when the desktop side installed them before setup.
void wire_shell_outlets(Application& app, const std::shared_ptr<TickContext>& shared,
                        const std::shared_ptr<WorkspaceNameReader>& names) {
  TickContext& ticks = *shared;
  if (auto platform = app.state().get<NotificationPlatform>()) ticks.platform = platform;
  // A notification's link opens under the origin of the current snapshot,
  // else the one of the last skills list.
  if (auto desktop = app.state().get<notify::FreedesktopNotificationPlatform>()) {
    desktop->set_origin_source([weak = std::weak_ptr<TickContext>(shared)]() -> std::string {
      auto held = weak.lock();
      if (!held) return {};
      auto origin = read_attention_snapshot(*held).api_base;
      return origin.empty() ? read_supervisor_state(*held).api_base() : origin;
    });
  }
  TickOutlets& outlets = ticks.outlets;
  if (auto installed = app.state().get<TickOutlets>()) {
    outlets.publish_snapshot = installed->publish_snapshot;
    outlets.reemit_attention = installed->reemit_attention;
  }
  Application* shell = &app;
  outlets.publish_skills = [shell, names](const SkillsStatus& status, bool attended) {
    // The workspace's name is learnt before the menu and tooltip first show
    // the workspace, so that they never show its slug for want of an open window.
    if (status.document) (void)names->learn(status.document->workspace);
    auto subsystems = shell->state().get<Subsystems>();
    auto services = shell->state().get<TrayServices>();
    if (!subsystems || !subsystems->skills_view || !services) return;
    subsystems->skills_view->publish_check_result(*shell, *services, supervisor_status_of(status), attended);
  };
  outlets.start_diagnostics = [shell] {
    auto subsystems = shell->state().get<Subsystems>();
    if (subsystems && subsystems->diagnostics) subsystems->diagnostics->start_reporter();
  };
  outlets.stop_diagnostics = [shell](int reason) {
    auto subsystems = shell->state().get<Subsystems>();
    if (subsystems && subsystems->diagnostics) {
      subsystems->diagnostics->stop(reason == 1 ? DiagnosticsStopReason::application_exit
                                                : DiagnosticsStopReason::withdrawn);
    }
  };
}

class JobSupervisor final : public Supervisor {
 public:
  std::shared_ptr<SupervisorHandle> build(Application& app, SupervisorInputs inputs) override {
    auto handle = std::make_shared<SupervisorHandle>();
    auto internals = std::make_shared<Internals>();
    WorkerSetup setup;
    setup.timing = timing_from(inputs.timing);
    // The attention engine from the state file the setup step named.
    auto restored = attention::restore_attention_state(inputs.attention_path);
    restored->engine().platform_probe_interval = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(setup.timing.platform_probe_interval).count());
    internals->ticks = std::make_shared<TickContext>(std::move(restored->engine()));
    internals->ticks->watcher = load_room_event_cursors(inputs.state_dir);
    internals->ticks->production_api_base = std::string(kProductionServerOrigin);
    // Wake activation takes part in the rooms tick when its state offers the passes.
    if (auto passes = std::dynamic_pointer_cast<WakePasses>(inputs.wake_activation)) internals->ticks->wake = passes;
    // Serve transport only when asked for exactly.
    const char* use_serve = std::getenv("QM_TRAY_USE_SERVE");
    if (use_serve != nullptr && std::strcmp(use_serve, "1") == 0) {
      internals->serve = std::make_shared<ServeClient>();
      setup.read = [serve = internals->serve](RendererReadKind kind, bool attended, std::chrono::milliseconds timeout,
                                              const CancelFlag& cancel) {
        return serve_or_cli_read(*serve, kind, attended, timeout, cancel);
      };
      internals->ticks->skills_list = [serve = internals->serve](bool attended, std::chrono::milliseconds timeout,
                                                                 const CancelFlag& cancel) -> CliJobOutput {
        if (auto reply = serve->request("skills-list", attended, std::nullopt, std::nullopt, timeout, cancel)) {
          return JobExited{std::move(reply->stdout_text), std::move(reply->stderr_text), reply->exit_code};
        }
        return run_skills_list(attended, timeout, cancel);
      };
    }
    // Room-event reads of the wake watcher take the same channel.
    if (internals->serve) set_room_events_channel(internals->serve);
    // The native menu's workspace name: the same list the window reads,
    // through the same reader, stopped with the rest of the worker's children.
    auto cancel = std::make_shared<CancelFlag>();
    auto names = std::make_shared<WorkspaceNameReader>(
        [read = setup.read, timeout = setup.timing.read_timeout, cancel]() -> CliJobOutput {
          if (!*cancel) return JobCanceled{};
          return read(RendererReadKind::WorkspaceList, false, timeout, *cancel);
        },
        [] {
          const auto data_dir = application_data_dir(ensure_usable_home().home);
          return data_dir ? workspace_names_path(*data_dir) : std::string();
        });
    wire_shell_outlets(app, internals->ticks, names);
    setup.hooks = std::make_shared<TickHooks>(internals->ticks, setup.read);
    internals->core = build_supervisor_core(std::move(setup));
    *cancel = internals->core->cancel_requested;
    // The renderer bridge reaches the worker through the core.
    app.state().manage(internals->core);
    if (internals->serve) internals->core->stop_children.emplace_back([serve = internals->serve] { serve->stop(); });
    internals->core->env_switches_in_flight = handle->environment_switches;
    internals->ticks->window_shown = handle->window_shown;
    handle->checking = std::shared_ptr<std::atomic<bool>>(internals->core, &internals->core->skills_check_running);
    handle->internals = internals;
    auto* raw_handle = handle.get();
    internals->core->stop_children.emplace_back([raw_handle, internals = internals.get()] {
      stop_event_stream_child(internals->stream);
      std::optional<std::thread> stream;
      {
        std::lock_guard lock(raw_handle->event_stream_join_mutex);
        stream.swap(raw_handle->event_stream_thread);
      }
      if (stream && stream->joinable() && stream->get_id() != std::this_thread::get_id()) stream->join();
    });
    std::weak_ptr<SupervisorCore> weak = internals->core;
    // After the main window is gone the native side takes the tray back; the
    // reply is never awaited.
    handle->release_tray = [weak] {
      auto core = weak.lock();
      if (!core || core->stop_requested.load() || !core->commands) return;
      core->commands->send(CmdReleaseTray{std::nullopt, std::make_shared<std::promise<bool>>()});
    };
    handle->kick_pending_refresh = [weak] {
      if (auto core = weak.lock(); core && core->commands) kick_pending_refresh(*core);
    };
    handle->worker_start = [weak]() -> std::thread {
      auto core = weak.lock();
      if (!core) return {};
      std::optional<std::function<std::thread()>> starter;
      {
        std::lock_guard lock(core->start_mutex);
        starter.swap(core->worker_starter);
      }
      if (!starter || !*starter) return {};
      return (*starter)();
    };
    const char* stream = std::getenv("QM_TRAY_USE_EVENT_STREAM");
    handle->has_event_stream = stream == nullptr || std::strcmp(stream, "0") != 0;
    return handle;
  }

  void run_event_stream(std::shared_ptr<SupervisorHandle> handle) override {
    auto* internals = static_cast<Internals*>(handle->internals.get());
    const CommandSender commands = *internals->core->commands;
    run_event_stream_child(commands, internals->stream, internals->core->event_stream_connected);
  }

  void stop(SupervisorHandle& handle) override {
    handle.stopping = true;
    auto* internals = static_cast<Internals*>(handle.internals.get());
    auto& core = *internals->core;
    {
      std::optional<std::thread> worker;
      {
        std::lock_guard lock(handle.worker_join_mutex);
        worker.swap(handle.worker_thread);
      }
      if (worker) {
        std::lock_guard lock(core.join_mutex);
        core.worker_thread = std::move(worker);
      }
    }
    stop_supervisor(core);
  }

  SupervisorStatus read_state(SupervisorHandle& handle) override {
    auto* internals = static_cast<Internals*>(handle.internals.get());
    if (internals == nullptr || !internals->ticks) return SupervisorStatus{};
    return supervisor_status_of(read_supervisor_state(*internals->ticks));
  }
};

Internals* internals_of(const SupervisorHandle& handle) { return static_cast<Internals*>(handle.internals.get()); }

}  // namespace

std::shared_ptr<Supervisor> make_job_supervisor() { return std::make_shared<JobSupervisor>(); }

std::shared_ptr<TickContext> supervisor_ticks(const SupervisorHandle& handle) {
  auto* internals = internals_of(handle);
  return internals == nullptr ? nullptr : internals->ticks;
}

std::shared_ptr<SupervisorCore> supervisor_core(const SupervisorHandle& handle) {
  auto* internals = internals_of(handle);
  return internals == nullptr ? nullptr : internals->core;
}

}  // namespace qm::tray::supervisor
