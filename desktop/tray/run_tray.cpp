#include "desktop/tray/run_tray.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "desktop/bridge/bridge_commands.hpp"
#include "desktop/bridge/module_commands.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/bridge/window_commands.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/common/fatal_error.hpp"
#include "desktop/common/home.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/launch_intent.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/notify/attention_commands.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/notify/notification_commands.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/presentation/window_events.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/shell/main_loop.hpp"
#include "desktop/tray/run_events.hpp"
#include "desktop/tray/setup.hpp"
#include "desktop/tray/startup_failure.hpp"
#include "desktop/tray/tray_subsystems.hpp"
#include "desktop/updates/package_commands.hpp"
#include "desktop/updates/uninstall_command.hpp"
#include "desktop/updates/update_tray.hpp"
#include "desktop/views/views_commands.hpp"
#include "desktop/wake/wake_commands.hpp"

namespace qm::tray {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
  std::string failure;
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Sends what this process queued for the session bus, such as the release of
// the instance name, before the process waits on something else.
void flush_session_bus() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

}  // namespace

std::expected<AppContext, ContextFailure> build_context_on_large_stack(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, run_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) return std::unexpected(ContextFailure{true, "unable to create thread with 8MiB stack"});
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(ContextFailure{false, job.failure});
  return std::move(*job.context);
}

int run_tray(std::vector<std::string> args) {
  install_fatal_error_hook();
  // Set before anything of GLib, GTK or the web engine starts: started as an
  // AppImage (through AppRun) or from a renamed file, the tray would
  // otherwise keep its data in folders named after that file, which no
  // uninstall knows.
  g_set_prgname(kProgramName);
  if (ensure_usable_home().broken) {
    std::fputs("[quillmesh-tray] starting without a usable home directory; the panel reports one environment error\n",
               stderr);
  }

  auto context = build_context_on_large_stack([] { return build_app_context(); });
  if (!context) {
    if (context.error().thread_not_created) fatal_internal_error(context.error().message);
    std::fprintf(stderr, "[quillmesh-tray] the generated application context failed while it was created: %s\n",
                 context.error().message.c_str());
    return 101;
  }

  auto all_bodies = shell_command_bodies();
  bridge::add_bridge_command_bodies(all_bodies);
  notify::add_attention_command_bodies(all_bodies, bridge::xdg_open);
  auto clipboard_shell = std::make_shared<std::atomic<shell::GtkShell*>>(nullptr);
  notify::add_notification_command_bodies(all_bodies, notify::main_thread_clipboard(clipboard_shell));
  notify::add_cli_resolution_body(all_bodies);
  // The uninstall run reaches the main window on the main thread.
  const auto on_main_window = [clipboard_shell](std::function<void(shell::WebviewWindow&)> act) {
    auto* gtk = clipboard_shell->load();
    if (gtk == nullptr) return;
    gtk->post_to_main([gtk, act = std::move(act)] {
      if (auto* window = gtk->window(shell::kMainWindowLabel)) act(*window);
    });
  };
  updates::add_uninstall_command_body(
      all_bodies,
      updates::UninstallWindow{[on_main_window](shell::Application&) {
                                 on_main_window([](shell::WebviewWindow& window) { window.hide(); });
                               },
                               [on_main_window](shell::Application&, const std::string& script) {
                                 on_main_window([script](shell::WebviewWindow& window) { window.evaluate(script); });
                               }});
  updates::add_application_update_command_bodies(all_bodies);
  updates::add_package_update_command_bodies(
      all_bodies, updates::desktop_package_update_platform(notify::main_thread_clipboard(clipboard_shell).write));
  views::add_views_command_bodies(all_bodies);
  wake::add_wake_command_bodies(all_bodies, bridge::xdg_open);
  auto bodies = std::make_shared<const CommandBodies>(std::move(all_bodies));
  shell::ShellConfig config;
  config.application_id = context->application_id;
  config.link_schemes = context->link_schemes;
  config.autostart = shell::AutostartEntry{
      std::string(kAutostartName), context->product_name, "", {std::string(kUnattendedLaunchArg)}};
  config.assets = context->assets;
  auto modules = std::make_shared<bridge::ModuleCommandContext>(bridge::ModuleCommandContext{
      context->command_tables, {}, context->product_name, context->version, context->application_id});
  config.invoke = [bodies, modules](shell::Application& app, shell::Invocation& invocation) {
    return bridge::route_invocation(app, *bodies, *modules, invocation);
  };
  config.second_instance = handle_second_instance;
  config.window_event = handle_window_event;
  config.menu_ids = {"application-quit"};
  config.menu_event = handle_application_menu_event;
  // A link the tray was started with goes where a forwarded one goes, once setup listens for it.
  const auto start_link = shell::forwarded_link(args, context->link_schemes);
  auto shell = shell::GtkShell::create(std::move(config), std::move(args));
  if (!shell) fatal_internal_error("error while building Quillmesh tray: the application could not be registered");
  // A second start forwards its arguments to the running tray and ends with its answer.
  if (!shell->is_primary()) return shell->run(nullptr);
  clipboard_shell->store(shell.get());

  modules->send = [app = shell.get()](std::uint64_t id, json::Value message) {
    app->post_to_main([app, id, message = std::move(message)] {
      if (auto* window = app->window(shell::kMainWindowLabel)) window->evaluate(bridge::channel_script(id, message));
    });
  };
  install_tray_subsystems(*shell, std::make_shared<Subsystems>(tray_subsystems()));
  // A set-up that refuses to start (a packaged toolkit that is missing, of
  // another build or that refuses the installation) is the user's to mend, not
  // an internal fault: one line and a failing exit status, no abort.
  if (auto setup = setup_tray(*shell); !setup) {
    std::fprintf(stderr, "[quillmesh-tray] error while building Quillmesh tray: %s\n", setup.error().c_str());
    std::fflush(stderr);
    const LaunchIntent intent = classify_launch_args(shell->process_args());
    // The tray gives up its instance name before it shows why it stops: a
    // start made while the dialog is open then fails on its own instead of
    // handing its arguments to a tray that never ran its set-up.
    clipboard_shell->store(nullptr);
    shell::close_main_loop();
    shell.reset();
    flush_session_bus();
    // A start at login shows nothing and waits for no one: the line above is its record.
    if (shows_startup_failure(intent)) (void)show_startup_failure_dialog(startup_failure_text(setup.error()));
    return 1;
  }
  if (start_link) shell->emit("deep-link://new-url", json::Value(json::Array{json::Value(*start_link)}));
  const int code = shell->run(handle_run_event);
  clipboard_shell->store(nullptr);
  (void)notify::end_notification_watches(std::chrono::seconds(2));
  return code;
}

}  // namespace qm::tray
