/*
 * Window commands enter through with_handle, which finds the worker's handle and turns the outcome
 * into JSON or an error text. The blocking bodies send the worker a command that carries a
 * promise, wait on its future, then copy the worker's state under its lock. In the other direction
 * the worker calls back from its own thread through the functions that start puts into the inputs;
 * these look up the tray's subsystems at each call and move menu work to the main thread. The
 * handle must be in the managed state before a window command can succeed.
 */
#include "desktop/updates/update_tray.hpp"

#include <exception>
#include <future>
#include <utility>

#include "core/base/process/env_vars.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/common/fatal_error.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::updates {

namespace {

using Result = std::expected<json::Value, std::string>;
using StateResult = std::expected<ApplicationUpdateProjection, std::string>;

constexpr const char* kUnavailable = "application update supervisor is unavailable";
constexpr const char* kStopping = "application update supervisor is stopping";
constexpr const char* kCheckNotStarted = "application update check could not start";

// Sends a request that answers success or a failure message and waits for it.
StateResult request_with_result(const ApplicationUpdateHandle& handle, bool apply, bool enabled, const char* dropped) {
  // Sending also refuses once a stop is requested; asking first lets the caller get the stopping
  // text instead of the unavailable one.
  if (application_updates_stopping(handle)) return std::unexpected(std::string(kStopping));
  // Ownership of the promise passes into the command, so no reference stays here. If the command
  // is destroyed unanswered, the promise goes with it and get() below throws instead of blocking
  // for good.
  auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = reply->get_future();
  ApplicationUpdateCommand command = apply ? ApplicationUpdateCommand(ApplyCommand{std::move(reply)})
                                           : ApplicationUpdateCommand(SetPreferenceCommand{enabled, std::move(reply)});
  if (!send_application_update_command(handle, std::move(command))) {
    return std::unexpected(std::string(kUnavailable));
  }
  std::optional<std::string> failure;
  try {
    // Waits without a time limit for the worker's thread, so this must not run on that thread: it
    // would wait for itself.
    failure = answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(dropped));
  }
  // The reply is inverted: an empty optional means success, a text is the failure to pass on.
  if (failure) return std::unexpected(std::move(*failure));
  // An update handed to the restart needs no further check: the tray is exiting.
  ApplicationUpdateProjection after = snapshot_application_update_state(handle);
  if (after.health == "restarting-for-update") return after;
  // True means that no check ran. The request itself has already succeeded by then, but the caller
  // still gets an error because there is no fresh state to show.
  if (request_application_update_check(handle)) return std::unexpected(std::string(kCheckNotStarted));
  return snapshot_application_update_state(handle);
}

// The JSON passes a UTF-8 check before it is answered, so a projection that fails it reaches the
// window as an error text and not as a value.
Result projection_answer(const StateResult& state) {
  if (!state) return std::unexpected(state.error());
  auto checked = json::check_utf8(application_update_projection_json(*state));
  if (!checked) return std::unexpected(checked.error().message);
  return application_update_projection_json(*state);
}

// Runs one command body with the handle, mapping an abnormal end to `task_failed`.
template <typename Body>
Result with_handle(const CommandCall& call, const char* task_failed, Body body) {
  const auto handle = call.app.state().get<ApplicationUpdateHandle>();
  if (!handle) return std::unexpected(std::string(kUnavailable));
  // A dropped command is already handled inside the blocking bodies; what arrives here is another
  // standard exception, answered with the fixed text and not with its own message.
  try {
    return projection_answer(body(*handle));
  } catch (const std::exception&) {
    return std::unexpected(std::string(task_failed));
  }
}

