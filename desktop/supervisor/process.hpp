// The tray's command-line jobs as child processes: each child leads its own
// process group, both output streams are read by capped reader threads, the
// wait polls a monotonic deadline and a shared cancel flag, and a child that
// has to go is ended as a group (SIGTERM, a grace period, SIGKILL, a reap).
// Results are values (`CliJobOutput`), never errors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "core/base/fs/unique_fd.hpp"
#include "desktop/common/subsystems.hpp"

namespace qm::tray::supervisor {

using Clock = std::chrono::steady_clock;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The outcome of one child.
struct JobExited {
  std::string stdout_text;
  std::string stderr_text;
  // The exit status byte; absent when a signal ended the child.
  std::optional<int> exit_code;
  bool operator==(const JobExited&) const = default;
};
struct JobCliNotFound {
  bool operator==(const JobCliNotFound&) const = default;
};
struct JobSpawnFailed {
  bool operator==(const JobSpawnFailed&) const = default;
};
struct JobDeadlineExceeded {
  bool operator==(const JobDeadlineExceeded&) const = default;
};
struct JobCanceled {
  bool operator==(const JobCanceled&) const = default;
};
using CliJobOutput = std::variant<JobExited, JobCliNotFound, JobSpawnFailed, JobDeadlineExceeded, JobCanceled>;

// Diagnostic component, operation and code numbers of the supervisor's events.
enum class DiagComponent : int { native = 0, cli = 2 };
enum class DiagOperation : int { read = 2, write = 3, serve = 4, events = 5, notification = 6, unknown = 10 };
enum class DiagCode : int {
  child_spawn_failed = 7,
  child_exit_failed = 8,
  child_timeout = 9,
  protocol_failed = 10,
  worker_failed = 11,
  notification_failed = 12,
};

// Where the supervisor's diagnostic events go; none installed drops them.
// The sink must not block.
void set_diagnostic_sink(std::function<void(const DiagnosticSignal&)> sink);
// The event names the calling source file and line; only a labelled module's
// position reaches a report, any other file gives no location.
void record_diagnostic(DiagComponent component, DiagOperation operation, DiagCode code,
                       std::optional<int> exit_code = std::nullopt,
                       std::source_location where = std::source_location::current());

// A prepared command: the program (a bare name searched on the child's PATH,
// or an absolute path), its argument words and extra environment entries.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> remove_env;
  // Standard output and error captured through pipes; otherwise the null device.
  bool capture = true;
  // Standard input inherited; otherwise the null device.
  bool inherit_stdin = true;
  // Standard input from a pipe kept in `JobChild::stdin_pipe` instead.
  bool pipe_stdin = false;
  // Standard error on the null device even when output is captured.
  bool discard_stderr = false;
};

// A child that leads its own process group (its pid is the group id).
struct JobChild {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  // Set once the child has been reaped.
  bool reaped = false;
  int wait_status = 0;
};

// `base` without the variables named in `remove`, then each pair set in
// order: a pair replaces the entry of its name, so a later pair for a name
// wins over an earlier one, and every name is left once.
[[nodiscard]] std::vector<std::string> merged_environment(
    std::vector<std::string> base, const std::vector<std::string>& remove,
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The environment of a command-line child: ours, PATH replaced by `path`,
// then the command's removals and pairs.
[[nodiscard]] std::vector<std::string> child_environment(const PreparedCommand& command, const std::string& path);

// The environment of a child that keeps the tray's own, PATH included: ours,
// then the command's removals and pairs.
[[nodiscard]] std::vector<std::string> inherited_child_environment(const PreparedCommand& command);

// Starts `command` with `path` as the child's PATH through the process runner,
// in a new process group. The error is an errno value; errors other than
// ENOENT record a spawn diagnostic.
[[nodiscard]] std::expected<JobChild, int> spawn_in_own_process_group(const PreparedCommand& command,
                                                                      const std::string& path);

// What one pipe reader hands back.
struct CapturedPipe {
  std::string bytes;
  bool truncated = false;
};

inline constexpr std::size_t kMaxCapturedBytes = 524'288;
inline constexpr std::size_t kPipeReadChunk = 16'384;

// Reads `pipe` to its end on a detached thread, keeping at most 524,288 bytes.
[[nodiscard]] std::future<CapturedPipe> start_pipe_reader(UniqueFd pipe);
// The captured bytes as text (invalid UTF-8 replaced) with "\n[output
// truncated]" when the stream was cut.
[[nodiscard]] std::string captured_output_text(const CapturedPipe& pipe);
// Waits up to 250 ms for a reader; a stream still open then has its group
// ended and gets 15 s more. An absent reader gives "".
[[nodiscard]] std::string collect_pipe_output(std::optional<std::future<CapturedPipe>>& reader, JobChild& child);

// SIGTERM to the group, polls every 5 ms until `grace` ends, SIGKILL to the
// group, then a blocking reap; the wait status or an errno value. Only a
// child that is ours and not yet reaped is signalled (ECHILD otherwise), and
// its group only when `group` is the child's own pid.
std::expected<int, int> terminate_process_group(JobChild& child, pid_t group, std::chrono::milliseconds grace);

// Non-blocking poll: the wait status once ended, nothing while it runs, an
// errno value when polling fails.
[[nodiscard]] std::expected<std::optional<int>, int> poll_child(JobChild& child);
// The same poll, but an ended child is left unreaped (a zombie, holding its
// pid and its group's number) for a later poll_child or termination.
[[nodiscard]] std::expected<std::optional<int>, int> poll_child_unreaped(JobChild& child);

// Reads both pipes, polls every 10 ms until the child ends, `timeout` passes
// or `cancel` is set; always `JobExited`, `JobDeadlineExceeded` or `JobCanceled`.
[[nodiscard]] CliJobOutput wait_for_job_child(JobChild child, std::chrono::milliseconds timeout,
                                              const CancelFlag& cancel);

// The usual run of one prepared command: cancel check, spawn with the
// children's PATH, wait; a program not found gives `JobCliNotFound`.
[[nodiscard]] CliJobOutput run_prepared_command(const PreparedCommand& command, std::chrono::milliseconds timeout,
                                                const CancelFlag& cancel);

}  // namespace qm::tray::supervisor
