// The lock of the choice of coding tools: every command that writes the
// choice record or a tool's files (its MCP entry, guidance, skills, hooks,
// credentials) plans and commits while it holds this lock, so that two such
// commands run one after the other and the second plans from what the first
// left. A lock directory beside the session lock, taken before it; held
// again by the same process it only counts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace qm {

// The name of the lock directory inside the state directory.
inline constexpr const char* kToolChoiceLockName = ".tool-choice.lock";

// Why the lock could not be taken.
enum class ToolChoiceLockFailure : std::uint8_t {
  busy,         // another process kept it for the whole wait
  interrupted,  // `stop_waiting` answered true during the wait
  io_failure,   // the state directory could not hold the lock
};

// The message of a failure: a whole sentence that says nothing was changed.
[[nodiscard]] std::string tool_choice_lock_message(ToolChoiceLockFailure failure);

// A hold on the lock; the lock directory goes when the process's last hold
// is destroyed. Move-only.
class ToolChoiceLock {
 public:
  ToolChoiceLock() = default;
  ToolChoiceLock(ToolChoiceLock&& other) noexcept;
  ToolChoiceLock& operator=(ToolChoiceLock&& other) noexcept;
  ToolChoiceLock(const ToolChoiceLock&) = delete;
  ToolChoiceLock& operator=(const ToolChoiceLock&) = delete;
  ~ToolChoiceLock();

  [[nodiscard]] bool held() const { return m_held; }
  // Gives the hold up now.
  void release();

 private:
  friend std::expected<ToolChoiceLock, ToolChoiceLockFailure> lock_tool_choice(const std::string&,
                                                                               const std::function<bool()>&, int);
  bool m_held = false;
};

// Takes the lock in the state directory `root`, waiting up to `wait_seconds`
// while another live process holds it; a wait ends early, as
// `interrupted`, once `stop_waiting` (when given) answers true. A process
// that holds it already gets another hold at once.
[[nodiscard]] std::expected<ToolChoiceLock, ToolChoiceLockFailure> lock_tool_choice(
    const std::string& root, const std::function<bool()>& stop_waiting = {}, int wait_seconds = 30);

// Removes the lock directory of this process's holds, whoever holds them:
// for the signal guard, just before it ends the process.
void release_tool_choice_lock_for_exit();

}  // namespace qm
