/*
 * Saves environment profile directories and single files before a change, and puts them back when
 * the change has to be undone. Taking a snapshot checks that the path is owned, keeps its content
 * as "value.N" in the snapshot directory and appends an entry; a path that was absent gets an
 * entry without a copy, and restoring it removes what has appeared there. Restoring stages the old
 * content beside the path and renames it into place. Two things are shared by the whole process:
 * the paths of live rename scopes, which let a file be kept as a hard link, and a lock with an end
 * flag, after which no further snapshot is made.
 */
#include "core/state/environment_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/state/environment_profiles.hpp"

namespace qm {

namespace {

// Lets a `unique_ptr` close the directory stream on each return, including the early ones on
// errors.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The components of `path`: a leading "/" is one component, repeated
// separators and "." components after the first do not count.
std::vector<std::string_view> components(std::string_view path) {
  // "/a//./b/" gives "/", "a", "b", and "./a" gives ".", "a". A ".." is kept as a component and
  // not resolved.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  if (path.starts_with("/")) {
    parts.emplace_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    // Without another separator `find` gives `npos`; the minimum makes the last component end at
    // the end of the path.
    const std::size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && (part != "." || (first && parts.empty()))) parts.push_back(part);
    if (!part.empty()) first = false;
    i = slash + 1;
  }
  return parts;
}

// `path` relative to `base` when `base`'s components begin it; nothing otherwise.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view base) {
  // Comparing whole components keeps "/s/envs2/a" from counting as inside "/s/envs". The base
  // itself gives an empty string, not nothing, and "/s/envs/../x" gives "../x", so callers must
  // still check the rest as a name.
  const auto p = components(path);
  const auto b = components(base);
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

// `stat` follows links and fails for one that leads nowhere; the second look finds such a link,
// which still occupies the path.
bool exists_or_is_link(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoError os_error(int code) { return IoError::with_message(code, std::strerror(code)); }

using Fd = UniqueFd;

// Copies the contents of the file `source` names (following links) to
// `destination`, then gives it the permission bits of `source`.
IoResult<void> copy_file_with_mode(const std::string& source, const std::string& destination) {
  // O_NONBLOCK: opening a FIFO must not hang; only regular files are copied.
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.get() < 0) return std::unexpected(os_error(errno));
  // Asking the open descriptor and not the path ties type and mode to the file that is read, even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::with_message(EINVAL, "the source is not a regular file"));
  }
  // A new file starts out readable by its owner only, so the content is not exposed while it is
  // being written.
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.get() < 0) return std::unexpected(os_error(errno));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (!write_all_to_fd(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::unexpected(os_error(errno));
    }
  }
  // Done last and with `fchmod`, which ignores the umask: a source with mode 0666 keeps it even
  // under umask 022.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The paths of every live `SnapshotRenamedOverFiles`, in the order the
// scopes began.
struct RenamedOver {
  // Held while `paths` is read or changed, as scopes and snapshots may be on different threads.
  std::mutex mutex;
  std::vector<std::string> paths;
};

RenamedOver& renamed_over() {
  static RenamedOver instance;
  return instance;
}

bool renamed_over_by_scope(std::string_view path) {
  RenamedOver& r = renamed_over();
  const std::lock_guard lock(r.mutex);
  // Nested scopes may name the same path twice; it counts until the last of them has ended.
  for (const std::string& known : r.paths) {
    if (same_path_lexically(known, path)) return true;
  }
  return false;
}

// Keeps the content of the file `source` names as `destination`: a second
// name of a regular file when `keep` allows it and one can be made (not
// across file systems), else a copy with the file's mode.
IoResult<void> keep_file_content(const std::string& source, const std::string& destination, bool source_is_link,
                                 SnapshotKeep keep) {
  // The hard link shares the file itself, so it preserves the old content only if the change
  // renames a new file over the path; writing in place would alter the kept content too. A
  // symbolic link is excluded because on Linux `link` would give a second name to the link and not
  // to its content. Any failure of `link` falls through to the copy.
  if (keep == SnapshotKeep::link_when_renamed_over && !source_is_link &&
      ::link(source.c_str(), destination.c_str()) == 0) {
    return {};
  }
  return copy_file_with_mode(source, destination);
}

