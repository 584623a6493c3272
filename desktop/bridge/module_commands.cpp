/*
 * Routes the page's calls and carries out the module commands, those named
 * `plugin:module|command`. A module call is first checked against the permission tables, then
 * copied into a task that runs it and answers its reply once. Window commands hop to the main
 * thread and wait there for an answer, while named programs run as child processes whose two pipes
 * are read until both end. A streamed program answers with its process id and reports its output
 * later through the event channel.
 */
#include "desktop/bridge/module_commands.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "desktop/bridge/main_webview.hpp"
#include "desktop/bridge/named_commands.hpp"
#include "desktop/bridge/test_trace.hpp"
#include "desktop/bridge/tray_resources.hpp"
#include "desktop/common/home.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/presentation/window_events.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::bridge {

namespace {

using Result = std::expected<json::Value, std::string>;

// Null means either that the arguments are no object or that the key is absent, so callers need
// one test for both.
const json::Value* arg(const shell::Invocation& invocation, std::string_view key) {
  return invocation.args.is_object() ? invocation.args.find(key) : nullptr;
}

void answer(shell::Reply& reply, Result result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(std::move(result).error());
  }
}

// The request of an `execute` or `spawn` call, or the error text.
std::expected<NamedCommandRequest, std::string> named_request(const shell::Invocation& invocation) {
  const auto* program = arg(invocation, "program");
  // A missing program or an argument that is not a text is an error, while `args` that is no
  // array, or a `sidecar` that is no boolean, is ignored and leaves the request's default.
  if (program == nullptr || !program->is_string()) return std::unexpected(std::string("missing the program name"));
  NamedCommandRequest request;
  request.program = program->as_string();
  if (const auto* args = arg(invocation, "args"); args != nullptr && args->is_array()) {
    for (const auto& value : args->as_array()) {
      if (!value.is_string()) return std::unexpected(std::string("every argument must be a text"));
      request.args.push_back(std::string(value.as_string()));
    }
  }
  if (const auto* options = arg(invocation, "options"); options != nullptr && options->is_object()) {
    if (const auto* sidecar = options->find("sidecar"); sidecar != nullptr && sidecar->is_bool()) {
      request.sidecar = sidecar->as_bool();
    }
  }
  return request;
}

// Reads both pipes of `child` line by line until both end, then reaps it.
// `line` gets (stderr?, text without its line feed); returns the wait status.
int stream_child(PipedChild& child, const std::function<void(bool, std::string)>& line) {
  // Index 0 is standard output and 1 is standard error throughout. Each pipe has its own
  // unfinished line, so text from the two never mixes within a line.
  std::string pending[2];
  int fds[2] = {child.stdout_pipe.get(), child.stderr_pipe.get()};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  char buffer[16384];
  // Both pipes are watched together: waiting on one alone would let the child fill the other and
  // block, and neither side would go on.
  while (open[0] || open[1]) {
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    // `polls` holds only the pipes still open, and `which` maps back: once standard output has
    // ended, `polls[0]` is standard error and `which[0]` is 1.
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      polls[count] = pollfd{fds[i], POLLIN, 0};
      which[count++] = i;
    }
    if (::poll(polls, count, -1) < 0) {
      // A signal only interrupts the wait. On another error the reading stops, but the child is
      // still reaped below.
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t p = 0; p < count; ++p) {
      // Any event leads to a read, not just `POLLIN`: a closed pipe may report only a hang-up, and
      // the read then returns 0 and marks the end.
      if (polls[p].revents == 0) continue;
      const int i = which[p];
      const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open[i] = false;
        // Text after the last line feed is still handed out as a line when the pipe ends.
        if (!pending[i].empty()) line(i == 1, std::exchange(pending[i], {}));
        continue;
      }
      pending[i].append(buffer, static_cast<std::size_t>(got));
      // One read may hold several lines or part of one: `ab\ncd` hands out `ab` and keeps `cd`,
      // and a following `e\n` completes `cde`.
      for (auto feed = pending[i].find('\n'); feed != std::string::npos; feed = pending[i].find('\n')) {
        line(i == 1, pending[i].substr(0, feed));
        pending[i].erase(0, feed + 1);
      }
    }
  }
  int status = 0;
  // Reaping comes after the pipes have ended, so the callback has had the output before the status
  // is known.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One of the two members is null: exit status 3 gives `code` 3 and a null `signal`, while death by
