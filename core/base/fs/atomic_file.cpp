// The one reader and the one writer of whole files.
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/atomic_file_batch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/large_buffer.hpp"

namespace qm {

namespace {

#if defined(QM_TEST_HOOKS)
// Test hook: QM_FS_TEST_KILL_AFTER_RENAMES=N ends the process with SIGKILL
// right after the N-th file it put into place by a rename, so that a test
// can stop a writer at a chosen point of its work, as a power loss would.
void renamed_into_place() {
  static const long limit = [] {
    const char* text = std::getenv("QM_FS_TEST_KILL_AFTER_RENAMES");
    if (text == nullptr) return 0L;
    long value = 0;
    const std::string_view digits(text);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() ? value : 0L;
  }();
  static std::atomic<long> count{0};
  if (limit > 0 && count.fetch_add(1) + 1 == limit) ::kill(::getpid(), SIGKILL);
}
#else
void renamed_into_place() {}
#endif

constexpr std::string_view kTempMarker = ".qm.tmp.";
// The marker of the second name a configuration commit gives the original
// of a file it replaces, until the commit ends.
constexpr std::string_view kKeptMarker = ".qm.keep.";
// Room left in a file name for ".", the marker, a pid and a counter.
constexpr std::size_t kMaxTempNameStem = 200;
// Names tried when a temporary name is taken (by a writer of a reused pid).
constexpr int kTempNameAttempts = 64;

std::atomic<PutInPlaceNotice> g_put_in_place_notice{nullptr};

// Numbers the temporary files of this process; with the pid this makes every
// temporary name unique, across threads too.
std::atomic<std::uint32_t> g_temp_counter{0};

// The part of a target's name that its temporary names carry.
std::string_view temp_name_stem(std::string_view name) {
  return name.size() > kMaxTempNameStem ? name.substr(0, kMaxTempNameStem) : name;
}

std::string temp_name(std::string_view target_name, pid_t pid, std::uint32_t counter) {
  std::string out = ".";
  out += temp_name_stem(target_name);
  out += kTempMarker;
  out += std::to_string(pid);
  out += '.';
  out += std::to_string(counter);
  return out;
}

// A decimal pid at the start of `rest`, alone or followed by "." and a
// decimal counter.
bool parse_writer_pid(std::string_view rest, bool counter_allowed, pid_t& pid) {
  const std::size_t dot = rest.find('.');
  const std::string_view digits = rest.substr(0, dot);
  if (digits.empty()) return false;
  long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return false;
  if (dot != std::string_view::npos) {
    if (!counter_allowed) return false;
    const std::string_view counter = rest.substr(dot + 1);
    if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  pid = static_cast<pid_t>(value);
  return true;
}

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Below this a buffer takes too few faults to be worth a call.
constexpr std::size_t kPopulateMin = std::size_t{16} << 10;
// From this size on advise_large_buffer() asks for huge pages instead.
constexpr std::size_t kPopulateMax = std::size_t{8} << 20;

// Makes the pages of the fresh buffer [data, data + size) present in one
// call before a read fills them: the read would otherwise take a fault on
// each 4 KiB page, which on virtual machines costs more than the copy. Only a
// hint; the pages at either end hold bytes of the buffer, so the range lies
// in its mapping.
void populate_buffer(char* data, std::size_t size) noexcept {
  if (size < kPopulateMin || size >= kPopulateMax) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

IoError not_regular_error(const std::string& path, const struct stat& st, const char* doing) {
  if (S_ISDIR(st.st_mode)) return IoError::with_message(EISDIR, std::string(doing) + path + ": it is a directory");
  return IoError::with_message(EINVAL, std::string(doing) + path + ": it is not a regular file");
}

IoError dangling_link_error(const std::string& path, const char* doing) {
  return IoError::with_message(ENOLINK,
                               std::string(doing) + path + ": it is a symbolic link to a file that does not exist");
}

// The file that a write of `path` replaces, with the mode it has when it
// exists. A link is followed only when asked; a dangling link, and anything
// that is not a regular file, is refused.
struct WriteTarget {
  std::string path;
  std::optional<mode_t> existing_mode;
};

IoResult<WriteTarget> write_target(const std::string& path, bool follow_symlinks) {
  constexpr const char* kDoing = "could not write ";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return WriteTarget{path, std::nullopt};
    return std::unexpected(IoError::from_errno(errno, kDoing + path));
  }
  if (S_ISREG(st.st_mode)) return WriteTarget{path, st.st_mode & 0777};
  if (!S_ISLNK(st.st_mode)) return std::unexpected(not_regular_error(path, st, kDoing));
  if (!follow_symlinks) return WriteTarget{path, std::nullopt};
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT) return std::unexpected(dangling_link_error(path, kDoing));
    return std::unexpected(IoError::from_errno(errno, kDoing + path));
  }
  std::string target(resolved);
  std::free(resolved);
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, kDoing + path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::with_message(
        EINVAL, kDoing + path + ": it is a symbolic link to " + target + ", which is not a regular file"));
  }
  return WriteTarget{std::move(target), st.st_mode & 0777};
}

