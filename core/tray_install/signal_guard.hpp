// The install signal guard: SIGINT, SIGTERM and SIGHUP are blocked and
// waited for on a watcher thread, which rolls back an armed tray install
// before the process ends.
#pragma once

#include <string_view>

namespace qm {

// Once per process: sets the guard flag, blocks SIGINT, SIGTERM and SIGHUP in
// the calling thread (threads started later inherit the mask) and starts the
// watcher thread. Call it before other threads start.
void spawn_install_signal_guard();

// Whether `spawn_install_signal_guard` has run in this process.
[[nodiscard]] bool install_signal_guard_running();

// The watcher's body: waits for a signal; with an armed transaction it stops
// the install steps, rolls back, reports and exits with 130; without one the
// signal takes its default action.
[[noreturn]] void signal_watcher_thread();

// "HUP", "INT" or "TERM" for the guarded signals.
[[nodiscard]] std::string_view guarded_signal_name(int signal_number);

}  // namespace qm
