// Journals of changes in the state directory, named by pid and carrying the
// writer's start time.
#include "core/state/change_journal.hpp"

#include <mutex>
#include <utility>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {
namespace {

constexpr std::string_view kSuffix = ".json";
// A journal lists a few paths and small texts; anything larger is not one.
constexpr std::size_t kJournalMaxBytes = std::size_t{1} << 20;

// Reads `text` as a decimal number only when all of it is one. `from_chars` skips no blanks and
// takes no "+", and for an unsigned type no "-". "12x" fails because `end` stops before the "x",
// and a number too large for the type fails through `ec`.
std::optional<unsigned long long> unsigned_of(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

JournalWriter this_journal_writer() {
  // Read once, at the first call, and kept for the life of the process. After a fork the child
  // inherits this value with the parent's pid, hence the comparison below.
  static const JournalWriter self{::getpid(), process_start_ticks(::getpid()).value_or(0)};
  // A child process that did not exec a new program is another writer.
  if (self.pid != ::getpid()) return JournalWriter{::getpid(), process_start_ticks(::getpid()).value_or(0)};
  return self;
}

bool journal_writer_gone(const JournalWriter& writer) {
  // This must come before `kill`, which takes 0 and negative numbers as process groups and not as
  // one process.
  if (writer.pid <= 0) return true;
  // Signal 0 delivers nothing and only asks whether the pid exists. Any other error, such as EPERM
  // for another user's process, means that something is there.
  if (::kill(writer.pid, 0) != 0 && errno == ESRCH) return true;
  // Without a recorded start time a reused pid cannot be told from the writer, so a live process
  // counts as the writer.
  if (writer.started == 0) return false;
  const auto started = process_start_ticks(writer.pid);
  // Gone between the two looks, or another process now has the pid.
  if (!started) return ::kill(writer.pid, 0) != 0 && errno == ESRCH;
  return *started != writer.started;
}

std::string change_journal_path(const std::string& state_dir, std::string_view kind) {
  return join_path(state_dir, fmt::format(".{}.{}{}", kind, ::getpid(), kSuffix));
}

pid_t change_journal_pid(std::string_view name, std::string_view kind) {
  if (name.size() < kind.size() + 2 || name.front() != '.' || name.substr(1, kind.size()) != kind) return 0;
  std::string_view rest = name.substr(1 + kind.size());
  if (!rest.starts_with('.') || !rest.ends_with(kSuffix)) return 0;
  rest.remove_prefix(1);
  rest.remove_suffix(kSuffix.size());
  // For the kind "swap", the name ".swap.42.json" has been reduced to "42" here.
  const auto pid = unsigned_of(rest);
  // 0 is the answer for "not a journal", so it cannot be a pid as well. The upper limit keeps the
  // cast from changing the number.
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return 0;
  return static_cast<pid_t>(*pid);
}

IoResult<void> write_change_journal(const std::string& path, const json::Object& body) {
  const JournalWriter self = this_journal_writer();
  json::Object journal;
  // `read_change_journal` takes the writer from "pid" and "started", so `body` must not use these
  // names for its own data.
  journal.push_back("schema", 1);
  journal.push_back("pid", static_cast<long long>(self.pid));
  journal.push_back("started", self.started);
  for (const auto& [key, value] : body) journal.set(key, value);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.parent_mode = 0700;
  options.require_directory_sync = true;
  return write_file_atomic(path, json::write_compact(json::Value(std::move(journal))) + "\n", options);
}

std::optional<ReadJournal> read_change_journal(const std::string& path) {
  auto text = read_file(path, kJournalMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* pid = parsed->find("pid");
  const json::Value* started = parsed->find("started");
  if (pid == nullptr || started == nullptr) return std::nullopt;
  ReadJournal read;
  // The range is checked before the cast, so a pid that does not fit `pid_t` makes the journal
  // unreadable and is not turned into another process's pid.
  if (const auto value = pid->to_i64(); value && *value > 0 && *value <= std::numeric_limits<pid_t>::max()) {
    read.writer.pid = static_cast<pid_t>(*value);
  } else {
    return std::nullopt;
  }
  // A start time of 0 is accepted; `journal_writer_gone` then judges by the pid alone.
  if (const auto value = started->to_u64()) {
    read.writer.started = *value;
  } else {
    return std::nullopt;
  }
  // The body handed back is the whole object, so it still contains "schema", "pid" and "started"
  // beside the caller's members.
  read.body = std::move(parsed->as_object());
  return read;
}

bool change_journal_left(const std::string& state_dir, std::string_view name, std::string_view kind) {
  // Checking the name first spares reading every other file of the state directory.
  const pid_t pid = change_journal_pid(name, kind);
  if (pid <= 0) return false;
  const auto journal = read_change_journal(join_path(state_dir, name));
  // One that cannot be read is judged by its name alone: it was cut short
  // before anything it would describe, and goes once its writer is gone.
  if (!journal) return journal_writer_gone(JournalWriter{pid, 0});
  // The pid inside must agree with the one in the name. A journal copied or renamed to another pid
  // is not reported, even when its writer is gone.
  return journal->writer.pid == pid && journal_writer_gone(journal->writer);
}

std::vector<std::string> left_change_journals(const std::string& state_dir, std::string_view kind) {
  std::vector<std::string> found;
  DirectoryListing listing(state_dir);
  // A directory that cannot be opened gives the same empty list as one without journals.
  if (!listing.is_open()) return found;
  while (auto name = listing.next_name()) {
    if (change_journal_left(state_dir, *name, kind)) found.push_back(join_path(state_dir, *name));
  }
  return found;
}

IoResult<void> remove_change_journal(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // Two processes may clean up the same journal, and the one that comes second still succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno, "could not remove " + path));
  }
  (void)sync_directory(parent_path(path));
  return {};
}

void remove_journal_writer_temporaries(const std::string& dir, pid_t pid) {
  // The start time is not known here, so a live process with this pid blocks the removal. For the
  // own pid there is no such check: call this only while no atomic write of this process is under
  // way in `dir`.
  if (pid != ::getpid() && !journal_writer_gone(JournalWriter{pid, 0})) return;
  DirectoryListing listing(dir);
  if (!listing.is_open()) return;
  while (auto name = listing.next_name()) {
    pid_t writer = 0;
    bool link_allowed = false;
    if (is_writer_leftover(*name, writer, link_allowed) && writer == pid) {
      (void)::unlink(join_path(dir, *name).c_str());
    }
  }
}

namespace {
// Guards the list below; both functions that use the list take it first.
std::mutex g_recovery_notes_mutex;
std::vector<std::string>& recovery_notes() {
  // Allocated and never freed, so that the list can still be used while static objects are
  // destroyed at exit.
  static auto* const notes = new std::vector<std::string>();
  return *notes;
}
}  // namespace

void tell_recovery(std::string sentence) {
  const std::lock_guard lock(g_recovery_notes_mutex);
  recovery_notes().push_back(std::move(sentence));
}

std::vector<std::string> take_recovery_notes() {
  const std::lock_guard lock(g_recovery_notes_mutex);
  // The list is taken and emptied under one lock, so a sentence added by another thread is
  // returned either now or by the next call, and not twice.
  return std::exchange(recovery_notes(), {});
}

}  // namespace qm
