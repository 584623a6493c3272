// The catalogue jobs' runner.
#include "desktop/supervisor/job_runner.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/self_update/self_update.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::supervisor {

namespace {

constexpr std::chrono::milliseconds kSwitchGrace{10'000};
// Far beyond any run, and still exact in the clock's nanoseconds.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24 * 365 * 10);

// Installs the command-line program from its signed release, never from a
// script piped into a shell: the self-update's own path downloads the
// manifest, verifies it with a pinned key, checks the binary's signed size
// and digest, installs it in the state directory's cli/bin and proves it by
// running it. The installed program is then linked as ~/.local/bin/quillmesh,
// where the tray and a login shell look for it; anything already there is
// left alone and named.
CliJobOutput install_cli_from_signed_release() {
  std::string out;
  std::string failure;
  const SelfUpdateReport report{
      .print = [&out](std::string_view line) { out.append(line).push_back('\n'); },
      .error = [&failure](std::string_view line) { failure = line; },
  };
  const SelfUpdateOutcome outcome = run_self_update_outcome(cli_release_origin(), report);
  if (outcome.exit_code != 0) return JobExited{out, "error: " + failure + "\n", outcome.exit_code};
  const auto installed = join_path(join_path(state_dir_or_dot(), "cli"), "bin/quillmesh");
  // HOME as start-up left it (repaired from the account record when it was unusable).
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return JobExited{out + "installed " + installed + "\n", "", 0};
  const std::string bin = join_path(home, ".local/bin");
  const std::string link = join_path(bin, "quillmesh");
  struct stat there {};
  if (::lstat(link.c_str(), &there) == 0) {
    std::array<char, 4096> target{};
    const auto length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length < 0 || std::string_view(target.data(), static_cast<std::size_t>(length)) != installed) {
      out += "installed " + installed + "; left " + link + " as it is, another program is there\n";
    }
    return JobExited{out, "", 0};
  }
  if (auto made = create_directories(bin); !made) {
    return JobExited{out, "error: could not create " + bin + ": " + made.error().to_string() + "\n", 1};
  }
  if (::symlink(installed.c_str(), link.c_str()) != 0) {
    return JobExited{out, "error: could not link " + link + ": " + std::strerror(errno) + "\n", 1};
  }
  out += "installed " + installed + " as " + link + "\n";
  return JobExited{out, "", 0};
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
  if (job.kind == CliJobKind::CliInstall) return install_cli_from_signed_release();
  auto command = job_command(job);
  if (!command) return JobCliNotFound{};
  // The uninstall's cleanup changes the machine step by step under its
  // transaction lock. Ended part way, by the deadline on a slow machine or by
  // a change of the tray lease, it would leave a half-removed install and its
  // lock behind a window that resumes as if nothing had been changed: once
  // started it runs to its end.
  const bool runs_to_its_end = job.kind == CliJobKind::UninstallApply;
  CliJobOutput output =
      run_prepared_command(*command, runs_to_its_end ? kNoDeadline : timeout, runs_to_its_end ? CancelFlag() : cancel);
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
    // Reaped only once its output is read: see wait_for_job_child.
    auto polled = poll_child_unreaped(child);
    if (!polled) return finish_terminated(DiagCode::child_exit_failed);
    if (*polled) {
      JobExited exited;
      exited.stdout_text = collect_pipe_output(out_reader, child);
      exited.stderr_text = collect_pipe_output(err_reader, child);
      (void)poll_child(child);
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
