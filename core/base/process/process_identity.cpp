// Process identities read from /proc.
#include "core/base/process/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"

namespace qm {

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: the
  // fields that follow start after its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find(' '));
    if (value.empty()) return std::nullopt;
    // A zombie has ended; only its parent's wait keeps its entry.
    if (field == 3 && (value.front() == 'Z' || value.front() == 'X')) return std::nullopt;
    if (field == 22) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    }
    rest.remove_prefix(value.size());
  }
  return ticks;
}

ProcessIdentity this_process_identity() {
  const pid_t self = ::getpid();
  return ProcessIdentity{self, process_start_ticks(self).value_or(0)};
}

bool process_gone(const ProcessIdentity& writer) {
  const auto ticks = process_start_ticks(writer.pid);
  if (!ticks) {
    // Without a readable /proc only the pid can tell.
    if (!process_start_ticks(::getpid())) return writer.pid > 0 && ::kill(writer.pid, 0) != 0 && errno == ESRCH;
    return true;
  }
  return writer.start_ticks != 0 && *ticks != writer.start_ticks;
}

}  // namespace qm
