// The body of the quillmesh-tray program: the fatal-error hook, the home
// check, the shell with the tray's handlers, the application context built
// on a thread of its own, setup and the event loop.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/bridge/app_context.hpp"

namespace qm::tray {

// Runs the tray with the process's arguments (program first); returns the exit status.
int run_tray(std::vector<std::string> args);

// Runs `build` on a thread with an 8 MiB stack and waits for it: the context,
// or an error text when the thread could not be created ("unable to create
// thread with 8MiB stack") or `build` failed (its message).
struct ContextFailure {
  bool thread_not_created = false;
  std::string message;
};
[[nodiscard]] std::expected<AppContext, ContextFailure> build_context_on_large_stack(
    const std::function<AppContext()>& build);

}  // namespace qm::tray
