// Wake activation in the supervisor worker's loop: the wake tick on every
// turn and, in each due rooms tick, the joined-rooms read followed by the
// watcher and activation passes.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::wake {

// The worker hooks with wake activation for the shell's `activation`; the
// plain hooks when it is not wake activation's. `watcher` and its lock
// belong to the supervisor and outlive the hooks.
[[nodiscard]] std::shared_ptr<supervisor::WorkerHooks> make_wake_worker_hooks(
    std::shared_ptr<tray::WakeActivation> activation, std::mutex& watcher_lock, supervisor::WakeWatcherState& watcher);

}  // namespace qm::tray::wake
