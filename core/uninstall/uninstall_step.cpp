/*
 * Applies the single steps of an uninstall plan, and computes the SHA-256 snapshots by which a
 * step or program root can be recognised later. A step goes through `apply_uninstall_step` to the
 * handler for its type, which looks at the disk again and refuses when what it finds no longer
 * matches the plan. A target that is already gone counts as success, so a step can be run again
 * after an interrupted uninstall. Tree snapshots must be taken before the removal steps run, since
 * `apply_remove_tree` compares the stored digest with a fresh one. Paths for which
 * `is_state_owned_path` holds skip those content comparisons.
 */
#include "core/uninstall/uninstall_step.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::string errno_text(int code) { return std::strerror(code); }

// Prefers the system's text for an errno value; an error with code 0 did not come with one, so its
// own message is used.
std::string io_text(const IoError& error) { return error.code != 0 ? errno_text(error.code) : error.message; }

constexpr std::size_t kBlock = 65536;

// Incremental SHA-256 over libsodium. Chunk borders leave no trace: adding "ab" then "c" gives the
// same digest as adding "abc", which is why the callers put in their own markers. Call `finish`
// once, as the last step, because it finalises the state.
struct Hasher {
  crypto_hash_sha256_state state{};
  Hasher() { crypto_hash_sha256_init(&state); }
  void add(std::string_view bytes) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  TreeDigest finish() {
    TreeDigest out{};
    crypto_hash_sha256_final(&state, out.data());
    return out;
  }
};

// Feeds the file's content to `hasher` block by block, never following a link.
std::expected<void, std::string> hash_file(const std::string& path, Hasher& hasher) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the caller's lstat,
  // and O_NOFOLLOW makes it fail if the path has become a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::string buffer(kBlock, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply repeated and the
      // hash stays in step with the file.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return {};
    hasher.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::expected<std::string, std::string> read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  // readlink adds no terminating NUL and returns the byte count, so the buffer is cut to exactly
  // the target's length.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// One level of the walk: the entries of `dir` in byte order, their paths