// A parent that is a dangling link counts as reachable, and a path without a parent part does not.
bool parent_was_reachable(std::string_view path) {
  const std::string parent = parent_path(path);
  if (parent.empty()) return false;
  return exists_or_is_link(parent);
}

// The target of the symbolic link `path`.
IoResult<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error(errno));
    // `readlink` cuts a long target without an error and adds no terminator. A result that fills
    // the buffer may be cut: a target of 256 bytes gives 256 here and is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// A sibling of `path` for staging: hidden, and never a valid environment,
// attachment or tool file name.
std::string sibling_name(const std::string& path, std::string_view purpose) {
  // For "/s/a.json", the purpose "link" and pid 42 this is "/s/.a.json.qm-link.42". Staying in the
  // same directory keeps the later rename within one file system.
  return join_path(parent_path(path), fmt::format(".{}.qm-{}.{}", file_name(path), purpose, ::getpid()));
}

// Makes `path` the symbolic link to `target` (a new link is renamed over
// whatever file or link is there).
IoResult<void> put_link_back(const std::string& path, const std::string& target) {
  struct stat lst {};
  // A link that already has the right target is left alone.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto current = read_link(path);
    if (current && *current == target) return {};
  }
  // The name depends only on path, purpose and pid, so an earlier process with this pid may have
  // left one. It is removed first, because `symlink` fails on an existing name.
  const std::string staged = sibling_name(path, "link");
  ::unlink(staged.c_str());
  if (::symlink(target.c_str(), staged.c_str()) != 0) return std::unexpected(os_error(errno));
  auto renamed = rename_file(staged, path);
  if (!renamed) ::unlink(staged.c_str());
  return renamed;
}

// Where the link `path` with `target` leads, for a dangling link.
std::string resolve_link_target(const std::string& path, const std::string& target) {
  // A relative target counts from the directory of the link, not from the working directory.
  if (target.starts_with('/')) return target;
  return join_path(parent_path(path), target);
}

