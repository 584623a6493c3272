// posix_spawn with file actions for the tray install's external programs.
#include "core/tray_install/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "core/base/fs/paths.hpp"
#include "core/state/state_dir.hpp"

extern char** environ;

namespace qm {

namespace {

std::optional<std::string> path_variable(const TrayChildSpec& spec) {
  if (!spec.env) return env_var("PATH");
  for (const auto& entry : *spec.env) {
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return std::nullopt;
}

std::optional<std::string> search(const std::string& name, const std::string& path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string dir = j > i ? path.substr(i, j - i) : ".";
    const std::string candidate = join_path(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> spawn_tray_child(const TrayChildSpec& spec) {
  std::optional<std::string> file = spec.program;
  if (spec.program.find('/') == std::string::npos) {
    file = search(spec.program, path_variable(spec).value_or("/usr/local/bin:/usr/bin:/bin"));
  }
  if (!file) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_file) {
    posix_spawn_file_actions_addopen(&actions, 0, spec.stdin_file->c_str(), O_RDONLY, 0);
  } else if (!spec.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, spec.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  // Some commands run with SIGINT, SIGTERM and SIGHUP blocked; children start clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  const int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

bool run_tray_child(const TrayChildSpec& spec) {
  const auto pid = spawn_tray_child(spec);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_with_stdout_to_file(const std::vector<std::string>& command, const std::string& output_file) {
  if (command.empty()) return false;
  TrayChildSpec spec;
  spec.program = command[0];
  spec.args.assign(command.begin() + 1, command.end());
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
  TrayChildSpec spec;
  spec.program = command[0];
  spec.args.assign(command.begin() + 1, command.end());
  spec.stdin_file = input_file;
  spec.stdout_file = output_file;
  return run_tray_child(spec);
}

}  // namespace qm
