// The managed tray install transaction: refuse foreign destinations, back up
// everything that may be overwritten into the journal, make the journal
// durable and armed, install every file by temporary sibling and rename, and
// roll back with verification on any failure or interrupt.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/rollback.hpp"

namespace qm {

// What to install; an empty text means that the item is not given.
struct TrayInstallRequest {
  std::string version;
  std::string arch;
  std::string asset;
  std::string sha256;
  std::string tag;
  std::string format;  // "native" or "appimage"
  std::string asset_kind;
  std::string payload_root;     // native: the unpacked payload's stage root
  std::string appimage_source;  // AppImage: the downloaded file
  std::string files;            // ";"-separated names under the install root
  std::string desktop_entry;
  // ";"-separated icon destinations; for a native install they must be those
  // of `icon_sources` (or empty, and they are derived from them).
  std::string icons;
  std::string executable;
  std::string toolkit_source;
  std::string toolkit;
  std::string uninstall_helper_source;
  std::string uninstall_helper;
  std::string icon_sources;  // native: ";"-separated paths relative to `payload_root`
  std::string build_sha;
  std::string release_date;
  std::string channel;
  std::string packaging_formats;
  std::string installed_at;
  // ";"-separated paths the install created (see created_paths.hpp); the
  // transaction fills it in from the previous record and its journal.
  std::string created;
};

// The result of a failed transaction.
struct TrayInstallFailure {
  std::vector<std::string> lines;  // whole messages for the user; may be empty
  bool changed = false;            // the failure came after the journal was armed
  bool restored = false;           // the rollback restored and verified the previous install
};

using TrayInstallResult = std::expected<void, TrayInstallFailure>;

// Runs the transaction with the journal in `journal_dir` (the caller's
// staging directory, never deleted here). With `stay_armed` a transaction
// whose files are all in place stays registered for the signal watcher, so
// that a signal before the caller's own last step still rolls it back; the
// caller then clears it (`clear_active_tray_transaction`) under the step lock.
[[nodiscard]] TrayInstallResult run_tray_install_transaction(const ManagedTrayLayout& layout,
                                                             const std::string& journal_dir,
                                                             const TrayInstallRequest& request,
                                                             const TrayFaultHooks& hooks, bool stay_armed = false);

// The checks that must pass before a caller may look for or signal a running
// tray; none, or the refusal text. `icons` is ";"-separated.
[[nodiscard]] std::optional<std::string> preflight_managed_tray_install(
    const ManagedTrayLayout& layout, const std::string& executable, const std::string& desktop_entry,
    const std::string& icons, const std::string& toolkit, const std::string& uninstall_helper);

// The failure for a rollback `outcome` after `message`: the outcome's
// message, then each thing it could not restore, then `message` with the
// restored or not-restored sentence.
[[nodiscard]] TrayInstallFailure compose_tray_install_failure(const TrayRollbackOutcome& outcome, bool changed,
                                                              const std::string& message);

// Writes the provenance of `request` with `owned_files` through
// "<target>.qm.tmp.<pid>" and a rename.
[[nodiscard]] IoResult<void> write_layout_provenance(const ManagedTrayLayout& layout, const TrayInstallRequest& request,
                                                     const std::string& owned_files);

// The provenance record that `write_layout_provenance` would write.
[[nodiscard]] TrayProvenance layout_provenance_for(const ManagedTrayLayout& layout, const TrayInstallRequest& request,
                                                   const std::string& owned_files);

}  // namespace qm
