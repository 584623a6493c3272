// The recovery slot, the restore lock and the guard thread of environment changes.
#include "core/environment_switch/switch_recovery.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/http/http_client.hpp"
#include "core/tray_install/signal_guard.hpp"

namespace qm {

namespace {

enum class InterruptKind : std::uint8_t { none, received_unarmed, restoring };
enum class SlotKind : std::uint8_t { empty, armed, rolling_back };

// Everything below `slot_lock` except the restore lock and the once flag.
struct GuardState {
  std::mutex slot_lock;
  std::condition_variable signalled;
  InterruptKind interrupt = InterruptKind::none;
  std::uint64_t interrupt_generation = 0;
  SlotKind slot = SlotKind::empty;
  std::uint64_t slot_generation = 0;
  std::optional<SwitchRecovery> recovery;
  std::uint64_t next_generation = 0;
  // A change of this process was completed (disarmed).
  bool committed = false;
  // The command let a held signal end it between two of its writes: what
  // it wrote before stays.
  bool kept_partial = false;
  // What the interrupted change left that the user must hear of, said after
  // the line about the rollback.
  std::vector<std::string> notes;
  // The rest of the closing line of a command that changed nothing here.
  std::string exit_words;
  // Held by the arming thread from arm until disarm or take; the guard
  // thread takes it before it restores and never gives it back.
  std::mutex restore_lock;
  // The process is ending with the command's own exit code: no signal had
  // come when it decided to. A signal after that is left to the exit.
  bool closing = false;
};

// Set by the guard thread as soon as its wait has taken a signal, before it
// records it under the slot lock.
std::atomic<bool> g_signal_taken{false};

// The command is undoing an earlier command's change at its start.
std::atomic<bool> g_undoing_earlier_change{false};

// Never destroyed: the guard thread may still read it while the program's
// exit runs the destructors of statics.
GuardState& guard_state() {
  static GuardState* const state = new GuardState();
  return *state;
}

std::atomic<bool> g_guard_installed{false};

// Parks the calling thread; the guard thread ends the process.
[[noreturn]] void block_forever() {
  for (;;) ::pause();
}

// The lines the guard leaves on standard error before the process ends:
// what the interrupted command left in place.
void tell_what_was_left(int signal_number, bool restored, const std::optional<std::string>& preserved) {
  GuardState& state = guard_state();
  std::vector<std::string> notes;
  bool committed = false;
  bool kept_partial = false;
  std::string exit_words;
  {
    std::lock_guard slot(state.slot_lock);
    notes = state.notes;
    committed = state.committed;
    kept_partial = state.kept_partial;
    exit_words = state.exit_words;
  }
  const std::string name = "SIG" + std::string(guarded_signal_name(signal_number));
  std::string text;
  if (preserved) {
    text =
        fmt::format("error: interrupted by {}; not every change could be undone. The earlier files are kept in {}.\n",
                    name, *preserved);
  } else if (restored) {
    text = fmt::format("error: interrupted by {}; every change this command had made was undone.\n", name);
  } else if (kept_partial) {
    text = fmt::format("error: interrupted by {}; what this command wrote before it stays in place.\n", name);
  } else if (committed) {
    // A command that yields a held signal after its commit (setup apply's
    // report) has changed what it set out to change.
    text = fmt::format("error: interrupted by {} after its changes were complete; they stay in place.\n", name);
  } else if (!exit_words.empty()) {
    text = fmt::format("error: interrupted by {}{}\n", name, exit_words);
  } else {
    // No change was armed, none completed: the files are as they were.
    text = fmt::format("error: interrupted by {} before anything was changed.\n", name);
  }
  if (g_undoing_earlier_change.load()) {
    text +=
        "warn the undo of an earlier interrupted command's change was cut short; the next quillmesh command "
        "finishes it.\n";
  }
  for (const std::string& note : notes) text += "warn " + note + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

[[noreturn]] void guard_thread_main() {
  const sigset_t set = interrupt_signal_set();
  int signal_number = 0;
  while (::sigwait(&set, &signal_number) != 0) {
  }
  g_signal_taken.store(true);
  {
    // The command has already decided to end with its own code.
    std::lock_guard slot(guard_state().slot_lock);
    if (guard_state().closing) block_forever();
  }
  GuardState& state = guard_state();
  {
    std::lock_guard slot(state.slot_lock);
    if (state.slot == SlotKind::empty) {
      state.interrupt = InterruptKind::received_unarmed;
    } else {
      state.interrupt = InterruptKind::restoring;
      state.interrupt_generation = state.slot_generation;
    }
  }
  // Whatever the change waits for at the service ends now, so that the
  // restore lock comes free at once; the rollback's own requests below
  // still go out. Only once the signal is recorded: a request cut before
  // that would let the change disarm as if no signal had come.
  service::interrupt_waiting_requests();
  state.signalled.notify_all();
  // Test hook: QM_SIGNAL_GUARD_TEST_PAUSE_MS holds the guard this long once
  // the signal is recorded, as a loaded machine may, so that a test sees the
  // command's own thread run on to its exit first.
#if defined(QM_TEST_HOOKS)
  if (const auto pause = env_var("QM_SIGNAL_GUARD_TEST_PAUSE_MS")) {
    int ms = 0;
    const auto [end, ec] = std::from_chars(pause->data(), pause->data() + pause->size(), ms);
    if (ec == std::errc() && end == pause->data() + pause->size() && ms > 0 && ms <= 10000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
#endif

  // Waits until the change reaches disarm or take; the process ends below,
  // so the lock is never given back.
  state.restore_lock.lock();
  // Nothing the command started outlives it, nor writes on under the restore.
  end_waited_children();
  std::optional<SwitchRecovery> taken;
  {
    std::lock_guard slot(state.slot_lock);
    if (state.interrupt == InterruptKind::restoring && state.slot == SlotKind::armed &&
        state.slot_generation == state.interrupt_generation) {
      taken = std::move(state.recovery);
      state.recovery.reset();
      state.slot = SlotKind::empty;
    }
  }
  std::optional<std::string> left;
  if (taken) {
    if (taken->withdraw) taken->withdraw();
    end_snapshot_cover(false);
    const auto preserved = restore_surface_snapshot(taken->surfaces, taken->tray);
    left = preserved;
    if (taken->switch_state) {
      if (preserved) {
        finish_switch_state(*taken->switch_state, "failed",
                            fmt::format("environment rollback failed; recovery snapshot preserved at {}.", *preserved));
      } else {
        finish_switch_state(*taken->switch_state, "rolled-back",
                            "the switch was interrupted by a signal; the previous profile was restored.");
      }
    }
  }
  // Nothing was armed: a snapshot this process was still making restores
  // nothing and goes, so that no copy of the user's files stays behind.
  if (!taken) remove_own_unarmed_snapshots();
  tell_what_was_left(signal_number, taken.has_value(), left);
  // What the command's commits wrote stays, as the line above says: their
  // journals go, so that the next command does not undo them.
  end_commit_groups_for_exit();
  // The command's hold on the tool choice ends with it, and so does every
  // other lock it holds or was making, with the temporaries made in them.
  release_tool_choice_lock_for_exit();
  remove_own_lock_dirs_for_exit();
  // The command's own thread may be writing still: no temporary of its
  // writes outlives it.
  end_own_temporaries_for_exit();
  ::_exit(guarded_signal_exit_code(signal_number));
}

}  // namespace

void SwitchRecoveryHandle::release() {
  if (m_restore_lock.owns_lock()) m_restore_lock.unlock();
}

void SignalHold::release() {
  if (m_restore_lock.owns_lock()) m_restore_lock.unlock();
}

int guarded_signal_exit_code(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return 129;
    case SIGINT:
      return 130;
    default:
      return 143;
  }
}

namespace {

// Run at the process's normal exit: a signal that came before it (one the
// command never waited for, after its last check) still ends the process
// with 128+signal and the guard's line, never with the command's own code.
void exit_after_delivered_signal() {
  (void)std::fflush(nullptr);
  GuardState& state = guard_state();
  std::unique_lock slot(state.slot_lock);
  sigset_t pending;
  sigemptyset(&pending);
  bool delivered = state.interrupt != InterruptKind::none || g_signal_taken.load();
  if (!delivered && ::sigpending(&pending) == 0) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) delivered = delivered || sigismember(&pending, number) == 1;
  }
  if (!delivered) {
    state.closing = true;
    return;
  }
  slot.unlock();
  // The guard thread ends the process; should it never get the restore
  // lock (a hold this thread never gave back), the exit goes on.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

void install_signal_guard() {
  if (g_guard_installed.exchange(true)) return;
  const sigset_t set = interrupt_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)std::atexit(exit_after_delivered_signal);
  try {
    std::thread(guard_thread_main).detach();
  } catch (const std::system_error&) {
    std::fputs("internal error: failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool signal_guard_installed() { return g_guard_installed.load(); }

namespace {

// Puts the recovery into the slot; the caller holds the restore lock.
// `held` says that it has held it since before a signal could have been
// recorded, so that the guard thread still waits for it.
SwitchRecoveryHandle arm_with(std::unique_lock<std::mutex> restore, bool held, SwitchRecovery recovery) {
  GuardState& state = guard_state();
  // From here a kill of this process leaves a snapshot that the next
  // command puts back; a journal that cannot be written leaves only the
  // rollbacks of this process.
  if (write_snapshot_journal(recovery.surfaces, recovery.switch_state)) {
    std::vector<std::string> covered;
    for (const SurfaceSnapshotEntry& entry : recovery.surfaces.entries) {
      if (entry.kind == SnapshotPathKind::owned_file && !entry.link_target) covered.push_back(entry.path);
    }
    set_files_covered_by_snapshot(std::move(covered), join_path(recovery.surfaces.dir, kSnapshotWrittenName));
  }
  std::unique_lock slot(state.slot_lock);
  const bool waiting = held && state.interrupt == InterruptKind::received_unarmed;
  if (state.interrupt != InterruptKind::none && !waiting) {
    slot.unlock();
    restore.unlock();
    block_forever();
  }
  const std::uint64_t generation = state.next_generation++;
  // A recovery still armed is dropped unrestored; the stale sweep removes
  // its directory once this process has ended, and restores nothing from it.
  if (state.recovery && state.recovery->surfaces.dir != recovery.surfaces.dir) {
    remove_snapshot_journal(state.recovery->surfaces);
  }
  state.recovery = std::move(recovery);
  state.slot = SlotKind::armed;
  state.slot_generation = generation;
  if (waiting) {
    // The guard thread waits for the restore lock and rolls this back.
    state.interrupt = InterruptKind::restoring;
    state.interrupt_generation = generation;
  }
  slot.unlock();
  if (waiting) state.signalled.notify_all();
  return SwitchRecoveryHandle(generation, std::move(restore));
}

}  // namespace

SignalHold hold_guarded_signals() { return SignalHold(std::unique_lock(guard_state().restore_lock)); }

SwitchRecoveryHandle arm_switch_recovery(EnvironmentSurfaceSnapshot surfaces, std::optional<TrayProcessTarget> tray,
                                         std::optional<SwitchStateHandle> switch_state) {
  std::unique_lock restore(guard_state().restore_lock);
  return arm_with(std::move(restore), false,
                  SwitchRecovery{std::move(surfaces), std::move(tray), std::move(switch_state), {}});
}

SwitchRecoveryHandle arm_switch_recovery(SignalHold hold, EnvironmentSurfaceSnapshot surfaces,
                                         std::optional<TrayProcessTarget> tray,
                                         std::optional<SwitchStateHandle> switch_state) {
  std::unique_lock restore = hold.take_lock();
  const bool held = restore.owns_lock();
  if (!held) restore = std::unique_lock(guard_state().restore_lock);
  return arm_with(std::move(restore), held,
                  SwitchRecovery{std::move(surfaces), std::move(tray), std::move(switch_state), {}});
}

SwitchRecoveryHandle arm_login_recovery(EnvironmentSurfaceSnapshot surfaces) {
  install_signal_guard();
  return arm_switch_recovery(std::move(surfaces), std::nullopt, std::nullopt);
}

void set_recovery_withdrawal(const SwitchRecoveryHandle& handle, std::function<void()> withdraw) {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  if (state.slot == SlotKind::armed && state.slot_generation == handle.generation() && state.recovery) {
    state.recovery->withdraw = std::move(withdraw);
  }
}

SignalHold disarm_switch_recovery_holding(SwitchRecoveryHandle handle) {
  GuardState& state = guard_state();
  std::unique_lock slot(state.slot_lock);
  if (state.interrupt == InterruptKind::restoring && state.interrupt_generation == handle.generation()) {
    slot.unlock();
    handle.release();
    block_forever();
  }
  std::optional<SwitchRecovery> discarded;
  if (state.slot == SlotKind::armed && state.slot_generation == handle.generation()) {
    discarded = std::move(state.recovery);
    state.recovery.reset();
    state.slot = SlotKind::empty;
    state.committed = true;
  }
  slot.unlock();
  if (discarded) {
    // The commit point of the change: the record of kept modes its commits
    // held is written first, then nothing restores the change any more, and
    // commits journal their own files again.
    end_snapshot_cover(true);
    remove_snapshot_journal(discarded->surfaces);
    discard_surface_snapshot(discarded->surfaces);
  }
  return SignalHold(handle.take_lock());
}

void disarm_switch_recovery(SwitchRecoveryHandle handle) {
  disarm_switch_recovery_holding(std::move(handle)).release();
}

std::optional<std::string> take_switch_recovery(SwitchRecoveryHandle handle) {
  GuardState& state = guard_state();
  std::unique_lock slot(state.slot_lock);
  if (state.interrupt == InterruptKind::restoring && state.interrupt_generation == handle.generation()) {
    slot.unlock();
    handle.release();
    block_forever();
  }
  if (state.slot != SlotKind::armed || state.slot_generation != handle.generation()) {
    slot.unlock();
    handle.release();
    return std::nullopt;
  }
  state.slot = SlotKind::rolling_back;
  // Restored here while the restore lock keeps the guard thread out; a
  // signal meanwhile finds the slot emptied and only ends the process.
  SwitchRecovery recovery = std::move(*state.recovery);
  state.recovery.reset();
  slot.unlock();
  if (recovery.withdraw) recovery.withdraw();
  end_snapshot_cover(false);
  auto preserved = restore_surface_snapshot(recovery.surfaces, recovery.tray);
  slot.lock();
  state.recovery.reset();
  state.slot = SlotKind::empty;
  slot.unlock();
  handle.release();
  return preserved;
}

std::optional<TrayProcessTarget> armed_tray_view() {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  if (state.slot != SlotKind::armed || !state.recovery) return std::nullopt;
  return state.recovery->tray;
}

void wait_until_interrupted(std::uint64_t generation) {
  GuardState& state = guard_state();
  std::unique_lock slot(state.slot_lock);
  state.signalled.wait(
      slot, [&] { return state.interrupt == InterruptKind::restoring && state.interrupt_generation == generation; });
}

bool guarded_signal_received() {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  return state.interrupt != InterruptKind::none;
}

void wait_for_guarded_signal() {
  GuardState& state = guard_state();
  std::unique_lock slot(state.slot_lock);
  state.signalled.wait(slot, [&] { return state.interrupt != InterruptKind::none; });
}

void yield_to_signal_guard(SignalHold hold) {
  hold.release();
  block_forever();
}

void yield_to_signal_guard_keeping(SignalHold hold) {
  {
    GuardState& state = guard_state();
    std::lock_guard slot(state.slot_lock);
    state.kept_partial = true;
  }
  hold.release();
  block_forever();
}

void yield_if_interrupted(SwitchRecoveryHandle& handle) {
  if (!switch_recovery_interrupted(handle.generation())) return;
  handle.release();
  block_forever();
}

void note_changes_complete() {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  state.committed = true;
  state.kept_partial = false;
}

void note_undoing_earlier_change(bool undoing) { g_undoing_earlier_change.store(undoing); }

void note_for_interrupted_exit(std::string note) {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  state.notes.push_back(std::move(note));
}

void set_interrupted_exit_words(std::string rest) {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  state.exit_words = std::move(rest);
}

bool switch_recovery_interrupted(std::uint64_t generation) {
  GuardState& state = guard_state();
  std::lock_guard slot(state.slot_lock);
  return state.interrupt == InterruptKind::restoring && state.interrupt_generation == generation;
}

namespace {

// The signal QM_ENV_TEST_INTERRUPT_AFTER names for `step`: "<step>" SIGTERM,
// "<step>:INT" and "<step>:HUP" the other two.
std::optional<int> test_interrupt_signal(std::string_view step) {
#if !defined(QM_TEST_HOOKS)
  static_cast<void>(step);
  return std::nullopt;
#else
  const auto wanted = env_var("QM_ENV_TEST_INTERRUPT_AFTER");
  if (!wanted || !json::is_valid_utf8(*wanted)) return std::nullopt;
  const std::string_view text = *wanted;
  const std::string_view named = text.substr(0, text.find(':'));
  if (named != step) return std::nullopt;
  const std::string_view which = named.size() < text.size() ? text.substr(named.size() + 1) : std::string_view();
  if (which == "INT") return SIGINT;
  if (which == "HUP") return SIGHUP;
  return SIGTERM;
#endif
}

}  // namespace

void interrupt_after_step(std::string_view step, std::uint64_t generation) {
  const std::optional<int> signal_number = test_interrupt_signal(step);
  if (!signal_number) return;
  ::kill(::getpid(), *signal_number);
  wait_until_interrupted(generation);
}

void interrupt_unarmed_step(std::string_view step) {
  const std::optional<int> signal_number = test_interrupt_signal(step);
  if (!signal_number) return;
  ::kill(::getpid(), *signal_number);
  block_forever();
}

}  // namespace qm
