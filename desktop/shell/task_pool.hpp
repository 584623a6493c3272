// The application's shared asynchronous runtime: detached tasks run on a small
// pool of worker threads that grows with demand up to a bound and reuses idle
// workers. Tasks may block (waiting for a worker thread of the supervisor).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::tray::shell {

class TaskPool {
 public:
  // At most `max_workers` tasks run at once; more wait in arrival order.
  explicit TaskPool(std::size_t max_workers = 16);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Stops the pool (see `stop`).
  ~TaskPool();

  // Runs `task` on a worker thread and returns at once; false after `stop`
  // (the task is then destroyed without running).
  bool spawn(std::function<void()> task);
  // Takes no more tasks, drops the ones still waiting and joins the workers
  // once their running tasks end. A second call does nothing.
  void stop();

 private:
  void work();

  std::size_t m_max_workers;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_workers;
  std::size_t m_idle = 0;
  bool m_stopped = false;
};

}  // namespace qm::tray::shell
