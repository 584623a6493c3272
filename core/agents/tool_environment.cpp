/*
 * Fills a ToolEnvironment from environment variables, with directories under the given home as
 * fallbacks for the tools' own folders; pnpm_home and the two app data entries have no fallback.
 */
#include "core/agents/tool_environment.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"

namespace qm {

ToolEnvironment tool_environment(const std::string& home) {
  ToolEnvironment env;
  // The variable replaces both default directories instead of adding to them, and its whole value
  // is taken as one directory.
  if (auto dir = non_empty_utf8_var("QM_TRAY_APPLICATIONS_DIR")) {
    env.application_dirs = {*dir};
  } else {
    env.application_dirs = {"/Applications", join_path(home, "Applications")};
  }
  env.home = home;
  if (auto path = env_var("PATH")) env.path_dirs = split_path_variable(*path, false);
  env.codex_home = non_empty_utf8_var("CODEX_HOME").value_or(join_path(home, ".codex"));
  env.hermes_home = trimmed_utf8_var("HERMES_HOME").value_or(join_path(home, ".hermes"));
  env.openclaw_state_dir = trimmed_utf8_var("OPENCLAW_STATE_DIR").value_or(join_path(home, ".openclaw"));
  env.pnpm_home = non_empty_var("PNPM_HOME");
  env.appdata = non_empty_var("APPDATA");
  env.local_appdata = non_empty_var("LOCALAPPDATA");
  env.platform = Platform::linux_os;
  return env;
}

}  // namespace qm
