// The signal guard of environment changes. A change arms a process-global
// recovery slot with its surface snapshot before it writes anything; SIGINT,
// SIGTERM or SIGHUP while it is armed make a dedicated thread cut the
// requests still waiting at the service, restore the snapshot, say on
// standard error what was left, and end the process with 130, 143 or 129. The change disarms the
// slot after success or takes it for an orderly rollback after a failure. A
// restore lock, held by the arming thread from arm to disarm or take, keeps
// the signal-driven rollback from starting in the middle of the change's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment_switch/switch_state.hpp"
#include "core/state/environment_snapshot.hpp"
#include "core/tray_install/process.hpp"

namespace qm {

// What an armed slot holds.
struct SwitchRecovery {
  EnvironmentSurfaceSnapshot surfaces;
  std::optional<TrayProcessTarget> tray;          // restarted at the end of a rollback
  std::optional<SwitchStateHandle> switch_state;  // finished by a signal-driven rollback
  // Run by every rollback (signal-driven or taken) before the surfaces are
  // restored: takes back what the change obtained outside the snapshot.
  std::function<void()> withdraw;
};

// Returned by arm, consumed by disarm or take: the generation armed and the
// held restore lock. Move-only; the lock is released at most once.
class SwitchRecoveryHandle {
 public:
  SwitchRecoveryHandle(std::uint64_t generation, std::unique_lock<std::mutex> restore_lock)
      : m_generation(generation), m_restore_lock(std::move(restore_lock)) {}
  SwitchRecoveryHandle(SwitchRecoveryHandle&&) noexcept = default;
  SwitchRecoveryHandle& operator=(SwitchRecoveryHandle&&) noexcept = default;

  [[nodiscard]] std::uint64_t generation() const { return m_generation; }
  // Releases the restore lock when it is still held.
  void release();
  // Hands the held restore lock over (to a SignalHold).
  [[nodiscard]] std::unique_lock<std::mutex> take_lock() { return std::move(m_restore_lock); }

 private:
  std::uint64_t m_generation;
  std::unique_lock<std::mutex> m_restore_lock;
};

// A hold on the guarded signals before anything is armed: the restore lock,
// taken so that a signal waits until the hold becomes an armed recovery (and
// then rolls it back) or is released (and then only ends the process). A
// change takes it once it holds what a signal must not leave behind (the
// OAuth session lock) and before it writes its first file. Move-only.
class SignalHold {
 public:
  explicit SignalHold(std::unique_lock<std::mutex> restore_lock) : m_restore_lock(std::move(restore_lock)) {}
  SignalHold(SignalHold&&) noexcept = default;
  SignalHold& operator=(SignalHold&&) noexcept = default;

  // Lets a signal that waited end the process.
  void release();
  [[nodiscard]] std::unique_lock<std::mutex> take_lock() { return std::move(m_restore_lock); }

