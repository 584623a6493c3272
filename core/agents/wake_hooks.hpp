// The product's lifecycle hooks in a coding tool's JSON hook file (Claude
// Code `settings.json`, Codex `hooks.json`): `hooks` maps an event name to a
// list of hook groups. Install adds the product's group to each event that
// lacks one; removal drops only groups made wholly of the product's hooks.
// Both rewrite the whole file in the pretty JSON form.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

// An event to hook, with the matcher written on install (ignored on removal).
struct WakeHookEvent {
  std::string name;
  std::optional<std::string> matcher;
};

// The label with which setup plans the install result.
inline constexpr std::string_view kInstallWakeHooksLabel = "install Quillmesh wake session hooks";

// "quillmesh agent hook-event --runtime <runtime_label>".
[[nodiscard]] std::string wake_hook_command(std::string_view runtime_label);

// The events setup hooks for `runtime_label`: for "claude-code" and "codex"
// `PostToolUse` (matcher ".*quillmesh_.*"), `SessionStart`, `SessionEnd`,
// `UserPromptSubmit` and `Stop`; for any other runtime `PostToolUse` alone.
[[nodiscard]] std::vector<WakeHookEvent> wake_hook_events(std::string_view runtime_label);

// The hook file `text` (absent: no file) with a group running `command` added
// to every event of `events` that has none; nothing when no event needed one;
// or a message when the file's shape is not the hook layout.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> plan_wake_hooks_install(
    std::optional<std::string_view> text, std::string_view command, std::span<const WakeHookEvent> events);

// Plans the removal of the groups of `events` in the hook file `path` whose
// hooks all run `command`. Returns whether a removal was planned.
[[nodiscard]] ClientConfigResult<bool> plan_wake_hook_removal(ConfigPlan& plan, const std::string& path,
                                                              std::string_view command,
                                                              std::span<const WakeHookEvent> events);

}  // namespace qm
