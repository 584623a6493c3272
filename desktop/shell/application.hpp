// The webview application shell as the tray sees it: managed state by type,
// work posted to the main thread, detached tasks, named events with JSON
// payloads for the pages and native listeners, exit requests, the
// launch-at-login query and the process's own arguments. The GTK shell
// implements it; tests implement it with fakes.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/shell/managed_state.hpp"

namespace qm::tray::shell {

// The exit code with which a restart request exits; the shell starts the
// program again after the exit.
inline constexpr int kRestartExitCode = 0x7fffffff;

// One event of the event loop's life, handed to the run-event handler.
struct RunEvent {
  enum class Kind { exit, exit_requested, resumed };
  Kind kind = Kind::exit;
  // For `exit_requested`: present when the program itself asked to exit with a
  // code (a restart included), absent when the loop asks on its own (its last
  // window was destroyed).
  std::optional<int> exit_code;
  // For `exit_requested`: cancels the exit. A restart request cannot be cancelled.
  std::function<void()> prevent_exit;
};

class Application;
using RunEventHandler = std::function<void(Application&, const RunEvent&)>;

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  virtual ~Application() = default;

  // The managed state, one value per type.
  [[nodiscard]] ManagedState& state() { return m_state; }

  // Runs `task` on the main thread soon; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs `task` as a detached task of the shared asynchronous runtime.
  virtual void spawn_task(std::function<void()> task) = 0;
  // Emits `event` with `payload` to every page and to the native listeners.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  // Calls `handler` with the payload of every later `event`, for the life of
  // the application.
  virtual void listen(std::string event, std::function<void(const json::Value&)> handler) = 0;
  // Asks the event loop to exit with `code`; the run-event handler sees the
  // request first. Callable from any thread.
  virtual void exit(int code) = 0;
  // Whether the launch-at-login entry is enabled, or the error of the query.
  [[nodiscard]] virtual std::expected<bool, std::string> launch_at_login_enabled() = 0;
  // The process's own arguments, the program path first.
  [[nodiscard]] virtual const std::vector<std::string>& process_args() const = 0;

 private:
  ManagedState m_state;
};

}  // namespace qm::tray::shell
