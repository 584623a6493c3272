// An application shell for tests: main-thread tasks run when the test asks,
// detached tasks on a real pool, emitted events and exit requests recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/application.hpp"
#include "desktop/shell/task_pool.hpp"

namespace qm::tray::testing {

// Pool tasks may call in from several threads, so m_mutex guards the queue, the listeners and the
// records. No handler or task is called with it held.
class FakeApplication final : public shell::Application {
 public:
  explicit FakeApplication(std::vector<std::string> args = {"quillmesh-tray"}) : m_args(std::move(args)) {}
  // Stops the pool while all members still exist. The mutex and the listeners are declared after
  // pool and so are destroyed before it; a task still running then would touch dead objects.
  ~FakeApplication() override { pool.stop(); }

  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_main.push_back(std::move(task));
  }
  void spawn_task(std::function<void()> task) override { pool.spawn(std::move(task)); }
  void emit(std::string_view event, const json::Value& payload) override {
    // Handlers are copied out under the lock and called after it is released, so a handler may
    // itself listen, emit or post; the mutex is not recursive.
    std::vector<std::function<void(const json::Value&)>> handlers;
    {
      std::lock_guard lock(m_mutex);
      emitted.emplace_back(std::string(event), payload);
      for (auto [it, end] = m_listeners.equal_range(std::string(event)); it != end; ++it)
        handlers.push_back(it->second);
    }
    for (const auto& handler : handlers) handler(payload);
  }
  void listen(std::string event, std::function<void(const json::Value&)> handler) override {
    std::lock_guard lock(m_mutex);
    m_listeners.emplace(std::move(event), std::move(handler));
  }
  void exit(int code) override {
    std::lock_guard lock(m_mutex);
    exit_codes.push_back(code);
  }
  std::expected<bool, std::string> launch_at_login_enabled() override { return launch_at_login; }
  const std::vector<std::string>& process_args() const override { return m_args; }

  // Runs the main-thread tasks posted so far; returns how many ran.
  std::size_t run_main_tasks() {
    // Swapping takes the present batch only. If one of two tasks posts a third, this call returns
    // 2 and the third waits for the next call.
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(m_mutex);
      tasks.swap(m_main);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }
  // Number of listeners of `event`.
  std::size_t listeners(const std::string& event) {
    std::lock_guard lock(m_mutex);
    return m_listeners.count(event);
  }

  std::expected<bool, std::string> launch_at_login = false;
  // Written under m_mutex but open to direct reading, so read it when no task can still be
  // emitting.
  std::vector<std::pair<std::string, json::Value>> emitted;
  std::vector<int> exit_codes;
  shell::TaskPool pool{8};

 private:
  std::vector<std::string> m_args;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_main;
  std::multimap<std::string, std::function<void(const json::Value&)>> m_listeners;
};

}  // namespace qm::tray::testing
