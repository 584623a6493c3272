#include "desktop/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "desktop/shell/main_loop.hpp"

namespace qm::tray::shell {

namespace {

gboolean on_stop_signal(gpointer self) {
  static_cast<GtkShell*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  if (!g_ascii_isalpha(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string lower(scheme);
  for (char& c : lower) c = g_ascii_tolower(c);
  return lower;
}

GtkShell::GtkShell(ShellConfig config, std::vector<std::string> args)
    : m_config(std::move(config)), m_args(std::move(args)) {}

std::unique_ptr<GtkShell> GtkShell::create(ShellConfig config, std::vector<std::string> args) {
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(config), std::move(args)));
  open_main_loop();
  auto make = [&shell](GApplicationFlags flags) {
    shell->m_app = g_application_new(shell->m_config.application_id.c_str(), flags);
    g_signal_connect(shell->m_app, "command-line", G_CALLBACK(on_command_line), shell.get());
    for (const auto& id : shell->m_config.menu_ids) {
      GSimpleAction* action = g_simple_action_new(id.c_str(), nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(on_menu_action), shell.get());
      g_action_map_add_action(G_ACTION_MAP(shell->m_app), G_ACTION(action));
      g_object_unref(action);
    }
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(shell->m_app), nullptr, &error)) return true;
    std::fprintf(stderr, "[quillmesh-tray] the session bus is unavailable (%s); running as a lone instance\n",
                 error == nullptr ? "unknown error" : error->message);
    if (error != nullptr) g_error_free(error);
    g_object_unref(shell->m_app);
    shell->m_app = nullptr;
    return false;
  };
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (shell->m_config.unique ? 0 : G_APPLICATION_NON_UNIQUE));
  if (!make(flags) &&
      !make(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE))) {
    return nullptr;
  }
  shell->m_primary = !g_application_get_is_remote(G_APPLICATION(shell->m_app));
  if (shell->m_primary) {
    g_application_hold(G_APPLICATION(shell->m_app));
    shell->m_held = true;
    WebviewWindow::register_scheme(shell->m_config.assets ? shell->m_config.assets
                                                          : std::make_shared<AssetTable>(built_in_assets()));
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
      shell->m_signal_sources.push_back(g_unix_signal_add(signal_number, on_stop_signal, shell.get()));
  }
  return shell;
}

GtkShell::~GtkShell() {
  for (const unsigned source : m_signal_sources) g_source_remove(source);
  if (m_system_bus_cancel != nullptr) {
    g_cancellable_cancel(m_system_bus_cancel);
    g_object_unref(m_system_bus_cancel);
  }
  if (m_system_bus != nullptr) {
    if (m_resume_subscription != 0) g_dbus_connection_signal_unsubscribe(m_system_bus, m_resume_subscription);
    g_object_unref(m_system_bus);
  }
  m_tasks.stop();
  m_windows.clear();
  if (m_app != nullptr) {
    g_signal_handlers_disconnect_by_data(m_app, this);
    g_object_unref(m_app);
  }
}

int GtkShell::run(RunEventHandler handler) {
  m_run_handler = std::move(handler);
  if (m_primary && m_run_handler) watch_system_resume();
  std::vector<char*> argv;
  for (auto& arg : m_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(m_app), static_cast<int>(m_args.size()), argv.data());
  // Nothing runs the loop from here on. What is still queued on it, or is
  // posted to it later, is dropped, so that a task waiting on the main thread
  // gets no answer and ends instead of holding up the join of the tasks.
  close_main_loop();
  if (!m_primary) return status;
  if (m_run_handler) m_run_handler(*this, RunEvent{RunEvent::Kind::exit, std::nullopt, {}});
  const int code = m_exit_code.value_or(status);
  if (code == kRestartExitCode) {
    m_tasks.stop();
    restart();
    return 0;
  }
  return code;
}

void GtkShell::restart() {
  // The application gave up its bus name when its loop ended; the new
  // instance must find it free, or it would hand its command line to this
  // one, which is on its way out. So what this process queued for the bus
  // goes out first.
  if (m_config.unique) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  const auto self = current_executable_path();
  ProcessSpec spec;
  if (self) spec.program = *self;
  spec.args.assign(m_args.begin() + (m_args.empty() ? 0 : 1), m_args.end());
  // It takes this process's place: same streams, same environment.
  spec.inherit_stdin = true;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.inherit_output = true;
  if (!self || !start_process(spec)) {
    std::fprintf(stderr, "[quillmesh-tray] the restart could not start the program again\n");
  }
}

void GtkShell::watch_system_resume() {
  m_system_bus_cancel = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SYSTEM, m_system_bus_cancel,
      [](GObject* /*source*/, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          // No system bus (or the shell is gone): no resumed events.
          if (error != nullptr) g_error_free(error);
          return;
        }
        auto* shell = static_cast<GtkShell*>(self);
        shell->m_system_bus = bus;
        shell->m_resume_subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
              gboolean sleeping = TRUE;
              if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &sleeping);
              if (!sleeping) static_cast<GtkShell*>(data)->deliver_resumed();
            },
            shell, nullptr);
      },
      this);
}

void GtkShell::deliver_resumed() {
  if (m_run_handler && !m_exit_code) m_run_handler(*this, RunEvent{RunEvent::Kind::resumed, std::nullopt, {}});
}

