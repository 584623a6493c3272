// The record of the bearers Quillmesh issued to the coding tools.
#include "core/auth/issued_bearers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// The table ties each member to its name in the file. Only the fingerprint is not marked optional,
// because the lookups compare nothing else. A new field should be optional as well, or records
// already on disk would lack it.
const record::Table<IssuedBearer>& IssuedBearer::table() {
  using namespace record;
  static const Table<IssuedBearer> t{
      field<&IssuedBearer::token_fingerprint>("token_fingerprint"),
      field<&IssuedBearer::harness>("harness", optional),
      field<&IssuedBearer::family_id>("family_id", optional),
      field<&IssuedBearer::recorded_at>("recorded_at", optional),
      field<&IssuedBearer::pid>("pid", optional, omit_default),
      // Text: clock ticks since boot outgrow what some readers take as a number.
      field<&IssuedBearer::start_ticks>("start_ticks", optional, omit_default),
  };
  return t;
}

const record::Table<IssuedBearerRecord>& IssuedBearerRecord::table() {
  using namespace record;
  static const Table<IssuedBearerRecord> t{
      field<&IssuedBearerRecord::schema>("schema"),
      field<&IssuedBearerRecord::bearers>("bearers"),
  };
  return t;
}

namespace {

// A record of thousands of bearers is far past what any machine gathers.
constexpr std::size_t kRecordMaxBytes = std::size_t{4} << 20;

constexpr std::string_view kEnvKeyPrefix = "MCP_QUILL_MESH_API_KEY=";

// The record at `path`: empty when the file is missing, an error when it
// holds something else than a record of this schema.
IoResult<IssuedBearerRecord> load_record(const std::string& path) {
  auto read = read_ledger_record<IssuedBearerRecord>(path, kRecordMaxBytes);
  if (!read) {
    // A missing file is the normal first state and the one save_record leaves after the last entry
    // goes. Any other failure is an error, so that callers do not overwrite a record they could
    // not read.
    if (read.error().failure == LedgerReadFailure::missing) return IssuedBearerRecord{};
    return std::unexpected(IoError::with_message(EINVAL, "the record of the credentials Quillmesh issued, " + path +
                                                             ", cannot be read (" + read.error().message +
                                                             "); move it aside to start a new one"));
  }
  // An unknown schema is refused instead of being read in part, since saving it again could lose
  // what this code does not know.
  if (read->schema != 1) {
    return std::unexpected(IoError::with_message(EINVAL, "the record of the credentials Quillmesh issued, " + path +
                                                             ", has a schema this version does not read"));
  }
  return std::move(*read);
}

// An empty record is stored as no file at all, which load_record reads back as empty. Callers hold
// the lock from lock_record across load and save; otherwise two processes could each write back a
// list without the other's entry.
IoResult<void> save_record(const std::string& path, const IssuedBearerRecord& record) {
  if (record.bearers.empty()) {
    // A file that is already gone is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno, path));
    return {};
  }
  QM_TRY_ASSIGN(const std::string text, ledger_record_text(path, record));
  AtomicWriteOptions options;
  // Only the owner may read the record or enter a folder created for it.
  options.mode = 0600;
  options.parent_mode = 0700;
  return write_file_atomic(path, text, options);
}

// The state directory's own lock, as the records of kept modes and created
// folders take it: held only for one read and write, so no lock file stays.
IoResult<FileLock> lock_record(const std::string& path) {
  const std::string dir = parent_path(path);
  if (dir.empty()) return std::unexpected(IoError::with_message(EINVAL, "no state directory for " + path));
  // The directory itself is what gets locked, so it has to exist first.
  QM_TRY(create_directories(dir, 0700));
  return FileLock::acquire_directory(dir);
}

// Whether another process that is still running recorded `bearer`: it may
// be about to write it into a tool's file. This process's own entries are
// its caller's to judge.
bool recorded_by_another_running_process(const IssuedBearer& bearer) {
  // A pid of 0 means that no writer was recorded, so there is no process to wait for.
  if (bearer.pid == 0 || static_cast<pid_t>(bearer.pid) == ::getpid()) return false;
  ProcessIdentity writer;
  writer.pid = static_cast<pid_t>(bearer.pid);
  const std::string& ticks = bearer.start_ticks;
  // The start time goes with the pid because the system reuses pids; a later process with the same
  // number has another start time.
  const auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), writer.start_ticks);
  // The whole text must be a number: "12x" parses as 12 but stops early, so it counts as 0. The
  // empty text that record_issued_bearers stores for an unknown start time ends as 0 too.
  if (ec != std::errc() || end != ticks.data() + ticks.size()) writer.start_ticks = 0;
  return !process_gone(writer);
}

// Ends a token at blanks, control characters, quotes, backslashes, commas and closing brackets,
// the characters that follow a value in JSON or TOML. Through the unsigned cast, bytes from 0x80
// up count as part of the token.
bool token_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '"' && c != '\'' && c != '\\' && c != ',' && c != '}' && c != ']';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string issued_bearer_record_path() { return join_path(state_dir_or_dot(), "issued-bearers.json"); }

// Keeps the first 16 hex digits, 64 bits of the hash, so the record can recognise a token without
// holding it. Changing the length or the hash would make existing entries match nothing.
std::string issued_bearer_fingerprint(std::string_view token) { return sha256_hex(token).substr(0, 16); }

