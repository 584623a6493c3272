// Child processes through posix_spawn: the one spawn path of the programs.
#include "core/base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/program_lookup.hpp"

extern char** environ;

namespace qm {

namespace {

// The children that `run` is waiting for, with whether each leads a process
// group of its own: a command that a signal ends ends them first and waits
// for them, so that nothing it started outlives it. A child is reaped under
// the registry's lock, so that its pid is never signalled once it may belong
// to another process.
std::mutex g_waited_mutex;
std::vector<std::pair<pid_t, bool>>& waited_children() {
  static std::vector<std::pair<pid_t, bool>> children;
  return children;
}

// Set once the waited children have been ended: the process is about to
// end, and starts no child it would wait for.
bool g_waited_children_ended = false;

// Reaps `pid` if it has ended (after waiting for that when `block`), and
// forgets it once it is reaped or gone. Returns what waitpid returned.
pid_t reap_waited_child(pid_t pid, int* status, bool block) {
  if (block) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  const std::lock_guard lock(g_waited_mutex);
  const pid_t got = ::waitpid(pid, status, WNOHANG);
  const int saved = errno;
  if (got == pid || (got < 0 && saved == ECHILD)) {
    std::erase_if(waited_children(), [pid](const auto& child) { return child.first == pid; });
  }
  errno = saved;
  return got;
}

using Fd = UniqueFd;

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

std::optional<std::string> path_of(const std::vector<std::string>* env) {
  if (!env) return env_var("PATH");
  for (const auto& e : *env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return std::nullopt;
}

// The file to execute: `program` itself when it holds a "/", else the first
// executable regular file of that name on PATH (an empty piece is the current
// directory).
std::optional<std::string> locate(const ProcessSpec& spec) {
  if (spec.program.empty()) return std::nullopt;
  if (spec.program.find('/') != std::string::npos) return spec.program;
  const std::string path = path_of(spec.env ? &*spec.env : nullptr).value_or("/usr/local/bin:/usr/bin:/bin");
  return find_program_in_dirs(spec.program, "", split_path_variable(path, true), false, {});
}

// Descriptors the parent prepared for the child's standard streams; -1 leaves
// the stream to the ProcessSpec's file or the null device.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The one spawn path: file actions for the standard streams and the working
// directory, a cleared signal mask and default dispositions, then posix_spawn.
std::optional<pid_t> spawn_child(const ProcessSpec& spec, const std::string& file, const ChildStreams& streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.terminal) {
    // Opened after the new session starts, so it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, spec.terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else if (streams.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  } else if (spec.stdin_file) {
    posix_spawn_file_actions_addopen(&actions, 0, spec.stdin_file->c_str(), O_RDONLY, 0);
  } else if (!spec.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.terminal) {
  } else if (streams.out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  } else if (spec.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, spec.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  } else if (!spec.inherit_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.terminal) {
  } else if (streams.err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  } else if (spec.stderr_file) {
    posix_spawn_file_actions_addopen(&actions, 2, spec.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  } else if (!spec.inherit_output) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
  // The child gets its three streams and nothing else: a descriptor some
  // part of this process opened without close-on-exec (a listening socket, a
  // lock) must not live on in a browser or an editor.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no blocked signals and default dispositions, whatever
  // the caller (for example a signal-guarded command) has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.terminal) {
    // A session leader leads its own process group as well.
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  return pid;
}

// A write to the child's input pipe that cannot raise SIGPIPE in this process
// when the child has closed its end: the signal is blocked on this thread for
// the write, and the one the write raised is taken back before the mask is
// restored. The write then fails with EPIPE.
ssize_t write_to_child(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending is not ours to take.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t put = ::write(fd, data, size);
  const int saved = errno;
  if (put < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

class SystemRunner final : public ProcessRunner {
 public:
  std::optional<ProcessResult> run(const ProcessSpec& spec) override;
  std::optional<pid_t> start(const ProcessSpec& spec) override;
  std::expected<PipedChild, int> spawn_piped(const ProcessSpec& spec) override;
};

std::expected<PipedChild, int> SystemRunner::spawn_piped(const ProcessSpec& spec) {
  if (spec.stdin_data) return std::unexpected(EINVAL);
  const std::optional<std::string> file = locate(spec);
  if (!file) return std::unexpected(ENOENT);
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.pipe_stdin && !make_pipe(in_r, in_w)) return std::unexpected(errno);
  if (spec.capture_stdout && !make_pipe(out_r, out_w)) return std::unexpected(errno);
  if (spec.capture_stderr && !make_pipe(err_r, err_w)) return std::unexpected(errno);
  ChildStreams streams;
  streams.in = in_r.get();
  streams.out = out_w.get();
  streams.err = err_w.get();
  const std::optional<pid_t> pid = spawn_child(spec, *file, streams);
  if (!pid) return std::unexpected(errno != 0 ? errno : EIO);
  PipedChild child;
  child.pid = *pid;
  child.stdin_pipe = std::move(in_w);
  child.stdout_pipe = std::move(out_r);
  child.stderr_pipe = std::move(err_r);
  return child;
}

std::optional<pid_t> SystemRunner::start(const ProcessSpec& spec) {
  // Nobody would be left to feed the input.
  if (spec.stdin_data) return std::nullopt;
  const std::optional<std::string> file = locate(spec);
  if (!file) return std::nullopt;
  return spawn_child(spec, *file, ChildStreams{});
}

std::optional<ProcessResult> SystemRunner::run(const ProcessSpec& spec) {
  const std::optional<std::string> file = locate(spec);
  if (!file) return std::nullopt;

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (spec.stdin_data && !make_pipe(in_r, in_w)) return std::nullopt;
  if (spec.capture_stdout && !make_pipe(out_r, out_w)) return std::nullopt;
  if (spec.capture_stderr && !make_pipe(err_r, err_w)) return std::nullopt;

  // Started and recorded under the registry's lock: a command that a signal
  // ends never misses a child that has just started.
  std::unique_lock registry(g_waited_mutex);
  // A plain pid rather than an optional: GCC 12 at -O2 reports the optional's
  // value as maybe uninitialized.
  pid_t pid = -1;
  if (!g_waited_children_ended) {
    if (const auto started = spawn_child(spec, *file, ChildStreams{in_r.get(), out_w.get(), err_w.get()})) {
      pid = *started;
      waited_children().emplace_back(pid, spec.new_process_group);
    }
  }
  registry.unlock();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (pid <= 0) return std::nullopt;

  ProcessResult result;
  const std::string empty_input;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : empty_input;
  std::size_t written = 0;
  if (spec.stdin_data) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) in_w.reset();
  }
  // A plain time point and a flag rather than an optional: GCC 12 at -O2
  // reports the optional's value as maybe uninitialized.
  const bool has_deadline = spec.timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout.value_or(std::chrono::milliseconds(0));

  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.get() >= 0) {
      out_i = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      err_i = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w.get() >= 0) {
      in_i = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    int wait_ms = -1;
    if (has_deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000000));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, Fd& fd, std::string& sink) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, result.out);
    drain(err_i, err_r, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = write_to_child(in_w.get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        // Most often EPIPE: the child closed its input (or ended) first.
        result.input_refused = true;
        in_w.reset();
      } else if (written >= input.size()) {
        in_w.reset();
      }
    }
  }
  in_w.reset();

  int status = 0;
  for (;;) {
    if (has_deadline && !result.timed_out) {
      // Output is closed but the child may still run: keep the deadline.
      const pid_t got = reap_waited_child(pid, &status, false);
      if (got == pid) break;
      if (got < 0 && errno != EINTR) return result;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        continue;
      }
      ::usleep(2000);
      continue;
    }
    const pid_t got = reap_waited_child(pid, &status, true);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