void GtkShell::on_menu_action(GSimpleAction* action, GVariant* /*parameter*/, void* self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->m_config.menu_event) shell->m_config.menu_event(*shell, g_action_get_name(G_ACTION(action)));
}

int GtkShell::on_command_line(GApplication* /*app*/, GApplicationCommandLine* command_line, void* self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  shell->forward_link(args);
  if (shell->m_config.second_instance) shell->m_config.second_instance(*shell, args, cwd == nullptr ? "" : cwd);
  return 0;
}

std::optional<std::string> forwarded_link(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const auto scheme = url_scheme(args[1]);
  if (!scheme) return std::nullopt;
  for (const auto& known : schemes) {
    if (*scheme == known) return args[1];
  }
  return std::nullopt;
}

void GtkShell::forward_link(const std::vector<std::string>& args) {
  if (auto link = forwarded_link(args, m_config.link_schemes)) {
    emit("deep-link://new-url", json::Value(json::Array{json::Value(*link)}));
  }
}

WebviewWindow& GtkShell::create_window(const WindowSpec& spec) {
  if (auto* existing = window(spec.label)) return *existing;
  WindowHost& host = *this;
  auto created = std::make_unique<WebviewWindow>(spec, host);
  auto& ref = *created;
  m_windows.insert_or_assign(spec.label, std::move(created));
  return ref;
}

WebviewWindow* GtkShell::window(std::string_view label) {
  const auto found = m_windows.find(label);
  if (found == m_windows.end() || found->second->destroyed()) return nullptr;
  return found->second.get();
}

void GtkShell::post_to_main(std::function<void()> task) { post_to_main_loop(std::move(task)); }

void GtkShell::spawn_task(std::function<void()> task) { m_tasks.spawn(std::move(task)); }

void GtkShell::emit(std::string_view event, const json::Value& payload) {
  post_to_main([this, name = std::string(event), payload] {
    std::vector<std::function<void(const json::Value&)>> handlers;
    {
      std::lock_guard lock(m_listeners_mutex);
      for (auto [it, end] = m_listeners.equal_range(name); it != end; ++it) handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(payload);
    for (auto& [label, window] : m_windows) {
      if (!window->destroyed()) window->deliver_event(name, payload);
    }
  });
}

void GtkShell::listen(std::string event, std::function<void(const json::Value&)> handler) {
  std::lock_guard lock(m_listeners_mutex);
  m_listeners.emplace(std::move(event), std::move(handler));
}

void GtkShell::exit(int code) {
  post_to_main([this, code] { request_exit(code); });
}

void GtkShell::request_exit(std::optional<int> code) {
  if (m_exit_code) return;
  bool prevented = false;
  if (m_run_handler) {
    m_run_handler(*this, RunEvent{RunEvent::Kind::exit_requested, code, [&prevented] { prevented = true; }});
  }
  if (prevented && code != kRestartExitCode) return;
  m_exit_code = code.value_or(0);
  if (m_held) {
    m_held = false;
    g_application_release(G_APPLICATION(m_app));
  }
  g_application_quit(G_APPLICATION(m_app));
}

std::expected<bool, std::string> GtkShell::launch_at_login_enabled() {
  return autostart_enabled(m_config.autostart.name);
}

std::expected<void, std::string> GtkShell::set_launch_at_login(bool enabled) {
  if (!enabled) return disable_autostart(m_config.autostart.name);
  AutostartEntry entry = m_config.autostart;
  if (auto self = current_executable_path()) entry.executable = *self;
  return enable_autostart(entry);
}

void GtkShell::set_clipboard_text(const std::string& text) {
  if (!ensure_display()) return;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
}

std::optional<std::string> GtkShell::clipboard_text() {
  if (!ensure_display()) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

bool GtkShell::confirm(const std::string& title, const std::string& message) {
  if (!ensure_display()) return false;
  GtkWindow* parent = nullptr;
  if (auto* main = window(kMainWindowLabel)) parent = GTK_WINDOW(main->widget());
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_OK;
}

void GtkShell::invoke(Invocation& invocation) {
  if (!m_config.invoke || !m_config.invoke(*this, invocation)) {
    invocation.reply->reject(command_not_found_message(invocation.command));
  }
}

void GtkShell::window_event(const WindowEvent& event) {
  if (m_config.window_event) m_config.window_event(*this, event);
  if (event.kind != WindowEvent::Kind::destroyed) return;
  post_to_main([this, label = event.label] {
    const auto found = m_windows.find(label);
    if (found != m_windows.end() && found->second->destroyed()) m_windows.erase(found);
    if (m_windows.empty()) request_exit(std::nullopt);
  });
}

void GtkShell::open_external(const std::string& uri) {
  ProcessSpec spec;
  spec.program = "/usr/bin/xdg-open";
  spec.args = {uri};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  if (auto pid = start_process(spec)) {
    g_child_watch_add(
        *pid, [](GPid child, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(child); }, nullptr);
  }
}

std::string GtkShell::development_url() const {
#ifndef NDEBUG
  if (auto url = non_empty_var("QM_TRAY_DEV_SERVER_URL")) {
    if (url->starts_with("http://127.0.0.1:") || url->starts_with("http://localhost:")) return *url;
  }
#endif
  return {};
}

}  // namespace qm::tray::shell
