#include "core/base/fs/background_removal.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {

namespace {

// Never destroyed: the worker is detached and may still wait on these while
// the static destructors run at exit.
struct RemovalQueue {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::function<void()>> pending;
  bool running = false;  // the worker is inside a removal
  bool started = false;
};

// Whether anything was ever queued: a command that queued nothing, nearly
// every one, waits for nothing and makes no queue.
std::atomic<bool> g_queued{false};

RemovalQueue& removal_queue() {
  static RemovalQueue* const queue = new RemovalQueue;
  return *queue;
}

void run_removals(RemovalQueue& q) {
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.work.wait(lock, [&] { return !q.pending.empty(); });
    std::function<void()> removal = std::move(q.pending.front());
    q.pending.pop_front();
    q.running = true;
    lock.unlock();
    removal();
    removal = nullptr;
    lock.lock();
    q.running = false;
    if (q.pending.empty()) q.idle.notify_all();
  }
}

}  // namespace

void remove_in_background(std::function<void()> removal) {
  g_queued.store(true, std::memory_order_release);
  RemovalQueue& q = removal_queue();
  std::unique_lock lock(q.mutex);
  if (!q.started) {
    try {
      std::thread(run_removals, std::ref(q)).detach();
      q.started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the removal runs here, as it would without one.
      lock.unlock();
      removal();
      return;
    }
  }
  q.pending.push_back(std::move(removal));
  q.work.notify_one();
}

void unlink_in_background(std::string path) {
  remove_in_background([path = std::move(path)] { (void)::unlink(path.c_str()); });
}

void finish_background_removals() {
  if (!g_queued.load(std::memory_order_acquire)) return;
  RemovalQueue& q = removal_queue();
  std::unique_lock lock(q.mutex);
  q.idle.wait(lock, [&] { return q.pending.empty() && !q.running; });
}

}  // namespace qm
