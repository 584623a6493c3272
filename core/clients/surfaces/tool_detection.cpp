// Coding-tool detection.
#include "core/clients/surfaces/tool_detection.hpp"

#include <sys/stat.h>

#include "core/agents/agent_discovery.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> mac_desktop_app(std::string_view client, const ToolEnvironment& env) {
  for (const std::string& dir : env.application_dirs) {
    if (client == "codex") {
      const std::string chatgpt = join_path(dir, "ChatGPT.app");
      if (is_regular(join_path(chatgpt, "Contents/Resources/codex"))) return chatgpt;
      const std::string codex = join_path(dir, "Codex.app");
      if (is_dir(codex)) return codex;
    } else if (client == "claude") {
      const std::string claude = join_path(dir, "Claude.app");
      if (is_dir(claude)) return claude;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_client_desktop_app(std::string_view client, const ToolEnvironment& env) {
  if (client != "claude" && client != "codex") return std::nullopt;
  switch (env.platform) {
    case Platform::mac_os:
      return mac_desktop_app(client, env);
    case Platform::linux_os: {
      const std::string_view program = client == "claude" ? "claude-desktop" : "chatgpt";
      for (const std::string& dir : env.path_dirs) {
        if (auto found = find_program_in_directory(dir, program, env)) return found;
      }
      return std::nullopt;
    }
    case Platform::windows_os:
      // This program is built for Linux and macOS only; no Windows application is looked for.
      return std::nullopt;
  }
  return std::nullopt;
}

ClientToolDetection detect_client_tool(std::string_view client, const ToolEnvironment& env) {
  ClientToolDetection out;
  out.client = std::string(client);
  out.program = agent_cli_program(client);
  if (auto found = find_agent_executable(client, out.program, env)) {
    out.executable = found->path;
    out.sources.emplace_back(found->detection_source);
    out.has_executable = true;
    out.detected = true;
    return out;
  }
  if (auto app = detect_client_desktop_app(client, env)) {
    out.desktop_app = std::move(*app);
    out.sources.emplace_back("desktop_app");
    out.detected = true;
  }
  return out;
}

std::string_view tool_detected_label(std::string_view client) {
  return detect_client_tool(client, tool_environment(home_dir())).detected ? "yes" : "no";
}

}  // namespace qm
