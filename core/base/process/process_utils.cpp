// Small process-level operations.
#include "core/base/process/process_utils.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/base/fs/paths.hpp"
#include "core/base/process/program_lookup.hpp"

namespace qm {

std::optional<ProcessResult> run_command_output(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  return run_process(spec);
}

std::vector<std::string> shell_command_args(std::string_view command_line) { return {"-c", std::string(command_line)}; }

bool has_unzip() { return find_program_on_path("unzip").has_value(); }

bool unzip_quietly(const std::string& archive, const std::string& dir) {
  ProcessSpec spec;
  spec.program = "unzip";
  spec.args = {"-q", archive, "-d", dir};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  const auto result = run_process(spec);
  return result && result->success();
}

std::optional<std::string> readlink_canonical(const std::string& path) {
  const auto result = run_command_output("readlink", {"-f", path});
  if (!result || !result->success()) return std::nullopt;
  std::string text = lossy_utf8(result->out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> passwd_home_dir() {
  constexpr long kMaxBuffer = 65536;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 1024;
  if (size > kMaxBuffer) return std::nullopt;
  for (;;) {
    std::string buffer(static_cast<std::size_t>(size), '\0');
    passwd record{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      if (size > kMaxBuffer) return std::nullopt;
      continue;
    }
    if (rc != 0 || !found || !record.pw_dir || record.pw_dir[0] == '\0') return std::nullopt;
    return lossy_utf8(record.pw_dir);
  }
}

int probe_pid(pid_t pid) {
  // 0 and negative ids would address process groups, not a process.
  if (pid <= 0) return 1;
  if (::kill(pid, 0) == 0) return 0;
  return errno == ESRCH ? 1 : 2;
}

bool pid_is_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace qm