IoResult<void> restore_owned_file(const SurfaceSnapshotEntry& entry) {
  struct stat lst {};
  const bool present = ::lstat(entry.path.c_str(), &lst) == 0;
  // The path did not exist at the time of the snapshot, so what the change made there is removed.
  // A directory there makes `unlink` fail, and that is reported.
  if (!entry.copy) {
    if (present && ::unlink(entry.path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  struct stat copy_st {};
  if (::stat(entry.copy->c_str(), &copy_st) != 0) return std::unexpected(os_error(errno));
  // A second name of the very file that is there (the change never
  // replaced it): it holds the original already, with its mode.
  if (present && !entry.link_target && S_ISREG(lst.st_mode) && lst.st_dev == copy_st.st_dev &&
      lst.st_ino == copy_st.st_ino) {
    return {};
  }
  // The content is read before anything at the path is touched, so an unreadable copy leaves the
  // present state as it is.
  QM_TRY_ASSIGN(const std::string content, read_file(*entry.copy));
  const mode_t mode = copy_st.st_mode & 07777;
  // The change may have removed the parent directory too, and the writes for a plain file do not
  // create it.
  QM_TRY(create_directories(parent_path(entry.path), 0777));

  // Something that is neither a file nor a link (the change left a
  // directory) is moved aside, and removed only once the file is back.
  std::optional<std::string> aside;
  if (present && !S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode)) {
    aside = sibling_name(entry.path, "aside");
    // A remnant under this name would make the rename of a directory fail if it were not empty.
    remove_tree_quietly(*aside);
    QM_TRY(rename_file(entry.path, *aside));
  }

  IoResult<void> written;
  if (entry.link_target) {
    // The link comes first, and the content is then written through it, so that both the link and
    // the file it leads to are as they were.
    written = put_link_back(entry.path, *entry.link_target);
    if (written) {
      struct stat st {};
      // `stat` follows the new link: success means that its target exists and can be replaced,
      // failure that the target has to be created.
      if (::stat(entry.path.c_str(), &st) == 0) {
        written = write_file_atomic(entry.path, content,
                                    AtomicWriteOptions{.mode = mode, .create_parent = false, .follow_symlinks = true});
      } else {
        // The change removed what the link led to: bring that file back.
        written = write_file_atomic(resolve_link_target(entry.path, *entry.link_target), content,
                                    AtomicWriteOptions{.mode = mode, .create_parent = true});
      }
    }
  } else {
    written = write_file_atomic(entry.path, content, AtomicWriteOptions{.mode = mode, .create_parent = false});
  }
  if (!written) {
    // What was moved aside goes back where possible, but the error returned is that of the write,
    // which came first.
    if (aside) (void)rename_file(*aside, entry.path);
    return written;
  }
  if (aside) remove_tree_quietly(*aside);
  return {};
}

// Builds the whole old directory beside the path before touching the present one, so a copy that
// fails halfway changes nothing there. The path is without a directory only between the two
// renames.
IoResult<void> restore_profile_directory(const SurfaceSnapshotEntry& entry) {
  struct stat lst {};
  const bool present = ::lstat(entry.path.c_str(), &lst) == 0;
  // The profile did not exist before the change, so all of it goes. If it is already absent there
  // is nothing to do.
  if (!entry.copy) {
    if (!present) return {};
    std::error_code error;
    std::filesystem::remove_all(entry.path, error);
    if (error) return std::unexpected(os_error(error.value()));
    return {};
  }
  const std::string parent = parent_path(entry.path);
  QM_TRY(create_directories(parent, 0777));
  const std::string staged = sibling_name(entry.path, "restore");
  // Copying into a remnant of an earlier attempt would mix its files with the restored ones.
  remove_tree_quietly(staged);
  if (auto copied = copy_tree_preserving_modes(*entry.copy, staged); !copied) {
    remove_tree_quietly(staged);
    return copied;
  }
  std::optional<std::string> aside;
  // A rename cannot replace a directory that has entries, so the present one has to leave the path
  // first.
  if (present) {
    aside = sibling_name(entry.path, "aside");
    remove_tree_quietly(*aside);
    if (auto moved = rename_file(entry.path, *aside); !moved) {
      remove_tree_quietly(staged);
      return moved;
    }
  }
  // If the last step fails, the directory moved aside is put back and the staged copy is dropped.
  if (auto renamed = rename_file(staged, entry.path); !renamed) {
    if (aside) (void)rename_file(*aside, entry.path);
    remove_tree_quietly(staged);
    return renamed;
  }
  (void)sync_directory(parent);
  // The changed directory is deleted only now, with the old one in place; until then it is what a
  // failure falls back to.
  if (aside) remove_tree_quietly(*aside);
  return {};
}

}  // namespace

bool is_environment_profile_path(std::string_view path, std::string_view state_dir) {
  const auto name = strip_prefix(path, join_path(state_dir, "envs"));
  // A valid name contains no "/", so only a direct child of "envs" passes: "envs/prod" does, while
  // "envs/prod/x" and "envs" itself do not.
  if (!name || !json::is_valid_utf8(*name) || !is_valid_environment_name(*name)) return false;
  const auto profile = environment_profile_dir(state_dir, *name);
  return profile && same_path_lexically(path, *profile);
}

bool is_attachment_record_name(std::string_view stem) { return is_valid_attachment_name(stem); }

bool is_owned_attachment_file(std::string_view path, const std::vector<std::string>& owned_files,
                              std::string_view state_dir) {
  // Files listed by the snapshot's owner are accepted wherever they are; the rule for names
  // applies only to the others.
  for (const auto& owned : owned_files) {
    if (same_path_lexically(path, owned)) return true;
  }
  const auto rest = strip_prefix(path, join_path(state_dir, "attachments"));
  // Five is the length of ".json", so a file called just that, with no name before it, is refused.
  if (!rest || !json::is_valid_utf8(*rest) || rest->size() <= 5 || !rest->ends_with(".json")) return false;
  const std::string_view stem = std::string_view(*rest).substr(0, rest->size() - 5);
  // "a.json" has the stem "a" and passes, while "sub/a.json" is refused: records lie directly in
  // "attachments".
  if (stem.find('/') != std::string_view::npos || !is_attachment_record_name(stem)) return false;
  return fmt::format("{}.json", stem) == *rest;
}

bool is_owned_snapshot_entry(const EnvironmentSurfaceSnapshot& snapshot, const SurfaceSnapshotEntry& entry) {
  // Applies the rules used when a snapshot is taken. `restore_environment_path` does not repeat
  // them, so an entry of doubtful origin has to be checked here first.
  return entry.kind == SnapshotPathKind::profile_directory
             ? is_environment_profile_path(entry.path, snapshot.state_dir)
             : is_owned_attachment_file(entry.path, snapshot.owned_files, snapshot.state_dir);
}

std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot, std::string_view path,
                                                           SnapshotPathKind kind) {
  // Asks for a copy, but a file named by a live `SnapshotRenamedOverFiles` may still be kept as a
  // hard link.
  return snapshot_environment_path(snapshot, path, kind, SnapshotKeep::copy);
}

