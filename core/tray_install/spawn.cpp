// The tray install's external programs, through the one process runner.
#include "core/tray_install/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

// The spec with nothing captured: these children write to files or nowhere.
ProcessSpec uncaptured(const ProcessSpec& spec) {
  ProcessSpec out = spec;
  out.capture_stdout = false;
  out.capture_stderr = false;
  return out;
}

ProcessSpec command_spec(const std::vector<std::string>& command) {
  ProcessSpec spec;
  spec.program = command[0];
  spec.args.assign(command.begin() + 1, command.end());
  return spec;
}

}  // namespace

std::optional<pid_t> spawn_tray_child(const ProcessSpec& spec) { return start_process(uncaptured(spec)); }

bool run_tray_child(const ProcessSpec& spec) {
  const auto result = run_process(uncaptured(spec));
  return result && result->success();
}

bool run_with_stdout_to_file(const std::vector<std::string>& command, const std::string& output_file) {
  if (command.empty()) return false;
  ProcessSpec spec = command_spec(command);
  spec.stdout_file = output_file;
  return run_tray_child(spec);
}

bool run_with_stdin_and_stdout_files(const std::vector<std::string>& command, const std::string& input_file,
                                     const std::string& output_file) {
  if (command.empty()) return false;
  // Open failures are reported before anything runs.
  const int in = ::open(input_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  ::close(in);
  const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  ::close(out);
  ProcessSpec spec = command_spec(command);
  spec.stdin_file = input_file;
  spec.stdout_file = output_file;
  return run_tray_child(spec);
}

}  // namespace qm
