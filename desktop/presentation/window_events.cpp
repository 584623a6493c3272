#include "desktop/presentation/window_events.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "core/base/process/env_vars.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/presentation/main_window.hpp"
#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray {

void quit_application(Application& app) {
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) return;
  app.exit(0);
}

void handle_application_menu_event(Application& app, std::string_view id) {
  if (id == "application-quit") quit_application(app);
}

void release_tray_after_window_destroyed(SupervisorHandle& supervisor) {
  if (supervisor.stopping.load()) return;
  supervisor.renderer_hand_off->store(true);
  if (supervisor.release_tray) supervisor.release_tray();
}

namespace {

// Each close of the main window starts a new release wait; a wait that ends
// after a later close, or with the window shown again, does nothing.
std::uint64_t g_close_generation = 0;

// The setup actions running for the page.
std::atomic<int> g_setup_actions{0};

struct ReleaseWait {
  Application* app;
  std::uint64_t generation;
};

gboolean on_release_due(gpointer data) {
  const auto* wait = static_cast<const ReleaseWait*>(data);
  if (wait->generation != g_close_generation) return G_SOURCE_REMOVE;
  Application& app = *wait->app;
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) {
    return G_SOURCE_REMOVE;
  }
  shell::WebviewWindow* main = main_webview(app);
  if (main == nullptr || main->is_visible()) return G_SOURCE_REMOVE;
  // The page awaits a setup action's result; the wait starts again when it ends.
  if (setup_action_running()) return G_SOURCE_REMOVE;
  std::fputs("[quillmesh-tray] window closed a while; its web view is let go until the window opens again\n", stderr);
  // Destroying the window ends its web view and the page's web process; the
  // destruction hands the tray back to the native icon and menu, and the next
  // open builds the window afresh.
  gtk_widget_destroy(main->widget());
  // What the web view freed goes back to the system rather than staying in
  // this process's heap.
  (void)malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

SetupActionHold::SetupActionHold(Application& app) : m_app(app) { g_setup_actions.fetch_add(1); }

SetupActionHold::~SetupActionHold() {
  if (g_setup_actions.fetch_sub(1) != 1) return;
  Application& app = m_app;
  app.post_to_main([&app] {
    if (setup_action_running()) return;
    shell::WebviewWindow* main = main_webview(app);
    if (main != nullptr && !main->destroyed() && !main->is_visible()) schedule_main_window_release(app);
  });
}

bool setup_action_running() { return g_setup_actions.load() > 0; }

std::chrono::milliseconds window_release_delay() {
#if defined(QM_TEST_HOOKS)
  // A test build's switch shortens the wait.
  if (const auto ms = env_whole_number("QM_TRAY_TEST_WINDOW_RELEASE_MS")) return std::chrono::milliseconds(*ms);
#endif
  return kWindowReleaseDelay;
}

void schedule_main_window_release(Application& app) {
  const std::uint64_t generation = ++g_close_generation;
  const auto delay = window_release_delay();
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), on_release_due,
                     new ReleaseWait{&app, generation}, [](gpointer data) { delete static_cast<ReleaseWait*>(data); });
}

void handle_window_event(Application& app, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      if (event.prevent_close) event.prevent_close();
      auto* shell = dynamic_cast<shell::GtkShell*>(&app);
      if (shell == nullptr) return;
      shell::WebviewWindow* main = main_webview(app);
      shell::WebviewWindow* target =
          main != nullptr && main->label() == event.label ? main : shell->window(event.label);
      if (target == nullptr) return;
      target->hide();
      if (target == main) schedule_main_window_release(app);
      return;
    }
    case shell::WindowEvent::Kind::destroyed:
      if (event.label != shell::kMainWindowLabel) return;
      if (auto supervisor = app.state().get<SupervisorHandle>()) release_tray_after_window_destroyed(*supervisor);
      return;
  }
}

void set_renderer_watchdog_enabled(Application& app, bool enabled, const WatchdogBody& body) {
  app.emit("tray-diagnostics-enabled", json::Value(enabled));
  const auto watchdog = app.state().get<DiagnosticsWatchdog>();
  if (!watchdog) return;
  const std::uint64_t generation = watchdog->generation.fetch_add(1) + 1;
  watchdog->enabled.store(enabled);
  if (!enabled || !body) return;
  try {
    std::thread([&app, body, generation] {
      (void)thread_names::name_this_thread(thread_names::kWindowDiagnostic);
      body(app, generation);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace qm::tray
