#include "desktop/shell/main_loop.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::tray::shell {

namespace {

using Task = std::function<void()>;

// The tasks queued on the loop and not yet begun, each with its source, so
// that closing the loop can destroy them.
struct Queue {
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<Task*, guint> waiting;
};

Queue& queue() {
  static Queue* const instance = new Queue;  // outlives every thread that posts
  return *instance;
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  {
    std::lock_guard lock(queue().mutex);
    queue().waiting.erase(task);
  }
  (*task)();
  return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  // Dropped at once when the loop is closed; the unique_ptr frees it after
  // the lock, so that what its captures do as they go may post again.
  if (q.closed) return;
  // Always queued, also from the main thread itself: the task runs after the
  // caller's own work, never inside it.
  Task* raw = owned.release();
  q.waiting.emplace(raw, g_idle_add_full(G_PRIORITY_DEFAULT, run_task, raw, destroy_task));
}

void open_main_loop() {
  std::lock_guard lock(queue().mutex);
  queue().closed = false;
}

void close_main_loop() {
  std::vector<guint> sources;
  {
    std::lock_guard lock(queue().mutex);
    queue().closed = true;
    for (const auto& [task, source] : queue().waiting) sources.push_back(source);
    queue().waiting.clear();
  }
  // Removing a source destroys its task outside the lock.
  for (const guint source : sources) g_source_remove(source);
}

}  // namespace qm::tray::shell