namespace {

struct SnapshotMaking {
  std::mutex mutex;
  // Guarded by `mutex`; once set it is not cleared again.
  bool ended = false;
};

SnapshotMaking& snapshot_making() {
  static auto* instance = new SnapshotMaking();  // never destroyed: a copy may be made at exit
  return *instance;
}

}  // namespace

// The caller holds the lock for as long as it keeps the result. The mutex is not recursive, so a
// thread that holds it must not call `snapshot_environment_path`, which takes it as well.
std::unique_lock<std::mutex> lock_snapshot_making() {
  SnapshotMaking& making = snapshot_making();
  std::unique_lock lock(making.mutex);
  // Once making has ended, the calling thread stops here for good and does not return. It gives up
  // the mutex first, so that it does not hold it while waiting.
  if (making.ended) {
    lock.unlock();
    // `pause` returns after a signal handler has run, hence the loop.
    for (;;) ::pause();
  }
  return lock;
}

std::unique_lock<std::mutex> end_snapshot_making() {
  SnapshotMaking& making = snapshot_making();
  std::unique_lock lock(making.mutex);
  // Getting the lock means that no snapshot is half made. From here on, threads that ask for it
  // wait while the result is held, and after that stop in `lock_snapshot_making`.
  making.ended = true;
  return lock;
}

std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot, std::string_view path,
                                                           SnapshotPathKind kind, SnapshotKeep keep) {
  // Held until the return, so `end_snapshot_making` cannot come between the copy and the entry
  // that names it.
  const std::unique_lock making = lock_snapshot_making();
  const bool owned = kind == SnapshotPathKind::profile_directory
                         ? is_environment_profile_path(path, snapshot.state_dir)
                         : is_owned_attachment_file(path, snapshot.owned_files, snapshot.state_dir);
  if (!owned) return std::unexpected(fmt::format("refusing to snapshot unowned environment path: {}", path));
  for (const auto& entry : snapshot.entries) {
    // The first snapshot of a path stands. A second one, taken after the change had begun, would
    // save the changed content as the original.
    if (same_path_lexically(entry.path, path)) return {};
  }

  // A live scope promises that the file will be replaced by a rename, which overrides the caller's
  // wish for a copy. Directories are copied in any case.
  if (kind == SnapshotPathKind::owned_file && renamed_over_by_scope(path)) keep = SnapshotKeep::link_when_renamed_over;
  // Counted for absent paths and failed attempts too, so no number is used twice. With the second
  // of three paths absent, the directory has value.1 and value.3.
  ++snapshot.next_copy_index;
  const std::string copy_path = join_path(snapshot.dir, fmt::format("value.{}", snapshot.next_copy_index));
  const std::string source(path);
  SurfaceSnapshotEntry entry{.path = source, .copy = std::nullopt, .kind = kind, .parent_existed = false};
  // When nothing is there, the entry stays without a copy, which tells the restore to remove the
  // path.
  if (exists_or_is_link(source)) {
    struct stat st {};
    const bool followed = ::stat(source.c_str(), &st) == 0;
    if (kind == SnapshotPathKind::profile_directory) {
      if (!followed || !S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("environment profile path is not a directory: {}", path));
      }
      auto copied = copy_tree_preserving_modes(source, copy_path);
      if (!copied) return std::unexpected(copied.error().message);
    } else {
      struct stat lst {};
      const bool is_link = ::lstat(source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (!is_link && !(followed && S_ISREG(st.st_mode))) {
        return std::unexpected(fmt::format("environment-owned file path is not a file: {}", path));
      }
      if (is_link) {
        auto target = read_link(source);
        if (!target) return std::unexpected(target.error().message);
        // Only the text of the link is kept here; the content it leads to goes into the copy.
        entry.link_target = std::move(*target);
      }
      // A link that leads nowhere ends with an error here, as there is no content to keep.
      auto copied = keep_file_content(source, copy_path, is_link, keep);
      if (!copied) return std::unexpected(copied.error().message);
    }
    entry.copy = copy_path;
  }
  entry.parent_existed = parent_was_reachable(path);
  // Appended last, so a failure above leaves no entry that points to an incomplete copy.
  snapshot.entries.push_back(std::move(entry));
  return {};
}