// relative to the walk's root; file contents only with `contents`.
std::expected<void, std::string> snapshot_dir_tree(const std::string& dir, const std::string& relative, Hasher& hasher,
                                                   bool contents) {
  // Any failure in here ends the whole walk with an error, so no digest is ever made from a partly
  // read tree.
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return std::unexpected(errno_text(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be 0 before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int read_error = errno;
  ::closedir(handle);
  if (read_error != 0) return std::unexpected(errno_text(read_error));
  // readdir gives no fixed order, so without sorting the same tree could yield different digests
  // on two walks.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.find('/') != std::string::npos) return std::unexpected("directory entry escaped its uninstall root");
    const std::string path = join_path(dir, name);
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    // The digest takes in the relative path, the entry type and the content or link target.
    // Permissions, owner and times are left out, so changing only those keeps the digest the same.
    hasher.add(rel);
    if (S_ISDIR(st.st_mode)) {
      // The explicit length keeps the trailing NUL in the hash: 9 letters plus 1 is 10. Built from
      // the literal alone, the view would stop before the NUL.
      hasher.add(std::string_view("directory\0", 10));
      if (auto walked = snapshot_dir_tree(path, rel, hasher, contents); !walked) return walked;
    } else if (S_ISREG(st.st_mode)) {
      hasher.add(std::string_view("file\0", 5));
      if (contents) {
        if (auto hashed = hash_file(path, hasher); !hashed) return hashed;
      }
    } else if (S_ISLNK(st.st_mode)) {
      hasher.add(std::string_view("link\0", 5));
      auto target = read_link(path);
      if (!target) return std::unexpected(target.error());
      hasher.add(*target);
    } else {
      // Sockets, FIFOs and devices have no content to compare, so one of them anywhere in the tree
      // makes the snapshot fail.
      return std::unexpected("unsupported directory entry type");
    }
    // Closes an entry after its content. For a folder that means after its children: `a` holding
    // file `b` with content "x" is hashed as a, directory, a/b, file, x, entry, entry.
    hasher.add(std::string_view("\0entry\0", 7));
  }
  return {};
}

bool has_parent(const std::string& path) {
  const std::string parent = parent_path(path);
  return !parent.empty() && !same_path_lexically(path, "/");
}

// Removes a file only if it still holds the bytes recorded in the plan, unless it is state-owned.
// A file that vanishes at any point between the checks and the unlink is treated as removed.
std::expected<void, std::string> apply_remove_file(const RemoveFileStep& step) {
  struct stat st {};
  if (::lstat(step.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  // A state-owned file goes whatever it holds, so its content is not read.
  if (!is_state_owned_path(step.path)) {
    auto bytes = read_file(step.path);
    if (!bytes) {
      if (bytes.error().is_not_found()) return {};
      return std::unexpected(io_text(bytes.error()));
    }
    if (*bytes != step.expected) return std::unexpected("file changed after uninstall planning");
  }
  if (::unlink(step.path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> apply_remove_link(const RemoveLinkStep& step) {
  struct stat st {};
  if (::lstat(step.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (!S_ISLNK(st.st_mode)) return std::unexpected("link changed after uninstall planning");
  auto target = read_link(step.path);
  // The target is compared as text, without resolving it, so a dangling link can still be
  // recognised and removed.
  if (!target || !same_path_lexically(*target, step.target)) {
    return std::unexpected("link changed after uninstall planning");
  }
  if (::unlink(step.path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> apply_update_file(const UpdateFileStep& step) {
  auto bytes = read_file(step.path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return {};
    return std::unexpected(io_text(bytes.error()));
  }
  // Already as planned: an earlier cleanup of the same run made this change.
  if (*bytes == step.replacement) return {};
  // Has to come after the comparison with the replacement: on a second run the file no longer
  // holds the expected bytes, and this test alone would refuse a change that is already made.
  if (*bytes != step.expected) return std::unexpected("file changed after uninstall planning");
  struct stat st {};
  if (::stat(step.path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  AtomicWriteOptions options;
  // Carries over the permission bits, including setuid, setgid and sticky, so that the rewritten
  // file keeps the mode it had.
  options.mode = st.st_mode & 07777;
  options.create_parent = false;
  if (auto written = write_file_atomic(step.path, step.replacement, options); !written) {
    return std::unexpected(io_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> apply_remove_tree(const RemoveTreeStep& step) {
  struct stat st {};
  if (::lstat(step.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  // The target must be a real directory strictly below the step's root, and that root may be
  // neither empty, the home directory nor `/`. With root `/home/u/tool/skills`, the path
  // `/home/u/tool/skills/a` passes, while the root itself is refused.
  const bool owned = S_ISDIR(st.st_mode) && !same_path_lexically(step.path, step.root) &&
                     path_lies_under(step.path, step.root) && !step.root.empty() &&
                     !same_path_lexically(step.root, home_dir()) && has_parent(step.root);
  if (!owned) return std::unexpected("directory ownership changed after uninstall planning");
  if (!is_state_owned_path(step.path)) {
    // Recomputed right before the removal, so a file that was added, edited or renamed since
    // planning stops the step while the tree is still whole.
    auto digest = directory_tree_digest(step.path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != step.digest) return std::unexpected("directory contents changed after uninstall planning");
  }
  // remove_all removes links inside the tree without following them.
  std::error_code ec;
  std::filesystem::remove_all(step.path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> apply_remove_dir_if_empty(const RemoveDirIfEmptyStep& step) {
  // rmdir itself does the emptiness test, so there is no gap between checking and removing. A
  // non-empty directory may be reported as ENOTEMPTY or EEXIST, and both mean that it stays,
  // without an error.
  if (::rmdir(step.path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

// Walks from the step's base to the folder without following a link, so that
// a link put in place of one of the folders on the way leads nowhere.
std::expected<void, std::string> apply_remove_created_folder(const RemoveCreatedFolderStep& step) {
  const auto base = path_components(step.base);
  const auto path = path_components(step.path);
  // The path must start with the base's components and go at least one further; otherwise nothing
  // is touched and the step still succeeds.
  if (base.empty() || path.size() <= base.size() || !std::equal(base.begin(), base.end(), path.begin())) return {};
  UniqueFd dir(::open(step.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return {};
  // Stops before the last component, which is removed through its parent's descriptor. With base
  // `/home/u` and path `/home/u/a/b/c`, the loop opens `a` and `b`, and `c` is left for unlinkat.
  for (std::size_t i = base.size(); i + 1 < path.size(); ++i) {
    const std::string name(path[i]);
    // A `..` would climb back out of the folders walked so far, and O_NOFOLLOW does not prevent
    // that.
    if (name == "..") return {};
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Gone, a link or not a folder: nothing of ours to remove there.
    if (next.get() < 0) return {};
    dir = std::move(next);
  }
  const std::string name(path.back());
  struct stat st {};
  if (name == ".." || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return {};
  }
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace

// Works for every step type because each one has a `path` member. The reference points into
// `step`, so it must not outlive it.
const std::string& uninstall_step_path(const UninstallStep& step) {
  return std::visit([](const auto& s) -> const std::string& { return s.path; }, step);
}

const std::string& uninstall_step_what(const UninstallStep& step) {
  return std::visit([](const auto& s) -> const std::string& { return s.what; }, step);
}

std::string describe_uninstall_step(const UninstallStep& step) {
  const std::string path = lossy_utf8(uninstall_step_path(step));
  const std::string& what = uninstall_step_what(step);
  if (std::holds_alternative<RemoveDirIfEmptyStep>(step) || std::holds_alternative<RemoveCreatedFolderStep>(step)) {
    return "remove " + what + " if empty: " + path;
  }
  if (std::holds_alternative<UpdateFileStep>(step)) return "update " + what + ": " + path;
  return "remove " + what + ": " + path;
}

// True for paths strictly below the state directory but outside its `cli` folder: with state
// directory `S`, `S/x` counts, while `S` itself and `S/cli/x` do not. Widening this test also
// widens what the file and tree handlers delete without comparing content.
bool is_state_owned_path(const std::string& path) {
  const std::string state = state_dir_or_dot();
  return path_lies_under(path, state) && !same_path_lexically(path, state) &&
         !path_lies_under(path, join_path(state, "cli"));
}

// A new step type needs its own branch here, otherwise the lambda would reach its end without
// returning a value.
std::expected<void, std::string> apply_uninstall_step(const UninstallStep& step) {
  return std::visit(
      [](const auto& s) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RemoveFileStep>) return apply_remove_file(s);
        if constexpr (std::is_same_v<T, RemoveLinkStep>) return apply_remove_link(s);
        if constexpr (std::is_same_v<T, UpdateFileStep>) return apply_update_file(s);
        if constexpr (std::is_same_v<T, RemoveTreeStep>) return apply_remove_tree(s);
        if constexpr (std::is_same_v<T, RemoveDirIfEmptyStep>) return apply_remove_dir_if_empty(s);
        if constexpr (std::is_same_v<T, RemoveCreatedFolderStep>) return apply_remove_created_folder(s);
      },
      step);
}

std::expected<TreeDigest, std::string> directory_tree_digest(const std::string& dir) {
  Hasher hasher;
  if (auto walked = snapshot_dir_tree(dir, "", hasher, true); !walked) return std::unexpected(walked.error());
  return hasher.finish();
}

// Same walk without reading files: names, entry types and link targets still count, but editing a
// file in place leaves this digest unchanged. It cannot be compared with a `directory_tree_digest`
// result.
std::expected<TreeDigest, std::string> directory_tree_shape_digest(const std::string& dir) {
  Hasher hasher;
  if (auto walked = snapshot_dir_tree(dir, "", hasher, false); !walked) return std::unexpected(walked.error());
  return hasher.finish();
}

// Gives no digest, and no error, for deb and rpm installations and for a root that no longer
// exists. Other failures are errors, so an empty result never hides an unreadable root.
std::expected<std::optional<TreeDigest>, std::string> snapshot_program_root(const InstallationRecord& record) {
  if (record.owner == InstallOwner::LinuxDeb || record.owner == InstallOwner::LinuxRpm) return std::nullopt;
  const std::string& root = record.install_root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("could not snapshot the owner-recorded program root " + lossy_utf8(root) + ": " +
                           errno_text(errno));
  }
  // Hashes a type marker together with the inner digest or link target, so the result also depends
  // on what kind of entry the root is.
  Hasher outer;
  if (S_ISDIR(st.st_mode)) {
    auto digest = directory_tree_digest(root);
    if (!digest) return std::unexpected(digest.error());
    outer.add(std::string_view("directory\0", 10));
    outer.add(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
  } else if (S_ISREG(st.st_mode)) {
    Hasher inner;
    if (auto hashed = hash_file(root, inner); !hashed) return std::unexpected(hashed.error());
    const TreeDigest digest = inner.finish();
    outer.add(std::string_view("file\0", 5));
    outer.add(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else if (S_ISLNK(st.st_mode)) {
    auto target = read_link(root);
    if (!target) return std::unexpected(target.error());
    outer.add(std::string_view("link\0", 5));
    outer.add(*target);
  } else {
    return std::unexpected("the owner-recorded program root has an unsupported type: " + lossy_utf8(root));
  }
  return outer.finish();
}

std::string tree_digest_hex(const TreeDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto byte : digest) {
    // High half first, so byte 0xA7 becomes "a7"; 32 bytes give the 64 characters reserved above.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace qm
