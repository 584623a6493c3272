// The record of the modes the coding tools' files had before a private write.
#include "core/clients/edit/kept_file_modes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/state_dir.hpp"

namespace qm {
namespace {

// Far above what six tools' files take.
constexpr std::size_t kRecordMaxBytes = std::size_t{1} << 20;

// A missing record comes back as a default one (schema 1, no modes), so a first write takes the
// same path as a later one. Any other failure stays an error, which makes the functions that load,
// change and save stop before they overwrite a record they could not read.
IoResult<KeptFileModeRecord> load(const std::string& path) {
  auto read = read_ledger_record<KeptFileModeRecord>(path, kRecordMaxBytes);
  if (!read) {
    if (read.error().failure == LedgerReadFailure::missing) return KeptFileModeRecord{};
    return std::unexpected(IoError::with_message(EINVAL, "could not read " + path + ": " + read.error().message));
  }
  if (read->schema != 1) {
    return std::unexpected(IoError::with_message(EINVAL, "could not read " + path + ": unsupported schema"));
  }
  return std::move(*read);
}

// The state directory's own lock, as the record of created folders takes it.
IoResult<FileLock> lock_record(const std::string& path) {
  // The lock is on the directory, because the record file itself may be unlinked by a holder of
  // the lock. The directory has to exist before it can be locked, hence the order.
  const std::string dir = parent_path(path);
  if (dir.empty()) return std::unexpected(IoError::with_message(EINVAL, "no state directory for " + path));
  QM_TRY(create_directories(dir, 0700));
  return FileLock::acquire_directory(dir);
}

// Accepts just the form that `keep_file_mode` writes: "0444" gives 0444, while "444" fails on its
// length.
std::optional<mode_t> parse_mode(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  // `from_chars` stops without an error at the first character that is not an octal digit, so
  // "0489" would read as 04 if the end were not compared.
  if (error != std::errc{} || end != text.data() + text.size() || value > 07777) return std::nullopt;
  return static_cast<mode_t>(value);
}

// ASCII case folding: the needles are ASCII, and a byte of a multi-byte
// UTF-8 character never folds onto one.
constexpr unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Finds the needle's rarest letter with memchr, in either case, and
// compares the bytes around each hit: a tool file of megabytes is passed
// over in well under a millisecond, where a byte-by-byte search took a
// hundred.
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  const std::size_t m = lower_needle.size();
  if (m == 0) return true;
  if (text.size() < m) return false;
  // Letters from the rarest to the commonest in the texts of tool files.
  constexpr std::string_view kRareFirst = "zqxjkvbpygfwmucldrhsnioate";
  std::size_t anchor = 0;
  std::size_t rarest = std::string_view::npos;
  for (std::size_t i = 0; i < m; ++i) {
    // For "authorization" the "z" has rank 0 and becomes the anchor at index 7; for
    // "mcp_quill_mesh_api_key" it is the "q" at index 4. A character outside the list, such as
    // "_", ranks as `npos` and is never chosen, so a needle without letters keeps index 0.
    const std::size_t rank = kRareFirst.find(lower_needle[i]);
    if (rank < rarest) {
      rarest = rank;
      anchor = i;
    }
  }
  // Reads `m` bytes without a bounds check and relies on `first` and `last` to keep the whole
  // needle inside the text. Only the text is folded, so the needle must be lower case already.
  const auto matches_at = [&](const char* begin) {
    for (std::size_t k = 0; k < m; ++k) {
      if (fold(begin[k]) != static_cast<unsigned char>(lower_needle[k])) return false;
    }
    return true;
  };
  const char lower = lower_needle[anchor];
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - ('a' - 'A')) : lower;
  // Where the anchor letter may stand with the whole needle inside the text.
  const char* const first = text.data() + anchor;
  // With 20 bytes of text, a needle of 13 and the anchor at 7, `last` is offset 15: the anchor may
  // stand at 7 to 14, so the needle starts at 0 to 7 and ends at byte 20 at the latest.
  const char* const last = text.data() + text.size() - (m - 1 - anchor);
  // One pass for each case of the anchor letter. The other letters may be in either case in both
  // passes, since `matches_at` folds them.
  for (const char letter : {lower, upper}) {
    for (const char* at = first; at < last;) {
      const void* hit = std::memchr(at, letter, static_cast<std::size_t>(last - at));
      if (hit == nullptr) break;
      at = static_cast<const char*>(hit);
      if (matches_at(at - anchor)) return true;
      ++at;
    }
    // An anchor that is not a letter has no second case, and another pass would repeat the first.
    if (upper == lower) break;
  }
  return false;
}

}  // namespace

const record::Table<KeptFileModeRecord>& KeptFileModeRecord::table() {
  using namespace record;
  static const Table<KeptFileModeRecord> t{
      field<&KeptFileModeRecord::schema>("schema"),
      field<&KeptFileModeRecord::modes>("modes"),
  };
  return t;
}

// Gives an empty path when the state directory does not resolve. The functions here that take a
// `record_path` treat an empty one as "no record": reads find nothing and writes succeed without
// doing anything.
std::string kept_file_mode_record_path() {
  const auto state = resolve_state_dir();
  if (!state || state->empty()) return {};
  return join_path(*state, kKeptFileModeRecordName);
}

// A plain substring test, so the word inside a comment or a longer name counts too; a yes means
// "may", not "does".
bool may_hold_a_credential(std::string_view text) {
  return contains_ignoring_case(text, "authorization") || contains_ignoring_case(text, "mcp_quill_mesh_api_key");
}