// A temporary file beside its target, written but not yet synced.
struct StagedFile {
  std::string temp;
  int fd = -1;
};

// The directories where this process has made temporary files, so that a
// process that a signal ends can take its temporaries with it; and whether it
// has, after which no temporary file is made.
struct TemporaryDirectories {
  std::mutex mutex;
  bool ended = false;
  std::vector<std::string> dirs;
};

TemporaryDirectories& temporary_directories() {
  static auto* instance = new TemporaryDirectories();  // never destroyed: writers may run at exit
  return *instance;
}

// Creates the temporary file `temp` in `dir` (open(2)'s answer). The
// directory is noted first, under the same lock that
// `end_own_temporaries_for_exit` takes, so that every temporary lies in a
// noted directory and none is made once that call has run: the writer then
// waits for the process's end.
int open_temporary(const std::string& temp, const std::string& dir, mode_t create_mode) {
  TemporaryDirectories& noted = temporary_directories();
  std::unique_lock lock(noted.mutex);
  if (noted.ended) {
    lock.unlock();
    for (;;) ::pause();
  }
  const std::string& where = dir.empty() ? std::string(".") : dir;
  if (std::find(noted.dirs.begin(), noted.dirs.end(), where) == noted.dirs.end()) noted.dirs.push_back(where);
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
}

