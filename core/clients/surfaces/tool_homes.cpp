// The coding tools' movable directories.
#include "core/clients/surfaces/tool_homes.hpp"

#include <optional>
#include <string_view>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/state/state_files.hpp"

namespace qm {

std::string codex_home_dir() {
  if (auto value = non_empty_var("CODEX_HOME")) return *value;
  return join_path(home_dir(), ".codex");
}

std::string hermes_home_dir() {
  if (auto value = trimmed_utf8_var("HERMES_HOME")) return *value;
  return join_path(home_dir(), ".hermes");
}

std::string opencode_config_dir() {
  if (auto value = non_empty_utf8_var("OPENCODE_CONFIG_DIR")) {
    // Strips every trailing slash, so "/x/cfg//" becomes "/x/cfg". When nothing remains, control
    // falls through to XDG_CONFIG_HOME as if the variable were unset.
    std::string dir = std::move(*value);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    // "/" alone would leave nothing; it counts as unset rather than naming the root.
    if (!dir.empty()) return dir;
  }
  if (auto xdg = non_empty_utf8_var("XDG_CONFIG_HOME")) return join_path(*xdg, "opencode");
  return join_path(home_dir(), ".config/opencode");
}

std::string openclaw_state_dir() {
  if (auto value = trimmed_utf8_var("OPENCLAW_STATE_DIR")) return *value;
  return join_path(home_dir(), ".openclaw");
}

// Without its own variable the file follows the state directory, so setting OPENCLAW_STATE_DIR
// moves both.
std::string openclaw_config_path() {
  if (auto value = trimmed_utf8_var("OPENCLAW_CONFIG_PATH")) return *value;
  return join_path(openclaw_state_dir(), "openclaw.json");
}

namespace {

// The trimmed `agents.defaults.workspace` string of the OpenClaw file, when usable.
std::optional<std::string> configured_openclaw_workspace() {
  auto text = read_file(openclaw_config_path());
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  // Points into doc and moves down one level per key, so doc must stay alive and unchanged until
  // the string has been copied out.
  const json::Value* node = &*doc;
  for (std::string_view key : {"agents", "defaults", "workspace"}) {
    // A scalar or array on the way down ends the search before as_object() is called on it.
    if (!node->is_object()) return std::nullopt;
    node = node->as_object().find(key);
    if (node == nullptr) return std::nullopt;
  }
  if (!node->is_string()) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(node->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string openclaw_workspace_dir() {
  if (auto workspace = configured_openclaw_workspace()) {
    // Only a leading "~/" is expanded: with home /home/u, "~/claw" becomes /home/u/claw, while "~"
    // alone or "~bob/claw" is returned as it stands.
    if (workspace->starts_with("~/")) return join_path(home_dir(), std::string_view(*workspace).substr(2));
    return *workspace;
  }
  // The fallback sits under the state directory even when OPENCLAW_CONFIG_PATH puts the
  // configuration file elsewhere.
  return join_path(openclaw_state_dir(), "workspace");
}

}  // namespace qm
