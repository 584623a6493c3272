/*
 * Builds the main window on first need and afterwards finds the same one again by its label. A new
 * window is made hidden, fitted with its minimum size, header bar and signal handlers, and only
 * then shown if the caller wants it. The supervisor's window-shown flag is written from two sides:
 * by the map, unmap and destroy handlers, and ahead of them when the window is about to be shown.
 * When no window can be made, the failure is reported and the tray goes on. These functions call
 * GTK directly, so they belong on its main thread.
 */
#include "desktop/presentation/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray {

namespace {

constexpr std::string_view kTitle = "Quillmesh";

// A test hook: the web view's creation fails with this reason word.
std::optional<std::string> forced_failure() {
#if defined(QM_TEST_HOOKS)
  const char* value = std::getenv("QM_TRAY_TEST_WEBVIEW_FAILURE");
#else
  const char* value = nullptr;  // test builds only
#endif
  // An empty variable counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  // Earlier stages of a load are ignored; each finished load writes the marker again.
  if (event == WEBKIT_LOAD_FINISHED) write_renderer_smoke_marker(*static_cast<std::string*>(data));
}

void attach_smoke_marker(GtkWidget* window, const std::string& path) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  // Only a web view that is the window's direct child is found; otherwise no marker is ever
  // written.
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return;
  // The connection owns the copied path: GLib calls the deleter when the handler goes away, so the
  // string lives exactly as long as it can be used.
  g_signal_connect_data(
      child, "load-changed", G_CALLBACK(on_load_changed), new std::string(path),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

// Keeps the supervisor's window-shown flag with the window's map state; the
// flag is looked up each time, so a window outliving the supervisor is fine.
void on_map_changed(GtkWidget* widget, gpointer data) {
  // The handlers keep a plain pointer, so the application must outlive the window.
  auto& app = *static_cast<Application*>(data);
  if (auto supervisor = app.state().get<SupervisorHandle>())
    supervisor->window_shown->store(gtk_widget_get_mapped(widget));
}

void on_window_gone(GtkWidget* /*widget*/, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  if (auto supervisor = app.state().get<SupervisorHandle>()) supervisor->window_shown->store(false);
}

void track_window_shown(GtkWidget* window, Application& app) {
  // Connected after the default handlers, so the mapped state has already changed when the handler
  // reads it.
  g_signal_connect_after(window, "map", G_CALLBACK(on_map_changed), &app);
  g_signal_connect_after(window, "unmap", G_CALLBACK(on_map_changed), &app);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_gone), &app);
}

void install_header_bar(GtkWidget* window) {
  const gchar* current = gtk_window_get_title(GTK_WINDOW(window));
  const std::string title = current != nullptr ? current : std::string(kTitle);
  GtkWidget* bar = gtk_header_bar_new();
  // Names before the colon go to the left and those after it to the right, so all three buttons
  // sit on the right whatever the desktop's own layout. The bar needs "visible" set because GTK 3
  // widgets start hidden.
  g_object_set(bar, "decoration-layout", ":minimize,maximize,close", "title", title.c_str(), "visible", TRUE,
               "show-close-button", TRUE, nullptr);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
}

}  // namespace

shell::WebviewWindow* main_webview(Application& app) {
  // An application that is not a GtkShell gives null here, the same answer as a missing window or
  // one without a widget.
  auto* shell = dynamic_cast<shell::GtkShell*>(&app);
  if (shell == nullptr) return nullptr;
  auto* window = shell->window(shell::kMainWindowLabel);
  if (window == nullptr || window->widget() == nullptr) return nullptr;
  return window;
}

void write_renderer_smoke_marker(const std::string& path) { (void)write_file_atomic(path, kRendererSmokeMarker); }

void report_main_window_failure(Application& app, std::string_view reason) {
  // Each later step checks its own subsystem, so one that is absent does not keep the others from
  // reporting.
  const auto subsystems = app.state().get<Subsystems>();
  if (subsystems && subsystems->diagnostics) {
    DiagnosticSignal signal;
    signal.component = kDiagnosticComponentNative;
    signal.operation = kDiagnosticOperationRenderer;
    signal.code = kDiagnosticCodeStartupFailed;
    set_signal_area(signal, kShellSignalArea);
    subsystems->diagnostics->record_event(signal);
  }
  const std::string line =
      "[quillmesh-tray] code=WebviewCreateFailed reason=" + std::string(reason) + "; tray stays up without a UI\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Set before the menu is rebuilt, so that a rebuild reading the flag finds the new state.
  if (auto services = app.state().get<TrayServices>()) services->window_unavailable->store(true);
  if (subsystems && subsystems->tray_icon) subsystems->tray_icon->rebuild_menu(app, true);
  if (subsystems && subsystems->attention) {
    subsystems->attention->notify(
        app, "Quillmesh tray is running without its window",
        "The window renderer failed to start; tray menu actions still work. The error was logged to stderr.",
        "auth_system_blocking", false);
  }
}

void create_main_window(Application& app, bool show) {
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) return;
  auto* shell = dynamic_cast<shell::GtkShell*>(&app);
  shell::WebviewWindow* window = main_webview(app);
  if (window == nullptr) {
    if (auto reason = forced_failure()) {
      report_main_window_failure(app, *reason);
      return;
    }
    if (shell == nullptr) {
      report_main_window_failure(app, "runtime");
      return;
    }
    shell::WindowSpec spec;
    spec.label = std::string(shell::kMainWindowLabel);
    spec.title = std::string(kTitle);
    spec.width = 900;
    spec.height = 700;
    // Hidden at first, so the size hints, the title bar and the map handlers are in place before
    // the window is first mapped.
    spec.visible = false;
    spec.path = "/index.html";
    window = &shell->create_window(spec);
    GtkWidget* widget = window->widget();
    if (widget == nullptr) {
      report_main_window_failure(app, "other");
      return;
    }
    GdkGeometry hints{};
    hints.min_width = 800;
    hints.min_height = 560;
    // Only the minimum size is flagged as valid, so the zeros in the other hint fields have no
    // effect.
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    install_header_bar(widget);
    track_window_shown(widget, app);
    if (const char* marker = std::getenv("QM_TRAY_RENDERER_SMOKE_MARKER"); marker != nullptr) {
      attach_smoke_marker(widget, marker);
    }
  }
  if (!show) return;
  // Shown from now on: the map that follows confirms it, and a notice the
  // worker raises meanwhile already counts the window as in front.
  if (auto supervisor = app.state().get<SupervisorHandle>()) supervisor->window_shown->store(true);
  if (GtkWidget* widget = window->widget()) {
    // There is no GdkWindow before the widget is realized, so a window that has never been shown
    // can skip the restore.
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      gtk_window_deiconify(GTK_WINDOW(widget));
    }
  }
  window->show();
  window->focus();
}

}  // namespace qm::tray