// Writes `bytes` to a new temporary file beside `target`, left open. The
// file is created exclusively with a mode no wider than its final one, and
// removed again on any failure. `self` is this process's pid. A missing
// parent directory is created (when `options` asks) only once the create has
// failed for it, so that the common case costs no look at the directory.
IoResult<StagedFile> write_temporary(const WriteTarget& target, std::span<const std::string_view> pieces,
                                     const AtomicWriteOptions& options, pid_t self) {
  const std::string dir = parent_path(target.path);
  const std::string_view name = file_name(target.path);
  if (name.empty())
    return std::unexpected(IoError::with_message(EINVAL, "could not write " + target.path + ": no file name"));

  // The mode handed to open(2) is reduced by the umask, so the file never
  // starts out wider than `final_mode`; fchmod then makes it exact.
  mode_t create_mode = 0666;
  std::optional<mode_t> final_mode;
  if (options.mode) {
    create_mode = *options.mode;
    if (!options.mode_under_umask) final_mode = *options.mode;
  } else if (target.existing_mode) {
    create_mode = *target.existing_mode;
    final_mode = *target.existing_mode;
  }

  std::string temp;
  int fd = -1;
  bool parent_made = false;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    temp = join_path(dir, temp_name(name, self, g_temp_counter.fetch_add(1)));
    fd = open_temporary(temp, dir, create_mode);
    if (fd >= 0) break;
    if ((errno == ENOENT || errno == ENOTDIR) && !parent_made && options.create_parent && !dir.empty()) {
      // The directory, or one of its ancestors, is missing (or not a
      // directory, which creating it reports); then the same name again.
      parent_made = true;
      QM_TRY(create_directories(dir, options.parent_mode));
      --attempt;
      continue;
    }
    if (errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not create " + temp));

  auto fail = [&](IoError error) -> IoResult<StagedFile> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (final_mode && ::fchmod(fd, *final_mode) != 0) {
    return fail(IoError::from_errno(errno, "could not set the mode of " + temp));
  }
  if (auto written = write_all_to_fd(fd, pieces, temp); !written) return fail(std::move(written).error());
  return StagedFile{std::move(temp), fd};
}

// Syncs and closes a written temporary file; returns its path. The file is
// removed on failure.
IoResult<std::string> sync_temporary(StagedFile staged) {
  if (::fsync(staged.fd) != 0) {
    const int saved = errno;
    ::close(staged.fd);
    ::unlink(staged.temp.c_str());
    return std::unexpected(IoError::from_errno(saved, "could not sync " + staged.temp));
  }
  if (::close(staged.fd) != 0) {
    const int saved = errno;
    ::unlink(staged.temp.c_str());
    return std::unexpected(IoError::from_errno(saved, "could not close " + staged.temp));
  }
  return std::move(staged.temp);
}

// Writes `bytes` to a new temporary file beside `target` and syncs it;
// returns its path.
IoResult<std::string> stage_temporary(const WriteTarget& target, std::span<const std::string_view> pieces,
                                      const AtomicWriteOptions& options, pid_t self) {
  QM_TRY_ASSIGN(StagedFile staged, write_temporary(target, pieces, options, self));
  if (!options.durable) {
    if (::close(staged.fd) != 0) {
      const int saved = errno;
      ::unlink(staged.temp.c_str());
      return std::unexpected(IoError::from_errno(saved, "could not close " + staged.temp));
    }
    return std::move(staged.temp);
  }
  return sync_temporary(std::move(staged));
}
IoResult<std::string> stage_temporary(const WriteTarget& target, std::string_view bytes,
                                      const AtomicWriteOptions& options, pid_t self) {
  return stage_temporary(target, std::span(&bytes, 1), options, self);
}

// Whether `name` starts with `a`, then `b`, then `c`; `rest` gets what follows.
bool starts_with_parts(std::string_view name, std::string_view a, std::string_view b, std::string_view c,
                       std::string_view& rest) {
  if (name.size() < a.size() + b.size() + c.size()) return false;
  if (name.substr(0, a.size()) != a || name.substr(a.size(), b.size()) != b ||
      name.substr(a.size() + b.size(), c.size()) != c) {
    return false;
  }
  rest = name.substr(a.size() + b.size() + c.size());
  return true;
}

}  // namespace

bool is_writer_leftover(std::string_view entry_name, pid_t& pid, bool& link_allowed) {
  pid = 0;
  link_allowed = false;
  // "<anything>.qm.tmp.<pid>" and "<anything>.qm.tmp.<pid>.<n>": a staged
  // file, always a regular file.
  if (const std::size_t at = entry_name.rfind(kTempMarker); at != std::string_view::npos && at > 0) {
    if (parse_writer_pid(entry_name.substr(at + kTempMarker.size()), true, pid)) return true;
  }
  // ".<name>.qm.keep.<pid>.<n>": a kept original, a file or a link.
  if (const std::size_t at = entry_name.rfind(kKeptMarker);
      at != std::string_view::npos && at > 1 && entry_name.front() == '.') {
    const std::string_view rest = entry_name.substr(at + kKeptMarker.size());
    if (rest.find('.') != std::string_view::npos && parse_writer_pid(rest, true, pid)) {
      link_allowed = true;
      return true;
    }
  }
  pid = 0;
  return false;
}

