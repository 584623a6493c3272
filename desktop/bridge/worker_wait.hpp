// Waiting for one answer of the supervisor worker: no time limit, but a
// worker that has ended without taking the command counts as a dropped reply.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "desktop/supervisor/worker.hpp"

namespace qm::tray::bridge {

// Whether the worker loop has ended.
[[nodiscard]] inline bool worker_ended(supervisor::SupervisorCore& core) {
  std::lock_guard lock(core.stopped_mutex);
  return core.stopped;
}

// The answer, or none when the reply was dropped or the worker ended first.
template <class T>
[[nodiscard]] std::optional<T> wait_for_worker(supervisor::SupervisorCore& core, std::future<T>& answer) {
  for (;;) {
    if (answer.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        return std::nullopt;
      }
    }
    if (worker_ended(core) && answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      return std::nullopt;
    }
  }
}

}  // namespace qm::tray::bridge
