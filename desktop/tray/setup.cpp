/*
 * Brings the tray up in one fixed sequence in setup_tray, and supplies the timings, tool paths and
 * restart confirmation that the sequence uses. Results flow forward: the wake activation goes into
 * TrayServices and the supervisor, the restored attention state into the menu, and the supervisor
 * into application updates and the first publication. Other code reaches the managed objects
 * through app.state(), so their order matters. A registration failure of the packaged toolkit does
 * not end setup; it is carried along and reported in later steps.
 */
#include "desktop/tray/setup.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <system_error>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/attention/engine.hpp"
#include "desktop/common/fatal_error.hpp"
#include "desktop/common/handshake.hpp"
#include "desktop/common/home.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/launch_intent.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/presentation/messages.hpp"
#include "desktop/presentation/renderer_watchdog.hpp"
#include "desktop/presentation/window_events.hpp"

namespace qm::tray {

namespace {

// Adds no newline, so the text passed in has to carry its own.
void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Stores `thread` in `slot` under `mutex`, detaching a thread stored before.
void store_thread(std::mutex& mutex, std::optional<std::thread>& slot, std::thread thread) {
  std::lock_guard lock(mutex);
  // Assigning to a std::thread that is still joinable calls std::terminate, so the old thread has
  // to be let go before the move below.
  if (slot && slot->joinable()) slot->detach();
  slot = std::move(thread);
}

// Returns a raw 64-bit random number, not a bounded delay, so whoever uses it must reduce it to a
// range. The engine is thread_local, which lets several threads call this without a lock; each one
// seeds its own engine on first use.
std::uint64_t jitter_ms() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// `real`, or in a test build the whole seconds that the variable `name`
// holds: a test that must see a poll, or a hung read end, does not wait as
// long as users do.
std::chrono::seconds test_switched(const char* name, std::chrono::seconds real) {
#if defined(QM_TEST_HOOKS)
  // A variable holding 2 gives two seconds; 0, a negative number or no number at all falls through
  // to `real`.
  if (const auto count = env_whole_number(name); count && *count > 0) return std::chrono::seconds(*count);
#else
  (void)name;
#endif
  return real;
}

// stat follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined counts as absent.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Text of nothing but whitespace comes back as nullopt, the same as no text, so callers need one
// test to choose their default. For " /x " the first kept index is 1 and the last is 2, so
// substr(1, 2) gives "/x".
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto first = text->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(" \t\r\n\f\v");
  return text->substr(first, last - first + 1);
}

}  // namespace

// The seconds are matched to the struct's fields by position and share one type, so two swapped
// values would still compile. Only the first and the third can be shortened by a variable, and
// only in a test build.
SupervisorTiming supervisor_timing() {
  using std::chrono::seconds;
  return SupervisorTiming{jitter_ms,
                          {test_switched("QM_TRAY_TEST_POLL_SECONDS", seconds(30)), seconds(900),
                           test_switched("QM_TRAY_TEST_READ_TIMEOUT_SECONDS", seconds(15)), seconds(300), seconds(5),
                           seconds(300), seconds(3)}};
}

// The clock is handed over as a function and is wall time, which can jump when the system clock is
// set. The durations are positional here too: 21600 seconds is six hours and 3600 is one.
ApplicationUpdateTiming application_update_timing() {
  using std::chrono::seconds;
  return ApplicationUpdateTiming{[] { return std::chrono::system_clock::now(); },
                                 jitter_ms,
                                 {seconds(21600), seconds(900), seconds(20), seconds(300), seconds(60), seconds(3600)}};
}

// Gathers the folders in which agent tools are looked for, from `home` and the process
// environment. A variable that is set replaces its default under `home` and is not added to it.
// The final search path is worked out last, from the fields filled before it.
ToolEnvironment tool_environment_for_home(const std::string& home, AgentRuntimes& runtimes) {
  ToolEnvironment env;
  env.home = home;
  if (auto apps = non_empty_var("QM_TRAY_APPLICATIONS_DIR")) {
    // The value is taken as one folder, not split as a list, and both default folders are dropped.
    env.application_dirs = {*apps};
  } else {
    env.application_dirs = {"/Applications", home + "/Applications"};
  }
  if (auto path = env_var("PATH")) env.path_dirs = split_path_variable(*path, false);
  auto codex = non_empty_utf8_var("CODEX_HOME");
  env.codex_home = codex ? *codex : home + "/.codex";
  auto hermes = trimmed(non_empty_utf8_var("HERMES_HOME"));
  // With home "/home/u" and HERMES_HOME set to two spaces, trimmed gives nullopt and the result is
  // "/home/u/.hermes".
  env.hermes_home = hermes ? *hermes : home + "/.hermes";
  auto openclaw = trimmed(non_empty_utf8_var("OPENCLAW_STATE_DIR"));
  env.openclaw_state_dir = openclaw ? *openclaw : home + "/.openclaw";
  env.pnpm_home = non_empty_var("PNPM_HOME");
  env.appdata = non_empty_var("APPDATA");
  env.local_appdata = non_empty_var("LOCALAPPDATA");
  // search_path reads the environment built so far, including the folders split from PATH, and its
  // result replaces them. A field set after this line would not be seen by it.
  env.path_dirs = runtimes.search_path(env);
  return env;
}

