// The webview application shell on GTK 3 and WebKitGTK: a GApplication that
// is the one instance per user session (a second start forwards its
// arguments over the session bus and ends), the application's windows with
// one web view each, the invoke bridge, named events, the run events of the
// event loop, launch at login, the clipboard and message dialogs.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/application.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/invocation.hpp"
#include "desktop/shell/task_pool.hpp"
#include "desktop/shell/webview_window.hpp"

typedef struct _GApplication GApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GSimpleAction GSimpleAction;
typedef struct _GVariant GVariant;

namespace qm::tray::shell {

struct ShellConfig {
  // The D-Bus application identifier that makes the instance unique.
  std::string application_id;
  // False: no single-instance check (tests that run several shells).
  bool unique = true;
  // Link schemes of the application ("quillmesh"); a second start whose
  // arguments are the program and one such link announces it as "deep-link://new-url".
  std::vector<std::string> link_schemes;
  // The launch-at-login entry (its executable is filled in with the running program).
  AutostartEntry autostart;
  std::shared_ptr<const AssetTable> assets;
  // The application's invoke handler: true when it took the call over, false
  // for a command it does not know (the shell then rejects the call).
  std::function<bool(Application&, Invocation&)> invoke;
  // Called on the running instance for each forwarded start: its whole
  // argument list (program first) and its working directory.
  std::function<void(Application&, const std::vector<std::string>&, const std::string&)> second_instance;
  // Called for every window event.
  std::function<void(Application&, const WindowEvent&)> window_event;
  // The application's menu items: each id becomes an application action,
  // and activating one calls `menu_event` with its id.
  std::vector<std::string> menu_ids;
  std::function<void(Application&, std::string_view)> menu_event;
};

class GtkShell final : public Application, private WindowHost {
 public:
  // Creates the application and registers it on the session bus; without a
  // bus it runs as a lone instance and says so on standard error.
  [[nodiscard]] static std::unique_ptr<GtkShell> create(ShellConfig config, std::vector<std::string> args);
  ~GtkShell() override;

  // False when another instance runs already: `run` then forwards the
  // arguments to it and returns its answer.
  [[nodiscard]] bool is_primary() const { return m_primary; }
  // Runs the event loop with `handler` for its run events until an exit
  // request goes ahead; returns the exit code. Calls the handler's exit event last.
  int run(RunEventHandler handler);

  // Creates the window `spec.label`, or returns the one that exists.
  WebviewWindow& create_window(const WindowSpec& spec);
  // The window labelled `label`, or null.
  [[nodiscard]] WebviewWindow* window(std::string_view label);

  void post_to_main(std::function<void()> task) override;
  void spawn_task(std::function<void()> task) override;
  void emit(std::string_view event, const json::Value& payload) override;
  void listen(std::string event, std::function<void(const json::Value&)> handler) override;
  void exit(int code) override;
  [[nodiscard]] std::expected<bool, std::string> launch_at_login_enabled() override;
  [[nodiscard]] const std::vector<std::string>& process_args() const override { return m_args; }

  // Launch at login on or off.
  [[nodiscard]] std::expected<void, std::string> set_launch_at_login(bool enabled);
  // The clipboard's text, written and read on the main thread.
  void set_clipboard_text(const std::string& text);
  [[nodiscard]] std::optional<std::string> clipboard_text();
  // A modal question with OK and Cancel over the main window; true for OK.
  [[nodiscard]] bool confirm(const std::string& title, const std::string& message);

 private:
  GtkShell(ShellConfig config, std::vector<std::string> args);
  void invoke(Invocation& invocation) override;
  void window_event(const WindowEvent& event) override;
  void open_external(const std::string& uri) override;
  [[nodiscard]] std::string development_url() const override;
  void request_exit(std::optional<int> code);
  // Starts the program again with this one's arguments, once the
  // application's bus name is free.
  void restart();
  void forward_link(const std::vector<std::string>& args);
  static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, void* self);
  static void on_menu_action(GSimpleAction* action, GVariant* parameter, void* self);
  // Delivers the resumed run event when the system wakes from sleep (the
  // login manager's PrepareForSleep(false) on the system bus, when there is one).
  void watch_system_resume();
  void deliver_resumed();

  ShellConfig m_config;
  std::vector<std::string> m_args;
  GApplication* m_app = nullptr;
  bool m_primary = true;
  bool m_held = false;
  RunEventHandler m_run_handler;
  std::optional<int> m_exit_code;
  std::map<std::string, std::unique_ptr<WebviewWindow>, std::less<>> m_windows;
  std::mutex m_listeners_mutex;
  std::multimap<std::string, std::function<void(const json::Value&)>, std::less<>> m_listeners;
  GCancellable* m_system_bus_cancel = nullptr;
  GDBusConnection* m_system_bus = nullptr;
  unsigned m_resume_subscription = 0;
  // The stop-signal sources, removed with the shell: a loop run after it (a
  // start-up failure's dialog) must not call into a shell that is gone.
  std::vector<unsigned> m_signal_sources;
  TaskPool m_tasks;
};

// The link a forwarded start hands on: its argument list must be the program
// and one URL whose scheme is one of `schemes`.
[[nodiscard]] std::optional<std::string> forwarded_link(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& schemes);

// The scheme of a URL text ("quillmesh" for "quillmesh://x"), when it has one.
[[nodiscard]] std::optional<std::string> url_scheme(std::string_view text);

}  // namespace qm::tray::shell
