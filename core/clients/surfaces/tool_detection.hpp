// Whether a coding tool is installed on this machine, and how it was found:
// its command-line program, or else its desktop application; and the tools a
// command's tool list stands for, `all` meaning the installed ones.
#pragma once

#include <expected>
#include <optional>
#include <span>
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

// Whether the tool `client` is installed: its program or desktop application
// is found under `env`, or the user chose it and its files still carry the
// product's traces (a chosen tool whose program is gone keeps its setup until
// it is deselected). Files Quillmesh wrote into the folders of a tool nobody
// chose do not make it installed.
[[nodiscard]] bool tool_installed(std::string_view client, const ToolEnvironment& env);

// The tools a command's tool list stands for.
struct ToolList {
  // The tools, once each: those named by key in the order named, `all` (or
  // `both`) standing for every installed tool in canonical order at its place.
  std::vector<std::string> keys;
  // The tools only `all` named that are not installed, in canonical order.
  std::vector<std::string> left_out;
};

// Reads the comma-separated `text` of client keys; empty pieces are skipped.
// An unknown piece fails with "unknown client '<piece>' (use
// claude,codex,grok,opencode,hermes,openclaw)". Every command that takes a
// tool list reads it here, after checking its words by its own rules.
[[nodiscard]] std::expected<ToolList, std::string> parse_tool_list(std::string_view text);

// The line that names the tools `all` left out of the list given to the
// option `flag`: "--clients all left out Grok and OpenClaw: not installed on
// this machine".
[[nodiscard]] std::string left_out_not_installed_line(std::string_view flag, std::span<const std::string> left_out);

}  // namespace qm
