// Coding-tool detection.
#include "core/clients/surfaces/tool_detection.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/agents/agent_discovery.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// Follows symbolic links, so a link to a directory counts. A failed stat, for a missing or
// unreachable path, reads as false.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Directories are tried in the order given, and the first hit wins. For Codex both bundles are
// tried within one directory before moving on, so Codex.app in the first directory beats
// ChatGPT.app in the second.
std::optional<std::string> mac_desktop_app(std::string_view client, const ToolEnvironment& env) {
  for (const std::string& dir : env.application_dirs) {
    if (client == "codex") {
      const std::string chatgpt = join_path(dir, "ChatGPT.app");
      // ChatGPT.app alone does not prove Codex is there; the bundle counts when it contains the
      // codex file.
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
  // The branches below rely on this guard: the Linux one treats any client that is not "claude" as
  // Codex.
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
  // A program ends the search, so desktop_app stays empty for a tool that has both, and sources
  // holds a single label.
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

namespace {

// Takes the file map and the choice from the caller so that parse_tool_list can test several tools
// against one snapshot instead of loading them for each key.
bool installed_under(std::string_view client, const ToolEnvironment& env, std::span<const ClientFiles> map,
                     const ClientChoice& choice) {
  if (detect_client_tool(client, env).detected) return true;
  // A tool the user chose keeps its setup while its program is away; the
  // files of a tool nobody chose are no sign that it is there.
  const ClientFiles* files = find_client(map, client);
  return files != nullptr && choice.chosen(*files) && shows_product_traces(*files);
}

}  // namespace

bool tool_installed(std::string_view client, const ToolEnvironment& env) {
  return installed_under(client, env, client_file_map(), ClientChoice::load());
}

// Goes over the text twice: parse_client_list checks it and expands the keys, then the loop finds
// which tools were named outright. Only tools that `all` alone brought in may be dropped. With
// just Claude installed, "all,grok" keeps claude and grok and leaves out codex, opencode, hermes
// and openclaw.
std::expected<ToolList, std::string> parse_tool_list(std::string_view text) {
  auto keys = parse_client_list(text);
  if (!keys) return std::unexpected(std::move(keys).error());
  std::vector<std::string> named;
  bool all = false;
  for (std::size_t start = 0; start <= text.size();) {
    // The last piece has no comma after it, so the end of the text stands in. Then start becomes
    // size + 1 and the loop ends; empty text or a trailing comma gives one empty piece, which is
    // skipped.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    if (piece == "all" || piece == "both") {
      all = true;
    } else if (!piece.empty()) {
      named.emplace_back(piece);
    }
    start = comma + 1;
  }
  ToolList out;
  // Without `all` nothing is looked up on the machine, and a tool named by key is kept whether or
  // not it is installed.
  if (all) {
    const ToolEnvironment env = tool_environment(home_dir());
    const std::vector<ClientFiles> map = client_file_map();
    const ClientChoice choice = ClientChoice::load();
    for (const std::string_view key : kClientKeys) {
      if (!contains_key(named, key) && !installed_under(key, env, map, choice)) out.left_out.emplace_back(key);
    }
  }
  for (std::string& key : *keys) {
    if (!contains_key(out.left_out, key)) out.keys.push_back(std::move(key));
  }
  return out;
}

std::string left_out_not_installed_line(std::string_view flag, std::span<const std::string> left_out) {
  std::string names;
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    // The last name is joined with " and ", the others with a comma: three tools read "A, B and
    // C", two read "A and B", and a single one has no separator.
    if (i > 0) names += i + 1 == left_out.size() ? " and " : ", ";
    names += client_display_name(left_out[i]);
  }
  return fmt::format("{} all left out {}: not installed on this machine", flag, names);
}

}  // namespace qm
