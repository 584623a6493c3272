// Child processes from argument vectors: explicit environment, standard input
// from a text or the null device, captured output, a deadline, and a reset
// signal mask. Never a shell command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct ProcessSpec {
  // The program; a name without "/" is searched on PATH (the child's PATH when
  // `env` is given).
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries of the child's whole environment; absent inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; absent keeps ours.
  std::optional<std::string> cwd;
  // Bytes given on standard input; absent gives the null device unless
  // `inherit_stdin` keeps ours.
  std::optional<std::string> stdin_data;
  bool inherit_stdin = false;
  // Whether standard output and standard error are captured (else the null device).
  bool capture_stdout = true;
  bool capture_stderr = true;
  // The child is killed (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  // Exited normally with status 0.
  [[nodiscard]] bool success() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
};

// Starts a process and waits for it; tests replace it with a fake.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `spec` to its end; nothing when the program cannot be started.
  [[nodiscard]] virtual std::optional<ProcessResult> run(const ProcessSpec& spec) = 0;
};

// The runner that starts real processes.
[[nodiscard]] ProcessRunner& system_process_runner();

// Runs `spec` with the real runner.
[[nodiscard]] std::optional<ProcessResult> run_process(const ProcessSpec& spec);

// The whole current environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace qm
