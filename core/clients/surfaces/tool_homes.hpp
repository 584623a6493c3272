// The directories of the coding tools that users can move with the tools' own
// environment variables (Codex, Hermes, OpenCode, OpenClaw). Each call reads
// the environment afresh; nothing is created, checked or reported.
#pragma once

#include <string>

namespace qm {

// `CODEX_HOME` when set and not empty, used as it stands; else `<home>/.codex`.
[[nodiscard]] std::string codex_home_dir();

// `HERMES_HOME` trimmed when valid UTF-8 and not blank; else `<home>/.hermes`.
[[nodiscard]] std::string hermes_home_dir();

// `OPENCODE_CONFIG_DIR` without its trailing "/" when valid UTF-8 and something
// is left; else `<XDG_CONFIG_HOME>/opencode`; else `<home>/.config/opencode`.
[[nodiscard]] std::string opencode_config_dir();

// `OPENCLAW_STATE_DIR` trimmed when valid UTF-8 and not blank; else `<home>/.openclaw`.
[[nodiscard]] std::string openclaw_state_dir();

// `OPENCLAW_CONFIG_PATH` trimmed when valid UTF-8 and not blank; else
// `openclaw.json` in `openclaw_state_dir()`.
[[nodiscard]] std::string openclaw_config_path();

// `agents.defaults.workspace` of the OpenClaw configuration file, trimmed,
// with a leading "~/" replaced by the home directory; `<state>/workspace`
// when the file, the setting or its text is missing or unusable.
[[nodiscard]] std::string openclaw_workspace_dir();

}  // namespace qm