// Without a usable home there is no base for the default folders, so the caller gets nullopt
// instead of paths built on an empty string.
std::optional<ToolEnvironment> agent_tool_environment(AgentRuntimes& runtimes) {
  const auto& home = ensure_usable_home();
  if (!home.home) return std::nullopt;
  return tool_environment_for_home(*home.home, runtimes);
}

// Answers a pending restart request by writing its request id, with the running version and build,
// to completed-restart.json. It writes nothing unless the pending file matches both. False means
// either that no request matched or that the write failed; setup_tray ignores the difference. The
// atomic write keeps a reader from seeing half a file.
bool confirm_restart_handshake(const std::string& state_dir, const std::string& version, const std::string& build_sha) {
  const std::string dir = state_dir + "/application-updates";
  const auto request_id = matching_pending_handshake(dir + "/pending-restart.json", version, build_sha);
  if (!request_id) return false;
  json::Object completed;
  completed.push_back("build_sha", json::Value(build_sha));
  completed.push_back("request_id", *request_id);
  completed.push_back("schema", json::Value(1));
  completed.push_back("version", json::Value(version));
  return write_file_atomic(dir + "/completed-restart.json", json::write_compact(json::Value(std::move(completed))))
      .has_value();
}

std::expected<void, std::string> setup_tray(shell::Application& app) {
  return setup_tray(app, SetupInputs{resolve_state_dir(), ensure_usable_home().home});
}

