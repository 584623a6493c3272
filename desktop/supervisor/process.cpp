// Child processes of the tray's jobs: process groups, capped pipe readers,
// polled waits and group termination.
#include "desktop/supervisor/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "desktop/common/thread_names.hpp"

namespace qm::tray::supervisor {

namespace {

std::mutex g_sink_mutex;
std::function<void(const DiagnosticSignal&)> g_sink;

int decode_exit(int status, std::optional<int>& code) {
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  return status;
}

}  // namespace

void set_diagnostic_sink(std::function<void(const DiagnosticSignal&)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

void record_diagnostic(DiagComponent component, DiagOperation operation, DiagCode code, std::optional<int> exit_code,
                       std::source_location where) {
  // Best effort: a sink busy on another thread drops the event rather than block.
  std::unique_lock lock(g_sink_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_sink) return;
  DiagnosticSignal signal;
  signal.component = static_cast<SignalComponent>(component);
  signal.operation = static_cast<int>(operation);
  signal.code = static_cast<int>(code);
  signal.exit_code = exit_code;
  // The compile-time path may carry a build-relative prefix: the label is
  // the path from the tree's desktop folder on.
  std::string_view file = where.file_name();
  if (const auto at = file.rfind("desktop/"); at != std::string_view::npos) file.remove_prefix(at);
  signal.source_label = std::string(file);
  signal.source_line = where.line();
  g_sink(signal);
}

std::vector<std::string> merged_environment(std::vector<std::string> base, const std::vector<std::string>& remove,
                                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  std::erase_if(base, [&](const std::string& entry) {
    return std::find(remove.begin(), remove.end(), name_of(entry)) != remove.end();
  });
  for (const auto& [name, value] : pairs) {
    std::string entry = name + "=" + value;
    const auto same = std::find_if(base.begin(), base.end(), [&](const std::string& e) { return name_of(e) == name; });
    if (same == base.end()) {
      base.push_back(std::move(entry));
    } else {
      *same = std::move(entry);
      // One entry per name: a later duplicate of the base goes.
      base.erase(std::remove_if(std::next(same), base.end(), [&](const std::string& e) { return name_of(e) == name; }),
                 base.end());
    }
  }
  return base;
}

std::vector<std::string> child_environment(const PreparedCommand& command, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(command.set_env.size() + 1);
  pairs.emplace_back("PATH", path);
  pairs.insert(pairs.end(), command.set_env.begin(), command.set_env.end());
  return merged_environment(current_environment(), command.remove_env, pairs);
}

std::vector<std::string> inherited_child_environment(const PreparedCommand& command) {
  return merged_environment(current_environment(), command.remove_env, command.set_env);
}

std::expected<JobChild, int> spawn_in_own_process_group(const PreparedCommand& command, const std::string& path) {
  ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.env = child_environment(command, path);
  spec.capture_stdout = command.capture;
  spec.capture_stderr = command.capture && !command.discard_stderr;
  spec.inherit_stdin = command.inherit_stdin;
  spec.pipe_stdin = command.pipe_stdin;
  spec.new_process_group = true;
  auto started = spawn_piped_process(spec);
  if (!started) {
    if (started.error() != ENOENT) {
      record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_spawn_failed);
    }
    return std::unexpected(started.error());
  }
  JobChild child;
  child.pid = started->pid;
  child.stdin_pipe = std::move(started->stdin_pipe);
  child.stdout_pipe = std::move(started->stdout_pipe);
  child.stderr_pipe = std::move(started->stderr_pipe);
  return child;
}

std::future<CapturedPipe> start_pipe_reader(UniqueFd pipe) {
  std::promise<CapturedPipe> promise;
  std::future<CapturedPipe> future = promise.get_future();
  auto body = [](UniqueFd fd, std::promise<CapturedPipe> out) {
    (void)thread_names::name_this_thread(thread_names::kPipeReader);
    CapturedPipe captured;
    std::string chunk(kPipeReadChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) {
        record_diagnostic(DiagComponent::native, DiagOperation::unknown, DiagCode::protocol_failed);
        break;
      }
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = kMaxCapturedBytes - captured.bytes.size();
      if (got > room) captured.truncated = true;
      captured.bytes.append(chunk.data(), std::min(got, room));
    }
    fd.reset();
    out.set_value(std::move(captured));
  };
  try {
    std::thread(body, std::move(pipe), std::move(promise)).detach();
  } catch (const std::system_error&) {
    // No reader thread: the promise was destroyed unsatisfied, which the
    // collector reports as a vanished reader.
  }
  return future;
}

std::string captured_output_text(const CapturedPipe& pipe) {
  std::string text = lossy_utf8(pipe.bytes);
  if (pipe.truncated) text += "\n[output truncated]";
  return text;
}

