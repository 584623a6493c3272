// Which process wrote a record, and whether it has ended.
#include "core/base/process/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"

namespace qm {
namespace {

// Both callers share this parse, so a pid's record and /proc/self/stat are read by the same rules.
// A missing, short or malformed record gives nothing instead of a half-filled sighting.
std::optional<ProcessSighting> sight_stat_file(const std::string& path) {
  const auto stat = read_file(path, 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: the
  // fields that follow start after its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // What is left begins with the blank before field 3, which is why the count below starts at 3.
  // For "7 (a) b) S 1 ..." the last ')' leaves " S 1 ...", and the state is 'S'.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  ProcessSighting seen;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find(' '));
    // The record ended before field 22; returning here keeps the default start time of 0 from
    // passing as a real one.
    if (value.empty()) return std::nullopt;
    if (field == 3) seen.state = value.front();
    if (field == 22) {
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seen.start_ticks);
      // The whole field must be a number that fits: "12x" stops early and is refused.
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    }
    rest.remove_prefix(value.size());
  }
  return seen;
}

std::mutex g_command_mutex;

// The string is allocated once and never destroyed, so code that runs during static destruction
// can still use it. Callers hold g_command_mutex for as long as they use the reference.
std::string& command_slot() {
  static std::string* const command = new std::string();
  return *command;
}

// The first line of `text` without the blanks around it, at most 200 bytes.
std::string first_line(std::string_view text) {
  // Without a line feed, find gives npos, the largest size, so the minimum is 200. The cut comes
  // before the trimming, so blanks inside the first 200 bytes count towards the limit.
  text = text.substr(0, std::min(text.find('\n'), std::size_t{200}));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

std::optional<ProcessSighting> sight_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return sight_stat_file(fmt::format("/proc/{}/stat", pid));
}

std::optional<unsigned long long> own_start_ticks() {
  // A process's start time never changes; the pid does not either, but a
  // forked child reads its own.
  static std::mutex mutex;
  static pid_t read_for = 0;
  static std::optional<unsigned long long> ticks;
  const std::lock_guard lock(mutex);
  const pid_t self = ::getpid();
  // The cached value is tied to the pid that read it. After a fork the child sees another pid here
  // and reads its own record instead of reporting its parent's start time. A failed read is kept
  // too and not tried again under the same pid.
  if (read_for != self) {
    const auto seen = sight_stat_file("/proc/self/stat");
    ticks = seen ? std::optional<unsigned long long>(seen->start_ticks) : std::nullopt;
    read_for = self;
  }
  return ticks;
}

std::string process_identity_line(pid_t pid) {
  // Our own pid takes the cached value, another pid is read afresh on each call. The state is not
  // looked at, so an ended process that still waits to be reaped also gets a line.
  const auto started = pid == ::getpid() ? own_start_ticks() : [pid]() -> std::optional<unsigned long long> {
    const auto seen = sight_process(pid);
    return seen ? std::optional<unsigned long long>(seen->start_ticks) : std::nullopt;
  }();
  return started ? fmt::format("process {} started {}", pid, *started) : std::string();
}

std::optional<unsigned long long> recorded_start(std::string_view text, pid_t pid) {
  // The blank after the pid keeps 12 from matching a line about 123.
  const std::string lead = fmt::format("process {} started ", pid);
  const auto at = text.find(lead);
  // A match in the middle of a line is not a record, so the byte before it must be a line feed
  // unless it opens the text.
  if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) return std::nullopt;
  std::string_view value = text.substr(at + lead.size());
  value = value.substr(0, value.find('\n'));
  unsigned long long ticks = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
  // The number must fill the rest of the line: "process 12 started 345" gives 345, while "345 x"
  // gives nothing.
  if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
  return ticks;
}

bool writer_gone(pid_t pid, std::optional<unsigned long long> started) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) {
    // This process wrote it, unless an earlier process with the same pid did.
    const auto own = own_start_ticks();
    // Without both start times nothing shows that the pid was reused, so the writer counts as
    // live.
    return started && own && *started != *own;
  }
  // Signal 0 delivers nothing and only checks the pid. Other errors, such as EPERM for another
  // user's process, do not prove that it is gone, so the check goes on.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto seen = sight_process(pid);
  if (!seen) return false;
  // A zombie keeps its pid until it is reaped and still answers signal 0, so only the state shows
  // that it has ended.
  if (seen->state == 'Z' || seen->state == 'X' || seen->state == 'x') return true;
  // A record with 500 against a sighting with 900 means that the pid now belongs to a later
  // process.
  return started && *started != seen->start_ticks;
}

void set_own_command(std::string command) {
  const std::lock_guard lock(g_command_mutex);
  command_slot() = first_line(command);
}

std::string own_command() {
  {
    const std::lock_guard lock(g_command_mutex);
    // The copy for the caller is made while the lock is held. A command that was blank after
    // trimming counts as not set.
    if (!command_slot().empty()) return command_slot();
  }
  return first_line(read_file("/proc/self/comm", 4096).value_or(std::string()));
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  if (pid == ::getpid()) return own_start_ticks();
  const auto seen = sight_process(pid);
  if (!seen || seen->state == 'Z' || seen->state == 'X' || seen->state == 'x') return std::nullopt;
  return seen->start_ticks;
}

// A start time of 0 marks one that could not be read; process_gone turns it back into an absent
// value.
ProcessIdentity this_process_identity() { return ProcessIdentity{::getpid(), own_start_ticks().value_or(0)}; }

bool process_gone(const ProcessIdentity& writer) {
  // This has to come before the call, because writer_gone answers false for such a pid.
  if (writer.pid <= 0) return true;
  // Passed on as a number, 0 would differ from the real start time and make a live writer look
  // gone.
  return writer_gone(writer.pid, writer.start_ticks != 0 ? std::optional(writer.start_ticks) : std::nullopt);
}

}  // namespace qm