// Only the number of paths is remembered, as the strings themselves move into the shared list. The
// destructor cuts that many from its end, so scopes must be strictly nested, also between threads.
SnapshotRenamedOverFiles::SnapshotRenamedOverFiles(std::vector<std::string> paths) : m_count(paths.size()) {
  RenamedOver& r = renamed_over();
  const std::lock_guard lock(r.mutex);
  for (std::string& path : paths) r.paths.push_back(std::move(path));
}

SnapshotRenamedOverFiles::~SnapshotRenamedOverFiles() {
  RenamedOver& r = renamed_over();
  const std::lock_guard lock(r.mutex);
  // Scopes end in the reverse order of their start, so this one's paths are last.
  r.paths.resize(r.paths.size() - std::min(m_count, r.paths.size()));
}

std::expected<void, std::string> restore_environment_path(const SurfaceSnapshotEntry& entry) {
  // The kind alone selects the way back; one entry is handled per call, and a failure names its
  // path.
  auto done =
      entry.kind == SnapshotPathKind::profile_directory ? restore_profile_directory(entry) : restore_owned_file(entry);
  if (!done) return std::unexpected(fmt::format("could not restore {}: {}", entry.path, done.error().message));
  return {};
}

IoResult<void> copy_tree_preserving_modes(const std::string& source, const std::string& destination) {
  struct stat st {};
  // `lstat` makes a link inside the tree come out as a link and keeps the copy from wandering into
  // what it leads to.
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    QM_TRY(create_directories(destination, 0777));
    std::unique_ptr<DIR, CloseDir> dir(::opendir(source.c_str()));
    if (!dir) return std::unexpected(os_error(errno));
    while (true) {
      // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
      // The calls inside the loop may have set it, so it is cleared each time.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return std::unexpected(os_error(errno));
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      QM_TRY(copy_tree_preserving_modes(join_path(source, name), join_path(destination, name)));
    }
    // Set after the entries are in: a directory with mode 0555 would otherwise refuse its own
    // files.
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    QM_TRY_ASSIGN(const std::string target, read_link(source));
    // The target is copied as text, so a relative link in the copy counts from its new place.
    if (::symlink(target.c_str(), destination.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  // A FIFO, socket or device makes the copying of the whole tree fail; it is not skipped.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_message(EINVAL, "the source is not a regular file"));
  return copy_file_with_mode(source, destination);
}

IoResult<void> mark_snapshot_preserved(const std::string& snapshot_dir) {
  const std::string marker = join_path(snapshot_dir, "PRESERVED");
  // The parent is not created, so marking a snapshot directory that is gone gives an error and not
  // a new directory with only a marker.
  QM_TRY(write_file_atomic(marker, "restore failed\n", AtomicWriteOptions{.mode = 0600, .create_parent = false}));
  if (::chmod(marker.c_str(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The result is ignored, so a marker that was never written is no problem.
void clear_snapshot_preserved(const std::string& snapshot_dir) {
  ::unlink(join_path(snapshot_dir, "PRESERVED").c_str());
}

void remove_tree_quietly(const std::string& path) {
  std::error_code ignored;
  // A missing path is no error, and a failed removal is not reported. It suits staging names,
  // where the next step on the same name shows whether it is free.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace qm
