// Small process-level operations.
#include "core/base/process/process_utils.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/base/fs/paths.hpp"

namespace qm {

std::optional<ProcessResult> run_command_output(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // The other settings keep their defaults, so there is no time limit and the call waits as long
  // as the child runs.
  return run_process(spec);
}

std::optional<std::string> first_error_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moves on before the line is judged, so the `continue` below cannot repeat it. A last line
    // without a line feed sets `pos` to the size and ends the loop.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_whitespace(line);
    // The match is case-sensitive and may lie inside the line: "tool: error: no such key" gives
    // "error: no such key".
    const std::size_t at = trimmed.find("error:");
    if (at == std::string_view::npos) continue;
    const std::string_view piece = trim_unicode_whitespace(trimmed.substr(at));
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::optional<std::string> passwd_home_dir() {
  constexpr long kMaxBuffer = 65536;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, so the search starts from a small buffer.
  if (size <= 0) size = 1024;
  if (size > kMaxBuffer) return std::nullopt;
  for (;;) {
    std::string buffer(static_cast<std::size_t>(size), '\0');
    passwd record{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    // The buffer was too small for the entry. From 1024 it doubles up to 65536, and the next step
    // ends the search.
    if (rc == ERANGE) {
      size *= 2;
      if (size > kMaxBuffer) return std::nullopt;
      continue;
    }
    // A user id without an entry is reported as success with `found` null, so the return code
    // alone is not enough.
    if (rc != 0 || !found || !record.pw_dir || record.pw_dir[0] == '\0') return std::nullopt;
    // `pw_dir` points into `buffer`, which ends with this pass of the loop, so the result must be
    // a string of its own.
    return lossy_utf8(record.pw_dir);
  }
}

PidProbe probe_pid(pid_t pid) {
  // 0 and negative ids would address process groups, not a process.
  if (pid <= 0) return PidProbe::absent;
  if (::kill(pid, 0) == 0) return PidProbe::reachable;
  return errno == ESRCH ? PidProbe::absent : PidProbe::unreachable;
}

sigset_t interrupt_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace qm
