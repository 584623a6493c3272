// The one state shared between a tray install and its signal watcher: the
// active transaction slot, and the step lock with its abort flag that keeps
// the install thread from writing while the watcher rolls back.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/tray_install/journal.hpp"
#include "core/tray_install/layout.hpp"

namespace qm {

// Copies of what a rollback of the armed transaction needs.
struct ActiveTrayTransaction {
  ManagedTrayLayout layout;
  std::string journal_dir;
  TrayFaultHooks hooks;
  // The toolkit link an application update repointed, from
  // `linked_toolkit` back to `previous_link_target`; empty before it did.
  std::string toolkit_link;
  std::string linked_toolkit;
  std::optional<std::string> previous_link_target;
};

// Stores copies in the slot, replacing any earlier entry.
void register_active_tray_transaction(const ManagedTrayLayout& layout, const std::string& journal_dir,
                                      const TrayFaultHooks& hooks);
// Empties the slot.
void clear_active_tray_transaction();
// Empties the slot and returns what it held.
[[nodiscard]] std::optional<ActiveTrayTransaction> take_active_tray_transaction();
// Records in the armed transaction the toolkit link it took over; nothing
// when the slot is empty.
void record_active_tray_toolkit_link(const std::string& toolkit_link, const std::string& linked_toolkit,
                                     const std::optional<std::string>& previous_link_target);

// What an install that can no longer be rolled back has done, for the line
// a signal prints from then on: the release that is installed, and what
// became of the tray since (empty until the install started one or left
// one running).
struct CompletedTrayInstall {
  std::string version;
  std::string tray;
};
// Records that the install of `version` is whole (files, record and the
// toolkit's registration); call it under the step lock of its last write.
void record_completed_tray_install(const std::string& version);
// Records what the completed install did with the tray, as a clause.
void record_completed_tray_start(const std::string& clause);
// What `record_completed_tray_install` recorded, if anything.
[[nodiscard]] std::optional<CompletedTrayInstall> completed_tray_install();

// The temporary staging directory of a plain install, which the signal
// watcher removes when a signal ends the install (the downloads, the
// extracted payload and a journal that was rolled back).
void register_tray_staging_dir(const std::string& path);
// Forgets the staging directory: its owner removes it itself.
void clear_tray_staging_dir();
// Empties the staging slot and returns what it held.
[[nodiscard]] std::optional<std::string> take_tray_staging_dir();

// Holds the step lock; each install step (journal record and file write)
// runs while one is held.
using TrayStepLock = std::unique_lock<std::mutex>;

// Takes the step lock for the next install step. When the watcher has asked
// the install to stop, the calling thread never returns: it waits for the
// watcher to end the process.
[[nodiscard]] TrayStepLock lock_tray_install_step();

// Sets the abort flag and waits for the step in progress to finish; the
// returned lock keeps every later step from starting.
[[nodiscard]] TrayStepLock abort_tray_install_steps();

// Whether `abort_tray_install_steps` has been called in this process.
[[nodiscard]] bool tray_install_abort_requested();

}  // namespace qm
