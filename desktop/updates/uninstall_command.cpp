/*
 * Wires the uninstall run to the live tray. One command handler fills a set of ports with lambdas
 * over the application's services and passes them to `run_app_uninstall`, which decides when each
 * one is called. Most lambdas refer to the handler's locals, so the ports must not be used after
 * it returns. The cleanup itself is a job on the supervisor's worker, for whose answer the handler
 * waits. The outcome goes back to the page as the JSON form of a command-line run, failures as
 * text.
 */
#include "desktop/updates/uninstall_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <utility>
#include <variant>

#include "core/base/process/env_vars.hpp"
#include "core/release/install_ownership.hpp"
#include "core/state/state_dir.hpp"
#include "core/uninstall/application_data.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/bridge/worker_wait.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/updates/desktop_install.hpp"
#include "desktop/updates/uninstall_run.hpp"
#include "desktop/updates/update_worker.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::updates {

namespace {

using Fail = std::unexpected<std::string>;

// Follows symbolic links, so a link to an executable file counts. One execute bit of the three is
// enough: mode 0744 passes and 0644 does not. A directory fails even with its execute bits set.
bool tool_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The ownership check expects an errno number. The lookup gives no reason that is kept here, so
// every failure is reported as ENOENT.
std::expected<std::string, int> running_executable() {
  auto path = current_executable_path();
  if (!path) return std::unexpected(ENOENT);
  return std::move(*path);
}

// The returned context comes from the activation that `keep` holds, so the caller's shared pointer
// must live as long as the context is used. The mutex covers only the copying of that pointer;
// suspending and resuming run without it. Callers take null as nothing to do.
const wake::WakeRuntimeContext* wake_context(const TrayServices& services, std::shared_ptr<WakeActivation>& keep) {
  {
    std::lock_guard lock(services.wake_activation->mutex);
    keep = services.wake_activation->value;
  }
  return wake::wake_context_of(keep.get());
}

void suspend_wake_activation(const TrayServices& services) {
  std::shared_ptr<WakeActivation> activation;
  if (const auto* context = wake_context(services, activation)) wake::suspend_wake_activation(*context);
}

void resume_wake_activation(const TrayServices& services) {
  std::shared_ptr<WakeActivation> activation;
  if (const auto* context = wake_context(services, activation)) wake::resume_wake_activation(*context);
}

// Queues the uninstall on the supervisor's worker and blocks for the answer. A program that exited
// with a nonzero code is still a result, returned with its output for the caller to judge; only a
// job without an exit becomes an error.
std::expected<CliRunOutput, std::string> run_uninstall_job(shell::Application& app, const std::string& digest,
                                                           bool accept) {
  auto core = bridge::find_supervisor_core(app);
  if (!core) return Fail(std::string("skills supervisor is unavailable"));
  // Checked before anything is queued: the page must hold the lease, the worker must be running,
  // and `commands` must exist because the send below dereferences it.
  if (!bridge::renderer_holds_lease(*core) || bridge::worker_ended(*core) || !core->commands) {
    return Fail(std::string("the renderer does not own the tray"));
  }
  supervisor::CliJob job;
  job.kind = supervisor::CliJobKind::UninstallApply;
  job.digest = digest;
  job.accept = accept;
  std::optional<supervisor::CliJobOutput> output;
  try {
    // Shared ownership keeps the promise valid for a callback that runs after this function has
    // stopped waiting.
    auto reply = std::make_shared<std::promise<supervisor::CliJobOutput>>();
    auto answer = reply->get_future();
    core->commands->send(supervisor::CmdRunJob{
        std::move(job), [reply](supervisor::CliJobOutput out) { reply->set_value(std::move(out)); }});
    // Leaves the callback as the only owner. If the command is destroyed unanswered, the promise
    // breaks and the future becomes ready, where a reference kept here would leave it pending.
    reply.reset();
    output = bridge::wait_for_worker(*core, answer);
  } catch (const std::exception&) {
    return Fail(std::string("uninstall task failed"));
  }
  // A worker that ended meanwhile never took the job: the window no longer
  // holds a tray that can run it.
  if (!output) {
    return Fail(
        std::string(bridge::worker_ended(*core) ? "the renderer does not own the tray" : "uninstall task was dropped"));
  }
  if (const auto* exited = std::get_if<supervisor::JobExited>(&*output)) {
    return CliRunOutput{exited->exit_code, exited->stdout_text, exited->stderr_text};
  }
  if (std::holds_alternative<supervisor::JobDeadlineExceeded>(*output)) {
    return Fail(std::string("quillmesh uninstall timed out"));
  }
  if (std::holds_alternative<supervisor::JobCanceled>(*output)) {
    return Fail(std::string("quillmesh uninstall was canceled"));
  }
  return Fail(std::string("failed to spawn quillmesh"));
}

// Success is judged by the state read back at the end, not by the removal's own result. An entry
// that is already off is left alone and passes.
std::expected<void, std::string> disable_launch_at_login(shell::Application& app) {
  auto enabled = app.launch_at_login_enabled();
  if (!enabled) return Fail("could not inspect launch at login: " + enabled.error());
  if (*enabled) {
    if (auto disabled = shell::disable_autostart(std::string(kAutostartName)); !disabled) {
      return Fail("could not disable launch at login: " + disabled.error());
    }
  }
  auto again = app.launch_at_login_enabled();
  if (!again) return Fail("could not verify launch-at-login cleanup: " + again.error());
  if (*again) return Fail(std::string("launch at login remains enabled; the application was kept for retry"));
  return {};
}

std::expected<json::Value, std::string> begin_app_uninstall(const CommandCall& call, const UninstallWindow& window) {
  // The destructive command answers only the application's own main window.
  if (call.webview_label != "main") return Fail(std::string("the renderer does not own the tray"));
  shell::Application& app = call.app;
  const auto services = app.state().get<TrayServices>();
  const auto subsystems = app.state().get<Subsystems>();

  UninstallPorts ports;
  ports.ownership.state_dir = resolve_state_dir();
  ports.ownership.system_install_dir = system_installation_state_dir();
  ports.ownership.running_executable = running_executable;
  ports.ownership.appimage_env = env_var("APPIMAGE");
  ports.ownership.appdir_env = env_var("APPDIR");
  ports.ownership.tool_present = tool_present;
  ports.tray.pid = ::getpid();
  // An unresolved path becomes an empty string here; the run has its own check that refuses to
  // hand over an empty tray path.
  ports.tray.executable = running_executable().value_or(std::string());
  // The same folders a purge from the terminal removes.
  ports.tray.native_paths = tray_application_data_dirs();
  ports.temporary_dir = uninstall_handoff::temporary_directory();
  // Without the tray services the flag is null, which the run answers with an error before it
  // calls any port.
  ports.in_progress = services ? services->uninstall_in_progress.get() : nullptr;
  // The supervisor is left running, because the uninstall job that follows is sent to it; `finish`
  // stops it.
  ports.stop_background = [&] {
    if (subsystems && subsystems->diagnostics) subsystems->diagnostics->stop(DiagnosticsStopReason::withdrawn);
    if (subsystems && subsystems->telemetry_relay && services)
      subsystems->telemetry_relay->stop(*services->relay_child);
    if (services) suspend_wake_activation(*services);
    // The application update worker writes its state into the directory the
    // cleanup removes: a write landing meanwhile changes a planned target or
    // is found as a remnant, and the removal is given back after it changed
    // files. A check in progress ends first.
    if (auto updates = app.state().get<ApplicationUpdateHandle>()) hold_application_updates(*updates);
    if (window.hide) window.hide(app);
  };
  ports.run_job = [&app](const std::string& digest, bool accept) { return run_uninstall_job(app, digest, accept); };
  ports.disable_launch_at_login = [&app] { return disable_launch_at_login(app); };
  ports.clear_web_storage = [&] {
    if (window.evaluate) window.evaluate(app, std::string(kClearStorageScript));
  };
  // The run also calls this when it gives up before `stop_background`, so each step may meet a
  // service that was never stopped.
  ports.resume = [&] {
    if (auto updates = app.state().get<ApplicationUpdateHandle>()) release_application_updates(*updates);
    if (services) resume_wake_activation(*services);
    if (subsystems && subsystems->telemetry_relay && services) {
      subsystems->telemetry_relay->start(*services->relay_child);
    }
    if (subsystems && subsystems->main_window) {
      // The window is created on the main thread, possibly after this handler has returned. `main`
      // is therefore captured by value, and `app` refers to the application itself rather than to
      // a local.
      app.post_to_main([&app, main = subsystems->main_window] { main->create(app, true); });
    }
  };
  ports.finish = [&] {
    if (auto handle = app.state().get<SupervisorHandle>(); handle && subsystems && subsystems->supervisor) {
      subsystems->supervisor->stop(*handle);
    }
    if (subsystems && subsystems->telemetry_relay && services)
      subsystems->telemetry_relay->stop(*services->relay_child);
    app.exit(0);
  };
  auto output = run_app_uninstall(ports, call.text("planDigest"), call.boolean("acceptRemnants"));
  if (!output) return Fail(std::move(output.error()));
  // The result is written as text and parsed again, so the page gets exactly the keys that the
  // serializer writes.
  auto parsed = json::parse(serialize_cli_run_output(*output));
  if (!parsed) return Fail(std::string("uninstall task failed"));
  return std::move(*parsed);
}

}  // namespace

// The window callbacks move into the registered closure and live as long as it does. Either may be
// unset; the ports test them before calling.
void add_uninstall_command_body(CommandBodies& bodies, UninstallWindow window) {
  bodies.set("tray_begin_app_uninstall",
             [window = std::move(window)](const CommandCall& call) { return begin_app_uninstall(call, window); });
  // Only the Windows build has a platform uninstaller to start.
  bodies.set("tray_launch_windows_uninstaller", [](const CommandCall&) -> std::expected<json::Value, std::string> {
    return Fail(std::string("The Windows uninstaller is available only on Windows."));
  });
}

}  // namespace qm::tray::updates
