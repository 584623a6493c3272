// The main window as the bridge's commands use it: queries and requests that
// run on the main thread, and a lookup that tests can replace.
#pragma once

#include <functional>
#include <memory>

#include "desktop/shell/application.hpp"

namespace qm::tray::bridge {

// The window labelled "main". Every call must run on the main thread.
class MainWebview {
 public:
  virtual ~MainWebview() = default;
  [[nodiscard]] virtual bool usable() = 0;
  [[nodiscard]] virtual bool is_visible() = 0;
  [[nodiscard]] virtual bool is_focused() = 0;
  [[nodiscard]] virtual bool is_minimized() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  // Asks the desktop to draw the user's attention to the window (informational).
  virtual void request_attention() = 0;
  virtual void destroy() = 0;
};

// Installed as managed state, replaces the shell's own lookup (tests).
struct MainWebviewLookup {
  std::function<std::shared_ptr<MainWebview>(shell::Application&)> find;
};

// The main window while it exists and is usable, else null. Main thread only.
[[nodiscard]] std::shared_ptr<MainWebview> main_webview(shell::Application& app);

// Runs `query` on the main thread and waits for its answer; `fallback` when
// the main thread does not run it.
[[nodiscard]] bool ask_main_thread(shell::Application& app, std::function<bool()> query, bool fallback);

}  // namespace qm::tray::bridge
