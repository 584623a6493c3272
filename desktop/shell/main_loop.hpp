// Posting work to the GLib main loop of the main thread, from any thread.
#pragma once

#include <functional>

namespace qm::tray::shell {

// Runs `task` once on the main loop, soon; callable from any thread. Once the
// loop has closed, the task is destroyed unrun instead: a thread waiting on
// its answer sees a broken promise rather than waiting for ever.
void post_to_main_loop(std::function<void()> task);

// The main loop takes tasks again: an application is about to run it. Open
// until the first close.
void open_main_loop();

// The main loop has ended and will not run again: every task still queued on
// it is destroyed unrun, and so is every task posted until it opens again.
// Called on the main thread.
void close_main_loop();

}  // namespace qm::tray::shell
