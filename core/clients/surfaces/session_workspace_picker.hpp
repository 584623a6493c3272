// The session-workspace picker: a small skill or slash command that points
// the current agent session at another workspace without touching any
// configuration, and the plans that write and remove its one file.
#pragma once

#include <string>
#include <string_view>

#include "core/clients/client_files.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// The picker as a skill ("SKILL.md" of a skill folder).
[[nodiscard]] std::string session_workspace_skill_text();
// The picker as a slash-command file.
[[nodiscard]] std::string session_workspace_command_text();

// The one file of a picker: its directory, file name and text.
struct PickerFileSet {
  std::string directory;
  std::string file_name;
  std::string text;
};

// The file of `picker`: "SKILL.md" with the skill form inside a skill folder,
// or the command file itself with the command form; none for `NoPicker`.
[[nodiscard]] std::optional<PickerFileSet> session_workspace_command_files(const SessionWorkspacePicker& picker);

// Plans the write of the client's picker file (nothing without a picker).
[[nodiscard]] ClientConfigResult<void> write_session_workspace_files(ConfigPlan& plan, const ClientFiles& client);

// Plans the removal of the client's picker file only; the folder stays.
[[nodiscard]] ClientConfigResult<void> plan_session_workspace_removal(ConfigPlan& plan, const ClientFiles& client);

}  // namespace qm
