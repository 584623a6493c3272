#include "core/state/environment_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/environment_profiles.hpp"

namespace qm {

namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The components of `path`: a leading "/" is one component, repeated
// separators and "." components after the first do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  if (path.starts_with("/")) {
    parts.emplace_back("/");
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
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

bool exists_or_is_link(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

IoError os_error(int code) { return IoError::with_message(code, std::strerror(code)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the contents of the file `source` names (following links) to
// `destination`, then gives it the permission bits of `source`.
IoResult<void> copy_file_with_mode(const std::string& source, const std::string& destination) {
  // O_NONBLOCK: opening a FIFO must not hang; only regular files are copied.
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::with_message(EINVAL, "the source is not a regular file"));
  }
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(os_error(errno));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      done += w;
    }
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  return {};
}

bool parent_was_reachable(std::string_view path) {
  const std::string parent = parent_path(path);
  if (parent.empty()) return false;
  return exists_or_is_link(parent);
}

}  // namespace

bool is_environment_profile_path(std::string_view path, std::string_view state_dir) {
  const auto name = strip_prefix(path, join_path(state_dir, "envs"));
  if (!name || !json::is_valid_utf8(*name) || !is_valid_environment_name(*name)) return false;
  const auto profile = environment_profile_dir(state_dir, *name);
  return profile && same_path_lexically(path, *profile);
}

bool is_attachment_record_name(std::string_view stem) { return is_valid_attachment_name(stem); }

bool is_owned_attachment_file(std::string_view path, const std::vector<std::string>& owned_files,
                              std::string_view state_dir) {
  for (const auto& owned : owned_files) {
    if (same_path_lexically(path, owned)) return true;
  }
  const auto rest = strip_prefix(path, join_path(state_dir, "attachments"));
  if (!rest || !json::is_valid_utf8(*rest) || rest->size() <= 5 || !rest->ends_with(".json")) return false;
  const std::string_view stem = std::string_view(*rest).substr(0, rest->size() - 5);
  if (stem.find('/') != std::string_view::npos || !is_attachment_record_name(stem)) return false;
  return fmt::format("{}.json", stem) == *rest;
}

std::expected<void, std::string> snapshot_environment_path(EnvironmentSurfaceSnapshot& snapshot, std::string_view path,
                                                           SnapshotPathKind kind) {
  const bool owned = kind == SnapshotPathKind::profile_directory
                         ? is_environment_profile_path(path, snapshot.state_dir)
                         : is_owned_attachment_file(path, snapshot.owned_files, snapshot.state_dir);
  if (!owned) return std::unexpected(fmt::format("refusing to snapshot unowned environment path: {}", path));
  for (const auto& entry : snapshot.entries) {
    if (entry.path == path) return {};
  }

  ++snapshot.counter;
  const std::string backup = join_path(snapshot.snapshot_dir, std::to_string(snapshot.counter));
  const std::string source(path);
  std::optional<std::string> backup_path;
  if (exists_or_is_link(source)) {
    struct stat st {};
    const bool followed = ::stat(source.c_str(), &st) == 0;
    if (kind == SnapshotPathKind::profile_directory) {
      if (!followed || !S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("environment profile path is not a directory: {}", path));
      }
      auto copied = copy_tree_preserving_modes(source, backup);
      if (!copied) return std::unexpected(copied.error().message);
    } else {
      struct stat lst {};
      const bool is_link = ::lstat(source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (!is_link && !(followed && S_ISREG(st.st_mode))) {
        return std::unexpected(fmt::format("environment-owned file path is not a file: {}", path));
      }
      auto copied = copy_file_with_mode(source, backup);
      if (!copied) return std::unexpected(copied.error().message);
    }
    backup_path = backup;
  }
  snapshot.entries.push_back(SnapshotEntry{source, std::move(backup_path), kind, parent_was_reachable(path)});
  return {};
}

IoResult<void> copy_tree_preserving_modes(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    QM_TRY(create_directories(destination, 0777));
    std::unique_ptr<DIR, CloseDir> dir(::opendir(source.c_str()));
    if (!dir) return std::unexpected(os_error(errno));
    while (true) {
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
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    while (true) {
      const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(os_error(errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlink(target.c_str(), destination.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_message(EINVAL, "the source is not a regular file"));
  return copy_file_with_mode(source, destination);
}

IoResult<void> mark_snapshot_preserved(const std::string& snapshot_dir) {
  const std::string marker = join_path(snapshot_dir, "PRESERVED");
  QM_TRY(write_file_atomic(marker, "restore failed\n", AtomicWriteOptions{.mode = 0600, .create_parent = false}));
  if (::chmod(marker.c_str(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace qm