 private:
  std::unique_lock<std::mutex> m_restore_lock;
};

// Once per process: blocks SIGINT, SIGTERM and SIGHUP in the calling thread
// (threads started later inherit the mask) and starts the guard thread that
// waits for them. Later calls return at once.
void install_signal_guard();

// Whether `install_signal_guard` has run in this process.
[[nodiscard]] bool signal_guard_installed();

// Arms the slot with the change's `surfaces`, the `tray` to restart after a
// rollback and the `switch_state` to finish. Blocks forever once a signal has
// been received (the guard thread ends the process).
[[nodiscard]] SwitchRecoveryHandle arm_switch_recovery(EnvironmentSurfaceSnapshot surfaces,
                                                       std::optional<TrayProcessTarget> tray,
                                                       std::optional<SwitchStateHandle> switch_state);

// Takes the restore lock without arming; see SignalHold. A thread holds at
// most one hold or handle at a time.
[[nodiscard]] SignalHold hold_guarded_signals();

// As above, with the restore lock of `hold`. A signal that arrived while the
// hold was taken is recorded for this generation: the change's next disarm
// or take then blocks and the guard thread restores `surfaces`, as for a
// signal that arrives after arming.
[[nodiscard]] SwitchRecoveryHandle arm_switch_recovery(SignalHold hold, EnvironmentSurfaceSnapshot surfaces,
                                                       std::optional<TrayProcessTarget> tray,
                                                       std::optional<SwitchStateHandle> switch_state);

// `install_signal_guard`, then arms with no tray and no switch-state record.
[[nodiscard]] SwitchRecoveryHandle arm_login_recovery(EnvironmentSurfaceSnapshot surfaces);

// Sets the `withdraw` work of the recovery armed with `handle` (nothing when
// another generation is armed). It runs in the thread that rolls back, while
// the change's thread is parked in its disarm or take, so it must own what it
// uses.
void set_recovery_withdrawal(const SwitchRecoveryHandle& handle, std::function<void()> withdraw);

// The change completed: empties the slot and discards the snapshot when the
// slot still holds this handle's generation.
void disarm_switch_recovery(SwitchRecoveryHandle handle);

// As `disarm_switch_recovery`, keeping the restore lock as a hold: a signal
// from here on waits until the hold is released (or yielded to), so that
// the change can finish what follows its commit and say what it left.
[[nodiscard]] SignalHold disarm_switch_recovery_holding(SwitchRecoveryHandle handle);

// The change failed: restores the snapshot now, in the calling thread.
// Nothing when it was restored (or nothing was armed for the handle), else
// the path of the preserved snapshot.
[[nodiscard]] std::optional<std::string> take_switch_recovery(SwitchRecoveryHandle handle);

// A copy of the tray of the armed recovery; nothing when the slot is not
// armed or was armed without one.
[[nodiscard]] std::optional<TrayProcessTarget> armed_tray_view();

// Whether a guarded signal has been received by this process; does not block.
[[nodiscard]] bool guarded_signal_received();

// Blocks until a guarded signal has been received.
void wait_for_guarded_signal();

// Releases `hold` and parks the calling thread: the guard thread ends the
// process for the signal it received (nothing is armed, nothing restored).
[[noreturn]] void yield_to_signal_guard(SignalHold hold);

// As above, for a command that stops between two of its writes: the guard's
// line says that what it wrote before stays in place.
[[noreturn]] void yield_to_signal_guard_keeping(SignalHold hold);

// Parks the calling thread when a signal has been recorded as restoring the
// generation of `handle`: its restore lock is released, the guard thread
// rolls the change back and ends the process. Returns at once otherwise.
// Called between the steps of a change so that nothing more is written or
// sent once the user has interrupted it.
void yield_if_interrupted(SwitchRecoveryHandle& handle);

// The command has written every change it set out to make, without an armed
// recovery: a signal from here on ends it with the line that says its
// changes were complete and stay in place.
void note_changes_complete();

// A sentence (no prefix, no line end) that the guard adds, as a warning,
// to its closing line should a signal end this process: what the change
// leaves that a rollback cannot take back, and what to run.
void note_for_interrupted_exit(std::string note);

// The rest of the guard's closing line after "interrupted by SIG<name>", for
// a command that changes nothing here but asks the service to (an import):
// what the service may have done, which the usual words cannot say. An
// empty text gives the usual words back.
void set_interrupted_exit_words(std::string rest);

// Whether the command is undoing an earlier, interrupted command's change
// (at its start): a signal then ends the process with a line that says the
// next command finishes that undo.
void note_undoing_earlier_change(bool undoing);

// Blocks until a signal has been recorded as restoring `generation`.
void wait_until_interrupted(std::uint64_t generation);

// Whether a signal has been recorded as restoring `generation`; does not block.
[[nodiscard]] bool switch_recovery_interrupted(std::uint64_t generation);

// Test hook: when QM_ENV_TEST_INTERRUPT_AFTER is exactly `step`, sends SIGTERM
// to this process ("<step>:INT" SIGINT, "<step>:HUP" SIGHUP) and waits until
// the guard records it for `generation`.
void interrupt_after_step(std::string_view step, std::uint64_t generation);

// Test hook: as `interrupt_after_step` for a step taken while no change is
// armed (the making of a snapshot); the process then ends by the signal.
void interrupt_unarmed_step(std::string_view step);

// The exit code for a guarded signal: 129 for SIGHUP, 130 for SIGINT, 143 for SIGTERM.
[[nodiscard]] int guarded_signal_exit_code(int signal_number);

}  // namespace qm
