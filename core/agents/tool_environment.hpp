// Where the coding tools live on this machine: the directories the detection
// code consults, read once from the process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The platform a program was built for.
enum class Platform : std::uint8_t { mac_os = 0, linux_os = 1, windows_os = 2 };

// The directories the detection code consults, read once from the process
// environment.
struct ToolEnvironment {
  std::string home;
  std::vector<std::string> path_dirs;        // PATH without its empty pieces
  std::vector<std::string> path_extensions;  // empty on Linux
  std::string codex_home;
  std::string hermes_home;
  std::string openclaw_state_dir;
  std::vector<std::string> application_dirs;
  std::optional<std::string> pnpm_home;
  std::optional<std::string> appdata;
  std::optional<std::string> local_appdata;
  Platform platform = Platform::linux_os;
};

// The tool environment for the home directory `home` (callers pass `home_dir()`).
[[nodiscard]] ToolEnvironment tool_environment(const std::string& home);

}  // namespace qm