// Returns an error for missing subsystems, a failed preflight, or a menu or icon that could not be
// made, in each case before the supervisor is built. Later failures do not come back this way: a
// missing worker starter or an event stream thread that cannot start ends in fatal_internal_error,
// and a missing tray host monitor is passed over. Several callbacks and threads keep a reference
// to `app`, so it must outlive them.
std::expected<void, std::string> setup_tray(shell::Application& app, const SetupInputs& inputs) {
  const auto subsystems = app.state().get<Subsystems>();
  if (!subsystems) return std::unexpected(std::string("the tray's subsystems are not installed"));
  const Subsystems& s = *subsystems;

  // The attention notifications' texts come from the message resource.
  attention::set_attention_message_lookup(
      [](std::string_view id, const attention::AttentionMessageCounts& counts) -> std::optional<std::string> {
        MessageArgs args;
        for (const auto& [name, count] : counts) args.emplace(std::string(name), static_cast<std::int64_t>(count));
        return localize_message(id, args);
      });

  // 1. Watchdog state.
  app.state().manage(std::make_shared<DiagnosticsWatchdog>());

  // 2. Diagnostics settings, only with a data directory, a valid release name and a state directory.
  const auto data_dir = application_data_dir(inputs.home);
  const auto& state_dir = inputs.state_dir;
  const std::string release = release_name();
  // If one of the three is missing, the diagnostics settings are left uninstalled and setup goes
  // on without a message.
  if (data_dir && is_valid_release_name(release) && state_dir) {
    s.diagnostics->install_settings(DiagnosticsSettings{
        *data_dir + "/diagnostics-v1", *state_dir, release,
        [&app](bool enabled) { set_renderer_watchdog_enabled(app, enabled, run_diagnostics_watchdog); }});
  }

  // 3. Packaged toolkit.
  auto preflight = s.desktop_install->run_preflight(app);
  // The result has two layers: an outer error ends setup, while a value that holds text is a
  // registration failure the tray survives. That text is kept for steps 7 and 13; an empty value
  // means success.
  if (!preflight) return std::unexpected(preflight.error());
  const std::optional<std::string> registration_failure = *preflight;
  if (registration_failure)
    write_stderr("[quillmesh-tray] packaged toolkit registration failed; the tray will continue\n");

  // 4. Audit.
  s.audit_log->append(state_dir, TrayAuditKind::of(TrayAuditKind::Kind::TrayReady));

  // 5. Agent runtimes.
  if (state_dir) {
    if (inputs.home) {
      const ToolEnvironment env = tool_environment_for_home(*inputs.home, *s.agent_runtimes);
      // A failed registration goes to the audit log only, and setup carries on.
      if (auto registered = s.agent_runtimes->register_detected(*state_dir + "/runtimes.json", env); !registered) {
        s.audit_log->append(state_dir, TrayAuditKind::runtime_registration_failed(registered.error()));
      }
    }
  }

  // 6. Wake activation.
  auto wake = s.wake_monitor->start(state_dir);

  // 7. Tray services.
  auto services = std::make_shared<TrayServices>();
  // Written without the mutex because `services` is still local. Once manage() below has published
  // it, shut_down_tray can read the activation and takes the mutex to do so.
  services->wake_activation->value = wake;
  s.telemetry_relay->start(*services->relay_child);
  if (registration_failure) {
    {
      std::lock_guard lock(services->toolkit_notice->mutex);
      services->toolkit_notice->value = registration_failure;
    }
    // The first-run screen reads the failure as the last convergence error.
    if (const auto convergence = app.state().get<notify::CliConvergence>()) {
      std::lock_guard lock(convergence->mutex);
      convergence->error = registration_failure;
    }
  }
  app.state().manage(services);

  // 8. Attention state.
  const std::optional<std::string> attention_path =
      data_dir ? std::optional<std::string>(*data_dir + "/attention-state.json") : std::nullopt;
  auto attention = s.attention->restore(attention_path);

  // 9 and 10. Tray menu and icon.
  if (auto menu = s.tray_icon->build_menu(app, false, SupervisorStatus{}, attention); !menu) {
    return std::unexpected(menu.error());
  }
  if (auto icon = s.tray_icon->create_icon(app, TrayIconSpec{"quillmesh-tray", "Quillmesh \u2014 checking Skills"});
      !icon) {
    return std::unexpected(icon.error());
  }

  // 11. Supervisor, its worker started exactly once.
  auto supervisor =
      s.supervisor->build(app, SupervisorInputs{supervisor_timing(), attention_path, state_dir, wake, "quillmesh"});
  // Published before the worker starts, so the supervisor can already be found in the state while
  // the worker runs, and an exit request can read its environment_switches.
  app.state().manage(supervisor);
  // A start that opens the window counts it as in front from the first poll
  // on: an outage notice the worker raises before the window has mapped
  // waits for the window's own word instead of repeating what it will show.
  const LaunchStep launch = run_launch_step(app, first_run_marker_path(data_dir));
  if (launch.decision == WindowDecision::open) supervisor->window_shown->store(true);
  {
    std::optional<std::function<std::thread()>> start;
    {
      std::lock_guard lock(supervisor->worker_start_mutex);
      // The swap takes the starter out and leaves nullopt behind, so a second attempt would find
      // nothing and end in the fatal error below. The starter itself runs after the lock is
      // released, so worker_start_mutex is not held while the thread is created.
      start.swap(supervisor->worker_start);
    }
    if (!start || !*start) fatal_internal_error("skills supervisor worker should start once");
    store_thread(supervisor->worker_join_mutex, supervisor->worker_thread, (*start)());
  }

  // 12. Event stream.
  if (supervisor->has_event_stream) {
    try {
      std::thread stream([runner = s.supervisor, supervisor] {
        (void)thread_names::name_this_thread(thread_names::kEventStream);
        // A failure of the stream ends the stream, not the tray.
        try {
          // An exception that left the thread's function would call std::terminate and take the
          // whole process with it.
          runner->run_event_stream(supervisor);
        } catch (...) {
          write_stderr("quillmesh-tray: the event stream ended with an error\n");
        }
      });
      store_thread(supervisor->event_stream_join_mutex, supervisor->event_stream_thread, std::move(stream));
    } catch (const std::system_error&) {
      fatal_internal_error("event stream thread should start");
    }
  }

  // 13. Toolkit notice, after the worker and the stream have started.
  if (registration_failure) {
    s.attention->notify(app, "Quillmesh toolkit needs attention",
                        "The tray could not activate its packaged toolkit. Run quillmesh doctor, then remove the "
                        "conflicting toolkit path or reinstall.",
                        "auth_system_blocking", true);
  }

  // 14. Restart hand-shake.
  if (state_dir) (void)confirm_restart_handshake(*state_dir, app_version(), app_build_sha());

  // 15. Application updates.
  app.state().manage(
      s.application_updates->start(app, app_version(), app_build_sha(), application_update_timing(), supervisor));

  // 16 and 17. Launch step and window.
  write_stderr(launch.line);
  if (launch.decision == WindowDecision::open) {
    s.main_window->create(app, true);
  } else if (state_dir && is_regular_file(*state_dir + "/application-updates/pending-handshake.json")) {
    // A start that opens no window still gets a hidden one when pending-handshake.json exists.
    // That is a different file from the pending-restart.json checked in step 14.
    s.main_window->create(app, false);
  }

  // 18. Tray host monitor; setup goes on without it when it cannot start.
  try {
    std::thread([&app, host = s.tray_host, services_copy = *services] {
      (void)thread_names::name_this_thread(thread_names::kTrayHostMonitor);
      // The thread is detached and may outlive this call, so it works on its own copy of the
      // services instead of the local pointer.
      host->watch(app, services_copy);
    }).detach();
  } catch (const std::system_error&) {
  }

  // 19. Deep links.
  app.listen("deep-link://new-url", [&app, sessions = s.agent_sessions](const json::Value& payload) {
    // run_tray emits the link the tray was started with right after setup_tray returns, so this
    // listener has to be registered before then or that link would reach no one.
    sessions->handle_deep_link_urls(app, payload);
  });

  // 20. First publication.
  s.skills_view->publish_check_result(app, *services, s.supervisor->read_state(*supervisor), false);
  return {};
}

}  // namespace qm::tray
