/*
 * Defines what a valid diagnostic event is and keeps such events as small JSON files in an outbox
 * directory, one file per event, named after the event's id. Storing validates the event, prunes
 * the outbox, checks the limits on count and size, and only then creates the file. Reading goes
 * the other way, through a capped file read, a strict parse, the same validation, and a match
 * between name and id. The directory itself is the only state: nothing is cached, so each
 * operation lists it afresh. Most failures are silent, since storing, pruning and purging return
 * nothing.
 */
#include "desktop/diagnostics/event.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"

namespace qm::diagnostics {
namespace {

// "/a/b" gives "/a" and "/a" gives "/", while "/" itself and a bare name give an empty string,
// which callers take to mean that there is no parent to check.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : std::string{};
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file whose size cannot be read is counted at the per-file maximum, so that the total errs
// towards a full outbox.
std::uint64_t listed_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kOutboxMaxFileBytes;
  return static_cast<std::uint64_t>(st.st_size);
}

// A value that is not a string fails before the word is looked up.
template <typename E>
bool read_word(const json::Value& value, E& out) {
  const auto text = value.if_string();
  return text && parse_word(*text, out);
}

}  // namespace

// Whole seconds since the Unix epoch, signed because a badly set clock can stand before it.
std::int64_t system_wall_clock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Used for event ids and for names found in the outbox. As only digits and a to f pass, an
// accepted id holds no slash or dot and can be put into a file name as it is.
bool is_lower_hex_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string random_event_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives, so it is simply repeated; a short
      // result is handled by asking for the remainder.
      if (errno == EINTR) continue;
      // The kernel's source cannot fail for 16 bytes once booted; mix the
      // clock in rather than returning a fixed id.
      const auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = got; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(tick >> ((i % 8) * 8));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a random (version 4) UUID, leaving 122 random bits. A
  // byte 0xff becomes 0x4f here and 0xbf at index 8, so the 13th hex digit is always 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