// Gives up without an icon, during an uninstall, or while the renderer has claimed the tray. A
// missing supervisor handle does not prevent the refresh.
void request_tray_menu_refresh(shell::Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  const auto services = app.state().get<TrayServices>();
  if (!subsystems || !subsystems->tray_icon) return;
  if (services && services->uninstall_in_progress->load()) return;
  if (const auto handle = app.state().get<SupervisorHandle>()) {
    if (const auto core = supervisor::supervisor_core(*handle); core && core->renderer_claimed.load()) return;
  }
  // Publishing happens on the worker's thread, so the rebuild is posted to the main one. The
  // posted function looks the subsystems up again because the icon may be gone by the time it
  // runs.
  app.post_to_main([&app] {
    const auto held = app.state().get<Subsystems>();
    const auto shared = app.state().get<TrayServices>();
    if (held && held->tray_icon) held->tray_icon->rebuild_menu(app, shared && shared->window_unavailable->load());
  });
}

// Worker::persist calls this after the shared state and the state file have been updated. The exit
// request stays last, so that the window event and the menu refresh are issued before it.
void publish_application_update_state(shell::Application& app, const ApplicationUpdateProjection& projection) {
  app.emit("application-update-projection", application_update_projection_json(projection));
  request_tray_menu_refresh(app);
  if (projection.health == "restarting-for-update") app.exit(0);
}

std::string app_host() {
#if defined(QM_TEST_HOOKS)
  // An empty variable counts as unset and falls through to the production origin.
  if (auto host = env_var("QM_TRAY_TEST_APP_HOST"); host && !host->empty()) return *host;
#endif
  std::string_view origin = kProductionServerOrigin;
  const auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  return std::string(origin);
}

// Holds no state of its own. What start creates lives in the returned supervisor object and in the
// application's managed state, and stop works from that object alone.
class TrayApplicationUpdates final : public ApplicationUpdates {
 public:
  std::shared_ptr<ApplicationUpdateSupervisor> start(Application& app, const std::string& version,
                                                     const std::string& build_sha, ApplicationUpdateTiming timing,
                                                     std::shared_ptr<SupervisorHandle> /*supervisor*/) override {
    ApplicationUpdateInputs inputs;
    inputs.running_version = version;
    inputs.running_build_sha = build_sha;
    inputs.state_dir = resolve_state_dir();
    inputs.commands = make_cli_update_commands(inputs.state_dir);
    inputs.timing = std::move(timing);
    // This and the callbacks below capture the application by reference and run on the worker's
    // thread, so the application must outlive that thread.
    inputs.safe_point = [&app] { return tray_update_safe_point(app); };
    inputs.publish = [&app](const ApplicationUpdateProjection& projection) {
      publish_application_update_state(app, projection);
    };
    inputs.present_notice = [&app](UpdateNoticeKind kind, const ApplicationUpdateProjection& projection) {
      const auto subsystems = app.state().get<Subsystems>();
      if (!subsystems || !subsystems->attention) return;
      const UpdateNoticeText text = update_notice_text(kind, projection);
      subsystems->attention->notify(app, text.title, text.body, "application_updates", false);
    };
    inputs.record_diagnostic = [&app] {
      const auto subsystems = app.state().get<Subsystems>();
      // Component native, operation update, code update_failed.
      if (subsystems && subsystems->diagnostics)
        subsystems->diagnostics->record_event(DiagnosticSignal{SignalComponent::native, 8, 14, {}, {}, {}});
    };
    // The host is worked out once here and copied into the function, which the network watcher's
    // thread then calls repeatedly.
    inputs.probe_app_host = [host = app_host()] { return probe_app_host(host); };

    auto handle = start_application_updates(std::move(inputs));
    app.state().manage(handle);
    auto updates = std::make_shared<ApplicationUpdateSupervisor>();
    // The two functions below hold the handle weakly, so keeping a copy of them does not keep the
    // worker alive. Once the handle is gone, sending answers false and the snapshot falls back to
    // the initial projection.
    const std::weak_ptr<ApplicationUpdateHandle> weak = handle;
    // The command number is ignored: each call asks for a check and returns without waiting for
    // it.
    updates->send = [weak](int /*command*/) {
      const auto held = weak.lock();
      return held && send_application_update_command(*held, RequestCheckCommand{});
    };
    updates->snapshot_projection = [weak] {
      const auto held = weak.lock();
      return application_update_projection_json(held ? snapshot_application_update_state(*held)
                                                     : initial_application_update_projection());
    };
    updates->internals = handle;
    return updates;
  }

