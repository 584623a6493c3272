// What keeps tray installs, repairs and uninstalls of one state directory
// from running at once, and what finishes the work of one that was killed:
// the install lock, and the record that names the journal of the install in
// progress, so that the next install, repair, uninstall or status rolls an
// interrupted transaction back and removes its staging.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

// An exclusive lock on "<state directory>/.tray-install.lock"; the file is
// removed when the lock is released, and a holder always holds the file that
// is at the path. A process that holds it already (a repair running its
// install) takes it again without waiting; only the outermost holder
// releases it.
class TrayInstallLock {
 public:
  TrayInstallLock() = default;
  TrayInstallLock(TrayInstallLock&& other) noexcept
      : m_fd(other.m_fd), m_nested(other.m_nested), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
    other.m_nested = false;
  }
  TrayInstallLock& operator=(TrayInstallLock&&) = delete;
  TrayInstallLock(const TrayInstallLock&) = delete;
  TrayInstallLock& operator=(const TrayInstallLock&) = delete;
  ~TrayInstallLock();

  // Takes the lock; with `wait` false a lock held elsewhere fails at once
  // with `kTrayInstallBusyMessage`.
  [[nodiscard]] static std::expected<TrayInstallLock, std::string> acquire(const ManagedTrayLayout& layout, bool wait);

 private:
  TrayInstallLock(int fd, bool nested, std::string path) : m_fd(fd), m_nested(nested), m_path(std::move(path)) {}
  int m_fd = -1;
  bool m_nested = false;
  std::string m_path;
};

inline constexpr const char* kTrayInstallBusyMessage =
    "another tray install, repair or uninstall is running for this state directory; wait for it to finish and retry.";

// "<state directory>/.tray-install.lock".
[[nodiscard]] std::string tray_install_lock_path(const ManagedTrayLayout& layout);

// "<tray state dir>/install.journal": the journal directory of the install
// in progress, one line.
[[nodiscard]] std::string tray_install_journal_record_path(const ManagedTrayLayout& layout);

// Records `journal_dir` durably before the transaction changes anything.
[[nodiscard]] bool record_tray_install_journal(const ManagedTrayLayout& layout, const std::string& journal_dir);

// Removes the record (the install ended, well or not, in this process).
void clear_tray_install_journal(const ManagedTrayLayout& layout);

// Removes the record when it names the journal inside `staging`: the staging
// directory of this process's install, gone with the install.
void forget_tray_install_journal_in(const std::string& staging);

// Whether a staging directory name is one the tray installer makes:
// "qm-tray.XXXXXX" (and "quillmesh-tray-install.XXXXXX" of earlier releases).
[[nodiscard]] bool is_tray_staging_name(std::string_view name);

// With the install lock held: when the record names the journal of a killed
// install, rolls an armed transaction back (verified, as a failed install
// would), removes the staging directory the journal lies in and the record,
// and reports what was done. Nothing when there is no record. The answer is
// false when the rollback could not be verified; the journal then stays.
[[nodiscard]] bool recover_interrupted_tray_install(const ManagedTrayLayout& layout, TrayReport& report);

// The record of the tray an install quit to replace it:
// "<tray state dir>/install.quit-tray", holding the platform and the
// executable that ran, each on a line.
[[nodiscard]] std::string tray_quit_record_path(const ManagedTrayLayout& layout);

// Records that this install quit the tray running `executable`, so that a
// failure, a signal, or after a kill the next command starts it again;
// false when the record could not be written.
[[nodiscard]] bool record_tray_quit_for_install(const ManagedTrayLayout& layout, std::string_view os,
                                                const std::string& executable);

// Removes the record: the install started the tray itself, or leaves it
// stopped on purpose.
void forget_tray_quit_for_install(const ManagedTrayLayout& layout);

// Starts again the tray the record names, once the install has ended: the
// installed executable when it is whole (the previous or the new release),
// else the one that ran; nothing when a tray of either runs already. Takes
// the record away and says what was done ("the tray quit for the upgrade was
// started again", or why it was not); nothing without a record.
[[nodiscard]] std::optional<std::string> restart_tray_quit_for_install(const ManagedTrayLayout& layout);

// At the start of a command: when an install left its journal record or a
// tray it quit (it was killed), and no install runs now, recovers it as the
// tray commands do, printing what was done. One look at two paths otherwise.
void recover_interrupted_tray_install_at_start();

// What an install, repair or uninstall does first: takes the install lock
// without waiting, then recovers a killed install. The lock, or nothing with
// the reason already reported.
[[nodiscard]] std::optional<TrayInstallLock> lock_tray_install_for_change(const ManagedTrayLayout& layout,
                                                                          TrayReport& report);

}  // namespace qm
