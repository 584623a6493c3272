// The record of the folders client setup created.
#include "core/clients/edit/created_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// Far above what six tools' folders take.
constexpr std::size_t kRecordMaxBytes = std::size_t{1} << 20;

std::atomic<ClientFolderRootsSource> g_roots_source{nullptr};

// Whether the components of `root` lead those of `path`; `strictly` asks for
// at least one more.
bool components_lead(std::string_view path, std::string_view root, bool strictly) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  if (r.size() > p.size() || (strictly && r.size() == p.size())) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

bool has_parent_step(std::string_view path) {
  const auto parts = path_components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool is_directory_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IoResult<CreatedFolderRecord> load(const std::string& path) {
  auto read = read_ledger_record<CreatedFolderRecord>(path, kRecordMaxBytes);
  if (!read) {
    if (read.error().failure == LedgerReadFailure::missing) return CreatedFolderRecord{};
    return std::unexpected(
        IoError::with_message(EINVAL, "could not read " + lossy_utf8(path) + ": " + read.error().message));
  }
  if (read->schema != 1) {
    return std::unexpected(IoError::with_message(
        EINVAL, "could not read " + lossy_utf8(path) + ": unsupported schema " + std::to_string(read->schema)));
  }
  return std::move(*read);
}

// The record's lock: the state directory's own, as the owner record's
// writers take it, so that no lock file stays beside the record (a
// transaction that is put back leaves the state directory as it was). A
// missing state directory is made private first, as the sign-in records in
// it need it. Never held while another lock of the directory is.
IoResult<FileLock> lock_record(const std::string& path) {
  const std::string dir = parent_path(path);
  if (dir.empty()) return std::unexpected(IoError::with_message(EINVAL, "no state directory for " + path));
  QM_TRY(create_directories(dir, 0700));
  return FileLock::acquire_directory(dir);
}

}  // namespace

const record::Table<CreatedFolderRecord>& CreatedFolderRecord::table() {
  using namespace record;
  static const Table<CreatedFolderRecord> t{
      field<&CreatedFolderRecord::schema>("schema"),
      field<&CreatedFolderRecord::folders>("folders"),
  };
  return t;
}

std::string created_folder_record_path() {
  const auto state = resolve_state_dir();
  if (!state || state->empty()) return {};
  return join_path(*state, kCreatedFolderRecordName);
}

void set_client_folder_roots_source(ClientFolderRootsSource source) { g_roots_source.store(source); }

bool folder_inside_home(std::string_view folder, std::string_view home) {
  if (home.empty() || has_parent_step(folder) || has_parent_step(home)) return false;
  return components_lead(folder, home, true);
}

bool folder_is_recordable(std::string_view folder, std::string_view home, std::span<const std::string> roots) {
  if (!folder.starts_with('/') || !json::is_valid_utf8(folder) || !folder_inside_home(folder, home)) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return folder_inside_home(root, home) && components_lead(folder, root, false);
  });
}

IoResult<void> record_created_folders(const std::string& record_path, std::span<const std::string> created,
                                      std::string_view home, std::span<const std::string> roots) {
  std::vector<std::string> adding;
  for (const std::string& folder : created) {
    if (folder_is_recordable(folder, home, roots)) adding.push_back(folder);
  }
  if (adding.empty() || record_path.empty()) return {};
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  QM_TRY_ASSIGN(CreatedFolderRecord record, load(record_path));
  const std::size_t before = record.folders.size();
  for (std::string& folder : adding) {
    const bool known = std::any_of(record.folders.begin(), record.folders.end(),
                                   [&](const std::string& have) { return same_path_lexically(have, folder); });
    if (!known) record.folders.push_back(std::move(folder));
  }
  if (record.folders.size() == before) return {};
  std::sort(record.folders.begin(), record.folders.end());
  return save_ledger_record(record_path, record);
}

IoResult<void> record_created_folders(std::span<const std::string> created) {
  const ClientFolderRootsSource source = g_roots_source.load();
  if (source == nullptr || created.empty()) return {};
  const std::vector<std::string> roots = source();
  return record_created_folders(created_folder_record_path(), created, home_dir(), roots);
}

IoResult<void> create_directories_noting(const std::string& dir, std::vector<std::string>* made) {
  if (made == nullptr) return create_directories(dir, 0777);
  // A failed look other than "missing" is left to `create_directories` to report.
  const std::vector<std::string> missing = missing_directories(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made->push_back(*it);
    } else if (errno != EEXIST) {
      break;
    }
  }
  // Reports what stands in the way, as it does without the list.
  return create_directories(dir, 0777);
}

IoResult<void> create_directories_recorded(const std::string& dir) {
  std::vector<std::string> made;
  auto created = create_directories_noting(dir, &made);
  // A record that cannot be written leaves the folders as folders of unknown
  // origin, as they were before there was a record.
  if (!made.empty()) (void)record_created_folders(made);
  return created;
}

std::expected<std::vector<std::string>, std::string> read_created_folders(const std::string& record_path) {
  auto record = load(record_path);
  if (!record) return std::unexpected(record.error().message);
  return std::move(record->folders);
}

IoResult<void> forget_removed_folders(const std::string& record_path) {
  struct stat st {};
  if (record_path.empty() || (::lstat(record_path.c_str(), &st) != 0 && errno == ENOENT)) return {};
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  QM_TRY_ASSIGN(CreatedFolderRecord record, load(record_path));
  const std::size_t before = record.folders.size();
  std::erase_if(record.folders, [](const std::string& folder) { return !is_directory_no_follow(folder); });
  if (!record.folders.empty()) {
    if (record.folders.size() == before) return {};
    return save_ledger_record(record_path, record);
  }
  // The lock file stays: a writer may be waiting on it.
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + record_path));
  }
  return {};
}

}  // namespace qm