bool is_valid_release_name(std::string_view text) {
  constexpr std::string_view kPrefix = "quillmesh-tray@";
  if (text.size() < 20 || !text.starts_with(kPrefix)) return false;
  const std::string_view rest = text.substr(kPrefix.size());
  const auto plus = rest.find('+');
  if (plus == std::string_view::npos) return false;
  std::string_view version = rest.substr(0, plus);
  const std::string_view commit = rest.substr(plus + 1);
  for (int piece = 0; piece < 3; ++piece) {
    const auto dot = version.find('.');
    const std::string_view part = piece < 2 ? version.substr(0, dot) : version;
    if (piece < 2 && dot == std::string_view::npos) return false;
    if (part.empty() || part.size() > 4) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (piece < 2) version = version.substr(dot + 1);
  }
  if (commit.size() != 40) return false;
  for (const char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both the writing and the reading side go through this check, so an event that was valid when
// stored can fail later merely by growing too old.
bool is_valid_diagnostic_event(const Event& event, const WallClock& now) {
  if (event.schema_version != 1) return false;
  if (!is_lower_hex_id(event.event_id)) return false;
  if (!is_valid_release_name(event.release)) return false;
  if (event.occurred_at < kEventEarliest) return false;
  // The clock is read once, so the upper bound and the age are measured from the same moment.
  const std::int64_t clock = now();
  const bool before_epoch = clock < 0;
  const auto seconds = before_epoch ? std::uint64_t{0} : static_cast<std::uint64_t>(clock);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum is capped at the largest value instead of wrapping round to a small bound that would
  // refuse every event. A clock before the epoch is treated as standing at zero.
  const std::uint64_t bound = before_epoch
                                  ? kEventMaxAheadSeconds
                                  : (seconds > max - kEventMaxAheadSeconds ? max : seconds + kEventMaxAheadSeconds);
  if (event.occurred_at > bound) return false;
  // With the clock before the epoch an age has no meaning, so only the upper bound applies.
  if (!before_epoch) {
    // An event slightly ahead of the clock has age 0; the plain unsigned subtraction would wrap to
    // a huge age.
    const std::uint64_t age = seconds > event.occurred_at ? seconds - event.occurred_at : 0;
    if (age > kEventMaxAgeSeconds) return false;
  }
  // Source file and line belong together: either both are set, with a line from 1 to 1000000, or
  // neither is.
  if (!event.source_file) return !event.source_line.has_value();
  return event.source_line && *event.source_line >= 1 && *event.source_line <= 1000000;
}

// Optional fields that are not set are left out rather than written as null. The keys must match
// those that parse_event knows, since it refuses unknown ones.
std::string serialize_event(const Event& event) {
  json::Object object;
  object["schema_version"] = json::Value(static_cast<unsigned>(event.schema_version));
  object["event_id"] = json::Value(event.event_id);
  object["occurred_at"] = json::Value(static_cast<unsigned long long>(event.occurred_at));
  object["release"] = json::Value(event.release);
  object["platform"] = json::Value(word(event.platform));
  object["arch"] = json::Value(word(event.arch));
  object["component"] = json::Value(word(event.component));
  object["code"] = json::Value(word(event.code));
  object["operation"] = json::Value(word(event.operation));
  if (event.exit_code) object["exit_code"] = json::Value(static_cast<long long>(*event.exit_code));
  if (event.source_file) object["source_file"] = json::Value(word(*event.source_file));
  if (event.source_line) object["source_line"] = json::Value(static_cast<unsigned long long>(*event.source_line));
  return json::write_compact(json::Value(std::move(object)));
}

// Checks the shape only: known keys, right types, nothing required left out. Ranges, the release
// name and the age are left to is_valid_diagnostic_event.
std::optional<Event> parse_event(std::string_view bytes) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::nullopt;
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return std::nullopt;
  Event event;
  unsigned seen = 0;
  // One bit for each of the nine required keys, 511 in all. The optional keys have no bit, so
  // leaving them out does not fail the final comparison.
  constexpr unsigned kRequired = (1U << 9) - 1;
  for (const auto& [key, value] : object->members()) {
    bool ok = true;
    if (key == "schema_version") {
      ok = read_json_integer(value, event.schema_version), seen |= 1U << 0;
    } else if (key == "event_id") {
      // The comma expression makes the assignment count as true once the type test has passed. The
      // bit is set even when the test fails, which does no harm because the event is then dropped
      // below.
      ok = value.is_string() && (event.event_id = value.as_string(), true), seen |= 1U << 1;
    } else if (key == "occurred_at") {
      ok = read_json_integer(value, event.occurred_at), seen |= 1U << 2;
    } else if (key == "release") {
      ok = value.is_string() && (event.release = value.as_string(), true), seen |= 1U << 3;
    } else if (key == "platform") {
      ok = read_word(value, event.platform), seen |= 1U << 4;
    } else if (key == "arch") {
      ok = read_word(value, event.arch), seen |= 1U << 5;
    } else if (key == "component") {
      ok = read_word(value, event.component), seen |= 1U << 6;
    } else if (key == "code") {
      ok = read_word(value, event.code), seen |= 1U << 7;
    } else if (key == "operation") {
      ok = read_word(value, event.operation), seen |= 1U << 8;
    } else if (key == "exit_code") {
      std::int32_t code = 0;
      // A null leaves the optional field unset, just as a missing key does.
      if (!value.is_null()) ok = read_json_integer(value, code) && (event.exit_code = code, true);
    } else if (key == "source_file") {
      DiagnosticSourceFile file{};
      if (!value.is_null()) ok = read_word(value, file) && (event.source_file = file, true);
    } else if (key == "source_line") {
      std::uint32_t line = 0;
      if (!value.is_null()) ok = read_json_integer(value, line) && (event.source_line = line, true);
    } else {
      // An unknown key refuses the whole event, so a new field has to be added here as well as in
      // serialize_event.
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (seen != kRequired) return std::nullopt;
  return event;
}

// Reads a whole file of at most `cap` bytes, refusing links and anything that is not a regular
// file. A missing file keeps its own errno, so that a caller can tell it from a file that was
// refused.
IoResult<std::string> read_regular_file_capped(const std::string& path, std::uint64_t cap) {
  const std::string parent = parent_of(path);
  if (!parent.empty()) {
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0)
      return std::unexpected(IoError::from_errno(errno, "could not examine " + parent));
    // Reported as EACCES, so that a parent of the wrong kind is not mistaken for a missing file.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::with_message(EACCES, parent + " is not a directory"));
  }
  const auto invalid = [&] {
    return std::unexpected(IoError::with_message(EINVAL, path + " is not a small regular file"));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "could not examine " + path));
  // Testing the type before the open matters for a named pipe, where opening for reading would
  // wait for a writer.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) return invalid();
  // The path may have changed since the lstat: O_NOFOLLOW refuses a link at the final name, and
  // the fstat below repeats the test on the file actually opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno, "could not open " + path));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "could not examine " + path));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) return invalid();
  std::string bytes;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "could not read " + path));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    // The file can grow while it is read, so the bytes received are held to the cap too, not just
    // the size reported earlier.
    if (bytes.size() > cap) return invalid();
  }
  return bytes;
}

// The parent directory must already exist, because none is created here.
IoResult<void> write_new_file_synced(const std::string& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.mode_under_umask = true;
  options.create_parent = false;
  return create_file_exclusive(path, bytes, options);
}

// Both the directory and its parent must be real directories, not links. A bare name without a
// slash is refused because it has no parent to examine.
bool is_usable_outbox_dir(const std::string& path) {
  const std::string parent = parent_of(path);
  return !parent.empty() && is_real_directory(path) && is_real_directory(parent);
}

