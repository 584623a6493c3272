// The rollback keeps one failure flag; every stage runs whatever came before.
#include "core/tray_install/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/tray_install/journal.hpp"

namespace qm {

namespace {

bool is_regular_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether an entry that is not a directory (a final symbolic link not
// followed) exists at `path`.
bool is_non_directory_entry(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

using Fd = UniqueFd;

// Reads up to `size` bytes, retrying short reads; the count read.
ssize_t read_full(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool files_have_same_bytes(const std::string& a, const std::string& b) {
  // Compared in chunks, so large AppImages are not held in memory twice.
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) return false;
  std::array<char, 1 << 16> ba{};
  std::array<char, 1 << 16> bb{};
  for (;;) {
    const ssize_t na = read_full(fa.get(), ba.data(), ba.size());
    const ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::char_traits<char>::compare(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

std::optional<std::vector<std::string>> read_unrecovered_paths(const ManagedTrayLayout& layout) {
  auto text = read_file(tray_unrecovered_paths_path(layout));
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  std::vector<std::string> out;
  for (std::string& line : split_journal_lines(*text)) {
    if (line.empty()) continue;
    if (!is_managed_tray_path(layout, line)) return std::nullopt;
    out.push_back(std::move(line));
  }
  return out;
}

std::string tray_rollback_state_text(const TrayRollbackOutcome& outcome) {
  if (outcome.had_previous) {
    return outcome.restored ? "previous tray install was restored and verified"
                            : "the previous tray install could not be restored and verified";
  }
  return outcome.restored
             ? "nothing was installed: there was no previous install, and what this install wrote was removed"
             : "there was no previous install, and what this install wrote could not all be removed";
}

std::string tray_file_not_restored(const std::string& path) {
  return fmt::format("could not restore the previous tray file: {}", path);
}

std::string tray_file_not_removed(const std::string& path) {
  return fmt::format("could not remove the tray file written by this install: {}", path);
}

std::string tray_provenance_not_restored(const std::string& path) {
  return fmt::format("could not restore the previous tray provenance record: {}", path);
}

std::string tray_provenance_not_removed(const std::string& path) {
  return fmt::format("could not remove the tray provenance record written by this install: {}", path);
}

TrayRollbackOutcome rollback_tray_transaction(const ManagedTrayLayout& layout, const std::string& journal_dir,
                                              const TrayFaultHooks& hooks) {
  bool failed = false;
  std::vector<std::string> unrestored;
  // Sets the flag and names what stays wrong, each sentence once.
  const auto fail = [&](std::string sentence) {
    failed = true;
    if (std::find(unrestored.begin(), unrestored.end(), sentence) == unrestored.end()) {
      unrestored.push_back(std::move(sentence));
    }
  };
  const std::string written_paths = journal_dir + "/" + kJournalWrittenPaths;
  const std::string old_index = journal_dir + "/" + kJournalOldIndex;
  const std::string old_paths = journal_dir + "/" + kJournalOldPaths;
  const std::string old_provenance = journal_dir + "/" + kJournalOldProvenance;
  const std::string provenance = tray_provenance_path(layout);
  const bool have_written = is_regular_following(written_paths);
  const bool have_index = is_regular_following(old_index);
  const bool have_old_provenance = is_regular_following(old_provenance);

  struct IndexLine {
    std::string number;
    std::string path;
  };
  std::vector<IndexLine> index;
  if (have_index) {
    for (const auto& line : read_journal_lines(old_index)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
      index.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  // A written path with a backup is put back by the restore, which then
  // speaks for it; any other that stays is named as not removed.
  const auto has_backup = [&](const std::string& path) {
    return std::any_of(index.begin(), index.end(), [&](const IndexLine& entry) { return entry.path == path; });
  };
  const auto backup_of = [&](const IndexLine& entry) {
    return journal_dir + "/" + kJournalBackupDir + "/" + entry.number;
  };
  // Whether the file at `path` still holds its backup's bytes: the install
  // never replaced it (its write failed before the rename, or it was never
  // reached), so there is nothing to undo there. Re-copying it would only
  // need room the disk may not have.
  const auto still_holds_backup = [&](const std::string& path) {
    return is_regular_following(path) && std::any_of(index.begin(), index.end(), [&](const IndexLine& entry) {
             return entry.path == path && files_have_same_bytes(path, backup_of(entry));
           });
  };
  const auto fail_removal = [&](const std::string& path) {
    if (has_backup(path)) {
      failed = true;
    } else {
      fail(tray_file_not_removed(path));
    }
  };

  // Remove what was written.
  if (have_written) {
    for (const auto& path : read_journal_lines(written_paths)) {
      if (path.empty()) continue;
      if (hook_is(hooks.fail_rollback_step, "remove")) {
        fail_removal(path);
        continue;
      }
      if (is_managed_destination(layout, path)) {
        if (still_holds_backup(path)) continue;
        if (::unlink(path.c_str()) != 0 && path_entry_exists(path)) fail_removal(path);
      } else if (path_entry_exists(path)) {
        fail_removal(path);
      }
    }
  }

  // Restore the backups.
  for (const auto& entry : index) {
    if (hook_is(hooks.fail_rollback_step, "restore")) {
      fail(tray_file_not_restored(entry.path));
      continue;
    }
    const std::string source = backup_of(entry);
    if (!is_managed_destination(layout, entry.path)) {
      fail(tray_file_not_restored(entry.path));
      continue;
    }
    // Only what was replaced or removed is put back.
    if (is_regular_following(entry.path) && files_have_same_bytes(entry.path, source)) continue;
    const std::string parent = parent_path(entry.path);
    if (!parent.empty() && !create_directories(parent)) {
      fail(tray_file_not_restored(entry.path));
      continue;
    }
    struct stat st {};
    const bool executable = ::stat(source.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    if (!install_managed_file(layout, source, entry.path, executable)) fail(tray_file_not_restored(entry.path));
  }

  // Restore the provenance record. The install only ever renames a file into
  // place there, so with no previous record a directory at the path is not
  // its own and stays.
  if (have_old_provenance) {
    if (hook_is(hooks.fail_rollback_step, "provenance") || !create_directories(layout.tray_state_dir) ||
        !install_managed_file(layout, old_provenance, provenance, false)) {
      fail(tray_provenance_not_restored(provenance));
    }
  } else if (is_non_directory_entry(provenance) && ::unlink(provenance.c_str()) != 0 && path_entry_exists(provenance)) {
    fail(tray_provenance_not_removed(provenance));
  }

  // Verify what was restored.
  if (have_old_provenance) {
    if (!is_regular_following(provenance) || !files_have_same_bytes(provenance, old_provenance) ||
        !installed_provenance_matches_layout(layout)) {
      fail(tray_provenance_not_restored(provenance));
    }
    for (const auto& entry : index) {
      if (!is_regular_following(entry.path) || !files_have_same_bytes(entry.path, backup_of(entry))) {
        fail(tray_file_not_restored(entry.path));
      }
    }
  } else if (is_non_directory_entry(provenance)) {
    fail(tray_provenance_not_removed(provenance));
  }
  std::vector<std::string> left_behind;
  if (have_written) {
    for (const auto& path : read_journal_lines(written_paths)) {
      if (path.empty() || journal_lists_path(old_paths, path)) continue;
      if (path_entry_exists(path)) {
        fail(tray_file_not_removed(path));
        left_behind.push_back(path);
      }
    }
  }

  // The directories the install added, now that their files are gone.
  remove_journalled_directories(journal_dir + "/" + kJournalCreatedDirs);

  // The outcome.
  if (!failed) {
    (void)::unlink((journal_dir + "/" + kJournalArmedMarker).c_str());
    return TrayRollbackOutcome{std::nullopt, true, {}, have_old_provenance};
  }
  if (!left_behind.empty() && create_directories(layout.tray_state_dir)) {
    std::string text;
    for (const auto& path : left_behind) {
      text += path;
      text += '\n';
    }
    const std::string target = tray_unrecovered_paths_path(layout);
    (void)write_file_atomic(target, text, AtomicWriteOptions{.create_parent = false});
  }
  return TrayRollbackOutcome{std::string(kTrayRollbackFailedMessage), false, std::move(unrestored),
                             have_old_provenance};
}

}  // namespace qm
