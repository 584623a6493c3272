// Verified rollback of a tray install transaction from its journal: remove
// what was written, restore the backups and the previous provenance, then
// prove byte for byte that the previous install is back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tray_install/journal.hpp"
#include "core/tray_install/layout.hpp"

namespace qm {

inline constexpr const char* kTrayRollbackFailedMessage = "automatic rollback failed or could not be verified.";

struct TrayRollbackOutcome {
  // `kTrayRollbackFailedMessage` when the rollback did not succeed.
  std::optional<std::string> message;
  // True exactly when every stage and every check passed.
  bool restored = false;
  // One whole sentence for each path that the rollback could not put back
  // or remove, in the order found; empty when `restored`.
  std::vector<std::string> unrestored;
  // Whether the journal held a previous install (its provenance) to put
  // back; a first install rolled back leaves nothing installed.
  bool had_previous = false;
};

// What the rollback left, as a clause for the callers' sentences: the
// previous install restored and verified, nothing installed (a first
// install), or the previous install not restored.
[[nodiscard]] std::string tray_rollback_state_text(const TrayRollbackOutcome& outcome);

// Rolls the journal in `journal_dir` back; never stops early. A directory at
// the provenance path is never something an install wrote, so with no
// previous provenance it is left alone and does not fail the rollback. The
// directories the install created are removed when they are empty. On
// success the armed marker is removed; otherwise it stays and the written
// paths that are still present are listed in
// `<tray state dir>/unrecovered.paths`.
[[nodiscard]] TrayRollbackOutcome rollback_tray_transaction(const ManagedTrayLayout& layout,
                                                            const std::string& journal_dir,
                                                            const TrayFaultHooks& hooks);

// The non-empty lines of `unrecovered.paths`; absent when it cannot be read
// as UTF-8 or any non-empty line is not a managed tray path.
[[nodiscard]] std::optional<std::vector<std::string>> read_unrecovered_paths(const ManagedTrayLayout& layout);

// True when both files can be read and hold the same bytes.
[[nodiscard]] bool files_have_same_bytes(const std::string& a, const std::string& b);

// The sentences of `TrayRollbackOutcome::unrestored`.
[[nodiscard]] std::string tray_file_not_restored(const std::string& path);
[[nodiscard]] std::string tray_file_not_removed(const std::string& path);
[[nodiscard]] std::string tray_provenance_not_restored(const std::string& path);
[[nodiscard]] std::string tray_provenance_not_removed(const std::string& path);

}  // namespace qm
