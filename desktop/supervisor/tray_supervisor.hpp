// The job supervisor behind the tray shell's handle: its core (the command
// channel and flags) and the shared records of its timed work, for the tray
// commands and the publishing side. Both are empty for a handle that another
// supervisor built.
#pragma once

#include <memory>

#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::supervisor {

// The records of the ticks. Their outlets and notification platform are set
// before the worker starts.
[[nodiscard]] std::shared_ptr<TickContext> supervisor_ticks(const SupervisorHandle& handle);
[[nodiscard]] std::shared_ptr<SupervisorCore> supervisor_core(const SupervisorHandle& handle);

}  // namespace qm::tray::supervisor
