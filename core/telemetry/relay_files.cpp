// The relay's files. Every record goes through the one atomic writer; the
// proofs read metadata without following a final symbolic link, so a link
// planted in the relay directory is never trusted, replaced or deleted.
#include "core/telemetry/relay_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_dir.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

constexpr std::string_view kConfigUnsafe = "relay config is missing or has unsafe ownership/permissions";
// Used both when the bytes cannot be read and when they do not parse, for every file that goes
// through read_relay_json_file.
constexpr std::string_view kUnreadable = "relay state is unreadable";
constexpr std::string_view kStateUnsafe = "relay state ownership or permissions are unsafe";
constexpr std::string_view kStateProvenance = "relay state provenance is invalid";
// Counts characters, not bytes: 128 three-byte characters are stored as 384 bytes.
constexpr std::size_t kDetailLimit = 128;

// A false result means that stat failed, for whatever reason. Callers use it to treat a missing
// file as a fresh start, and it follows links, so it proves nothing about ownership.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string errno_text(int code) { return std::strerror(code); }

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day falls at the very end.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year. For 1970-01-01 the year is 1969 and the month index 10, so
  // this is 306. The era is 4, the year within it 369 and the day within the era 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly `n` decimal digits and accepts no sign or space. On failure `out` may hold a