ProcessRunner& system_process_runner() {
  static SystemRunner runner;
  return runner;
}

namespace {

// The runner a ScopedProcessRunner installed; null for the real one.
std::atomic<ProcessRunner*> g_installed_runner{nullptr};

}  // namespace

ProcessRunner& process_runner() {
  ProcessRunner* installed = g_installed_runner.load(std::memory_order_acquire);
  return installed ? *installed : system_process_runner();
}

ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& runner)
    : m_previous(g_installed_runner.exchange(&runner, std::memory_order_acq_rel)) {}

ScopedProcessRunner::~ScopedProcessRunner() { g_installed_runner.store(m_previous, std::memory_order_release); }

std::optional<ProcessResult> run_process(const ProcessSpec& spec) { return process_runner().run(spec); }

std::optional<pid_t> start_process(const ProcessSpec& spec) { return process_runner().start(spec); }

std::expected<PipedChild, int> ProcessRunner::spawn_piped(const ProcessSpec& /*spec*/) {
  return std::unexpected(ENOSYS);
}

std::expected<PipedChild, int> spawn_piped_process(const ProcessSpec& spec) {
  return process_runner().spawn_piped(spec);
}

void replace_process_image(const std::string& program, char* const argv[]) { ::execv(program.c_str(), argv); }

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void end_waited_children() {
  const std::lock_guard lock(g_waited_mutex);
  g_waited_children_ended = true;
  for (const auto& [pid, group] : waited_children()) (void)::kill(group ? -pid : pid, SIGKILL);
  for (const auto& [pid, group] : waited_children()) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  waited_children().clear();
}

}  // namespace qm
