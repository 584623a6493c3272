// The catalogue jobs' runner.
#include "desktop/supervisor/job_runner.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/base/json.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::supervisor {

namespace {

constexpr std::chrono::milliseconds kSwitchGrace{10'000};

// The installer is never piped from the network into a shell: it has to be
// downloaded and verified against a signed manifest first, and no signed
// installer is published for this build, so the job refuses with a reason.
CliJobOutput refuse_unverified_installer() {
  return JobExited{"",
                   "The command-line installer cannot be verified: no signed installer is published, so it was not "
                   "run.\n",
                   1};
}

}  // namespace

std::string unreadable_response_document(int code) {
  return R"({"schema":1,"error":{"code":"unreadable_response","message":"the CLI returned an unreadable setup response","retryable":true,"exit_code":)" +
         std::to_string(code) + "}}";
}

CliJobOutput check_json_output(CliJobOutput output) {
  auto* exited = std::get_if<JobExited>(&output);
  if (!exited) return output;
  const std::string_view text = exited->stdout_text;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && json::validate(text)) return output;
  const int code = exited->exit_code && *exited->exit_code != 0 ? *exited->exit_code : 1;
  record_diagnostic(DiagComponent::native, DiagOperation::write, DiagCode::protocol_failed);
  exited->stdout_text = unreadable_response_document(code);
  exited->exit_code = code;
  return output;
}

CliJobOutput run_prepared_command(const PreparedCommand& command, std::chrono::milliseconds timeout,
                                  const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  auto child = spawn_in_own_process_group(command, resolve_cli_environment());
  if (!child) {
    if (child.error() == ENOENT) return JobCliNotFound{};
    return JobSpawnFailed{};
  }
  return wait_for_job_child(std::move(*child), timeout, cancel);
}

namespace {

std::optional<PreparedCommand> job_command(const CliJob& job) {
  auto command = build_cli_command(job);
  if (!command) return std::nullopt;
  command->remove_env = {"QM_SKILLS_NO_OAUTH_REFRESH", "QM_SKILLS_OAUTH_REFRESH_OWNER"};
  return command;
}

}  // namespace

CliJobOutput run_cli_job(const CliJob& job, std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (job.kind == CliJobKind::CliInstall) return refuse_unverified_installer();
  auto command = job_command(job);
  if (!command) return JobCliNotFound{};
  CliJobOutput output = run_prepared_command(*command, timeout, cancel);
  if (job_needs_json(job.kind)) output = check_json_output(std::move(output));
  return output;
}

CliJobOutput run_environment_switch_job(const CliJob& job, std::chrono::milliseconds timeout, const CancelFlag& cancel,
                                        const SwitchCounter& in_flight) {
  if (cancel && cancel->load()) return JobCanceled{};
  auto command = job_command(job);
  if (!command) return JobCliNotFound{};
  auto spawned = spawn_in_own_process_group(*command, resolve_cli_environment());
  if (!spawned) return spawned.error() == ENOENT ? CliJobOutput(JobCliNotFound{}) : CliJobOutput(JobSpawnFailed{});
  JobChild child = std::move(*spawned);
  in_flight->fetch_add(1);
  std::optional<std::future<CapturedPipe>> out_reader;
  std::optional<std::future<CapturedPipe>> err_reader;
  if (child.stdout_pipe.get() >= 0) out_reader = start_pipe_reader(std::move(child.stdout_pipe));
  if (child.stderr_pipe.get() >= 0) err_reader = start_pipe_reader(std::move(child.stderr_pipe));
  const auto deadline = Clock::now() + timeout;
  auto finish_terminated = [&](DiagCode code) {
    record_diagnostic(DiagComponent::cli, DiagOperation::write, code);
    (void)terminate_process_group(child, child.pid, kSwitchGrace);
    (void)collect_pipe_output(out_reader, child);
    (void)collect_pipe_output(err_reader, child);
    in_flight->fetch_sub(1);
    return CliJobOutput(JobDeadlineExceeded{});
  };
  auto abandon = [&] {
    // The readers drain the pipes to their end on their own; the output is dropped.
    out_reader.reset();
    err_reader.reset();
    auto watch = [](JobChild c, Clock::time_point until, SwitchCounter counter) {
      (void)thread_names::name_this_thread(thread_names::kJobWatch);
      for (;;) {
        auto polled = poll_child(c);
        if (polled && *polled) break;
        if (!polled || Clock::now() >= until) {
          (void)terminate_process_group(c, c.pid, kSwitchGrace);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      counter->fetch_sub(1);
    };
    try {
      std::thread(watch, std::move(child), deadline, in_flight).detach();
    } catch (const std::system_error&) {
      // No watcher: end the child here rather than leave it unreaped.
      (void)terminate_process_group(child, child.pid, kSwitchGrace);
      in_flight->fetch_sub(1);
    }
    return CliJobOutput(JobCanceled{});
  };
  if (cancel && cancel->load()) return abandon();
  for (;;) {
    auto polled = poll_child(child);
    if (!polled) return finish_terminated(DiagCode::child_exit_failed);
    if (*polled) {
      JobExited exited;
      exited.stdout_text = collect_pipe_output(out_reader, child);
      exited.stderr_text = collect_pipe_output(err_reader, child);
      in_flight->fetch_sub(1);
      if (WIFEXITED(**polled)) {
        exited.exit_code = WEXITSTATUS(**polled);
      } else {
        record_diagnostic(DiagComponent::cli, DiagOperation::unknown, DiagCode::child_exit_failed, -1);
      }
      return exited;
    }
    if (Clock::now() >= deadline) return finish_terminated(DiagCode::child_timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cancel && cancel->load()) return abandon();
  }
}

}  // namespace qm::tray::supervisor
