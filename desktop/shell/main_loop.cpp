#include "desktop/shell/main_loop.hpp"

#include <glib.h>

#include <memory>

namespace qm::tray::shell {

void post_to_main_loop(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  // Always queued, also from the main thread itself: the task runs after the
  // caller's own work, never inside it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace qm::tray::shell
