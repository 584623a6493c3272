// The journal of one tray install transaction: backups of every file the
// install may overwrite, the path lists, the previous provenance and the
// armed marker, plus the fault-injection hooks that the transaction and the
// rollback honour. Everything the rollback relies on is flushed to stable
// storage before the marker is written, and each appended line is flushed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qm {

// Fault hooks; each is absent unless its variable is set to non-empty UTF-8.
struct TrayFaultHooks {
  std::optional<std::string> fail_commit_step;    // QM_TRAY_TEST_FAIL_COMMIT_STEP
  std::optional<std::string> fail_rollback_step;  // QM_TRAY_TEST_FAIL_ROLLBACK_STEP
  std::optional<std::string> fail_record_step;    // QM_TRAY_TEST_FAIL_RECORD_STEP
  std::optional<std::string> interrupt_step;      // QM_TRAY_TEST_INTERRUPT_STEP
  std::optional<std::string> pause_fifo;          // QM_TRAY_TEST_PAUSE_FIFO
  std::optional<std::string> pause_step;          // QM_TRAY_TEST_PAUSE_STEP
};

// The hooks as the environment sets them now.
[[nodiscard]] TrayFaultHooks tray_fault_hooks_from_env();

// True when `hook` is set to exactly `step`.
[[nodiscard]] bool hook_is(const std::optional<std::string>& hook, std::string_view step);

// The pause hook at the install step `step`: when the pause file is set and
// the pause step names `step` (without one, "after-executable"), reads the
// file to its end; with a named pipe this holds the install until a writer
// closes it.
void pause_at_tray_step(const TrayFaultHooks& hooks, std::string_view step);

// Names of the journal entries, relative to the journal directory.
inline constexpr const char* kJournalBackupDir = "backup";
inline constexpr const char* kJournalNewPaths = "new_paths";
inline constexpr const char* kJournalWrittenPaths = "written_paths";
inline constexpr const char* kJournalOldIndex = "old_index";
inline constexpr const char* kJournalOldPaths = "old_paths";
inline constexpr const char* kJournalOldProvenance = "old_provenance";
inline constexpr const char* kJournalArmedMarker = "transaction-armed";
inline constexpr const char* kJournalDesktopEntry = "quillmesh-tray.desktop";
// The directories that the install created, one per line, parents first.
inline constexpr const char* kJournalCreatedDirs = "created_dirs";

// Appends `text` and a line feed to `file` (created 0666 before umask when
// missing) and flushes it to stable storage; false on any failure.
[[nodiscard]] bool append_journal_line(const std::string& file, std::string_view text);

// The lines of `file` ("\r" before "\n" dropped, no empty last line); empty
// when the file is missing, unreadable or not UTF-8.
// The lines of a journal text: split at line feeds, one CR before each removed.
[[nodiscard]] std::vector<std::string> split_journal_lines(std::string_view text);
[[nodiscard]] std::vector<std::string> read_journal_lines(const std::string& file);

// True when one line of `file` equals `path` exactly.
[[nodiscard]] bool journal_lists_path(const std::string& file, const std::string& path);

// Creates or truncates `file` with each path followed by "\n", flushed.
[[nodiscard]] bool write_path_list(const std::string& file, const std::vector<std::string>& paths);

// Creates or truncates `file` as an empty file.
[[nodiscard]] bool create_empty_journal_file(const std::string& file);

// Copies `source` byte for byte to `destination` (created or truncated) with
// the permission bits of the original, and flushes the copy.
[[nodiscard]] bool copy_file_to_journal(const std::string& source, const std::string& destination);

// Creates `dir` with its missing parents (0777 before umask), appending each
// directory that does not exist yet to `file` (parents first) before it is
// created, so that a rollback can remove what the install added.
[[nodiscard]] bool create_journalled_directories(const std::string& file, const std::string& dir);

// Removes the directories listed in `file`, the last one first, each only
// when it is an empty directory; everything else is left alone.
void remove_journalled_directories(const std::string& file);

// Makes the journal durable (every backup, `backup/`, the index and list
// files, `old_provenance`, the journal directory) and then writes the armed
// marker "armed\n", flushes it and the directory again.
[[nodiscard]] IoResult<void> arm_tray_transaction(const std::string& journal_dir);

}  // namespace qm
