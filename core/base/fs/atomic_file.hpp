// The one reader and the one writer of whole files. The writer stages the new
// content in a unique sibling temporary file created exclusively with its
// final mode, writes every byte, syncs it, renames it over the target and
// syncs the directory; it removes the temporary file on any failure and what
// killed writers left in the same directory. The reader opens
// without blocking, refuses anything but a regular file and caps the size.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qm {

struct AtomicWriteOptions {
  // Mode of the new file. Absent: the permission bits of the file being
  // replaced, or 0666 less the umask for a new file.
  std::optional<mode_t> mode;
  // Create the parent directory and its missing ancestors first.
  bool create_parent = true;
  // Mode for directories created on the way (before the umask).
  mode_t parent_mode = 0777;
  // Reduce `mode` by the umask, as open(2) does; otherwise `mode` is exact.
  bool mode_under_umask = false;
  // When `path` is a symbolic link, replace the regular file it leads to and
  // keep the link. A dangling link, or one that leads to anything but a
  // regular file, is refused. Without this a link at `path` is replaced.
  bool follow_symlinks = false;
  // Fail the write when the directory cannot be synced after the rename (the
  // new content is in place all the same).
  bool require_directory_sync = false;
  // Off: neither the file nor its directory is synced, and the directory is
  // not swept, for a record that need not outlive a power loss (a lock's
  // records name a holder that a power loss ends anyway).
  bool durable = true;
};

// Writes `bytes` to `path` atomically, as described above. An existing
// `path` that is neither a regular file nor a symbolic link (a directory, a
// FIFO, a device) is refused and left alone.
[[nodiscard]] IoResult<void> write_file_atomic(const std::string& path, std::string_view bytes,
                                               const AtomicWriteOptions& options = {});

// Told by `write_file_atomic` of every file it is about to put in place,
// with the path as its caller named it, the staged file and the bytes,
// before the rename: for a change whose journal must say what it wrote. One
// per process; null for none.
using PutInPlaceNotice = void (*)(const std::string& path, const std::string& staged, std::string_view bytes);
void set_put_in_place_notice(PutInPlaceNotice notice);

// The first half of `write_file_atomic` for a caller that renames the file
// into place itself (with `rename_file`, which syncs the directory): writes
// `bytes` to a new temporary file beside `path` (".<name>.qm.tmp.<pid>.<n>",
// swept like every temporary of the writer), created exclusively with
// `options.mode` (absent: 0666 less the umask), and syncs it. `path` itself
// is neither looked at nor touched. Returns the temporary file's path; it is
// removed on any failure.
[[nodiscard]] IoResult<std::string> write_temporary_beside(const std::string& path, std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});
// As above for the bytes of `pieces` one after the other.
[[nodiscard]] IoResult<std::string> write_temporary_beside(const std::string& path,
                                                           std::span<const std::string_view> pieces,
                                                           const AtomicWriteOptions& options = {});

// Creates `path` holding `bytes` only when nothing is there: a complete
// temporary file (as for `write_file_atomic`, `options.follow_symlinks`
// ignored) is linked into place, so that a reader never sees it partly
// written. Fails with EEXIST when `path` exists; the temporary file is gone
// either way.
[[nodiscard]] IoResult<void> create_file_exclusive(const std::string& path, std::string_view bytes,
                                                   const AtomicWriteOptions& options = {});

// Renames `from` to `to` (replacing `to`) and syncs the directories.
[[nodiscard]] IoResult<void> rename_file(const std::string& from, const std::string& to);

// Renames `from` to `to` (replacing `to`) with async-signal-safe calls only,
// for a signal handler that puts a file back: nothing is allocated, the
// directories are not synced and a failure leaves errno set. True when the
// rename was done.
[[nodiscard]] bool rename_file_in_signal_handler(const char* from, const char* to) noexcept;

