// The terminal launcher.
#include "desktop/wake/terminal_launcher.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::wake {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A fresh directory only this user can enter, for one launcher script.
std::optional<std::string> make_private_directory() {
  std::string base = env_var("TMPDIR").value_or("");
  if (base.empty() || base.front() != '/') base = "/tmp";
  std::string pattern = join_path(base, "quillmesh-terminal-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

void remove_directory(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> terminal_environment(const std::string& path) {
  std::vector<std::string> env;
  for (auto& entry : current_environment()) {
    if (entry.rfind("PATH=", 0) != 0) env.push_back(std::move(entry));
  }
  env.push_back("PATH=" + path);
  return env;
}

}  // namespace

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      (void)thread_names::name_this_thread(thread_names::kTerminalReaper);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the terminal is simply not waited for.
  }
}

const std::vector<std::string>& terminal_candidates() {
  static const std::vector<std::string> list{"ptyxis", "gnome-terminal", "konsole", "xfce4-terminal",
                                             "kitty",  "alacritty",      "ghostty", "x-terminal-emulator",
                                             "xterm"};
  return list;
}

std::vector<std::string> terminal_arguments(std::string_view program, const std::string& dir) {
  if (program == "ptyxis") return {"--new-window", "--working-directory=" + dir, "--"};
  if (program == "gnome-terminal") return {"--working-directory=" + dir, "--"};
  if (program == "konsole") return {"--workdir", dir, "-e"};
  if (program == "xfce4-terminal") return {"--working-directory=" + dir, "-x"};
  if (program == "kitty") return {"--directory", dir};
  if (program == "alacritty") return {"--working-directory", dir, "-e"};
  if (program == "ghostty") return {"--working-directory=" + dir, "-e"};
  return {"-e"};
}

void append_terminal_command(std::vector<std::string>& out, const std::string& path,
                             const TerminalLaunchRequest& request) {
  out.emplace_back("env");
  out.push_back("PATH=" + path);
  for (const auto& [name, value] : request.env) out.push_back(name + "=" + value);
  out.push_back(request.program);
  out.insert(out.end(), request.args.begin(), request.args.end());
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string terminal_launcher_script(const std::vector<std::string>& command, const std::string& dir) {
  std::string script = "#!/bin/sh\n";
  script += "rm -rf -- " + shell_quote(dir) + "\n";
  script += "exec";
  for (const auto& word : command) script += " " + shell_quote(word);
  script += "\n";
  return script;
}

std::string terminal_search_path(const std::string& cli_path) {
  const std::optional<std::string> own = env_var("PATH");
  if (!own || !json::is_valid_utf8(*own)) return cli_path;
  const std::string trimmed = trim(*own);
  return trimmed.empty() ? cli_path : cli_path + ":" + trimmed;
}

std::expected<void, TerminalLaunchError> launch_in_terminal(const TerminalLaunchRequest& request) {
  using Kind = TerminalLaunchError::Kind;
  const std::string path = terminal_search_path(supervisor::resolve_cli_environment());
  std::vector<std::string> command;
  append_terminal_command(command, path, request);
  for (const auto& word : command) {
    if (has_nul(word)) return std::unexpected(TerminalLaunchError{Kind::other, "Invalid argument"});
  }
  const std::optional<std::string> dir = make_private_directory();
  if (!dir) return std::unexpected(TerminalLaunchError{Kind::other, std::strerror(errno)});
  const std::string script = join_path(*dir, "launch.sh");
  AtomicWriteOptions options;
  options.mode = 0700;
  if (auto written = write_file_atomic(script, terminal_launcher_script(command, *dir), options); !written) {
    remove_directory(*dir);
    return std::unexpected(TerminalLaunchError{Kind::other, written.error().to_string()});
  }
  struct stat st {};
  const bool usable_dir = ::stat(request.working_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::vector<std::string> env = terminal_environment(path);
  TerminalLaunchError last{Kind::not_found, std::strerror(ENOENT)};
  for (const auto& terminal : terminal_candidates()) {
    ProcessSpec spec;
    spec.program = terminal;
    spec.args = terminal_arguments(terminal, request.working_directory);
    spec.args.push_back(script);
    spec.env = env;
    if (usable_dir) spec.cwd = request.working_directory;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    auto started = spawn_piped_process(spec);
    if (started) {
      reap_in_background(started->pid);
      return {};
    }
    last.message = std::strerror(started.error());
    if (started.error() != ENOENT) {
      remove_directory(*dir);
      return std::unexpected(TerminalLaunchError{Kind::other, last.message});
    }
  }
  remove_directory(*dir);
  return std::unexpected(last);
}

}  // namespace qm::tray::wake
