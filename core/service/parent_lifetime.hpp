// The parent-lifetime watch of long-running children of the desktop
// application: the process ends when its parent goes away.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Records the parent process id and starts a detached thread named
// "parent-lifetime" that ends the process with status 0 as soon as the parent
// id changes (checked every 250 ms), or at once when it is below 2. Returns
// an error text only when the thread cannot be started.
[[nodiscard]] std::optional<std::string> spawn_parent_lifetime_watch();

}  // namespace qm