// Removes the temporary files that writers of `path` left behind when they
// were killed: those whose writer process is gone, by the pid in the name, or
// older than `kStaleTemporaryAgeSeconds` when the name carries none; and, as
// `remove_writer_leftovers`, what gone writers of other files left in the same
// directory. Returns how many were removed; errors are ignored.
std::size_t remove_stale_temporaries(const std::string& path);

// Removes from the directory `dir` every file that a product writer named
// for its own use and whose writer process, by the pid in the name, no longer
// exists: staged files ("<name>.qm.tmp.<pid>", ".<name>.qm.tmp.<pid>.<n>")
// and the originals a configuration commit kept aside
// (".<name>.qm.keep.<pid>.<n>", a file or a link). The files of a live
// writer (this process included), and an original that a failed rollback
// left for the user (".qm.original."), stay. Every atomic write sweeps its
// directory this way after the rename. Returns how many were removed; errors
// are ignored.
std::size_t remove_writer_leftovers(const std::string& dir);

// Removes every temporary file this process made that is still there, and
// makes every later attempt to make one wait for the process's end: for a
// command that a signal ends while its other threads may still be writing,
// so that it leaves no temporary behind.
void end_own_temporaries_for_exit();

// Whether `entry_name` is a name that `remove_writer_leftovers` takes; `pid`
// gets the writer's pid and `link_allowed` whether the entry may be a
// symbolic link (a kept original).
[[nodiscard]] bool is_writer_leftover(std::string_view entry_name, pid_t& pid, bool& link_allowed);

// A temporary file without a writer pid in its name is stale after this long.
inline constexpr long kStaleTemporaryAgeSeconds = 3600;

// Whether `entry_name` is the name of a temporary file of a write of the file
// named `target_name` (in the same directory); `pid` gets the writer's pid
// when the name carries one, else 0.
[[nodiscard]] bool is_temporary_of(std::string_view entry_name, std::string_view target_name, pid_t& pid);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes;
// `path` names the file in the error.
[[nodiscard]] IoResult<void> write_all_to_fd(int fd, std::string_view bytes, const std::string& path);
// As above for the bytes of `pieces` one after the other, gathered from
// where they lie by as few writes as the kernel takes.
[[nodiscard]] IoResult<void> write_all_to_fd(int fd, std::span<const std::string_view> pieces, const std::string& path);

// No size limit for `read_file`.
inline constexpr std::size_t kUnlimitedRead = std::numeric_limits<std::size_t>::max();

// Reads the whole file at `path`, following symbolic links, without blocking
// on a FIFO or device: anything but a regular file fails (EISDIR for a
// directory, EINVAL otherwise), as does a file larger than `max_bytes`
// (EFBIG) and a dangling symbolic link (ENOLINK; a missing file is ENOENT).
[[nodiscard]] IoResult<std::string> read_file(const std::string& path, std::size_t max_bytes);
// As above; `status` gets the status of the file that was read, taken from
// the open file before its first byte was read, and the string has room for
// `spare` more bytes after the text.
[[nodiscard]] IoResult<std::string> read_file(const std::string& path, std::size_t max_bytes, struct stat& status,
                                              std::size_t spare = 0);
// As above, without a size limit.
[[nodiscard]] IoResult<std::string> read_file(const std::string& path);

// Creates `dir` and every missing ancestor with `mode` (before the umask);
// succeeds when it exists as a directory already.
[[nodiscard]] IoResult<void> create_directories(const std::string& dir, mode_t mode = 0777);

// The folders that `create_directories(dir)` would make now: `dir` and its
// missing ancestors, innermost first, up to the first that is there (a link
// counts as there and is not followed); a look that fails for another reason
// than a missing entry ends the list.
[[nodiscard]] std::vector<std::string> missing_directories(const std::string& dir);

// Syncs the directory `dir` so that a rename inside it is durable.
[[nodiscard]] IoResult<void> sync_directory(const std::string& dir);

}  // namespace qm
