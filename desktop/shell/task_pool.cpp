#include "desktop/shell/task_pool.hpp"

#include <cstdio>
#include <utility>

namespace qm::tray::shell {

TaskPool::TaskPool(std::size_t max_workers) : m_max_workers(max_workers == 0 ? 1 : max_workers) {}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return false;
  m_queue.push_back(std::move(task));
  // A worker counted idle may already be on its way to an earlier task, so a
  // new worker starts whenever the queue outgrows the idle ones.
  if (m_queue.size() > m_idle && m_workers.size() < m_max_workers) {
    m_workers.emplace_back([this] { work(); });
  } else {
    m_wake.notify_one();
  }
  return true;
}

void TaskPool::stop() {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    dropped.swap(m_queue);
    workers.swap(m_workers);
  }
  m_wake.notify_all();
  // The waiting tasks are destroyed outside the lock: their captures may
  // answer calls as they go.
  dropped.clear();
  for (auto& worker : workers) worker.join();
}

void TaskPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_wake.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
    --m_idle;
    if (m_stopped) return;
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    // Pass a wake-up on when tasks are left: two quick spawns can wake one
    // worker twice while another stays asleep.
    if (!m_queue.empty()) m_wake.notify_one();
    lock.unlock();
    // A task that throws is dropped, its captures released (a reply still
    // open answers as it goes); the worker and the process go on.
    try {
      task();
    } catch (...) {
      std::fputs("quillmesh-tray: a background task ended with an exception\n", stderr);
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace qm::tray::shell
