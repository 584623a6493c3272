// Setting a coding tool up for the service: the managed guidance block, the
// product's MCP entry, the built-in skill bundle, the session-workspace picker
// and the session hooks, all planned together into one plan.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/clients/client_files.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// The guidance text for the server `server_url` ("__URL__" of the template
// replaced once per occurrence).
[[nodiscard]] std::string guidance_text(std::string_view server_url);

// The installed-skills section of Codex's guidance block: one line for each
// registry skill installed into Codex (its provenance records in the state
// directory, slugs in byte order); empty when there is none.
[[nodiscard]] std::string codex_installed_skills_section();

// The managed guidance block of `client` for `server_url`, as every writer of
// it plans it: the guidance text, followed for Codex by the installed-skills
// section, so that setup, sign-in, the switch and the skills commands agree.
[[nodiscard]] std::string client_guidance_text(std::string_view client, std::string_view server_url);

// Plans the setup of every selected client, in map order, then (when the
// connection manifest points at `server_url`) the manifest's workspace header.
[[nodiscard]] ClientConfigResult<void> plan_client_setup_edits(ConfigPlan& plan, std::span<const std::string> selected,
                                                               std::string_view server_url);

// Moves each selected client's entry to `server_url` and rewrites its guidance block.
[[nodiscard]] ClientConfigResult<void> refresh_guidance_blocks(ConfigPlan& plan, std::span<const std::string> selected,
                                                               std::string_view server_url);

// Whether the client's `quill-mesh` entry for `server_url` is there but
// holds no credential (Hermes: its bearer mode with the `.env` key set);
// false without such an entry and for OpenClaw, whose entries carry none.
[[nodiscard]] bool client_entry_lacks_credential(const ClientFiles& client, std::string_view server_url);

// Whether the client's configuration already holds a Linear or GitHub MCP entry.
[[nodiscard]] bool optional_integration_status(const ClientFiles& client);

}  // namespace qm
