// The record that an uninstall is under way: written before the terminal
// uninstall changes anything and removed when it has done all it planned, so
// that an uninstall cut off at any step (its tray step, which goes on alone
// when the command is killed, removes the installation record) is finished by
// the next `quillmesh uninstall` from what is left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/process/process_identity.hpp"

namespace qm {

// The journal's name in the state directory.
inline constexpr std::string_view kUninstallJournalName = ".uninstall-journal.json";

// An uninstall under way.
struct UninstallJournal {
  std::string path;
  ProcessIdentity writer;
  bool purge = false;
  // The uninstall runs the tray's removal as one of its steps.
  bool tray_step = false;
};

// "<state_dir>/.uninstall-journal.json".
[[nodiscard]] std::string uninstall_journal_path(const std::string& state_dir);

// The journal of `state_dir`; nothing when there is none (or it does not
// read as one).
[[nodiscard]] std::optional<UninstallJournal> read_uninstall_journal(const std::string& state_dir);

// Writes this process's journal (0600) for an uninstall with `purge` and
// `tray_step`.
[[nodiscard]] IoResult<UninstallJournal> begin_uninstall_journal(const std::string& state_dir, bool purge,
                                                                 bool tray_step);

// Removes the journal: the uninstall did all it planned.
void end_uninstall_journal(const UninstallJournal& journal);

}  // namespace qm
