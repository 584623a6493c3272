/*
 * Gives the bridge's commands access to the main window and lets other threads put a yes-or-no
 * question to the main thread. A lookup installed in the managed state takes precedence over the
 * GTK shell's own window. The adapter stores only the shell and asks it for the window again in
 * each method, so a window that has gone makes queries answer false and requests do nothing.
 */
#include "desktop/bridge/main_webview.hpp"

#include <gtk/gtk.h>

#include <future>

#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray::bridge {

namespace {

// The shell's window, looked up afresh on every call so that a destroyed
// window is never touched.
class ShellMainWebview final : public MainWebview {
 public:
  explicit ShellMainWebview(shell::GtkShell& shell) : m_shell(shell) {}
  bool usable() override { return window() != nullptr; }
  bool is_visible() override { return gtk() != nullptr && gtk_widget_get_visible(gtk()); }
  bool is_focused() override { return gtk() != nullptr && gtk_window_is_active(GTK_WINDOW(gtk())); }
  bool is_minimized() override {
    // A widget that is not realized yet has no GDK window and counts as not minimized.
    GdkWindow* surface = gtk() == nullptr ? nullptr : gtk_widget_get_window(gtk());
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  void unminimize() override {
    if (gtk() != nullptr) gtk_window_deiconify(GTK_WINDOW(gtk()));
  }
  void show() override {
    if (auto* w = window()) w->show();
  }
  void focus() override {
    if (auto* w = window()) w->focus();
  }
  void request_attention() override {
    if (gtk() != nullptr) gtk_window_set_urgency_hint(GTK_WINDOW(gtk()), TRUE);
  }
  void destroy() override {
    if (gtk() != nullptr) gtk_widget_destroy(gtk());
  }

 private:
  shell::WebviewWindow* window() { return m_shell.window(shell::kMainWindowLabel); }
  GtkWidget* gtk() {
    auto* w = window();
    return w == nullptr ? nullptr : w->widget();
  }
  shell::GtkShell& m_shell;
};

}  // namespace

std::shared_ptr<MainWebview> main_webview(shell::Application& app) {
  // An installed lookup has the last word: its null is returned without trying the shell.
  if (auto lookup = app.state().get<MainWebviewLookup>(); lookup && lookup->find) return lookup->find(app);
  auto* shell = dynamic_cast<shell::GtkShell*>(&app);
  if (shell == nullptr || shell->window(shell::kMainWindowLabel) == nullptr) return nullptr;
  // The adapter keeps a reference to the shell, so the shell must outlive it.
  return std::make_shared<ShellMainWebview>(*shell);
}

bool ask_main_thread(shell::Application& app, std::function<bool()> query, bool fallback) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  app.post_to_main([answer, query = std::move(query)] { answer->set_value(query()); });
  // From here only the posted closure owns the promise. If it is destroyed without running, the
  // promise breaks and `get` throws, which gives `fallback`; with this reference still held, `get`
  // would wait forever.
  answer.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

}  // namespace qm::tray::bridge
