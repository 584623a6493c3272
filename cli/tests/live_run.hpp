// The built program running with its standard output and standard error on
// pipes (or standard output on a terminal), read as the lines come: for
// tests of what a user sees while a command still waits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/process.hpp"

namespace qm::testing {

// The program running with its standard output and standard error on two
// pipes (or standard output on a terminal), read as the lines come.
class LiveRun {
 public:
  explicit LiveRun(const std::vector<std::string>& args, bool stdout_on_terminal = false)
      : LiveRun(QM_CLI_PROGRAM, args, stdout_on_terminal) {}
  // The same with another copy of the program, `program`.
  LiveRun(const std::string& program, const std::vector<std::string>& args, bool stdout_on_terminal = false) {
    ProcessSpec spec{.program = program, .args = args};
    UniqueFd terminal_side;
    if (stdout_on_terminal) {
      int master = -1;
      int slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      m_out = UniqueFd(master);
      terminal_side = UniqueFd(slave);
      const char* terminal = ::ttyname(slave);
      if (terminal == nullptr) return;
      // The program's standard output is the terminal; its standard error stays a pipe.
      spec.capture_stdout = false;
      spec.stdout_file = terminal;
    }
    auto child = spawn_piped_process(spec);
    if (!child) return;
    m_pid = child->pid;
    if (!stdout_on_terminal) m_out = std::move(child->stdout_pipe);
    m_err = std::move(child->stderr_pipe);
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
  ~LiveRun() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }

  [[nodiscard]] bool started() const { return m_pid > 0; }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] const std::string& out() const { return m_out_text; }
  [[nodiscard]] const std::string& err() const { return m_err_text; }

  // Reads until `text` shows on standard output (or standard error), the
  // program ends, or `deadline` passes; whether it showed.
  bool wait_for(std::string_view text, bool on_stderr, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string& seen = on_stderr ? m_err_text : m_out_text;
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) break;
    }
    return seen.find(text) != std::string::npos;
  }

  // Whether the program is still running.
  [[nodiscard]] bool running() {
    if (m_status) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = status;
      return false;
    }
    return true;
  }

  // Reads everything to the end and returns the exit code (-1 after a signal).
  int finish(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) break;
    }
    if (!m_status) {
      int status = 0;
      if (::waitpid(m_pid, &status, 0) == m_pid) m_status = status;
    }
    return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
  }

 private:
  // One poll over both streams; false once both ended or the wait passed.
  bool read_some(std::chrono::milliseconds wait) {
    UniqueFd* streams[2] = {&m_out, &m_err};
    pollfd fds[2] = {{m_out.get(), POLLIN, 0}, {m_err.get(), POLLIN, 0}};
    if (m_out.get() < 0 && m_err.get() < 0) return false;
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      UniqueFd& fd = *streams[i];
      if (fd.get() < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? m_out_text : m_err_text).append(buffer, static_cast<std::size_t>(n));
        any = true;
      } else {
        fd.reset();
      }
    }
    return any || m_out.get() >= 0 || m_err.get() >= 0;
  }

  pid_t m_pid = -1;
  UniqueFd m_out;
  UniqueFd m_err;
  std::string m_out_text;
  std::string m_err_text;
  std::optional<int> m_status;
};

}  // namespace qm::testing
