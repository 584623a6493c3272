// The session-workspace picker texts and their planned write and removal.
#include "core/clients/surfaces/session_workspace_picker.hpp"

#include <array>

#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/skill_plans.hpp"

namespace qm {

namespace {

// Builds the workspace picker as text and plans the single file that carries it. A front matter
// block, one for the skill form and one for the command form, is joined to a body that both forms
// share. `session_workspace_command_files` turns the client's picker variant into a directory, a
// file name and a text. The write and the removal both go through it, so they aim at the same path
// as long as the client's picker stays the same. Without a picker both return success and leave
// the plan untouched.
constexpr std::string_view kSkillFrontMatter = R"(---
name: quillmesh-session-workspace
description: Select the Quillmesh workspace for this session. Use when the user asks to switch, change, pick, list, or show the Quillmesh workspace.
user-invocable: true
---
)";

// The `---` stands directly after the opening parenthesis so that it is the very first line of the
// file. A line break there would push the front matter off the first line, where front matter has
// to start. This form has no `name` key; it has an argument hint instead, which matches step 4 of
// the body, where the workspace may come from the command's arguments.
constexpr std::string_view kCommandFrontMatter = R"(---
description: Select the Quillmesh workspace for this session
argument-hint: [workspace-slug-or-id]
---
)";

// The literal starts with a line break. The front matter already ends with one after its closing
// `---`, so joining the two leaves one empty line before the heading. The raw string has no
// delimiter word, so a closing parenthesis directly followed by a double quote inside the text
// would end it early. The text must also suit both forms, since the skill and the command receive
// it unchanged.
constexpr std::string_view kBody = R"(
# Select the Quillmesh workspace for this session

Use this to work in a different Quillmesh workspace for the rest of this
session. The selection lives in this conversation only: it changes no client
configuration, no other session and not the workspace that the `quillmesh`
command-line program has selected. No reconnect is needed.

## How the selection works

Every workspace-sensitive `quillmesh_*` MCP tool accepts an optional
`workspace` argument, a workspace id or slug. The server resolves it against
the workspaces this credential can access and denies every other one. Passing
the selector on each call is what scopes the selection to this session.

## Steps

1. Call `quillmesh_get_workspace_info`. It returns the active workspace and
   every workspace this credential can access.
2. If that tool is missing, the `quill-mesh` MCP server is not connected: tell
   the user to connect it, and stop.
3. If there is only one workspace, say so and stop.
4. Use the workspace named in the command's arguments. Without one, show the
   list with the active workspace marked and ask which to use.
5. Match the choice by id or slug. When nothing matches, say that this
   credential cannot access that workspace, and stop.
6. For the rest of this session pass `workspace: "<slug>"` on every
   `quillmesh_*` tool call.
7. Confirm the selection: name the workspace and say that only this session
   is affected.

## Limits

- It needs a credential with access to more than one workspace.
- The `workspace` argument applies to tool calls only; MCP resources (for
  example `document://` reads) keep the connection-level workspace.
- A new session starts at the connection-level workspace again. This is the
  intended behavior.
- Report a `workspace_forbidden` error to the user exactly as the server
  reports it.

## Rules

- Do not run `quillmesh workspace use`: it switches the workspace for every
  installed client on this machine. For a machine-wide switch, tell the user to
  run "quillmesh workspace use <slug-or-id>" in a terminal and reconnect the
  clients.
- Do not run `quillmesh login`: authentication is a human decision.
- Do not guess a workspace; ask when the choice is not explicit.
)";

}  // namespace

// Both parts are made into `std::string` first because two string views cannot be joined with `+`.
// The caller gets its own copy and may move from it.
std::string session_workspace_skill_text() { return std::string(kSkillFrontMatter) + std::string(kBody); }

std::string session_workspace_command_text() { return std::string(kCommandFrontMatter) + std::string(kBody); }

// Checks the alternatives of the variant in turn and builds the text anew on each call, so the
// result owns its three strings and does not refer back to `picker`.
std::optional<PickerFileSet> session_workspace_command_files(const SessionWorkspacePicker& picker) {
  // `get_if` gives null when the variant holds another alternative, so a mismatch moves on to the
  // next check instead of throwing.
  if (const auto* skill = std::get_if<PickerSkillDirectory>(&picker)) {
    return PickerFileSet{skill->path, "SKILL.md", session_workspace_skill_text()};
  }
  if (const auto* command = std::get_if<PickerCommandFile>(&picker)) {
    // A command picker holds the path of a file, while a skill picker holds the path of a folder.
    // The path is therefore split here: `/c/pick.md` becomes the directory `/c` and the name
    // `pick.md`.
    std::string name(file_name(command->path));
    // An empty name or one that is not UTF-8 is replaced before it reaches the skill file plans.
    // Only the name changes: the directory is still the parent of the configured path, and the
    // text is still the command form.
    if (name.empty() || utf8_error_text(name)) name = "SKILL.md";
    return PickerFileSet{parent_path(command->path), std::move(name), session_workspace_command_text()};
  }
  // An empty result means that there is nothing to manage, not that something failed; both callers
  // below turn it into success.
  return std::nullopt;
}

ClientConfigResult<void> write_session_workspace_files(ConfigPlan& plan, const ClientFiles& client) {
  auto files = session_workspace_command_files(client.session_workspace);
  if (!files) return {};
  // Only the text is moved out, which saves a copy of the whole body. The name is copied, and
  // `files->directory` must stay intact because the next line still reads it.
  const std::array<SkillFile, 1> one{SkillFile{files->file_name, std::move(files->text)}};
  return plan_skill_file_write(plan, files->directory, one);
}

// Derives the target in the same way as the write, so a rule changed in
// `session_workspace_command_files`, such as the fallback name, applies to both. The text is built
// here too, but it is dropped unused.
ClientConfigResult<void> plan_session_workspace_removal(ConfigPlan& plan, const ClientFiles& client) {
  auto files = session_workspace_command_files(client.session_workspace);
  if (!files) return {};
  // The removal is given names, not contents, so the text currently on disk is not compared here
  // with the text this program would write.
  const std::array<std::string, 1> one{files->file_name};
  return plan_skill_file_removals(plan, files->directory, one);
}

}  // namespace qm
