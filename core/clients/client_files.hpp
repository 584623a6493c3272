// The files of one coding tool that the setup layer hands to the client
// configuration planners.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/clients/client_kind.hpp"

namespace qm {

// Where a tool keeps its session-workspace picker: a skill directory whose
// `SKILL.md` is the picker, or a slash-command file.
struct PickerSkillDirectory {
  std::string path;
  friend bool operator==(const PickerSkillDirectory&, const PickerSkillDirectory&) = default;
};
struct PickerCommandFile {
  std::string path;
  friend bool operator==(const PickerCommandFile&, const PickerCommandFile&) = default;
};
// No picker for the tool.
struct NoPicker {
  friend bool operator==(const NoPicker&, const NoPicker&) = default;
};
using SessionWorkspacePicker = std::variant<NoPicker, PickerSkillDirectory, PickerCommandFile>;

// A hooks file of a tool and the runtime name its hook command reports.
struct HookTarget {
  std::string path;
  std::string runtime;
  friend bool operator==(const HookTarget&, const HookTarget&) = default;
};

// One coding tool's files, as the setup layer's client file map lists them.
struct ClientFiles {
  // The configuration file that holds the tool's MCP entry.
  std::string config_path;
  // The file that holds the managed guidance block (for example `AGENTS.md`).
  std::string guidance_path;
  // The directory of the tool's skill files.
  std::string skill_dir;
  // The tool.
  ClientKind kind = ClientKind::ClaudeCode;
  // The session-workspace picker of the tool.
  SessionWorkspacePicker session_workspace;
  // The session hooks file, where the tool's hooks are managed.
  std::optional<HookTarget> hooks;
  // The client key ("claude", "codex", ...).
  std::string name;
};

}  // namespace qm