// Looks without the lock first, then loads and compares again under it, because another process
// may have changed the record in between. The time and the writing process are filled in here,
// whatever the caller put there.
IoResult<void> record_issued_bearers(std::span<const IssuedBearer> bearers) {
  if (bearers.empty()) return {};
  const std::string path = issued_bearer_record_path();
  // Most calls find every fingerprint there already: no lock, no write.
  if (const auto known = issued_bearer_fingerprints();
      std::all_of(bearers.begin(), bearers.end(),
                  [&](const IssuedBearer& bearer) { return known.contains(bearer.token_fingerprint); })) {
    return {};
  }
  QM_TRY_ASSIGN(FileLock lock, lock_record(path));
  QM_TRY_ASSIGN(IssuedBearerRecord record, load_record(path));
  const ProcessIdentity self = this_process_identity();
  bool added = false;
  for (const IssuedBearer& bearer : bearers) {
    if (bearer.token_fingerprint.empty()) continue;
    const auto same = [&](const IssuedBearer& kept) { return kept.token_fingerprint == bearer.token_fingerprint; };
    // Looks at the growing list, so a fingerprint given twice in one call is added once. An entry
    // already there keeps its first time and process.
    if (std::any_of(record.bearers.begin(), record.bearers.end(), same)) continue;
    IssuedBearer entry = bearer;
    entry.recorded_at = utc_now_text();
    entry.pid = static_cast<std::uint32_t>(self.pid);
    entry.start_ticks = self.start_ticks == 0 ? std::string() : std::to_string(self.start_ticks);
    record.bearers.push_back(std::move(entry));
    added = true;
  }
  if (!added) return {};
  return save_record(path, record);
}

// A record that cannot be read gives an empty set, the same as no record. In record_issued_bearers
// this makes the quick check fail, and the load under the lock then reports the error.
std::set<std::string> issued_bearer_fingerprints() {
  std::set<std::string> out;
  auto record = load_record(issued_bearer_record_path());
  if (!record) return out;
  for (IssuedBearer& bearer : record->bearers) out.insert(std::move(bearer.token_fingerprint));
  return out;
}

// Drops the entries whose fingerprint is not in held and returns how many went. When only is
// given, entries outside it stay whatever held says.
IoResult<std::size_t> prune_issued_bearers(const std::set<std::string>& held, const std::set<std::string>* only) {
  const std::string path = issued_bearer_record_path();
  // Returns before lock_record, which would create the state directory just to find nothing in it.
  // Other access errors go on, so that the load can report them.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::size_t{0};
  QM_TRY_ASSIGN(FileLock lock, lock_record(path));
  QM_TRY_ASSIGN(IssuedBearerRecord record, load_record(path));
  const std::size_t before = record.bearers.size();
  // With entries A, B and C, held = {A} and only = {A, B}, just B goes: A is held and C lies
  // outside only. B stays too while another running process is its writer.
  std::erase_if(record.bearers, [&](const IssuedBearer& bearer) {
    if (only != nullptr && !only->contains(bearer.token_fingerprint)) return false;
    return !held.contains(bearer.token_fingerprint) && !recorded_by_another_running_process(bearer);
  });
  const std::size_t dropped = before - record.bearers.size();
  // Nothing changed, so the file is not rewritten.
  if (dropped == 0) return dropped;
  QM_TRY(save_record(path, record));
  return dropped;
}

// Gathers fingerprints from any text without parsing its format, in two passes: tokens after the
// word "Bearer", then lines that set the API key variable. The result has the form that
// prune_issued_bearers compares with.
std::set<std::string> bearer_fingerprints_in(std::string_view text) {
  std::set<std::string> out;
  constexpr std::string_view kBearer = "Bearer";
  for (std::size_t at = text.find(kBearer); at != std::string_view::npos; at = text.find(kBearer, at + 1)) {
    std::size_t start = at + kBearer.size();
    const std::size_t blanks = start;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    // At least one blank must follow, so "BearerToken" yields nothing, while "Bearer abc" inside a
    // quoted JSON string yields the fingerprint of abc.
    if (start == blanks) continue;
    std::size_t end = start;
    while (end < text.size() && token_byte(text[end])) ++end;
    if (end > start) out.insert(issued_bearer_fingerprint(text.substr(start, end - start)));
  }
  for (std::size_t at = text.find(kEnvKeyPrefix); at != std::string_view::npos; at = text.find(kEnvKeyPrefix, at + 1)) {
    // The key counts only at the start of a line, so a commented line or a longer name that ends
    // in the same text is passed over.
    if (at > 0 && text[at - 1] != '\n') continue;
    const std::size_t from = at + kEnvKeyPrefix.size();
    // On a last line without a newline, find returns npos, and min turns that into the end of the
    // text.
    const std::size_t line_end = std::min(text.find('\n', from), text.size());
    std::string_view value = trim_blanks(text.substr(from, line_end - from));
    if (value.empty()) continue;
    // The value is taken as written and, when it stands in matching quotes, once more without
    // them: "abc" in quotes adds two fingerprints. It cannot be told here whether the quotes
    // belong to the token, and an extra fingerprint merely matches no entry.
    out.insert(issued_bearer_fingerprint(value));
    // The size test keeps a lone quote character from counting as both ends, which would make the
    // length below wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      out.insert(issued_bearer_fingerprint(value.substr(1, value.size() - 2)));
    }
  }
  return out;
}

}  // namespace qm
