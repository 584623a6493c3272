// Posting work to the GLib main loop of the main thread, from any thread.
#pragma once

#include <functional>

namespace qm::tray::shell {

// Runs `task` once on the main loop, soon; callable from any thread.
void post_to_main_loop(std::function<void()> task);

}  // namespace qm::tray::shell