std::optional<mode_t> kept_file_mode(const std::string& record_path, const std::string& path) {
  if (record_path.empty()) return std::nullopt;
  auto record = load(record_path);
  if (!record) return std::nullopt;
  const auto found = record->modes.find(path);
  if (found == record->modes.end()) return std::nullopt;
  // An entry that is not four octal digits reads the same as no entry.
  return parse_mode(found->second);
}

IoResult<void> keep_file_mode(const std::string& record_path, const std::string& path, mode_t mode) {
  if (record_path.empty()) return {};
  // The lock comes before the load and is held until the return, so two processes that keep modes
  // for different files cannot each save a record without the other's entry.
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  QM_TRY_ASSIGN(KeptFileModeRecord record, load(record_path));
  if (record.modes.contains(path)) return {};
  // The mask drops the file type bits of a `st_mode`: 0100644 is stored as "0644". The padding to
  // four digits is what `parse_mode` requires.
  record.modes.emplace(path, fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)));
  return save_ledger_record(record_path, record);
}

// An empty result stands both for no record and for one that failed to load. Handing it on to
// `save_kept_file_modes` would therefore remove the file.
KeptFileModeRecord load_kept_file_modes(const std::string& record_path) {
  if (record_path.empty()) return {};
  auto record = load(record_path);
  if (!record) return {};
  return std::move(*record);
}

// The lookup of `kept_file_mode` on a record already in memory, for callers that ask about many
// files after one read.
std::optional<mode_t> kept_mode_in(const KeptFileModeRecord& record, const std::string& path) {
  const auto found = record.modes.find(path);
  if (found == record.modes.end()) return std::nullopt;
  return parse_mode(found->second);
}

// `kept` is applied before `forgotten`, so a path in both ends up forgotten. For a path given
// twice in `kept` the first mode stays.
bool apply_kept_file_mode_changes(KeptFileModeRecord& record, std::span<const std::pair<std::string, mode_t>> kept,
                                  std::span<const std::string> forgotten) {
  bool changed = false;
  for (const auto& [path, mode] : kept) {
    // The first mode kept is the user's.
    if (record.modes.contains(path)) continue;
    record.modes.emplace(path, fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)));
    changed = true;
  }
  // The erase stands left of `||` so that it runs for each path even when `changed` is already
  // true.
  for (const std::string& path : forgotten) changed = record.modes.erase(path) > 0 || changed;
  return changed;
}

// Writes `record` as given, without reading what is on disk: the lock orders the writes but merges
// nothing. `change_kept_file_modes` is the one that merges with the current record.
IoResult<void> save_kept_file_modes(const std::string& record_path, const KeptFileModeRecord& record) {
  if (record_path.empty()) return {};
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  if (!record.modes.empty()) return save_ledger_record(record_path, record);
  // A file that is already gone is the wanted result, so `ENOENT` counts as success.
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + record_path));
  }
  return {};
}

IoResult<void> change_kept_file_modes(const std::string& record_path,
                                      std::span<const std::pair<std::string, mode_t>> kept,
                                      std::span<const std::string> forgotten) {
  // Returns before the lock, as taking it would create the state directory.
  if (record_path.empty() || (kept.empty() && forgotten.empty())) return {};
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  QM_TRY_ASSIGN(KeptFileModeRecord record, load(record_path));
  if (!apply_kept_file_mode_changes(record, kept, forgotten)) return {};
  if (!record.modes.empty()) return save_ledger_record(record_path, record);
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + record_path));
  }
  return {};
}

KeptFileModeRecord kept_file_modes_from_text(std::string_view text) {
  auto parsed = record::parse<KeptFileModeRecord>(text);
  if (!parsed || parsed->schema != 1) return {};
  return std::move(*parsed);
}

// For each path, `before` decides: with "0444" there and no entry now, the entry is put back; with
// none there and "0644" now, the entry is erased. Entries for other paths are not looked at.
IoResult<void> restore_kept_file_modes_of(const std::string& record_path, const KeptFileModeRecord& before,
                                          std::span<const std::string> paths) {
  struct stat st {};
  if (record_path.empty() || paths.empty()) return {};
  const bool exists = ::lstat(record_path.c_str(), &st) == 0;
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  KeptFileModeRecord record;
  if (exists) {
    // An unreadable record is replaced by what `before` says of these files.
    record = load(record_path).value_or(KeptFileModeRecord{});
  }
  bool changed = false;
  for (const std::string& path : paths) {
    const auto was = before.modes.find(path);
    const auto now = record.modes.find(path);
    if (was == before.modes.end()) {
      if (now != record.modes.end()) {
        record.modes.erase(now);
        changed = true;
      }
    } else if (now == record.modes.end() || now->second != was->second) {
      record.modes[path] = was->second;
      changed = true;
    }
  }
  // A second run finds the entries equal to `before` and ends here without a write.
  if (!changed) return {};
  if (!record.modes.empty()) return save_ledger_record(record_path, record);
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + record_path));
  }
  return {};
}

IoResult<void> forget_file_mode(const std::string& record_path, const std::string& path) {
  struct stat st {};
  // Without a record there is nothing to forget, and stopping here avoids creating the state
  // directory for the lock. Other `lstat` failures go on, so that the lock or the load reports
  // them.
  if (record_path.empty() || (::lstat(record_path.c_str(), &st) != 0 && errno == ENOENT)) return {};
  QM_TRY_ASSIGN(FileLock lock, lock_record(record_path));
  QM_TRY_ASSIGN(KeptFileModeRecord record, load(record_path));
  if (record.modes.erase(path) == 0) return {};
  if (!record.modes.empty()) return save_ledger_record(record_path, record);
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not remove " + record_path));
  }
  return {};
}

}  // namespace qm
