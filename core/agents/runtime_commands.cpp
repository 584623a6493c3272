// Texts and JSON forms of the agent runtime commands.
#include "core/agents/runtime_commands.hpp"

#include <cerrno>

#include "core/base/fs/paths.hpp"

namespace qm {

std::string runtime_enable_command_hint(std::string_view runtime_label, std::string_view directory) {
  std::string out = "quillmesh agent runtime enable ";
  out += runtime_label;
  out += " --working-directory '";
  for (const char c : lossy_utf8(directory)) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

json::Object runtime_entry_to_json(const RuntimeEntry& entry) { return record::to_json(entry); }

std::string_view registry_origin_label(StateDirSource source) {
  switch (source) {
    case StateDirSource::platform_default:
      return "platform_default";
    case StateDirSource::appdata_variable:
      return "app_data_environment";
    case StateDirSource::home_fallback:
      return "home_fallback";
    case StateDirSource::unix_home_layout:
      return "legacy_home";
    case StateDirSource::account_home:
      return "account_home";
    case StateDirSource::other_profile:
      return "other_account";
  }
  return "platform_default";
}

IoResult<json::Array> registry_locations_to_json(const std::vector<RegistryLocation>& locations) {
  json::Array out;
  out.reserve(locations.size());
  for (const RegistryLocation& location : locations) {
    if (!json::is_valid_utf8(location.path)) {
      return std::unexpected(
          IoError::with_message(EILSEQ, "registry path is not valid UTF-8: " + lossy_utf8(location.path)));
    }
    json::Array labels;
    for (const std::string& label : location.enabled_runtimes) {
      if (!json::is_valid_utf8(label)) {
        return std::unexpected(IoError::with_message(EILSEQ, "runtime label is not valid UTF-8: " + lossy_utf8(label)));
      }
      labels.emplace_back(label);
    }
    json::Object object;
    object.push_back("path", location.path);
    object.push_back("origin", registry_origin_label(location.origin));
    object.push_back("enabled_runtimes", std::move(labels));
    out.emplace_back(std::move(object));
  }
  return out;
}

std::vector<DetectedRuntime> unregistered_runtimes(const std::string& state_dir, const std::vector<std::string>& dirs) {
  const RuntimeRegistry registry = load_runtime_registry_or_empty(join_path(state_dir, kRuntimeRegistryFileName));
  std::vector<DetectedRuntime> out;
  for (DetectedRuntime& candidate : collect_known_runtimes(dirs, registry.runtimes)) {
    if (!candidate.registered) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<DetectedRuntime> unregistered_runtimes_on_path(const std::string& state_dir) {
  return unregistered_runtimes(state_dir, path_directories());
}

}  // namespace qm
