// The installer summary.
#include "core/clients/surfaces/client_installer.hpp"

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"

namespace qm {

namespace {

// Appends to a string the report a user reads after coding tools were set up. A run with no
// selected tool ends after a single sentence; otherwise a header is followed by one section for
// each selected tool in the file map. The header repeats the caller's order of tools, while the
// sections follow the order of the map. The committed plan is consulted to tell a created file
// from an edited one and to carry its notices over, so it must be the plan of this same run. Tool
// configurations are read again for the integration line.
std::string_view installer_display_name(std::string_view key) {
  if (key == "claude") return "Claude Code";
  if (key == "codex") return "Codex";
  if (key == "grok") return "Grok Build";
  if (key == "opencode") return "opencode";
  if (key == "hermes") return "Hermes";
  return "OpenClaw";
}

// Whether the plan created the file (it did not exist before).
bool plan_created(std::span<const PlannedFileChange> changes, const std::string& path) {
  for (const auto& change : changes) {
    if (same_path_lexically(change.path, path) && !change.before) return true;
  }
  // A path the plan never touched counts as not created, so its step gets the "updated" or
  // "configured" wording.
  return false;
}

// What the plan's change of `path` says beyond its label (a value of the
// user's it turns on), as the plan names it.
std::string change_notice(std::span<const PlannedFileChange> changes, const std::string& path) {
  // The first non-empty notice wins when several changes hit one path.
  for (const auto& change : changes) {
    if (same_path_lexically(change.path, path) && !change.notice.empty()) return change.notice;
  }
  return {};
}

// For "hermes", a created file gives "write Hermes MCP config -> PATH" and an existing one
// "updated Hermes MCP URL in PATH". Codex has one wording for both, so `created` does not matter
// there.
std::string step_text(std::string_view key, bool created, const std::string& path) {
  const std::string shown = lossy_utf8(path);
  if (key == "codex") return fmt::format("configured Codex QM MCP in {}", shown);
  if (key == "claude") {
    return created ? fmt::format("write Claude MCP config -> {}", shown)
                   : fmt::format("updated Claude MCP URL in {}", shown);
  }
  if (key == "grok") {
    return created ? fmt::format("write Grok MCP config -> {}", shown)
                   : fmt::format("configured Grok QM MCP in {}", shown);
  }
  // Any key not matched so far is labelled OpenClaw, the same fallback as in
  // `installer_display_name`; a new tool has to be added in both.
  const std::string_view label = key == "opencode" ? "opencode" : key == "hermes" ? "Hermes" : "OpenClaw";
  return created ? fmt::format("write {} MCP config -> {}", label, shown)
                 : fmt::format("updated {} MCP URL in {}", label, shown);
}

}  // namespace

void run_client_installer(std::string& out, std::span<const std::string> selected, std::string_view server_url,
                          bool details, std::span<const PlannedFileChange> changes) {
  if (selected.empty()) {
    // No tool to report on; that nothing was written is said only when true
    // (a run may have removed Quillmesh from tools left out).
    out += changes.empty()
               ? "No coding tool is set up for Quillmesh; no tool's files were changed (choose tools with 'quillmesh "
                 "setup apply --clients <list>').\n"
               : "No coding tool is set up for Quillmesh now (choose tools with 'quillmesh setup apply --clients "
                 "<list>').\n";
    return;
  }
  const std::vector<ClientFiles> map = client_file_map();
  bool integrations = false;
  for (const ClientFiles& client : map) {
    // The selection is tested first, so the configuration of a tool left out is not read. One hit
    // is enough, because the header has a single line for all tools together.
    if (contains_key(selected, client.name) && optional_integration_status(client)) {
      integrations = true;
      break;
    }
  }
  std::string clients;
  for (const std::string& key : selected) {
    if (!clients.empty()) clients += ' ';
    clients += key;
  }
  out += "Quillmesh devkit installer\n";
  out += fmt::format("  OS:                {}\n", "Linux");
  out += fmt::format("  QM MCP URL:        {}\n", server_url);
  out += fmt::format("  clients:           {}\n", clients);
  out += fmt::format("  Linear / GitHub:   {}\n",
                     integrations ? "manually configured (not changed)" : "not configured (Quillmesh-only by design)");
  out += "  docs ref:          halvorn-labs/quill-mesh-devkit @ main\n";
  out += "\n";
  for (const ClientFiles& client : map) {
    // A selected key the map does not know still shows in the clients line above but gets no
    // section.
    if (!contains_key(selected, client.name)) continue;
    out += fmt::format("{}:\n", installer_display_name(client.name));
    // A tool that keeps the user's own entry got nothing of Quillmesh's: the
    // line says so, and names no skill, hook or guidance as installed.
    if (const std::optional<std::string> own = kept_by_user(client, server_url)) {
      // An empty string inside a set optional means the user's entry has no URL; an unset optional
      // means no such entry was kept.
      const std::string at = own->empty() ? std::string("without a URL") : fmt::format("at {}", lossy_utf8(*own));
      out +=
          fmt::format("  kept the manually configured quill-mesh MCP entry ({}) in {}; Quillmesh does not connect {}\n",
                      at, lossy_utf8(client.config_path), installer_display_name(client.name));
      continue;
    }
    // Only the skill, picker and hook lines depend on `details`; the guidance and configuration
    // lines below are printed either way.
    if (details) {
      out += fmt::format("  install skill -> {}\n", lossy_utf8(client.skill_dir));
      const std::string_view picker_type =
          client.name == "codex" ? "/prompts:quillmesh-session-workspace" : "/quillmesh-session-workspace";
      // A picker directory is shown by the SKILL.md inside it, a command file by its own path; a
      // target of neither type prints no picker line.
      if (const auto* skill = std::get_if<PickerSkillDirectory>(&client.session_workspace)) {
        out += fmt::format("  install workspace picker -> {} (type {})\n",
                           lossy_utf8(join_path(skill->path, "SKILL.md")), picker_type);
      } else if (const auto* command = std::get_if<PickerCommandFile>(&client.session_workspace)) {
        out += fmt::format("  install workspace picker -> {} (type {})\n", lossy_utf8(command->path), picker_type);
      }
      if (client.hooks) out += fmt::format("  install wake session hook -> {}\n", lossy_utf8(client.hooks->path));
    }
    const std::string step = step_text(client.name, plan_created(changes, client.config_path), client.config_path);
    // The notice follows the step with no separator, so it has to bring its own leading space or
    // punctuation.
    out += fmt::format("  updated managed QM block in {}\n  {}{}\n", lossy_utf8(client.guidance_path), step,
                       change_notice(changes, client.config_path));
    // Reached only when Quillmesh's entry is in use: a kept user entry has already left the loop,
    // so no login is suggested for it.
    if (client.name == "openclaw") {
      out += "  next: authorize OpenClaw against Quillmesh with `openclaw mcp login quill-mesh`\n";
    }
  }
}

}  // namespace qm