// signal 9 gives a null `code` and `signal` 9.
json::Value terminated_payload(int status) {
  json::Object payload;
  payload.push_back("code", WIFEXITED(status) ? json::Value(WEXITSTATUS(status)) : json::Value(nullptr));
  payload.push_back("signal", WIFSIGNALED(status) ? json::Value(WTERMSIG(status)) : json::Value(nullptr));
  return json::Value(std::move(payload));
}

json::Value channel_message(std::string_view event, json::Value payload) {
  json::Object message;
  message.push_back("event", json::Value(event));
  message.push_back("payload", std::move(payload));
  return json::Value(std::move(message));
}

// Starts the resolved named command; the OS error text when it cannot start.
std::expected<PipedChild, std::string> start_named(const ResolvedNamedCommand& resolved, const json::Value& options) {
  ProcessSpec spec;
  spec.program = resolved.program;
  spec.args = resolved.args;
  spec.env = named_command_environment(options, current_environment(), supervisor::resolve_cli_environment());
  auto child = spawn_piped_process(spec);
  // The error is an errno value, turned into the system's text for the page.
  if (!child) return std::unexpected(std::string(std::strerror(child.error())));
  return std::move(*child);
}

Result run_named(shell::Application& app, const ModuleCommandContext& context, const shell::Invocation& invocation,
                 const std::vector<json::Value>& scope, bool streamed) {
  // Tested before anything is resolved or started, so no new program starts once the uninstall
  // flag is set.
  if (auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) {
    return std::unexpected(std::string("Quillmesh uninstall is in progress"));
  }
  auto request = named_request(invocation);
  if (!request) return std::unexpected(request.error());
  auto resolved = resolve_named_command(scope, *request);
  if (!resolved) return std::unexpected(resolved.error());
  const json::Value options = arg(invocation, "options") != nullptr ? *arg(invocation, "options") : json::Value();
  if (!streamed) {
    auto child = start_named(*resolved, options);
    if (!child) return std::unexpected(child.error());
    std::string out;
    std::string err;
    // `stream_child` strips the line feeds, so each line gets one back. Output that ends without a
    // line feed therefore comes back with one.
    const int status =
        stream_child(*child, [&](bool is_stderr, std::string text) { (is_stderr ? err : out) += text + "\n"; });
    json::Object result = terminated_payload(status).as_object();
    // Converted once the whole output is collected, since JSON text must be valid UTF-8 and a
    // program may write any bytes.
    result.push_back("stdout", json::Value(lossy_utf8(out)));
    result.push_back("stderr", json::Value(lossy_utf8(err)));
    return json::Value(std::move(result));
  }
  // The channel is checked before the start, so a call without a usable id leaves no process
  // running.
  const auto* channel = arg(invocation, "onEvent");
  if (channel == nullptr || !channel->to_u64()) return std::unexpected(std::string("missing the event channel"));
  const std::uint64_t id = *channel->to_u64();
  auto child = start_named(*resolved, options);
  if (!child) return std::unexpected(child.error());
  // Read before the child is moved into the shared owner.
  const pid_t pid = child->pid;
  auto owned = std::make_shared<PipedChild>(std::move(*child));
  // The detached thread holds the child, a copy of `send` and the id, and no reference to this
  // call, which returns at once. Events can go out before the page has the process id.
  std::thread([owned, send = context.send, id] {
    const int status = stream_child(*owned, [&](bool is_stderr, std::string text) {
      if (send) send(id, channel_message(is_stderr ? "Stderr" : "Stdout", json::Value(lossy_utf8(text))));
    });
    // `Terminated` is the last event, because `stream_child` returns only after it has handed out
    // the lines and reaped the child.
    if (send) send(id, channel_message("Terminated", terminated_payload(status)));
  }).detach();
  return json::Value(static_cast<std::int64_t>(pid));
}