namespace {

// Calls `visit` with the name of every entry of the open directory `dir_fd`,
// read straight from the descriptor: a directory stream would look at the
// directory again and allocate a buffer of its own.
template <typename Visit>
void for_each_entry_name(int dir_fd, Visit visit) {
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(dir_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      visit(entry->d_name);
    }
  }
}

// Removes, from the open directory `dir_fd`, what killed writers left in it:
// the temporary files of writes of the files named `names` that are stale
// (their writer, not `self`, is gone, or their name carries no writer and
// they are older than kStaleTemporaryAgeSeconds), and every other file of a
// product writer's naming whose writer process is gone. One listing serves
// every name. Returns how many were removed; errors are ignored.
std::size_t sweep_open_directory(int dir_fd, std::span<const std::string_view> names, pid_t self) {
  std::size_t removed = 0;
  std::time_t now = 0;
  for_each_entry_name(dir_fd, [&](const char* c_name) {
    const std::string_view entry_name(c_name);
    // Every name a writer gives carries a marker; most entries have none.
    if (entry_name.find(".qm.") == std::string_view::npos) return;
    pid_t pid = 0;
    bool link_allowed = false;
    const bool ours = std::any_of(names.begin(), names.end(),
                                  [&](std::string_view name) { return is_temporary_of(entry_name, name, pid); }) ||
                      is_writer_leftover(entry_name, pid, link_allowed);
    if (!ours || pid == self) return;
    // A file just written is never its own leftover, whatever its name.
    if (std::find(names.begin(), names.end(), entry_name) != names.end()) return;
    struct stat st {};
    if (::fstatat(dir_fd, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) && !(link_allowed && S_ISLNK(st.st_mode))) return;
    if (pid > 0) {
      // A process that exists (EPERM: someone else's) may still be writing.
      if (::kill(pid, 0) == 0 || errno != ESRCH) return;
    } else {
      if (now == 0) now = std::time(nullptr);
      if (now - st.st_mtime < kStaleTemporaryAgeSeconds) return;
    }
    if (::unlinkat(dir_fd, c_name, 0) == 0) ++removed;
  });
  return removed;
}

// Syncs the directory `dir` (as sync_directory() does), then sweeps it for
// stale temporary files of `names` on the same descriptor: the renames into
// it are durable before anything is removed, and the directory is opened
// once for both.
IoResult<void> sync_and_sweep_directory(const std::string& dir, std::span<const std::string_view> names, pid_t self) {
  const std::string target = dir.empty() ? "." : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open directory " + target));
  const int rc = ::fsync(fd);
  const int saved = errno;
  (void)sweep_open_directory(fd, names, self);
  ::close(fd);
  // Some file systems cannot sync directories; that is not a failed write.
  if (rc != 0 && saved != EINVAL && saved != EROFS) {
    return std::unexpected(IoError::from_errno(saved, "could not sync directory " + target));
  }
  return {};
}

IoResult<void> finish_in_directory(const std::string& target, const AtomicWriteOptions& options, pid_t self) {
  if (!options.durable) return {};
  const std::string_view name = file_name(target);
  auto synced = sync_and_sweep_directory(parent_path(target), std::span(&name, 1), self);
  // The new file is in place; only a caller that asks hears of a directory
  // that could not be synced.
  if (!synced && options.require_directory_sync) return std::unexpected(std::move(synced).error());
  return {};
}

}  // namespace

