// Whether a coding tool is installed on this machine, and how it was found:
// its command-line program, or else its desktop application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/tool_environment.hpp"

namespace qm {

// The answer of `detect_client_tool`.
struct ClientToolDetection {
  std::string client;                      // the key asked for, as given
  std::string program;                     // the program name or path searched
  std::vector<std::string> sources;        // the executable's source label, or "desktop_app"; empty when not found
  std::optional<std::string> executable;   // the program found
  std::optional<std::string> desktop_app;  // the application found, looked for only without a program
  bool detected = false;
  bool has_executable = false;
};

// The desktop application of `client` (Claude Code: `claude-desktop`, Codex:
// `chatgpt` on PATH; the application bundles on macOS); none for other tools.
[[nodiscard]] std::optional<std::string> detect_client_desktop_app(std::string_view client, const ToolEnvironment& env);

// Looks for the client's program, then (only without one) its desktop application.
[[nodiscard]] ClientToolDetection detect_client_tool(std::string_view client, const ToolEnvironment& env);

// "yes" when the client's tool is detected under the home directory's tool environment, else "no".
[[nodiscard]] std::string_view tool_detected_label(std::string_view client);

}  // namespace qm
