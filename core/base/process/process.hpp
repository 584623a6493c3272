// Child processes from argument vectors: explicit environment, standard input
// from a text, a file or the null device, output captured or sent to a file, a
// deadline, and a reset signal mask. Never a shell command line. Every child of
// the programs starts through the one ProcessRunner, which tests can replace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs/unique_fd.hpp"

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
  // Bytes given on standard input; absent gives `stdin_file`, else the null
  // device unless `inherit_stdin` keeps ours.
  std::optional<std::string> stdin_data;
  bool inherit_stdin = false;
  // Standard input from a pipe whose write end `spawn_piped` hands back
  // (when `stdin_data` is absent).
  bool pipe_stdin = false;
  // Whether standard output and standard error are captured (else `stdout_file`
  // or the null device).
  bool capture_stdout = true;
  bool capture_stderr = true;
  // The child is killed (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // Standard input read from this file (when `stdin_data` is absent).
  std::optional<std::string> stdin_file;
  // Standard output written to this file, created or truncated (when it is not captured).
  std::optional<std::string> stdout_file;
  // Standard error written to this file, created or truncated (when it is not captured).
  std::optional<std::string> stderr_file;
  // Standard output and error that are neither captured nor sent to a file
  // are ours instead of the null device.
  bool inherit_output = false;
  // The child leads a new process group (its id is the child's pid), so that
  // a time limit can signal everything it started.
  bool new_process_group = false;
  // A terminal device (the slave side of a pseudo-terminal) that becomes the
  // child's standard streams and controlling terminal, in a new session; the
  // stream settings above are then not used.
  std::optional<std::string> terminal;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  // The child closed its standard input before it took all of `stdin_data`.
  bool input_refused = false;
  std::string out;
  std::string err;
  // Exited normally with status 0 after taking all of its input.
  [[nodiscard]] bool success() const { return exit_code == 0 && term_signal == 0 && !timed_out && !input_refused; }
};

// A child started without waiting whose captured output streams come back as
// the read ends of pipes (invalid when that stream is not captured).
struct PipedChild {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts child processes; tests replace it with a fake (see ScopedProcessRunner).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `spec` to its end; nothing when the program cannot be started.
  [[nodiscard]] virtual std::optional<ProcessResult> run(const ProcessSpec& spec) = 0;
  // Starts `spec` without waiting for it and returns its process id; nothing
  // when it cannot be started. Output is never captured here (it goes to
  // `stdout_file` or the null device) and `stdin_data` is not allowed; the
  // caller reaps the child or leaves it to outlive this process.
  [[nodiscard]] virtual std::optional<pid_t> start(const ProcessSpec& spec) = 0;
  // Starts `spec` without waiting, handing the captured streams back as pipes
  // for the caller to read; the caller reaps the child. The error is an errno
  // value: ENOENT when the program is not found. `stdin_data` is not allowed.
  [[nodiscard]] virtual std::expected<PipedChild, int> spawn_piped(const ProcessSpec& spec);
};

// The runner that starts real processes.
[[nodiscard]] ProcessRunner& system_process_runner();

// The runner every child goes through: the one a ScopedProcessRunner installed
// last, else the real one.
[[nodiscard]] ProcessRunner& process_runner();

// Installs `runner` as the process-wide runner for its lifetime and puts the
// previous one back when it ends. For tests; scopes nest but must end in
// reverse order.
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner& runner);
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;
  ~ScopedProcessRunner();

 private:
  ProcessRunner* m_previous;
};

// Runs `spec` to its end with process_runner().
[[nodiscard]] std::optional<ProcessResult> run_process(const ProcessSpec& spec);

// Ends every child that a `run_process` of this process is waiting for
// (SIGKILL, its process group with it when it leads one) and reaps it: for a
// command that a signal ends, so that nothing it started outlives it. No
// `run_process` starts a child after it.
void end_waited_children();

// Starts `spec` without waiting with process_runner().
[[nodiscard]] std::optional<pid_t> start_process(const ProcessSpec& spec);

// Starts `spec` with pipes for its captured streams with process_runner().
[[nodiscard]] std::expected<PipedChild, int> spawn_piped_process(const ProcessSpec& spec);

// Runs `program` in place of this process, with `argv` (its name first, then
// the arguments) and the current environment. Returns only when that cannot
// be done, with errno set; no child is started.
void replace_process_image(const std::string& program, char* const argv[]);

// The whole current environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace qm