std::string collect_pipe_output(std::optional<std::future<CapturedPipe>>& reader, JobChild& child) {
  if (!reader || !reader->valid()) return "";
  auto take = [&]() -> std::string {
    try {
      std::string text = captured_output_text(reader->get());
      return text;
    } catch (const std::future_error&) {
      record_diagnostic(DiagComponent::native, DiagOperation::unknown, DiagCode::worker_failed);
      return "";
    }
  };
  if (reader->wait_for(std::chrono::milliseconds(250)) == std::future_status::ready) return take();
  // The child has ended but something it started still holds the stream open.
  record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_timeout);
  (void)terminate_process_group(child, child.pid, std::chrono::milliseconds(100));
  if (reader->wait_for(std::chrono::seconds(15)) == std::future_status::ready) return take();
  return "";
}

std::expected<std::optional<int>, int> poll_child(JobChild& child) {
  if (child.reaped) return std::optional<int>(child.wait_status);
  int status = 0;
  const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno);
  // Built in place: GCC 12 at -O2 takes the moved-from empty optional's
  // payload for uninitialised.
  if (r == 0) return std::expected<std::optional<int>, int>(std::in_place);
  child.reaped = true;
  child.wait_status = status;
  return std::optional<int>(status);
}

std::expected<std::optional<int>, int> poll_child_unreaped(JobChild& child) {
  if (child.reaped) return std::optional<int>(child.wait_status);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(errno);
  }
  if (info.si_pid != child.pid) return std::expected<std::optional<int>, int>(std::in_place);
  // The wait status waitpid will give for this zombie.
  const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  return std::optional<int>(status);
}

std::expected<int, int> terminate_process_group(JobChild& child, pid_t group, std::chrono::milliseconds grace) {
  if (child.reaped) return child.wait_status;
  // Signals go only to a child of ours that nothing has reaped yet: running
  // or a zombie, it keeps its pid, and with it the number of the group it
  // leads, so neither can name another process. Once reaped, both numbers
  // are free for anyone's next process; a pid that is not (or no longer) our
  // child gets no signal at all.
  if (child.pid <= 0) return std::unexpected(ECHILD);
  if (auto ours = poll_child_unreaped(child); !ours) return std::unexpected(ours.error());
  const bool own_group = group > 1 && group == child.pid;
  if (own_group) (void)::kill(-group, SIGTERM);
  const auto deadline = Clock::now() + grace;
  bool ended = false;
  while (Clock::now() < deadline) {
    auto polled = poll_child_unreaped(child);
    if (polled && *polled) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Always, so that stragglers of the group die with the leader; the leader
  // is not reaped yet, so the group is still ours.
  if (own_group) (void)::kill(-group, SIGKILL);
  if (!ended) (void)::kill(child.pid, SIGKILL);
  child.stdin_pipe.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  child.reaped = true;
  child.wait_status = status;
  return status;
}

CliJobOutput wait_for_job_child(JobChild child, std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  std::optional<std::future<CapturedPipe>> out_reader;
  std::optional<std::future<CapturedPipe>> err_reader;
  if (child.stdout_pipe.get() >= 0) out_reader = start_pipe_reader(std::move(child.stdout_pipe));
  if (child.stderr_pipe.get() >= 0) err_reader = start_pipe_reader(std::move(child.stderr_pipe));
  const auto start = Clock::now();
  auto end_group = [&] {
    (void)terminate_process_group(child, child.pid, std::chrono::milliseconds(100));
    (void)collect_pipe_output(out_reader, child);
    (void)collect_pipe_output(err_reader, child);
  };
  auto canceled = [&] { return cancel && cancel->load(); };
  if (canceled()) {
    end_group();
    return JobCanceled{};
  }
  for (;;) {
    // Left unreaped until its output is read, so that ending stragglers that
    // still hold a stream reaches the child's own group.
    auto polled = poll_child_unreaped(child);
    if (!polled) {
      record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_exit_failed);
      end_group();
      return JobDeadlineExceeded{};
    }
    if (*polled) {
      JobExited exited;
      exited.stdout_text = collect_pipe_output(out_reader, child);
      exited.stderr_text = collect_pipe_output(err_reader, child);
      (void)poll_child(child);
      decode_exit(**polled, exited.exit_code);
      if (!exited.exit_code)
        record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_exit_failed, -1);
      return exited;
    }
    if (Clock::now() - start >= timeout) {
      record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_timeout);
      end_group();
      return JobDeadlineExceeded{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (canceled()) {
      end_group();
      return JobCanceled{};
    }
  }
}

}  // namespace qm::tray::supervisor
