// Interactive wake agents: the agent runs in a pseudo-terminal of its own
// (40 rows by 120 columns), later wakes are typed into it, and a detached
// thread drains its output so that an agent that prints much never blocks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/runtime_ops.hpp"
#include "desktop/wake/wake_child.hpp"

namespace qm::tray::wake {

namespace {

std::string errno_text(int code) { return std::strerror(code); }

int exit_code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads the terminal's output into one buffer and drops it, until end of
// file or the first error; then closes its descriptor.
void drain_terminal(int fd) {
  std::array<char, 8192> buffer{};
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace

void end_started_terminal_child(int pid) {
  // The child leads its own session and process group.
  (void)::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

class PtyWakeChild final : public WakeChild {
 public:
  PtyWakeChild(pid_t pid, int master) : m_pid(pid), m_master(master) {}
  ~PtyWakeChild() override {
    if (m_master >= 0) ::close(m_master);
  }
  PtyWakeChild(const PtyWakeChild&) = delete;
  PtyWakeChild& operator=(const PtyWakeChild&) = delete;

  std::expected<std::optional<int>, std::string> try_wait() override {
    if (!m_reaped) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(m_pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return std::unexpected(errno_text(errno));
      if (r == 0) return std::expected<std::optional<int>, std::string>(std::in_place);
      m_reaped = true;
      m_status = status;
    }
    return std::optional<int>(exit_code_of_status(m_status));
  }
  void terminate() override {
    if (m_master >= 0) {
      ::close(m_master);
      m_master = -1;
    }
    // The child leads its own session and process group.
    if (!m_reaped) (void)::kill(-m_pid, SIGKILL);
  }
  std::expected<std::optional<int>, std::string> wait() override {
    if (!m_reaped) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(m_pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return std::unexpected(errno_text(errno));
      m_reaped = true;
      m_status = status;
    }
    return std::optional<int>(exit_code_of_status(m_status));
  }
  std::expected<void, std::string> write_input(std::string_view bytes) override {
    if (m_master < 0) return std::unexpected(std::string("the interactive session's input is closed"));
    while (!bytes.empty()) {
      const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::optional<std::uint32_t> pid() const override { return static_cast<std::uint32_t>(m_pid); }

 private:
  pid_t m_pid;
  int m_master;
  bool m_reaped = false;
  int m_status = 0;
};

WakeSpawnOutcome spawn_pty_wake_child(const std::string& program, std::vector<std::string> args,
                                      const WakeLaunchSpec& spec) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return WakeSpawnFailed{errno_text(errno)};
  std::array<char, 128> name{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name.data(), name.size()) != 0) {
    const int code = errno;
    ::close(master);
    return WakeSpawnFailed{errno_text(code)};
  }
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 120;
  (void)::ioctl(master, TIOCSWINSZ, &size);

  supervisor::PreparedCommand command;
  command.remove_env = {std::string(kForkCorrelationVariable), std::string(kForkParentVariable),
                        std::string(kForkRoomVariable)};
  command.set_env = spec.env;
  // The terminal type is set last, over anything inherited or given.
  command.set_env.emplace_back("TERM", "xterm-256color");
  ProcessSpec process;
  process.program = program;
  process.args = std::move(args);
  process.env = supervisor::inherited_child_environment(command);
  process.cwd = spec.working_directory;
  process.capture_stdout = false;
  process.capture_stderr = false;
  process.terminal = std::string(name.data());
  // The reader is taken before the start, so that once the agent runs only
  // the drain thread can still fail.
  const int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    const int code = errno;
    ::close(master);
    return WakeSpawnFailed{errno_text(code)};
  }
  auto started = spawn_piped_process(process);
  if (!started) {
    ::close(reader);
    ::close(master);
    if (started.error() == ENOENT) return WakeProgramMissing{};
    return WakeSpawnFailed{errno_text(started.error())};
  }
  try {
    std::thread drain([reader] {
      (void)thread_names::name_this_thread(thread_names::kWakeTerminalDrain);
      drain_terminal(reader);
    });
    drain.detach();
  } catch (const std::system_error& error) {
    ::close(reader);
    ::close(master);
    end_started_terminal_child(started->pid);
    return WakeSpawnFailed{error.what()};
  }
  return WakeSpawned{std::make_unique<PtyWakeChild>(started->pid, master)};
}

}  // namespace

WakeSpawnOutcome spawn_wake_child(const WakeLaunchSpec& spec) {
  if (!spec.interactive) return spawn_plain_wake_child(spec);
  const std::vector<std::string> dirs = agent_cli_search_path();
  auto found = find_program_in_dirs(spec.program, spec.working_directory, dirs, false, {});
  if (!found) return WakeProgramMissing{};
  auto [program, args] = resolve_launch_executable(*found, spec.args, dirs);
  if (!program.starts_with('/')) program = join_path(spec.working_directory, program);
  return spawn_pty_wake_child(program, std::move(args), spec);
}

}  // namespace qm::tray::wake
