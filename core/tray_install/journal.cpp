// Journal primitives of the tray install transaction.
#include "core/tray_install/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <array>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

#if defined(QM_TEST_HOOKS)
std::optional<std::string> hook_from_env(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}
#endif

// Opens `file` with `flags`, writes `bytes`, flushes and closes it.
bool write_flushed(const std::string& file, int flags, std::string_view bytes) {
  // The mode applies only to a file created here, and the umask narrows it. Callers add O_APPEND
  // or O_TRUNC to choose between extending and replacing.
  const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all_to_fd(fd, bytes, {}).has_value() && sync_fd(fd);
  // A failed close counts as a failed write, even after a good flush.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Flushes an existing file or directory; a missing entry is fine.
IoResult<void> sync_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is accepted because not every journal has every entry; any other open error stops
    // the arming.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno, "could not open " + path));
  }
  const bool synced = sync_fd(fd);
  // Kept before close, which may change errno.
  const int saved = errno;
  ::close(fd);
  if (!synced) return std::unexpected(IoError::from_errno(saved, "could not flush " + path));
  return {};
}

}  // namespace

TrayFaultHooks tray_fault_hooks_from_env() {
  TrayFaultHooks hooks;
  // Test builds only: a shipped program ignores the switches.
#if defined(QM_TEST_HOOKS)
  hooks.fail_commit_step = hook_from_env("QM_TRAY_TEST_FAIL_COMMIT_STEP");
  hooks.fail_rollback_step = hook_from_env("QM_TRAY_TEST_FAIL_ROLLBACK_STEP");
  hooks.fail_record_step = hook_from_env("QM_TRAY_TEST_FAIL_RECORD_STEP");
  hooks.interrupt_step = hook_from_env("QM_TRAY_TEST_INTERRUPT_STEP");
  hooks.pause_fifo = hook_from_env("QM_TRAY_TEST_PAUSE_FIFO");
  hooks.pause_step = hook_from_env("QM_TRAY_TEST_PAUSE_STEP");
#endif
  return hooks;
}

bool hook_is(const std::optional<std::string>& hook, std::string_view step) { return hook && *hook == step; }

void pause_at_tray_step(const TrayFaultHooks& hooks, std::string_view step) {
  // Without a pause step only "after-executable" stops here; without a pause file no step does.
  if (!hooks.pause_fifo || step != hooks.pause_step.value_or("after-executable")) return;
  // Opening a named pipe for reading blocks until a writer opens it, and the loop then discards
  // data until the last writer closes. A file that cannot be opened means no pause.
  const int fd = ::open(hooks.pause_fifo->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

bool append_journal_line(const std::string& file, std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_flushed(file, O_CREAT | O_APPEND, line);
}

std::vector<std::string> split_journal_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b": empty lines inside the text are kept, while a final line
  // feed adds none. A CR is dropped only before a line feed, so a last line "b\r" without one
  // keeps it.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> read_journal_lines(const std::string& file) {
  auto text = read_file(file);
  // One invalid byte discards the whole list rather than a single line, so callers see the same
  // result as for a missing file.
  if (!text || !json::is_valid_utf8(*text)) return {};
  return split_journal_lines(*text);
}

bool journal_lists_path(const std::string& file, const std::string& path) {
  for (const auto& line : read_journal_lines(file)) {
    // Plain text comparison: "/a/b" and "/a//b" are different paths here.
    if (line == path) return true;
  }
  return false;
}

bool write_path_list(const std::string& file, const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) {
    text += p;
    text += '\n';
  }
  return write_flushed(file, O_CREAT | O_TRUNC, text);
}

bool create_empty_journal_file(const std::string& file) { return write_flushed(file, O_CREAT | O_TRUNC, {}); }

bool copy_file_to_journal(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits.
  const mode_t mode = st.st_mode & 07777;
  // The umask may strip bits from this mode, so the copy has its final mode only after the fchmod
  // below.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all_to_fd(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), {})) {
      ok = false;
      break;
    }
  }
  // An existing destination keeps its old bits through O_TRUNC; copy them explicitly.
  if (ok && ::fchmod(out, mode) != 0) ok = false;
  if (ok && !sync_fd(out)) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

bool create_journalled_directories(const std::string& file, const std::string& dir) {
  // A NUL would cut the path short in system calls, so the directory made would differ from the
  // one recorded.
  if (dir.empty() || dir.find('\0') != std::string::npos) return false;
  const std::vector<std::string> missing = missing_directories(dir);
  // The list comes deepest first and is walked backwards. With only "/a" present, "/a/b/c" is
  // journalled as "/a/b", then "/a/b/c". A kill between a line and its directory leaves an entry
  // that removal skips, whereas the opposite order could leave a directory nobody recorded.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!append_journal_line(file, *it)) return false;
  }
  return create_directories(dir).has_value();
}

void remove_journalled_directories(const std::string& file) {
  const std::vector<std::string> dirs = read_journal_lines(file);
  // Children were appended after their parents, so walking backwards empties a parent before its
  // own turn. A directory that has since gained other content makes rmdir fail and stays.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (it->empty()) continue;
    struct stat st {};
    // rmdir removes only an empty directory and never follows a final link.
    if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(it->c_str());
  }
}

IoResult<void> arm_tray_transaction(const std::string& journal_dir) {
  // Everything a recovery reads must be on stable storage before the marker
  // says that installed files may have changed.
  const std::string backup_dir = journal_dir + "/" + kJournalBackupDir;
  // Names are collected and the listing closed first, because QM_TRY returns early on an error and
  // would leave the directory open.
  if (DIR* dir = ::opendir(backup_dir.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) QM_TRY(sync_existing(backup_dir + "/" + name));
  }
  // Flushing the files does not make their names durable; the directory holding them needs its own
  // flush.
  QM_TRY(sync_existing(backup_dir));
  for (const char* name : {kJournalNewPaths, kJournalWrittenPaths, kJournalOldIndex, kJournalOldPaths,
                           kJournalOldProvenance, kJournalCreatedDirs}) {
    QM_TRY(sync_existing(journal_dir + "/" + name));
  }
  QM_TRY(sync_directory(journal_dir));

  const std::string marker = journal_dir + "/" + kJournalArmedMarker;
  // Recovery tests only whether this entry exists, not what it contains, so the marker must not be
  // created before the flushes above have succeeded.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not create " + marker));
  if (!write_all_to_fd(fd, "armed\n", {})) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not write " + marker));
  }
  if (!sync_fd(fd)) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(saved, "could not flush " + marker));
  }
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno, "could not close " + marker));
  // Makes the marker's name durable. Without it a power cut could lose the marker after installed
  // files had changed, and recovery would delete the backups instead of restoring them.
  QM_TRY(sync_directory(journal_dir));
  return {};
}

}  // namespace qm
