// Whole-process figure of `setup plan --json` for all six coding tools on
// realistic configuration files in a scratch home, against `quillmesh
// version` measured in the same run. Prints figures only; never fails on them.
//
// `qm_bench_setup_plan --durable-floor SOURCE TARGET` instead does the least
// work that `setup apply` must do durably for a tool file (the floor that
// bench/setup_large_claude_bench.py prints): SOURCE read once into memory
// backed by huge pages, as apply reads it, then written twice, each time to
// a new file beside TARGET that is synced, renamed over TARGET and made
// durable by a sync of the directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench/process_timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A home as a long-used machine has it: a large Claude Code state file with
// many projects, commented TOML, a YAML file with block scalars, CRLF lines.
void make_home(const fs::path& root) {
  const fs::path home = root / "home";
  std::string claude = "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"projects\": {\n";
  for (int i = 0; i < 400; ++i) {
    claude += "    \"/home/dev/src/project-" + std::to_string(i) +
              "\": {\"allowedTools\": [\"Bash(git status)\", \"Read\"], \"history\": [{\"display\": \"fix the "
              "failing test in module " +
              std::to_string(i) + "\", \"pastedContents\": {}}], \"lastCost\": 0.42}" + (i < 399 ? ",\n" : "\n");
  }
  claude +=
      "  },\n  \"mcpServers\": {\n    \"github\": {\"type\": \"http\", \"url\": \"https://api.example/mcp\"}\n  }\n}\n";
  write_file(home / ".claude.json", claude);
  write_file(home / ".claude/CLAUDE.md", "# Working notes\r\n\r\nPrefer small commits.\r\n");
  write_file(home / ".claude/settings.json",
             "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"notify-send "
             "done\"}]}]\n  }\n}\n");
  write_file(home / ".codex/config.toml",
             "# Codex settings\nmodel = \"o3\"  # the default model\napproval_policy = \"on-request\"\n\n"
             "[profiles.fast]\nmodel = \"o4-mini\"\ninstructions = \"\"\"\nKeep answers short.\nUse tests.\n\"\"\"\n\n"
             "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n");
  write_file(home / ".codex/AGENTS.md", "# Agents\n\nRun the linter first.\n");
  write_file(home / ".grok/config.toml", "# Grok\r\n[ui]\r\ntheme = \"light\"\r\n");
  write_file(home / ".config/opencode/opencode.json",
             "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"system\",\n  \"mcp\": {}\n}\n");
  write_file(home / ".hermes/config.yaml",
             "# Hermes configuration\nmodel:\n  default: sonnet\nsystem_prompt: |\n  You are careful.\n  Check twice.\n"
             "mcp_servers:\n  files:\n    command: files-mcp\n");
  write_file(home / ".openclaw/openclaw.json", "{\n  \"agents\": {}\n}\n");
  for (const char* tool : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    write_file(root / "bin" / tool, "#!/bin/sh\nexit 0\n", true);
  }
  write_file(root / "state/manifest.json",
             "{\"url\": \"https://mesh.example/mcp\", \"workspace\": \"team\", \"auth\": \"oauth\"}\n");
}

// One durable replace of `target` by `size` bytes at `data`.
bool durable_replace(const std::string& target, const char* data, std::size_t size, int n) {
  const std::string dir = fs::path(target).parent_path().string();
  const std::string temp = dir + "/.floor." + std::to_string(::getpid()) + "." + std::to_string(n);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(temp.c_str(), target.c_str()) != 0) return false;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  const bool dir_synced = ::fsync(dir_fd) == 0;
  ::close(dir_fd);
  return dir_synced;
}

int durable_floor(const std::string& source, const std::string& target) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const auto size = static_cast<std::size_t>(st.st_size);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t mapped = (size + 2 * kHuge) & ~(kHuge - 1);
  void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return 1;
  // The first 2 MiB boundary in the mapping, so that whole huge pages back the text.
  const auto at = (reinterpret_cast<std::uintptr_t>(region) + kHuge - 1) & ~(kHuge - 1);
  char* data = reinterpret_cast<char*>(at);
  (void)::madvise(data, mapped - (at - reinterpret_cast<std::uintptr_t>(region)), MADV_HUGEPAGE);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got <= 0) return 1;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  for (int n = 1; n <= 2; ++n) {
    if (!durable_replace(target, data, size, n)) return 1;
  }
  return 0;
}

double median_ms(const std::vector<std::string>& argv, int runs) {
  return qm::bench::median_wall_us(argv, runs) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--durable-floor") return durable_floor(argv[2], argv[3]);
  const std::string program = argc > 1 ? argv[1] : QM_CLI_PROGRAM;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  char pattern[] = "/tmp/qm-setup-plan-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  make_home(root);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("QM_STATE_DIR", (root / "state").c_str(), 1);
  setenv("PATH", (root / "bin").c_str(), 1);
  setenv("QM_SYSTEM_INSTALLATION_STATE_DIR", (root / "system").c_str(), 1);
  for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
                           "OPENCLAW_CONFIG_PATH", "SHELL", "APPIMAGE", "QM_LOCAL_BIN"}) {
    unsetenv(name);
  }

  const double version_ms = median_ms({program, "version"}, runs);
  const double plan_ms =
      median_ms({program, "setup", "plan", "--clients", "claude,codex,grok,opencode,hermes,openclaw", "--json"}, runs);
  std::printf(
      "setup plan --json, six tools: %.2f ms; quillmesh version %.2f ms (median of %d): %.1f times the baseline\n",
      plan_ms, version_ms, runs, plan_ms / version_ms);
  fs::remove_all(root);
  return 0;
}