bool is_temporary_of(std::string_view entry_name, std::string_view target_name, pid_t& pid) {
  pid = 0;
  if (target_name.empty()) return false;
  std::string_view rest;
  // This writer's names: ".<name>.qm.tmp.<pid>.<n>".
  if (starts_with_parts(entry_name, ".", temp_name_stem(target_name), kTempMarker, rest)) {
    if (!parse_writer_pid(rest, true, pid)) pid = 0;
    return true;
  }
  // Names of earlier writers: "<name>.qm.tmp.<pid>", and the last extension
  // replaced ("runtimes.qm.tmp.<pid>" for "runtimes.json"). These names
  // always carried a pid; anything else is some other file.
  if (starts_with_parts(entry_name, target_name, kTempMarker, {}, rest) && parse_writer_pid(rest, false, pid)) {
    return true;
  }
  if (const std::size_t dot = target_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    if (starts_with_parts(entry_name, target_name.substr(0, dot), kTempMarker, {}, rest) &&
        parse_writer_pid(rest, false, pid)) {
      return true;
    }
  }
  pid = 0;
  return false;
}

void end_own_temporaries_for_exit() {
  TemporaryDirectories& noted = temporary_directories();
  const std::lock_guard lock(noted.mutex);
  noted.ended = true;
  const pid_t self = ::getpid();
  for (const std::string& dir : noted.dirs) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    for_each_entry_name(dir_fd, [&](const char* c_name) {
      // This writer's names: ".<name>.qm.tmp.<pid>.<n>".
      const std::string_view entry_name(c_name);
      const std::size_t marker = entry_name.rfind(kTempMarker);
      if (!entry_name.starts_with('.') || marker == std::string_view::npos || marker == 0) return;
      const std::string_view rest = entry_name.substr(marker + kTempMarker.size());
      pid_t pid = 0;
      if (rest.find('.') == std::string_view::npos || !parse_writer_pid(rest, true, pid) || pid != self) return;
      struct stat st {};
      if (::fstatat(dir_fd, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      (void)::unlinkat(dir_fd, c_name, 0);
    });
    ::close(dir_fd);
  }
}

std::size_t remove_writer_leftovers(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t removed = sweep_open_directory(fd, {}, ::getpid());
  ::close(fd);
  return removed;
}

std::size_t remove_stale_temporaries(const std::string& path) {
  const std::string dir = parent_path(path);
  const std::string_view name = file_name(path);
  if (name.empty()) return 0;
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t removed = sweep_open_directory(fd, std::span(&name, 1), ::getpid());
  ::close(fd);
  return removed;
}

IoResult<void> write_all_to_fd(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "could not write " + path));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> write_all_to_fd(int fd, std::span<const std::string_view> pieces, const std::string& path) {
  // The pieces not yet written whole, the first of them from `skip` bytes in.
  constexpr std::size_t kBatch = 16;
  std::size_t next = 0;
  std::size_t skip = 0;
  while (next < pieces.size()) {
    std::array<struct iovec, kBatch> vectors{};
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kBatch); ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (piece.empty()) continue;
      vectors[static_cast<std::size_t>(count++)] = {const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    const ssize_t n = ::writev(fd, vectors.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "could not write " + path));
    }
    // Past the bytes written: whole pieces, then part of one.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

std::vector<std::string> missing_directories(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string at = dir; !at.empty();) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(at);
    std::string parent = parent_path(at);
    if (parent == at) break;
    at = std::move(parent);
  }
  return missing;
}

IoResult<void> create_directories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST, "could not create directory " + dir));
  }
  const std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) QM_TRY(create_directories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, "could not create directory " + dir));
  }
  return {};
}

IoResult<void> sync_directory(const std::string& dir) {
  const std::string target = dir.empty() ? "." : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open directory " + target));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot sync directories; that is not a failed write.
  if (rc != 0 && saved != EINVAL && saved != EROFS) {
    return std::unexpected(IoError::from_errno(saved, "could not sync directory " + target));
  }
  return {};
}

IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  QM_TRY_ASSIGN(const WriteTarget target, write_target(path, options.follow_symlinks));
  const pid_t self = ::getpid();
  QM_TRY_ASSIGN(const std::string temp, stage_temporary(target, bytes, options, self));
  if (const PutInPlaceNotice notice = g_put_in_place_notice.load(std::memory_order_acquire)) notice(path, temp, bytes);
  if (::rename(temp.c_str(), target.path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(saved, "could not rename " + temp + " to " + target.path));
  }
  renamed_into_place();
  return finish_in_directory(target.path, options, self);
}