  // The cast is unchecked, so internals must hold what start stored there. With no internals, just
  // the flag is set.
  void stop(ApplicationUpdateSupervisor& updates) override {
    updates.stopped = true;
    if (auto handle = std::static_pointer_cast<ApplicationUpdateHandle>(updates.internals)) {
      stop_application_updates(*handle);
    }
  }
};

}  // namespace

bool request_application_update_check(const ApplicationUpdateHandle& handle) {
  if (application_updates_stopping(handle)) return true;
  auto reply = std::make_shared<std::promise<void>>();
  auto done = reply->get_future();
  // While an uninstall holds the worker, it answers this command at once without running a check,
  // and the result is then false as well.
  if (!send_application_update_command(handle, CheckCommand{std::move(reply)})) return true;
  try {
    done.get();
  } catch (const std::future_error&) {
    return true;
  }
  return false;
}

StateResult check_application_updates_blocking(const ApplicationUpdateHandle& handle) {
  if (request_application_update_check(handle)) return std::unexpected(std::string(kCheckNotStarted));
  return snapshot_application_update_state(handle);
}

StateResult apply_application_update_blocking(const ApplicationUpdateHandle& handle) {
  return request_with_result(handle, true, false, "application update apply was dropped");
}

StateResult set_application_updates_blocking(const ApplicationUpdateHandle& handle, bool enabled) {
  return request_with_result(handle, false, enabled, "application update preference was dropped");
}

void add_application_update_command_bodies(CommandBodies& bodies) {
  bodies.set("tray_check_application_updates", [](const CommandCall& call) -> Result {
    return with_handle(call, "application update check task failed", [](const ApplicationUpdateHandle& handle) {
      return check_application_updates_blocking(handle);
    });
  });
  bodies.set("tray_apply_application_update", [](const CommandCall& call) -> Result {
    return with_handle(call, "application update apply task failed",
                       [](const ApplicationUpdateHandle& handle) { return apply_application_update_blocking(handle); });
  });
  bodies.set("tray_set_application_updates", [](const CommandCall& call) -> Result {
    const bool enabled = call.boolean("enabled");
    return with_handle(call, "application update preference task failed", [enabled](const ApplicationUpdateHandle& h) {
      return set_application_updates_blocking(h, enabled);
    });
  });
}

// The worker asks this right before an automatic apply; an apply requested from the window does
// not consult it.
bool tray_update_safe_point(shell::Application& app) {
  const auto handle = app.state().get<SupervisorHandle>();
  const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
  const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
  const auto services = app.state().get<TrayServices>();
  if (core && core->renderer_claimed.load()) return false;
  // A skills check in flight.
  if (core && core->skills_check_running.load()) return false;
  if (ticks && ticks->in_flight_update_count.load() != 0) return false;
  if (services && services->counter->load() != 0) return false;
  // Absent parts are skipped in the tests above, but here a missing supervisor or a state with tag
  // 0 means not safe.
  if (!ticks || supervisor::read_supervisor_state(*ticks).tag == 0) return false;
  if (!services) return true;
  std::shared_ptr<WakeActivation> activation;
  {
    // The lock covers just the copy of the shared pointer, which keeps the activation alive for
    // the tests that follow.
    std::lock_guard lock(services->wake_activation->mutex);
    activation = services->wake_activation->value;
  }
  const auto* context = wake::wake_context_of(activation.get());
  if (context == nullptr) return true;
  if (context->terminal_opening->load()) return false;
  auto state = context->activation->lock();
  // Without this lock idleness cannot be read, so failing to get it is treated as fatal and not as
  // a yes or no.
  if (!state) fatal_internal_error("wake activation lock");
  const auto& wake = **state;
  return wake.pending_approvals.empty() && wake.live_launches.empty() && wake.deferred_wakes.empty() &&
         wake.pending_settlements.empty();
}

std::shared_ptr<ApplicationUpdates> make_tray_application_updates() {
  return std::make_shared<TrayApplicationUpdates>();
}

}  // namespace qm::tray::updates