// Window requests run on the main thread; the call waits for their answer.
Result window_command(shell::Application& app, std::string_view command) {
  const std::string name(command);
  auto result = std::make_shared<std::promise<Result>>();
  auto future = result->get_future();
  // Each path through this closure must set the result exactly once: a second `set_value` would
  // throw. The queries therefore return after answering, and the plain requests share the null
  // answer at the end.
  app.post_to_main([&app, name, result] {
    auto window = main_webview(app);
    if (!window || !window->usable()) {
      result->set_value(std::unexpected(std::string("the main window is not open")));
      return;
    }
    if (name == "show") {
      window->show();
    } else if (name == "hide") {
      // `MainWebview` has no hide request, so this goes to the GTK shell's window directly.
      if (auto* gtk = dynamic_cast<shell::GtkShell*>(&app)) {
        if (auto* w = gtk->window(shell::kMainWindowLabel)) {
          w->hide();
          // The page hides its window on a close request: the web view is let
          // go some time after, as after a close from the window's own button.
          schedule_main_window_release(app);
        }
      }
    } else if (name == "set_focus") {
      window->focus();
    } else if (name == "is_visible") {
      result->set_value(json::Value(window->is_visible()));
      return;
    } else if (name == "is_focused") {
      result->set_value(json::Value(window->is_focused()));
      return;
    } else if (name == "is_minimized") {
      result->set_value(json::Value(window->is_minimized()));
      return;
    } else {
      result->set_value(std::unexpected("plugin:window|" + name + " is not available in this build yet"));
      return;
    }
    result->set_value(json::Value(nullptr));
  });
  // Leaves the closure as the only owner of the promise, so that a closure dropped unrun ends the
  // wait with an error, as in `ask_main_thread`.
  result.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the main window did not answer"));
  }
}

// Shared by all calls and atomic because module commands run in separate tasks. The first id
// handed out is 1.
std::atomic<std::uint64_t> g_listener_ids{0};

// Goes through the modules in turn. A command that its module's block does not answer falls
// through to the error at the end, which names both module and command.
Result run_module(shell::Application& app, const ModuleCommandContext& context, const shell::Invocation& invocation,
                  std::string_view module, std::string_view command, const std::vector<json::Value>& scope) {
  if (module == "window") return window_command(app, command);
  if (module == "app") {
    if (command == "version") return json::Value(context.version);
    if (command == "name") return json::Value(context.product_name);
    if (command == "identifier") return json::Value(context.identifier);
    if (command == "shell_version") return json::Value(context.version);
    if (command == "supports_multiple_windows") return json::Value(true);
  }
  if (module == "event") {
    if (command == "listen") return json::Value(++g_listener_ids);
    if (command == "unlisten") return std::expected<json::Value, std::string>(std::in_place);
    if (command == "emit" || command == "emit_to") {
      const auto* event = arg(invocation, "event");
      if (event == nullptr || !event->is_string()) return std::unexpected(std::string("missing the event name"));
      const auto* payload = arg(invocation, "payload");
      // A missing payload is sent as null, so listeners still get the event.
      app.emit(event->as_string(), payload == nullptr ? json::Value(nullptr) : *payload);
      return std::expected<json::Value, std::string>(std::in_place);
    }
  }
  if (module == "process" && command == "exit") {
    const auto* code = arg(invocation, "code");
    // No `code` means exit status 0, and so does a code that cannot be read as an integer.
    const auto value = code == nullptr ? std::optional<std::int64_t>(0) : code->to_i64();
    app.exit(static_cast<int>(value.value_or(0)));
    return std::expected<json::Value, std::string>(std::in_place);
  }
  if (module == "autostart") {
    if (command == "is_enabled") {
      auto enabled = app.launch_at_login_enabled();
      if (!enabled) return std::unexpected(enabled.error());
      return json::Value(*enabled);
    }
    auto* gtk = dynamic_cast<shell::GtkShell*>(&app);
    if (gtk == nullptr) return std::unexpected(std::string("launch at login is unavailable"));
    // Only `enable` gives true here; `disable` takes the same path with false.
    auto changed = gtk->set_launch_at_login(command == "enable");
    if (!changed) return std::unexpected(changed.error());
    return std::expected<json::Value, std::string>(std::in_place);
  }
  if (module == "image" || module == "menu" || module == "tray" || module == "resources") {
    bool handled = false;
    auto result = run_tray_resource_command(app, module, command, invocation.args, handled);
    // When `handled` is still false the result is ignored and the call ends in the common error
    // below.
    if (handled) return result;
  }
  if (module == "path" && command == "resolve_directory") {
    const auto* directory = arg(invocation, "directory");
    // The home directory can be asked for by name or by number. The number is compared by its
    // text, so it must be written exactly as `21`.
    const bool home =
        directory != nullptr &&
        ((directory->is_string() && (directory->as_string() == "home" || directory->as_string() == "Home")) ||
         (directory->is_number() && directory->as_number().text == "21"));
    if (!home) return std::unexpected(std::string("only the home directory can be resolved"));
    const auto& usable = ensure_usable_home();
    if (!usable.home) return std::unexpected(std::string("the home directory is unavailable"));
    return json::Value(*usable.home);
  }
  if (module == "shell" && (command == "execute" || command == "spawn")) {
    // `spawn` streams its output through the channel, while `execute` waits and returns all of it.
    return run_named(app, context, invocation, scope, command == "spawn");
  }
  return std::unexpected("plugin:" + std::string(module) + "|" + std::string(command) +
                         " is not available in this build yet");
}

}  // namespace

