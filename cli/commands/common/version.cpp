// The version command.
#include "cli/commands/common/version.hpp"
#include "cli/commands/common/json_output.hpp"

#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

// Prints the program version as one line of text or as a JSON record with the build and the
// installation owner. The flag rows pass no words on, so they give the text line.
std::string build_identifier() { return this_toolkit_build().build_sha; }

std::string version_info() {
  const std::string state_dir = state_dir_or_dot();
  const std::string running = running_program_path().value_or(std::string());
  auto record = read_installation_record(state_dir);
  // The outer test is for a failed read, the inner one for a record that exists. A failed read
  // answers "unknown" at once; the layout is examined only when the read worked and found no
  // record.
  if (!record) return "unknown";
  if (*record) return std::string(install_owner_text((*record)->owner));
  if (infer_standalone_installation(state_dir, running, build_identifier())) return "standalone";
  return "unknown";
}

CommandOutput cmd_version(const std::vector<std::string_view>& words) {
  // Looked up before the loop so that a refusal takes the JSON form wherever the flag stands, as
  // in "version foo --json".
  const bool json = has_word(words, "--json");
  for (const auto word : words) {
    if (word == "--json") continue;
    std::string message = "error: unknown flag for version: ";
    message += word;
    message += '\n';
    CommandOutput error = usage_error(std::move(message));
    return json ? json_error_output(error) : error;
  }
  if (!json) {
    std::string line = "quillmesh (Quillmesh bridge) ";
    line += kProgramVersion;
    line += '\n';
    return CommandOutput{.stdout_text = std::move(line), .stderr_text = {}, .exit_code = 0};
  }
  // Read once and written under both build keys, so the two cannot differ within a record.
  const std::string build = build_identifier();
  json::Object record;
  record.push_back("version", kProgramVersion);
  record.push_back("source", "Local Quillmesh CLI / devkit");
  record.push_back("build", build);
  record.push_back("build_sha", build);
  // This time comes from the connection manifest, not from the program or the owner record.
  record.push_back("last_updated_at", read_json_string(connection_manifest_path(), "devkit_updated_at"));
  record.push_back("installation_owner", version_info());
  return CommandOutput{.stdout_text = to_pretty_json_line(record), .stderr_text = {}, .exit_code = 0};
}

std::optional<CommandOutput> handle_version(const CommandCall& call) { return cmd_version(call.rest(1)); }

std::optional<CommandOutput> handle_version_flag(const CommandCall&) { return cmd_version({}); }

}  // namespace qm::cli