// Returns the full paths of regular files named by an id plus ".json", sorted by name. As ids are
// random, that order says nothing about age. An unusable directory gives the same empty list as an
// empty outbox.
std::vector<std::string> list_diagnostic_outbox(const std::string& outbox) {
  std::vector<std::string> names;
  if (!is_usable_outbox_dir(outbox)) return names;
  const int dir_fd = ::open(outbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return names;
  DIR* dir = ::fdopendir(dir_fd);
  // fdopendir takes over the descriptor only when it succeeds, so on failure it is still ours to
  // close; afterwards closedir releases both.
  if (dir == nullptr) {
    ::close(dir_fd);
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    // 32 hex digits and ".json" make 37 characters; the length is tested first, so the substr is
    // within range.
    if (name.size() != 37 || !name.ends_with(".json") || !is_lower_hex_id(name.substr(0, 32))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(outbox + "/" + name);
  return paths;
}

// Walks the files in name order and keeps each one that still fits and is still valid. A file that
// would exceed the total is deleted without ending the walk, so a smaller one after it may still
// be kept.
void prune_diagnostic_outbox(const std::string& outbox, const WallClock& now) {
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (const auto& path : list_diagnostic_outbox(outbox)) {
    const std::uint64_t size = listed_size(path);
    // The limits are tested before the read, so a file that has no room is removed without being
    // opened.
    const bool keep =
        count < kOutboxMaxFiles && total + size <= kOutboxMaxTotalBytes && read_diagnostic_event(path, now).has_value();
    if (keep) {
      ++count;
      total += size;
    } else {
      (void)::unlink(path.c_str());
    }
  }
}

void store_diagnostic_event(const std::string& outbox, const Event& event, const WallClock& now) {
  if (!is_valid_diagnostic_event(event, now) || !is_usable_outbox_dir(outbox)) return;
  // Pruning first lets expired and unreadable files make room before the limits are tested.
  prune_diagnostic_outbox(outbox, now);
  const auto listed = list_diagnostic_outbox(outbox);
  // A full outbox drops the new event; valid stored ones are not pushed out for it.
  if (listed.size() >= kOutboxMaxFiles) return;
  std::uint64_t total = 0;
  for (const auto& path : listed) total += listed_size(path);
  const std::string text = serialize_event(event);
  if (text.size() > kOutboxMaxFileBytes || total + text.size() > kOutboxMaxTotalBytes) return;
  const std::string target = outbox + "/" + event.event_id + ".json";
  struct stat st {};
  // Anything at the name, even a dangling link, ends the store, since lstat looks at the entry
  // itself.
  if (::lstat(target.c_str(), &st) == 0) return;
  // The exclusive create writes a synced temporary and links it into place,
  // so an existing file, link or directory at the name is never replaced.
  (void)write_new_file_synced(target, text);
}

std::optional<Event> read_diagnostic_event(const std::string& path, const WallClock& now) {
  const std::string parent = parent_of(path);
  if (parent.empty() || !is_usable_outbox_dir(parent)) return std::nullopt;
  auto bytes = read_regular_file_capped(path, kOutboxMaxFileBytes);
  if (!bytes) return std::nullopt;
  auto event = parse_event(*bytes);
  if (!event || !is_valid_diagnostic_event(*event, now)) return std::nullopt;
  const std::string name = name_of(path);
  const auto dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  // The file name must carry the id found inside, so a copy under another id is refused, and
  // prune_diagnostic_outbox then deletes it.
  if (stem != event->event_id) return std::nullopt;
  return event;
}

// Removes only what the listing reports; leftover temporaries are the task of
// remove_outbox_temporaries.
void purge_diagnostic_outbox(const std::string& outbox) {
  for (const auto& path : list_diagnostic_outbox(outbox)) (void)::unlink(path.c_str());
}

// Handles two kinds of leftover: those of the exclusive writer are collected and passed to its own
// sweep, while plain "<id>.tmp" files are deleted here whatever their age.
void remove_outbox_temporaries(const std::string& outbox) {
  if (!is_usable_outbox_dir(outbox)) return;
  DIR* dir = ::opendir(outbox.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stored_names;
  for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // ".<id>.json.qm.tmp.<pid>.<n>": the temporary of a store that was cut
    // short, which the writer's own sweep removes once its process is gone.
    if (name.size() > 38 && name.front() == '.' && is_lower_hex_id(name.substr(1, 32)) &&
        name.substr(33).starts_with(".json.qm.tmp.")) {
      // Skips the leading dot and takes 37 characters, the 32 of the id and ".json", which is the
      // name of the file the temporary was meant to become.
      stored_names.emplace_back(name.substr(1, 37));
      continue;
    }
    if (name.size() != 36 || !name.ends_with(".tmp") || !is_lower_hex_id(name.substr(0, 32))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
  // The sweep works from the stored file's path and runs after the directory is closed, so it does
  // not change entries while they are being listed.
  for (const auto& stored : stored_names) (void)remove_stale_temporaries(outbox + "/" + stored);
}

}  // namespace qm::diagnostics
