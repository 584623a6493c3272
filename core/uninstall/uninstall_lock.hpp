// The uninstall transaction lock: one small JSON file per state directory in
// the temporary directory that marks a running application-data transaction
// (an uninstall, or a desktop install that the tray drives), its stale-lock
// clearing, its creation by exclusive create, and the desktop-install check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The content of the lock file: compact {"schema":2,"pid":N,"transaction_id":"<64 hex>"}.
struct UninstallLockDocument {
  std::uint64_t schema = 2;
  std::uint32_t pid = 0;
  std::string transaction_id;
  friend bool operator==(const UninstallLockDocument&, const UninstallLockDocument&) = default;
};

// The document in `bytes` (keys in any order, others ignored, all three
// required, `pid` a 32-bit unsigned number), or nothing.
[[nodiscard]] std::optional<UninstallLockDocument> parse_uninstall_lock(std::string_view bytes);

// The compact text the writer produces, without a final newline.
[[nodiscard]] std::string render_uninstall_lock(const UninstallLockDocument& document);

// "<TMPDIR or /tmp>/quillmesh-uninstall-<sha256 of the state directory>.lock".
[[nodiscard]] std::string uninstall_lock_path();

// Clears a stale lock at `path` (unreadable, malformed, or its pid gone);
// fails on a live lock, on anything but a regular file and on a file of
// another account.
[[nodiscard]] std::expected<void, std::string> acquire_uninstall_lock(const std::string& path);

// A lock held by this process; removed when dropped unless kept.
class UninstallLock {
 public:
  UninstallLock(std::string path, std::string transaction_id);
  UninstallLock(UninstallLock&& other) noexcept;
  UninstallLock& operator=(UninstallLock&&) = delete;
  UninstallLock(const UninstallLock&) = delete;
  UninstallLock& operator=(const UninstallLock&) = delete;
  ~UninstallLock();

  [[nodiscard]] const std::string& path() const { return m_path; }
  [[nodiscard]] const std::string& transaction_id() const { return m_transaction_id; }
  [[nodiscard]] bool kept() const { return m_kept; }

 private:
  friend struct KeptUninstallLock keep_uninstall_lock(UninstallLock& lock);
  std::string m_path;
  std::string m_transaction_id;
  bool m_kept = false;
};

// The id and path of a lock handed on to a later process.
struct KeptUninstallLock {
  std::string transaction_id;
  std::string path;
};

// Marks the lock kept, so its file outlives this process.
KeptUninstallLock keep_uninstall_lock(UninstallLock& lock);

// Clears a stale lock, then creates the lock file exclusively (mode 0600,
// synced) for the owner pid: QM_DESKTOP_INSTALL_OWNER_PID, else
// QM_UNINSTALL_OWNER_PID, else this process.
[[nodiscard]] std::expected<UninstallLock, std::string> create_uninstall_lock();

// The lock at `path` when it is the desktop-install transaction of the live
// process QM_DESKTOP_INSTALL_OWNER_PID names; else the reason it is not.
[[nodiscard]] std::expected<UninstallLockDocument, std::string> check_desktop_install_transaction(
    const std::string& path);

// Checks the desktop-install transaction of this state directory and removes its lock.
[[nodiscard]] std::expected<void, std::string> finish_desktop_install_transaction();

}  // namespace qm