void set_put_in_place_notice(PutInPlaceNotice notice) {
  g_put_in_place_notice.store(notice, std::memory_order_release);
}

IoResult<std::string> write_temporary_beside(const std::string& path, std::string_view bytes,
                                             const AtomicWriteOptions& options) {
  // No file is replaced here, so no mode is taken from one.
  return stage_temporary(WriteTarget{path, std::nullopt}, bytes, options, ::getpid());
}

IoResult<std::string> write_temporary_beside(const std::string& path, std::span<const std::string_view> pieces,
                                             const AtomicWriteOptions& options) {
  return stage_temporary(WriteTarget{path, std::nullopt}, pieces, options, ::getpid());
}

std::vector<IoResult<void>> write_files_atomic(std::span<const AtomicWrite> writes) {
  std::vector<IoResult<void>> results(writes.size());
  std::vector<WriteTarget> targets(writes.size());
  std::vector<StagedFile> staged(writes.size());
  const pid_t self = ::getpid();
  auto stage = [&](std::size_t i) -> IoResult<void> {
    const AtomicWrite& w = writes[i];
    QM_TRY_ASSIGN(targets[i], write_target(w.path, w.options.follow_symlinks));
    const std::span<const std::string_view> pieces = w.pieces.empty() ? std::span(&w.bytes, 1) : w.pieces;
    QM_TRY_ASSIGN(staged[i], write_temporary(targets[i], pieces, w.options, self));
    return {};
  };
  for (std::size_t i = 0; i < writes.size(); ++i) results[i] = stage(i);
  if (writes.size() > 1) {
    // Every file's data starts on its way to the disk before the first sync
    // waits, so that the journal commit of that sync carries the blocks of
    // the others too and their syncs find little left to do. Only a hint.
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (results[i]) (void)::sync_file_range(staged[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  // Every file synced, then every file renamed: a rename between two syncs
  // would give the second sync a journal commit of its own to wait for.
  std::vector<std::string> temps(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!results[i]) continue;
    auto temp = sync_temporary(std::move(staged[i]));
    if (!temp) {
      results[i] = std::unexpected(std::move(temp).error());
      continue;
    }
    temps[i] = std::move(*temp);
  }
  std::vector<std::string> directories;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!results[i]) continue;
    const std::string& temp = temps[i];
    if (::rename(temp.c_str(), targets[i].path.c_str()) != 0) {
      const int saved = errno;
      ::unlink(temp.c_str());
      results[i] = std::unexpected(IoError::from_errno(saved, "could not rename " + temp + " to " + targets[i].path));
      continue;
    }
    renamed_into_place();
    std::string dir = parent_path(targets[i].path);
    if (std::find(directories.begin(), directories.end(), dir) == directories.end()) {
      directories.push_back(std::move(dir));
    }
  }
  // One sync of each directory makes every rename in it durable, and one
  // listing of it sweeps the stale temporary files of all of them.
  std::vector<std::string_view> names;
  for (const std::string& dir : directories) {
    names.clear();
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (results[i] && parent_path(targets[i].path) == dir) names.push_back(file_name(targets[i].path));
    }
    auto synced = sync_and_sweep_directory(dir, names, self);
    if (synced) continue;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (results[i] && writes[i].options.require_directory_sync && parent_path(targets[i].path) == dir) {
        results[i] = std::unexpected(synced.error());
      }
    }
  }
  return results;
}

