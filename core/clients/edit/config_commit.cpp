// Commit of a configuration plan as one transaction over whole files.
#include "core/clients/edit/config_commit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

namespace {

std::atomic<std::uint32_t> g_temp_counter{0};

// How a staged file gets its permission bits.
struct StageMode {
  bool is_private = false;
  // Set when the bits are known (a rollback restores the recorded mode).
  std::optional<mode_t> exact;
};

std::string temp_path_beside(const std::string& path) {
  std::string_view name = file_name(path);
  if (name.empty() || !json::is_valid_utf8(name)) name = "config";
  const std::uint32_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string temp_name = fmt::format(".{}.qm.tmp.{}.{}", name, ::getpid(), n);
  const std::string parent = parent_path(path);
  return parent.empty() ? temp_name : join_path(parent, temp_name);
}

int retry_eintr(const std::function<int()>& call) {
  int rc = 0;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

IoResult<std::string> stage_with_mode(const std::string& path, std::string_view content, const StageMode& mode) {
  const std::string parent = parent_path(path);
  QM_TRY(create_directories(parent.empty() ? "." : parent, 0777));
  const std::string temp = temp_path_beside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not create " + temp));
  const auto fail = [&](IoError error) -> IoResult<std::string> {
    ::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // The mode is settled before any byte is written, so that the content is
  // never readable by more people than the finished file will be.
  std::optional<mode_t> bits = mode.exact;
  if (!bits && mode.is_private) bits = 0600;
  if (!bits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) bits = st.st_mode & 07777;
  }
  if (bits && retry_eintr([&] { return ::fchmod(fd, *bits); }) != 0) {
    return fail(IoError::from_errno(errno, "could not set the mode of " + temp));
  }
  if (auto written = write_all_to_fd(fd, content, temp); !written) return fail(std::move(written).error());
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(IoError::from_errno(errno, "could not sync " + temp));
  if (::close(fd) != 0) {
    const int saved = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(saved, "could not close " + temp));
  }
  return temp;
}

IoResult<void> rename_into_place(const std::string& temp, const std::string& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(saved, "could not replace " + path));
  }
  return {};
}

IoResult<void> restore_link(const std::string& path, const std::string& link_target) {
  const std::string temp = temp_path_beside(path);
  if (::symlink(link_target.c_str(), temp.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "could not recreate the link " + path));
  }
  return rename_into_place(temp, path);
}

std::optional<IoError> injected(const CommitFaultHook& hook, CommitStep step, const std::string& path) {
  if (!hook) return std::nullopt;
  return hook(step, path);
}

// Step 2 of a commit: every file must still hold what the plan saw.
ClientConfigResult<std::vector<OriginalFileState>> verify(std::span<const PlannedFileChange> changes) {
  std::vector<OriginalFileState> originals(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    std::optional<std::string> actual;
    if (auto bytes = read_file(change.path)) {
      actual = std::move(*bytes);
    } else if (!bytes.error().is_not_found()) {
      return std::unexpected(ClientConfigError::from_io(std::move(bytes).error()));
    }
    const bool same = actual.has_value() == change.before.has_value() && (!actual || *actual == *change.before);
    if (!same) return std::unexpected(ClientConfigError::stale_plan(change.path));
    if (!actual) continue;
    struct stat st {};
    if (::stat(change.path.c_str(), &st) == 0) originals[i].mode = st.st_mode & 07777;
    if (::lstat(change.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(change.path.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        originals[i].link_target = std::move(target);
      }
    }
  }
  return originals;
}

void remove_temporaries(std::span<std::optional<std::string>> staged) {
  for (auto& temp : staged) {
    if (temp) (void)::unlink(temp->c_str());
    temp.reset();
  }
}

}  // namespace

IoResult<std::string> stage_file_change(const std::string& path, std::string_view content, bool is_private) {
  return stage_with_mode(path, content, StageMode{is_private, std::nullopt});
}

IoResult<void> remove_file_allow_missing(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + path));
  }
  return {};
}

std::optional<IoError> rollback_file_changes(std::span<const PlannedFileChange> applied,
                                             std::span<const OriginalFileState> originals,
                                             const CommitFaultHook& hook) {
  std::optional<IoError> first;
  for (std::size_t k = applied.size(); k-- > 0;) {
    const PlannedFileChange& change = applied[k];
    const OriginalFileState original = k < originals.size() ? originals[k] : OriginalFileState{};
    IoResult<void> undone;
    if (auto fault = injected(hook, CommitStep::rollback, change.path)) {
      undone = std::unexpected(std::move(*fault));
    } else if (!change.before) {
      undone = remove_file_allow_missing(change.path);
    } else if (original.link_target) {
      undone = restore_link(change.path, *original.link_target);
    } else if (auto temp = stage_with_mode(change.path, *change.before, StageMode{false, original.mode})) {
      undone = rename_into_place(*temp, change.path);
    } else {
      undone = std::unexpected(std::move(temp).error());
    }
    if (!undone && !first) first = std::move(undone).error();
  }
  return first;
}

ClientConfigResult<void> commit_with_fault_hook(std::span<const PlannedFileChange> changes,
                                                const CommitFaultHook& hook) {
  if (changes.empty()) return {};
  QM_TRY_ASSIGN(const std::vector<OriginalFileState> originals, verify(changes));

  std::vector<std::optional<std::string>> staged(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    if (!change.after) continue;
    IoResult<std::string> temp = std::unexpected(IoError{});
    if (auto fault = injected(hook, CommitStep::stage, change.path)) {
      temp = std::unexpected(std::move(*fault));
    } else {
      temp = stage_file_change(change.path, *change.after, change.is_private);
    }
    if (!temp) {
      remove_temporaries(staged);
      return std::unexpected(ClientConfigError::from_io(std::move(temp).error()));
    }
    staged[i] = std::move(*temp);
  }

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PlannedFileChange& change = changes[i];
    IoResult<void> applied;
    if (auto fault = injected(hook, CommitStep::apply, change.path)) {
      if (staged[i]) (void)::unlink(staged[i]->c_str());
      applied = std::unexpected(std::move(*fault));
    } else if (!staged[i]) {
      applied = remove_file_allow_missing(change.path);
    } else {
      applied = rename_into_place(*staged[i], change.path);
    }
    staged[i].reset();
    if (!applied) {
      remove_temporaries(std::span(staged).subspan(i + 1));
      auto rollback = rollback_file_changes(changes.first(i), std::span(originals).first(i), hook);
      return std::unexpected(ClientConfigError::apply(std::move(applied).error(), std::move(rollback)));
    }
  }

  // Make the renames durable; the files are in place whether or not this works.
  std::vector<std::string> synced;
  for (const auto& change : changes) {
    std::string parent = parent_path(change.path);
    if (parent.empty()) parent = ".";
    bool seen = false;
    for (const auto& dir : synced) seen = seen || same_path_lexically(dir, parent);
    if (seen) continue;
    (void)sync_directory(parent);
    synced.push_back(std::move(parent));
  }
  return {};
}

ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes) {
  return commit_with_fault_hook(changes, {});
}

ClientConfigResult<void> commit_client_surface_changes(std::span<const PlannedFileChange> changes,
                                                       std::optional<std::string_view> fail_path) {
  if (!fail_path) return commit_with_fault_hook(changes, {});
  const std::string fail(*fail_path);
  return commit_with_fault_hook(changes, [fail](CommitStep step, const std::string& path) -> std::optional<IoError> {
    if (step == CommitStep::apply && same_path_lexically(path, fail)) {
      return IoError::with_message(EIO, "injected client surface failure");
    }
    return std::nullopt;
  });
}

}  // namespace qm
