// The active tray transaction slot and the install step lock.
#include "core/tray_install/transaction_slot.hpp"

#include <atomic>
#include <condition_variable>

namespace qm {

namespace {

// Each slot has its own mutex, and values leave by copy or move, so no reference to a slot
// outlives its lock.
std::mutex g_slot_mutex;
std::optional<ActiveTrayTransaction> g_slot;

std::mutex g_completed_mutex;
std::optional<CompletedTrayInstall> g_completed;

std::mutex g_staging_mutex;
std::optional<std::string> g_staging;

std::mutex g_step_mutex;
// Goes from false to true once and is never reset.
std::atomic<bool> g_abort{false};

// No other thread can reach these locals to notify them; the loop covers spurious wake-ups.
[[noreturn]] void park_forever() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  for (;;) cv.wait(lock);
}

}  // namespace

void register_active_tray_transaction(const ManagedTrayLayout& layout, const std::string& journal_dir,
                                      const TrayFaultHooks& hooks) {
  std::lock_guard lock(g_slot_mutex);
  g_slot = ActiveTrayTransaction{layout, journal_dir, hooks};
}

void clear_active_tray_transaction() {
  std::lock_guard lock(g_slot_mutex);
  g_slot.reset();
}

std::optional<ActiveTrayTransaction> take_active_tray_transaction() {
  std::lock_guard lock(g_slot_mutex);
  std::optional<ActiveTrayTransaction> taken = std::move(g_slot);
  // A moved-from optional still counts as filled, so without the reset a second take would return
  // an emptied transaction.
  g_slot.reset();
  return taken;
}

void record_active_tray_toolkit_link(const std::string& toolkit_link, const std::string& linked_toolkit,
                                     const std::optional<std::string>& previous_link_target) {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) return;
  g_slot->toolkit_link = toolkit_link;
  g_slot->linked_toolkit = linked_toolkit;
  g_slot->previous_link_target = previous_link_target;
}

void record_completed_tray_install(const std::string& version) {
  std::lock_guard lock(g_completed_mutex);
  // Also clears the tray clause of an earlier record.
  g_completed = CompletedTrayInstall{version, {}};
}

void record_completed_tray_start(const std::string& clause) {
  std::lock_guard lock(g_completed_mutex);
  if (g_completed) g_completed->tray = clause;
}

std::optional<CompletedTrayInstall> completed_tray_install() {
  std::lock_guard lock(g_completed_mutex);
  return g_completed;
}

void register_tray_staging_dir(const std::string& path) {
  std::lock_guard lock(g_staging_mutex);
  g_staging = path;
}

void clear_tray_staging_dir() {
  std::lock_guard lock(g_staging_mutex);
  g_staging.reset();
}

std::optional<std::string> take_tray_staging_dir() {
  std::lock_guard lock(g_staging_mutex);
  std::optional<std::string> taken = std::move(g_staging);
  g_staging.reset();
  return taken;
}

TrayStepLock lock_tray_install_step() {
  // Checked twice because the flag may be set while this thread waits for the mutex. The lock is
  // released before parking, or abort_tray_install_steps would wait forever.
  if (g_abort.load()) park_forever();
  TrayStepLock lock(g_step_mutex);
  if (g_abort.load()) {
    lock.unlock();
    park_forever();
  }
  return lock;
}

TrayStepLock abort_tray_install_steps() {
  // The flag is set before locking, so at most the step already running completes. The caller must
  // not hold the step lock itself, as the mutex is not recursive.
  g_abort.store(true);
  return TrayStepLock(g_step_mutex);
}

bool tray_install_abort_requested() { return g_abort.load(); }

}  // namespace qm