IoResult<void> create_file_exclusive_unsynced(const std::string& path, std::string_view bytes,
                                              const AtomicWriteOptions& options) {
  QM_TRY_ASSIGN(const std::string temp, stage_temporary(WriteTarget{path, std::nullopt}, bytes, options, ::getpid()));
  // link(2) publishes the complete file under the name, or fails when the
  // name is taken; the temporary name goes in both cases.
  const int rc = ::link(temp.c_str(), path.c_str());
  const int saved = errno;
  ::unlink(temp.c_str());
  if (rc != 0) return std::unexpected(IoError::from_errno(saved, "could not create " + path));
  return {};
}

IoResult<void> create_file_exclusive(const std::string& path, std::string_view bytes,
                                     const AtomicWriteOptions& options) {
  QM_TRY(create_file_exclusive_unsynced(path, bytes, options));
  return finish_in_directory(path, options, ::getpid());
}

IoResult<void> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "could not rename " + from + " to " + to));
  }
  renamed_into_place();
  const std::string from_dir = parent_path(from);
  const std::string to_dir = parent_path(to);
  (void)sync_directory(to_dir);
  if (!same_path_lexically(from_dir, to_dir)) (void)sync_directory(from_dir);
  return {};
}

bool rename_file_in_signal_handler(const char* from, const char* to) noexcept { return ::rename(from, to) == 0; }

IoResult<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  struct stat ignored {};
  return read_file(path, max_bytes, ignored);
}

IoResult<std::string> read_file(const std::string& path, std::size_t max_bytes, struct stat& status,
                                std::size_t spare) {
  constexpr const char* kDoing = "could not read ";
  struct stat st {};
  // Looked at before opening, so that a FIFO or a device is never opened.
  if (::stat(path.c_str(), &st) != 0) {
    const int saved = errno;
    struct stat link {};
    if (saved == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(dangling_link_error(path, kDoing));
    }
    return std::unexpected(IoError::from_errno(saved, kDoing + path));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(path, st, kDoing));
  auto too_large = [&] {
    return std::unexpected(
        IoError::with_message(EFBIG, kDoing + path + ": it is larger than " + std::to_string(max_bytes) + " bytes"));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  // Non-blocking in case another file took the name since the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, kDoing + path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular_error(path, st, kDoing));
  }
  // Read straight into the string, sized from the status with one byte to
  // spare so that the end is seen without growing it; a file that grows while
  // it is read goes on growing the string.
  std::string out;
  int failed = 0;
  bool over = false;
  // A size of 0 says nothing (procfs and sysfs files): those files must be
  // read in one call, since many give nothing past the first read, so the
  // first read gets a whole buffer.
  const bool sized = st.st_size > 0;
  std::size_t capacity = sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16;
  if (max_bytes < std::numeric_limits<std::size_t>::max()) capacity = std::min(capacity, max_bytes + 1);
  if (spare > 0) out.reserve(capacity + spare);
  for (;;) {
    const std::size_t used = out.size();
    out.resize_and_overwrite(used + (capacity - used), [&](char* data, std::size_t size) {
      advise_large_buffer(data + used, size - used);
      // Only room the file's size asks for is made present: a file of no
      // size may fill one page of the first buffer.
      if (sized) populate_buffer(data + used, size - used);
      std::size_t at = used;
      while (at < size) {
        const ssize_t n = ::read(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = errno;
          break;
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
      }
      return at;
    });
    if (failed != 0) {
      ::close(fd);
      return std::unexpected(IoError::from_errno(failed, kDoing + path));
    }
    if (out.size() > max_bytes) over = true;
    if (over || out.size() < capacity) break;
    capacity = std::max<std::size_t>(capacity * 2, std::size_t{1} << 16);
    if (max_bytes < std::numeric_limits<std::size_t>::max()) capacity = std::min(capacity, max_bytes + 1);
  }
  if (over) {
    ::close(fd);
    return too_large();
  }
  ::close(fd);
  status = st;
  return out;
}

IoResult<std::string> read_file(const std::string& path) { return read_file(path, kUnlimitedRead); }

}  // namespace qm
