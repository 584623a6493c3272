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
};

// Rolls the journal in `journal_dir` back; never stops early. On success the
// armed marker is removed; otherwise it stays and the written paths that are
// still present are listed in `<tray state dir>/unrecovered.paths`.
[[nodiscard]] TrayRollbackOutcome rollback_tray_transaction(const ManagedTrayLayout& layout,
                                                            const std::string& journal_dir,
                                                            const TrayFaultHooks& hooks);

// The non-empty lines of `unrecovered.paths`; absent when it cannot be read
// as UTF-8 or any non-empty line is not a managed tray path.
[[nodiscard]] std::optional<std::vector<std::string>> read_unrecovered_paths(const ManagedTrayLayout& layout);

// True when both files can be read and hold the same bytes.
[[nodiscard]] bool files_have_same_bytes(const std::string& a, const std::string& b);

}  // namespace qm
