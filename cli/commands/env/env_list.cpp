/*
 * Builds the environment list once and keeps it in two forms: `add_row` appends a text line to
 * stdout and a matching struct to `rows`. Sources are read in order of precedence: the built-in
 * environments, the registry, then profiles found in the state directory. Text mode returns the
 * accumulated lines, while JSON mode renders `rows` at the end.
 */
#include "cli/commands/env/env_list.hpp"

#include <algorithm>
#include <string>

#include "cli/commands/common/json_output.hpp"
#include "core/auth/legacy_migration.hpp"
#include "core/base/json.hpp"
#include "core/environment_switch/env_list.hpp"
#include "core/environments/environment_naming.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"

namespace qm::cli {
namespace {

void add_row(std::vector<EnvironmentListing>& rows, std::string& out, std::string name, std::string url,
             const std::optional<std::string>& active) {
  // With no active name no row is marked. The comparison and the line need `name` and `url`
  // intact, so both come before the moves into `rows`.
  const bool selected = active && *active == name;
  std::string line = name + "\t" + url;
  if (selected) line += " (active)";
  push_quiet_line(out, line);
  rows.push_back({.name = std::move(name), .url = std::move(url), .selected = selected});
}

}  // namespace

CommandOutput cmd_env_list(const std::vector<std::string_view>& args) {
  const bool json_mode = std::ranges::find(args, std::string_view("--json")) != args.end();
  CommandOutput output;
  auto finish_error = [&](std::int32_t code) {
    output.exit_code = code;
    return json_mode ? json_error_output(output) : output;
  };
  // Stray words are refused as well as flags: `env list foo` exits with 2 before any state is
  // touched.
  if (auto unknown = std::ranges::find_if(args, [](std::string_view a) { return a != "--json"; });
      unknown != args.end()) {
    output.stderr_text = "error: unknown flag for env list: " + std::string(*unknown) + "\n";
    return finish_error(2);
  }
  if (!migrate_legacy_state(output.stdout_text, output.stderr_text, false)) return finish_error(1);

  auto pointer = load_active_environment_pointer();
  // A pointer that fails to load counts as no active environment, so the list is still shown,
  // without a mark.
  const std::optional<std::string> active = pointer ? *pointer : std::nullopt;

  std::vector<EnvironmentListing> rows;
  add_row(rows, output.stdout_text, "production", production_mcp_url(), active);
  if (staging_eligibility_status().eligible) add_row(rows, output.stdout_text, "staging", staging_mcp_url(), active);
  auto custom = listed_registry_entries();
  if (!custom) {
    qm::push_error_line(output.stderr_text, "malformed environment registry: " + custom.error().describe());
    return finish_error(2);
  }
  for (auto& entry : *custom)
    add_row(rows, output.stdout_text, std::move(entry.name), std::move(entry.mcp_url), active);
  // The profiles that `login --server <url>` creates are in no registry:
  // each one whose manifest names its server is listed last, by name, so that
  // every server signed in to on this machine can be chosen again.
  const std::string state = state_dir_or_current();
  for (const std::string& name : environment_profile_names(state)) {
    // "staging" is tested by name because its row is missing when this machine is not eligible; a
    // leftover staging profile would otherwise bring it back. For other names the earlier row
    // wins: a registry "dev" hides a profile "dev".
    if (name == "production" || name == "staging" ||
        std::ranges::any_of(rows, [&](const EnvironmentListing& row) { return row.name == name; })) {
      continue;
    }
    if (const auto manifest = environment_manifest_path(state, name)) {
      if (std::string url = environment_mcp_url(name, *manifest); !url.empty()) {
        add_row(rows, output.stdout_text, name, std::move(url), active);
      }
    }
  }

  if (json_mode) {
    json::Array profiles;
    for (const auto& row : rows) {
      profiles.emplace_back(json::Object{{"name", row.name}, {"url", row.url}, {"selected", row.selected}});
    }
    // Assignment, not appending: it drops the text rows and whatever the migration wrote to
    // stdout, leaving one JSON document.
    output.stdout_text = to_pretty_json_line(json::Object{{"profiles", std::move(profiles)}});
  }
  output.exit_code = 0;
  return output;
}

std::optional<CommandOutput> handle_env_list(const CommandCall& call) { return cmd_env_list(call.rest(2)); }

}  // namespace qm::cli
