/*
 * Decides which exits the tray accepts and ends its background work when one is. An exit request
 * that carries a code, or comes while environment_switches is non-zero, runs shut_down_tray;
 * without either it is prevented. State is looked up on every call, so an event that comes early
 * finds less and skips it.
 */
#include "desktop/tray/run_events.hpp"

#include "desktop/common/subsystems.hpp"

namespace qm::tray {

void shut_down_tray(shell::Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  if (!subsystems) return;
  subsystems->diagnostics->stop(DiagnosticsStopReason::application_exit);
  if (auto updates = app.state().get<ApplicationUpdateSupervisor>()) subsystems->application_updates->stop(*updates);
  if (auto supervisor = app.state().get<SupervisorHandle>()) subsystems->supervisor->stop(*supervisor);
  if (auto services = app.state().get<TrayServices>()) {
    subsystems->telemetry_relay->stop(*services->relay_child);
    std::shared_ptr<WakeActivation> activation;
    {
      // The pointer is copied under the mutex and the lock released before shutdown runs, so a
      // slow shutdown does not hold the mutex; the copy keeps the activation alive meanwhile.
      std::lock_guard lock(services->wake_activation->mutex);
      activation = services->wake_activation->value;
    }
    subsystems->wake_monitor->shutdown(activation.get());
  }
}

void handle_run_event(shell::Application& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit: {
      if (auto subsystems = app.state().get<Subsystems>())
        subsystems->diagnostics->stop(DiagnosticsStopReason::application_exit);
      return;
    }
    case shell::RunEvent::Kind::exit_requested: {
      const auto supervisor = app.state().get<SupervisorHandle>();
      const bool switching = supervisor && supervisor->environment_switches->load() != 0;
      if (event.exit_code.has_value() || switching) {
        shut_down_tray(app);
        return;
      }
      if (event.prevent_exit) event.prevent_exit();
      return;
    }
    case shell::RunEvent::Kind::resumed: {
      const auto updates = app.state().get<ApplicationUpdateSupervisor>();
      // Once stopped is set, a resume sends nothing.
      if (updates && !updates->stopped.load() && updates->send) (void)updates->send(kApplicationUpdateResumedCommand);
      return;
    }
  }
}

void post_tray_menu_rebuild(shell::Application& app) {
  app.post_to_main([&app] {
    if (auto subsystems = app.state().get<Subsystems>()) subsystems->tray_icon->rebuild_menu(app, false);
  });
}

}  // namespace qm::tray
