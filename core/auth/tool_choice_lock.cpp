// The lock of the choice of coding tools.
#include "core/auth/tool_choice_lock.hpp"

#include <mutex>
#include <optional>

#include "core/auth/session_lock.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {
namespace {

// Counts the holds this process has on one lock directory, so that nested takers share it instead
// of waiting for themselves. lock_tool_choice either adds to g_holds or acquires the directory and
// starts the count at 1. A held ToolChoiceLock stands for one count and gives it back through
// drop_hold, where the last one removes the directory. g_mutex guards both g_holds and g_lock.
std::mutex g_mutex;
int g_holds = 0;
std::optional<DirLock> g_lock;

void drop_hold() {
  const std::lock_guard<std::mutex> guard(g_mutex);
  // The count is already 0 when release_tool_choice_lock_for_exit ran before this hold was
  // destroyed; without the check it would fall to -1.
  if (g_holds == 0) return;
  if (--g_holds == 0 && g_lock) {
    release_lock_dir(*g_lock);
    g_lock.reset();
  }
}

}  // namespace

std::string tool_choice_lock_message(ToolChoiceLockFailure failure) {
  switch (failure) {
    case ToolChoiceLockFailure::busy:
      return "another quillmesh command is changing the coding tools' setup and did not finish within 30 seconds; "
             "nothing was changed; run this command again when it has ended";
    case ToolChoiceLockFailure::interrupted:
      return "interrupted while waiting for another quillmesh command that changes the coding tools' setup; nothing "
             "was changed";
    case ToolChoiceLockFailure::io_failure:
      break;
  }
  return "could not take the lock of the coding tools' setup in the state directory; nothing was changed";
}

ToolChoiceLock::ToolChoiceLock(ToolChoiceLock&& other) noexcept : m_held(other.m_held) { other.m_held = false; }

ToolChoiceLock& ToolChoiceLock::operator=(ToolChoiceLock&& other) noexcept {
  if (this != &other) {
    // A hold this object already has is given back first, or its count would never be dropped:
    // with two holds, g_holds goes from 2 to 1 and the moved one stays.
    release();
    m_held = other.m_held;
    other.m_held = false;
  }
  return *this;
}

ToolChoiceLock::~ToolChoiceLock() { release(); }

void ToolChoiceLock::release() {
  if (!m_held) return;
  m_held = false;
  drop_hold();
}

void release_tool_choice_lock_for_exit() {
  const std::lock_guard<std::mutex> guard(g_mutex);
  if (g_lock) release_lock_dir(*g_lock);
  g_lock.reset();
  g_holds = 0;
}

std::expected<ToolChoiceLock, ToolChoiceLockFailure> lock_tool_choice(const std::string& root,
                                                                      const std::function<bool()>& stop_waiting,
                                                                      int wait_seconds) {
  {
    const std::lock_guard<std::mutex> guard(g_mutex);
    if (g_holds > 0) {
      ++g_holds;
      ToolChoiceLock hold;
      hold.m_held = true;
      return hold;
    }
  }
  const LockClock& system = system_lock_clock();
  bool stopped = false;
  // The wait is ended through its clock: once stop_waiting answers true, the steady time reads as
  // its maximum, past the deadline of now plus wait_seconds.
  const LockClock clock{
      system.wall_seconds,
      [&] {
        if (stop_waiting && stop_waiting()) {
          stopped = true;
          return std::chrono::steady_clock::time_point::max();
        }
        return system.steady();
      },
      system.sleep,
  };
  auto taken = acquire_lock_dir(root, join_path(root, kToolChoiceLockName),
                                system.steady() + std::chrono::seconds(wait_seconds), clock);
  if (!taken) {
    // Asked before the error itself, because a wait cut short by that clock can come back as
    // wait_expired, like a real timeout.
    if (stopped) return std::unexpected(ToolChoiceLockFailure::interrupted);
    return std::unexpected(taken.error() == LockFailure::wait_expired ? ToolChoiceLockFailure::busy
                                                                      : ToolChoiceLockFailure::io_failure);
  }
  const std::lock_guard<std::mutex> guard(g_mutex);
  g_lock.emplace(std::move(*taken));
  g_holds = 1;
  ToolChoiceLock hold;
  hold.m_held = true;
  return hold;
}

}  // namespace qm