// partial number. The callers here ask for at most four digits, so the sum cannot overflow.
bool read_digits(std::string_view text, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// 2000 is a leap year through the 400 rule, 1900 is not.
bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool string_member_is(const json::Value& value, std::string_view key, std::string_view expected) {
  const json::Value* v = value.find(key);
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

std::string telemetry_config_path() {
  // Without a state directory the path is taken relative to the current directory.
  const std::optional<std::string> state = resolve_state_dir();
  return join_path(state ? *state : std::string("."), "telemetry/config.json");
}

std::string relay_config_dir(std::string_view config_path) {
  // A bare file name has no parent part, and "." keeps later joins inside the current directory.
  std::string parent = parent_path(config_path);
  return parent.empty() ? std::string(".") : parent;
}

std::string relay_utc_text(std::int64_t seconds) {
  // Times before 1970 are shown as the epoch itself, which also keeps the remainder below from
  // being negative.
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;
  // Civil date from days (inverse of days_from_civil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the 400-year era, after taking out the leap days. For 86400 seconds the day within
  // the era is 135081, which gives year 369, day 307 of the March-based year and month index 10,
  // and so 1970-01-02.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted to the year before, so the year is put right here.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y + (m <= 2 ? 1 : 0), m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

std::string relay_utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return relay_utc_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Accepts a fraction, either case of T and Z, and a numeric offset. The answer is in whole UTC
// seconds.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view t) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test comes first and covers each fixed index used below, including the character at
  // 19 where the fraction or the zone begins.
  if (t.size() < 20 || !read_digits(t, 0, 4, y) || t[4] != '-' || !read_digits(t, 5, 2, mo) || t[7] != '-' ||
      !read_digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !read_digits(t, 11, 2, h) || t[13] != ':' ||
      !read_digits(t, 14, 2, mi) || t[16] != ':' || !read_digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index. A second of 60 is let through
  // for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t i = 19;
  // The fraction is skipped, not rounded, and a point without digits is refused.
  if (t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    unsigned oh = 0, om = 0;
    if (!read_digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !read_digits(t, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 02:00:00+02:00 on 1970-01-01 is second 0.
    offset = (t[i] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(y, mo, d);
  // A leap second is counted as second 59, so 23:59:60 and 23:59:59 give the same result and the
  // time does not run into the next day.
  return days * 86400 + h * 3600 + mi * 60 + std::min(s, 59U) - offset;
}

// Narrower than the parser: it wants a capital T and a final capital Z, so a time ending in
// "+00:00" is refused though it means the same. The length test must stay in front of the
// indexing.
bool is_utc_timestamp(std::string_view t) {
  return t.size() > 19 && t.back() == 'Z' && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
         parse_rfc3339_seconds(t).has_value();
}

namespace {

// A regular file of the effective user that nobody else may read or write.
bool private_owned(const struct stat& st) {
  // Modes 0600 and 0400 pass; 0640 fails because the group may read.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

bool is_private_owned_file(const std::string& path) {
  struct stat st {};
  // With lstat a link is seen as a link, which is not a regular file, so it fails even if its
  // target would pass. A missing file fails as well.
  return ::lstat(path.c_str(), &st) == 0 && private_owned(st);
}

// Callers keep the returned lock in scope over their whole read, change and write. The directory
// has to exist before the lock file can be made in it.
RelayResult<FileLock> acquire_relay_lock(const std::string& dir) {
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().to_string());
  // An existing directory keeps its old mode when it is found and not created, so the mode is set
  // each time.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  const std::string lock_path = join_path(dir, ".relay.lock");
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return std::unexpected(lock.error().to_string());
  if (::chmod(lock_path.c_str(), 0600) != 0) return std::unexpected(errno_text(errno));
  return std::move(*lock);
}

RelayResult<void> write_relay_json_atomic(const std::string& path, const json::Value& value) {
  if (file_name(path).empty()) {
    return std::unexpected("relay state path is invalid");
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  // The final line feed is part of what relay_json_sha256 hashes; changing the text here without
  // changing it there would break every recorded digest.
  auto written = write_file_atomic(path, serialize_relay_json(value) + "\n", options);
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

// Writes the same text and mode as write_relay_json_atomic, but through exclusive creation, for a
// record that must not replace another.
RelayResult<void> create_relay_json_exclusive(const std::string& path, const json::Value& value) {
  AtomicWriteOptions options;
  options.mode = 0600;
  auto written = create_file_exclusive(path, serialize_relay_json(value) + "\n", options);
  if (!written) return std::unexpected(written.error().to_string());
  return {};
}

// Looks at neither owner nor mode. The functions here that call it run is_private_owned_file
// beforehand.
RelayResult<json::Value> read_relay_json_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::string(kUnreadable));
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected(std::string(kUnreadable));
  return std::move(*parsed);
}

RelayResult<json::Object> load_relay_config(const std::string& path) {
  if (!is_private_owned_file(path)) return std::unexpected(std::string(kConfigUnsafe));
  auto value = read_relay_json_file(path);
  if (!value) return std::unexpected(value.error());
  // A passed check also guarantees that the value is an object, which the move below relies on.
  if (!validate_relay_descriptor(*value)) return std::unexpected("relay config provenance or schema is invalid");
  return std::move(value->as_object());
}

json::Object default_relay_state() {
  return json::Object{
      {"owner", std::string(kRelayOwner)},
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"nextSequence", 1},
      {"lastSuccessfulUpload", nullptr},
      {"lastError", nullptr},
      {"uploadedEventCount", 0},
      {"droppedEventCounts", json::Object{}},
      {"droppedEventReasons", json::Object{}},
      {"startedAt", nullptr},
  };
}

RelayResult<json::Object> load_relay_state(const std::string& dir) {
  const std::string path = join_path(dir, "state.json");
  // A missing state is a fresh one, not an error. A caller that needs the file to exist has to
  // test for it separately.
  if (!exists_following(path)) return default_relay_state();
  if (!is_private_owned_file(path)) return std::unexpected(std::string(kStateUnsafe));
  auto value = read_relay_json_file(path);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || !string_member_is(*value, "owner", kRelayOwner)) {
    return std::unexpected(std::string(kStateProvenance));
  }
  // The stored members are laid over the defaults, so a file that lacks a counter still gives a
  // full state, and members not known here are carried along. A file with just its owner and a
  // nextSequence of 7 loads with 7 and an uploadedEventCount of 0.
  json::Object state = default_relay_state();
  for (auto& [key, member] : value->as_object()) state.set(key, std::move(member));
  return state;
}

RelayResult<void> write_relay_state(const std::string& dir, json::Object state) {
  // The tags are set on each write, so no change made by a caller can leave a state that the next
  // load refuses. The lock is not taken here; the updating functions hold it around the call.
  state.set("owner", std::string(kRelayOwner));
  state.set("schemaVersion", std::string(kRelaySchemaVersion));
  return write_relay_json_atomic(join_path(dir, "state.json"), json::Value(std::move(state)));
}

RelayResult<void> update_relay_state(const std::string& dir,
                                     std::span<const std::pair<std::string, json::Value>> pairs) {
  // Held from the load to the write. Otherwise two updaters could read the same state and the
  // later write would undo the earlier one.
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  for (const auto& [key, value] : pairs) state->set(key, value);
  return write_relay_state(dir, std::move(*state));
}

// Changes only the state in memory; the caller has to hold the lock and write it.
void apply_relay_drops(json::Object& state, std::span<const RelayDrop> drops) {
  for (const RelayDrop& drop : drops) {
    json::Value& counts = state["droppedEventCounts"];
    // A member of the wrong type is replaced by an empty object, so a damaged counter table starts
    // again and does not block the update.
    if (!counts.is_object()) counts = json::Object{};
    const json::Value* current = counts.as_object().find(drop.reason);
    // A missing count, or one that is not an unsigned integer, is taken as 0.
    const std::uint64_t before = current ? current->to_u64().value_or(0) : 0;
    counts.as_object().set(drop.reason, json::Value(static_cast<unsigned long long>(before + drop.count)));
    if (drop.detail) {
      json::Value& reasons = state["droppedEventReasons"];
      if (!reasons.is_object()) reasons = json::Object{};
      // Cut at a character boundary so the stored text stays UTF-8.
      std::string_view detail = *drop.detail;
      std::size_t cut = 0;
      std::size_t chars = 0;
      // Each round takes one lead byte and then its continuation bytes, those of the form
      // 10xxxxxx. For "é", the bytes C3 A9, `cut` moves by 2 and `chars` by 1, so a character is
      // never split.
      while (cut < detail.size() && chars < kDetailLimit) {
        ++cut;
        while (cut < detail.size() && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) ++cut;
        ++chars;
      }
      // Only the latest detail for a reason is kept. A drop without a detail leaves the earlier
      // one in place.
      reasons.as_object().set(drop.reason, std::string(detail.substr(0, cut)));
    }
  }
}

// All drops go in under one lock and one write, so a batch is stored as a whole or not at all.
RelayResult<void> update_relay_counters(const std::string& dir, std::span<const RelayDrop> drops) {
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  apply_relay_drops(*state, drops);
  return write_relay_state(dir, std::move(*state));
}

RelayResult<void> update_relay_counters(const std::string& dir, std::string_view reason,
                                        std::optional<std::string_view> detail) {
  RelayDrop drop{std::string(reason), 1,
                 detail ? std::optional<std::string>(std::string(*detail)) : std::optional<std::string>()};
  return update_relay_counters(dir, std::span<const RelayDrop>(&drop, 1));
}

// Goes by names alone and does not open the items; whether an entry is really the relay's is
// settled by read_owned_relay_queue_item.
RelayResult<std::vector<RelayQueueEntry>> list_relay_queue_items(const std::string& dir) {
  const std::string queue = join_path(dir, "queue");
  if (!exists_following(queue)) return std::vector<RelayQueueEntry>{};
  struct stat st {};
  // The test above follows links, this one does not, so a link to a directory is refused.
  if (::lstat(queue.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("relay queue directory is unsafe");
  }
  DirectoryListing listing(queue);
  if (!listing.is_open()) return std::unexpected(errno_text(errno));
  std::vector<RelayQueueEntry> entries;
  while (auto name = listing.next_name()) {
    std::string_view n = *name;
    if (!n.starts_with("event-") || !n.ends_with(".json")) continue;
    // The prefix has 6 characters and the suffix 5. "event-42.json" has 13, which leaves the 2
    // digits "42".
    const std::string_view digits = n.substr(6, n.size() - 11);
    // The largest 64-bit number has 20 digits. A 20-digit name can still be too large, and
    // from_chars catches that below.
    if (digits.empty() || digits.size() > 20 || n.size() < 11) continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t sequence = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    entries.push_back({sequence, join_path(queue, n)});
  }
  // Sorted by number, so 9 comes before 10, which an order by name would reverse. "event-7.json"
  // and "event-07.json" share a sequence and stay in listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RelayQueueEntry& a, const RelayQueueEntry& b) { return a.sequence < b.sequence; });
  return entries;
}

std::string relay_queue_item_path(const std::string& dir, std::uint64_t sequence) {
  // The number is not padded, and this exact spelling is what the ownership check expects.
  return join_path(join_path(dir, "queue"), fmt::format("event-{}.json", sequence));
}

std::expected<RelayQueueItemRead, RelayItemRefusal> read_owned_relay_queue_item(const RelayQueueEntry& entry) {
  const auto refused = [](RelayItemRefusal why) { return std::unexpected(why); };
  // The name must be the one this sequence would be given, so "event-07.json" is refused for
  // sequence 7.
  if (file_name(entry.path) != fmt::format("event-{}.json", entry.sequence))
    return refused(RelayItemRefusal::not_owned);
  // The name itself, not what a link there points to, must be the file.
  struct stat named {};
  if (::lstat(entry.path.c_str(), &named) != 0) {
    // An item that has disappeared is told apart from one that is there but cannot be proven.
    return refused(errno == ENOENT ? RelayItemRefusal::gone : RelayItemRefusal::not_owned);
  }
  if (!private_owned(named)) return refused(RelayItemRefusal::not_owned);
  RelayQueueItemRead read;
  read.path = entry.path;
  // Also fills in the metadata of the file that was actually read, for the comparison below and
  // for a later deletion.
  auto bytes = read_file(entry.path, kUnlimitedRead, read.file);
  if (!bytes) return refused(bytes.error().code == ENOENT ? RelayItemRefusal::gone : RelayItemRefusal::not_owned);
  // Device and inode must agree with the name checked above. If the file was swapped between the
  // two steps, the bytes belong to a file whose owner and mode were not checked.
  if (read.file.st_dev != named.st_dev || read.file.st_ino != named.st_ino) return refused(RelayItemRefusal::not_owned);
  auto value = json::parse(*bytes);
  if (!value || !value->is_object() || !string_member_is(*value, "owner", kRelayQueueOwner) ||
      !string_member_is(*value, "schemaVersion", kRelaySchemaVersion)) {
    return refused(RelayItemRefusal::not_owned);
  }
  const json::Value* seq = value->find("sequence");
  // The sequence inside the record must agree with its name. A missing or non-numeric one does not
  // compare equal and is refused.
  if (!seq || seq->to_u64() != entry.sequence) return refused(RelayItemRefusal::not_owned);
  read.bytes = std::move(*bytes);
  read.value = std::move(*value);
  return read;
}

bool relay_file_owned(const std::string& path, std::uint64_t sequence) {
  return read_owned_relay_queue_item(RelayQueueEntry{sequence, path}).has_value();
}

namespace {

// Deletion counts of this process, by directory, with the mutex guarding the map. The key is the
// path text as given, so two spellings of one directory are counted apart.
struct QueueDeletions {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> by_dir;
};

QueueDeletions& queue_deletions() {
  // Made on first use, which C++ does once even when several threads arrive together.
  static QueueDeletions deletions;
  return deletions;
}

}  // namespace

std::uint64_t relay_queue_deletions(const std::string& dir) {
  QueueDeletions& deletions = queue_deletions();
  const std::lock_guard lock(deletions.mutex);
  // Uses find so that asking about an unknown directory does not add an entry.
  const auto it = deletions.by_dir.find(dir);
  return it == deletions.by_dir.end() ? 0 : it->second;
}

namespace {

void count_deletion(const std::string& dir) {
  QueueDeletions& deletions = queue_deletions();
  const std::lock_guard counted(deletions.mutex);
  ++deletions.by_dir[dir];
}

// Whether the file at the item's path is still the one it was read from,
// with the same bytes.
bool unchanged_since_read(const RelayQueueItemRead& item) {
  struct stat named {};
  if (::lstat(item.path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  // The cheap comparison goes first: a different device, inode or size settles the matter without
  // reading the file.
  if (named.st_dev != item.file.st_dev || named.st_ino != item.file.st_ino ||
      named.st_size != static_cast<off_t>(item.bytes.size())) {
    return false;
  }
  struct stat opened {};
  // The same inode and size can still hold other bytes after a rewrite in place, so the content is
  // compared too.
  auto now = read_file(item.path, item.bytes.size(), opened);
  return now && opened.st_ino == named.st_ino && *now == item.bytes;
}

}  // namespace

// False means that nothing was deleted because the item is gone or not provably the relay's. An
// error means that the lock or the removal failed.
RelayResult<bool> delete_relay_queue_item(const std::string& dir, std::uint64_t sequence) {
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  const std::string path = relay_queue_item_path(dir, sequence);
  // Checked under the lock, so another holder of the lock cannot replace the item between this
  // check and the unlink.
  if (!relay_file_owned(path, sequence)) return false;
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
  count_deletion(dir);
  return true;
}

std::vector<RelayResult<bool>> delete_relay_queue_items_as_read(const std::string& dir,
                                                                std::span<const RelayQueueItemRead> items) {
  std::vector<RelayResult<bool>> out;
  // With nothing to delete, the lock is not taken and the directory is not created.
  if (items.empty()) return out;
  auto lock = acquire_relay_lock(dir);
  if (!lock) {
    // A failed lock gives a single error whatever the number of items, so the result can be
    // shorter than the input.
    out.emplace_back(std::unexpected(lock.error()));
    return out;
  }
  out.reserve(items.size());
  for (const RelayQueueItemRead& item : items) {
    if (!unchanged_since_read(item)) {
      // An item that changed since it was read is left in place and the rest still go on.
      out.emplace_back(false);
      continue;
    }
    if (::unlink(item.path.c_str()) != 0) {
      out.emplace_back(std::unexpected(errno_text(errno)));
      // The first failed removal ends the batch. If the second of three items fails, the result
      // has two entries, and the third was not tried.
      return out;
    }
    count_deletion(dir);
    out.emplace_back(true);
  }
  return out;
}

std::string relay_json_sha256(const json::Value& value) { return sha256_hex(serialize_relay_json(value) + "\n"); }

bool relay_json_digest_matches(const json::Value& value, std::string_view text) {
  return relay_json_sha256(value) == text;
}

// The digest is taken from the parsed value written out again, not from the bytes on disk, so a
// different member order or spacing still matches while a changed value does not.
bool relay_managed_file_matches(const std::string& path, std::optional<std::string_view> digest) {
  if (!is_private_owned_file(path)) return false;
  auto value = read_relay_json_file(path);
  if (!value || !string_member_is(*value, "owner", kRelayOwner) ||
      !string_member_is(*value, "schemaVersion", kRelaySchemaVersion)) {
    return false;
  }
  return !digest || relay_json_digest_matches(*value, *digest);
}

RelayResult<std::uint16_t> pick_relay_listen_port() {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Checks only that the list holds strings. Unknown names and duplicates pass through, and
// relay_client_adapter_path refuses an unknown one later.
RelayResult<std::vector<std::string>> read_relay_clients(const json::Value& value) {
  const json::Value* clients = value.find("clients");
  if (!clients || !clients->is_array()) return std::unexpected("relay provisioning response is incomplete");
  std::vector<std::string> out;
  for (const json::Value& c : clients->as_array()) {
    if (!c.is_string()) return std::unexpected("relay provisioning client is invalid");
    out.push_back(std::string(c.as_string()));
  }
  return out;
}

bool is_relay_credential_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::uint64_t> relay_u64_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // A missing member and one that does not convert give the same empty answer.
  return v ? v->to_u64() : std::nullopt;
}

}  // namespace qm