bool route_invocation(shell::Application& app, const CommandBodies& bodies, const ModuleCommandContext& context,
                      shell::Invocation& invocation) {
  // Comes first, so an invocation that the trace takes reaches neither the permission check nor a
  // command body.
  if (trace_invocation(app, invocation)) return true;
  if (is_module_command(invocation.command)) {
    // Module commands skip the page test below because their permission check gets the window
    // label and the origin itself.
    dispatch_module_command(app, context, invocation,
                            CallOrigin{invocation.webview_label, invocation.webview_label, invocation.local_origin});
    return true;
  }
  // Both conditions must hold: the main window showing a page that is not local is refused, and so
  // is a local page in another window.
  if (invocation.command.starts_with("tray_") &&
      (invocation.webview_label != shell::kMainWindowLabel || !invocation.local_origin)) {
    invocation.reply->reject("this page may not call native commands");
    return true;
  }
  return dispatch_tray_command(app, bodies, invocation);
}

bool is_module_command(std::string_view command) {
  // `plugin:window|show` passes; `plugin:window` has no bar and goes on as an ordinary command
  // name.
  return command.starts_with("plugin:") && command.find('|') != std::string_view::npos;
}

std::string channel_script(std::uint64_t id, const json::Value& message) {
  json::Object detail;
  detail.push_back("id", json::Value(id));
  detail.push_back("message", message);
  // The id and the message are written as JSON, which the script reads as an object literal, so
  // the page gets them in the event's `detail`.
  return "window.dispatchEvent(new CustomEvent(" + json::quote(kChannelEventName) +
         ", {detail: " + json::write_compact(json::Value(std::move(detail))) + "}));";
}

void dispatch_module_command(shell::Application& app, const ModuleCommandContext& context,
                             shell::Invocation& invocation, const CallOrigin& origin) {
  const std::string key = invocation.command;
  // Without tables there is no scope, so every module call is refused. A scope that is present but
  // empty still counts as allowed.
  auto scope = context.tables ? check_module_call(*context.tables, key, origin) : std::nullopt;
  if (!scope) {
    invocation.reply->reject(key + " not allowed for this window and origin");
    return;
  }
  const auto bar = key.find('|');
  // 7 is the length of `plugin:`. In `plugin:window|show` the bar is at 13, so the module is the 6
  // characters from 7, `window`, and the command starts at 14, `show`.
  const std::string module = key.substr(7, bar - 7);
  const std::string command = key.substr(bar + 1);
  // The task may run after this function has returned, so it gets its own copy of the invocation
  // and of the context. The application is held by reference and must outlive the task.
  auto call = std::make_shared<shell::Invocation>(invocation);
  app.spawn_task([&app, context, call, module, command, scope = std::move(*scope)] {
    answer(*call->reply, run_module(app, context, *call, module, command, scope));
  });
}

}  // namespace qm::tray::bridge
