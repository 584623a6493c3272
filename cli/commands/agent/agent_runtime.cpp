// The agent runtime commands.
#include "cli/commands/agent/agent_runtime.hpp"

#include <optional>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "core/agents/registry_divergence.hpp"
#include "core/agents/runtime_commands.hpp"
#include "core/agents/runtime_launch.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm::cli {
namespace {

// Answers the four verbs of `agent runtime` on one registry file in the state directory.
// cmd_agent_runtime checks the words and hands over to one function per verb. `list` and
// `discover` read the registry and build a JSON document. `enable` and `disable` load it first to
// refuse early, then change it through update_runtime_registry; their callbacks look things up
// again, because the registry they are handed may differ from the one loaded before.
constexpr std::string_view kUsage =
    "usage: quillmesh agent runtime <list [--json] | discover [--json] | enable <runtime> --working-directory <path> "
    "[--command <template>] [--json] | disable <runtime> [--json]>\n";

CommandOutput failure(std::string message, std::int32_t code = 1) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = code};
}

CommandOutput success(std::string text) {
  return CommandOutput{.stdout_text = std::move(text), .stderr_text = {}, .exit_code = 0};
}

// A value that JSON cannot carry ends the command with one line naming it.
CommandOutput not_utf8(std::string_view what, std::string_view value) {
  // The value goes through lossy_utf8 because its raw bytes are what failed the check.
  return failure(
      fmt::format("error: {} is not valid UTF-8 and cannot be written as JSON: {}\n", what, lossy_utf8(value)));
}

std::string registry_path(const std::string& state_dir) { return join_path(state_dir, kRuntimeRegistryFileName); }

json::Object launch_status_to_json(const RuntimeLaunchStatus& status) {
  json::Object out;
  out.push_back("runtime_label", status.runtime_label);
  out.push_back("launch_command_template", status.launch_command_template);
  // Always present, as null when unset, whereas `missing_program` below appears only for a runtime
  // that cannot be launched and whose check named a program.
  out.push_back("working_directory",
                status.working_directory ? json::Value(*status.working_directory) : json::Value(nullptr));
  out.push_back("enabled", status.enabled);
  out.push_back("launchable", status.launchable);
  if (!status.launchable && status.missing_program) out.push_back("missing_program", *status.missing_program);
  return out;
}

// The document that `enable` and `disable` give with `--json`: a single entry under `runtime`,
// where `list` has an array under `runtimes`.
std::string entry_document(const RuntimeEntry& entry) {
  json::Object doc;
  doc.push_back("schema", 1);
  doc.push_back("runtime", runtime_entry_to_json(entry));
  return to_pretty_json_line(json::Value(std::move(doc)));
}

struct EnableOptions {
  std::string runtime;
  std::optional<std::string> command;
  std::string working_directory;
  bool json = false;
};

// Reads the words from the verb on; nullopt stands for every usage error, so the caller prints the
// usage line and never learns which word was wrong. When a flag is repeated, the last value wins.
std::optional<EnableOptions> parse_enable(const std::vector<std::string_view>& words) {
  if (words.size() < 3 || words[1].empty()) return std::nullopt;
  EnableOptions options;
  options.runtime = std::string(words[1]);
  std::optional<std::string> directory;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--json") {
      options.json = true;
      continue;
    }
    if (word != "--command" && word != "--working-directory") return std::nullopt;
    if (i + 1 >= words.size() || words[i + 1].empty()) return std::nullopt;
    // The pre-increment consumes the value so that the loop does not read it as a flag: for
    // `enable codex --working-directory /w`, i goes from 2 to 3 here and the loop ends at 4.
    const std::string value(words[++i]);
    if (word == "--command") {
      options.command = value;
    } else {
      directory = value;
    }
  }
  // The directory is required on every `enable`, also for a runtime already registered; only the
  // template can be filled in from elsewhere.
  if (!directory) return std::nullopt;
  options.working_directory = std::move(*directory);
  return options;
}

// The template `enable` would store: the given one, the stored one, the default.
std::optional<std::string> enable_template(const EnableOptions& options, const RuntimeRegistry& registry) {
  if (options.command) return options.command;
  // Looked up before the default, so that a custom template survives a later `enable` without
  // `--command`.
  if (const RuntimeEntry* entry = find_runtime_entry(registry.runtimes, options.runtime)) {
    return entry->launch_command_template;
  }
  if (const auto fallback = runtime_launch_template(options.runtime)) return std::string(*fallback);
  return std::nullopt;
}

CommandOutput run_enable(const EnableOptions& options, const std::string& state_dir) {
  const std::string path = registry_path(state_dir);
  // An unreadable registry is refused rather than replaced: it may hold
  // entries that another version of this program wrote.
  const auto current = load_runtime_registry(path);
  if (!current) return failure("error: could not read runtime registry.\n");
  // Checked before the update, so a runtime with no template from any source ends with code 2 and
  // leaves the registry unwritten.
  if (!enable_template(options, *current)) {
    return failure(
        fmt::format("error: runtime '{}' has no default command; use --command <template>.\n", options.runtime), 2);
  }
  const auto saved = update_runtime_registry(path, [&](RuntimeRegistry& registry) {
    // Worked out again from the registry being changed, so that a template stored since the load
    // above is the one kept.
    const std::string launch = enable_template(options, registry).value_or(std::string());
    enable_runtime_entry(registry, options.runtime, launch, options.working_directory);
  });
  if (!saved) return failure("error: could not write runtime registry.\n");
  // Taken from the saved registry and not from the options, so the JSON shows the entry as it was
  // stored.
  const RuntimeEntry* entry = find_runtime_entry(saved->runtimes, options.runtime);
  if (options.json && entry != nullptr) return success(entry_document(*entry));
  return success(fmt::format("Enabled runtime '{}' in {}.\n", options.runtime, options.working_directory));
}

CommandOutput run_disable(const std::string& runtime, bool json_flag, const std::string& state_dir) {
  const std::string path = registry_path(state_dir);
  const auto current = load_runtime_registry(path);
  if (!current) return failure("error: could not read runtime registry.\n");
  // Refuses an unknown runtime without starting an update. `found` repeats the test inside the
  // update, for an entry that went away between the two steps.
  if (find_runtime_entry(current->runtimes, runtime) == nullptr) {
    return failure(fmt::format("error: runtime '{}' is not registered.\n", runtime));
  }
  bool found = false;
  const auto saved = update_runtime_registry(
      path, [&](RuntimeRegistry& registry) { found = disable_runtime_entry(registry.runtimes, runtime); });
  if (!saved) return failure("error: could not write runtime registry.\n");
  const RuntimeEntry* entry = find_runtime_entry(saved->runtimes, runtime);
  if (!found || entry == nullptr) return failure(fmt::format("error: runtime '{}' is not registered.\n", runtime));
  if (json_flag) return success(entry_document(*entry));
  return success(fmt::format("Disabled runtime '{}'.\n", runtime));
}

}  // namespace

std::string_view agent_runtime_usage() { return kUsage; }

CommandOutput runtime_registry_status(const std::string& state_dir, const std::vector<std::string>& dirs) {
  const auto check = check_runtime_registry(registry_path(state_dir), dirs);
  if (!check) return failure("error: could not read runtime registry.\n");
  // `state_dir` goes into the document as it is, so it is checked before the other locations are
  // scanned.
  if (!json::is_valid_utf8(state_dir)) return not_utf8("the state directory", state_dir);

  const StateDirEnv env = read_state_dir_env();
  // The scan wants a ResolvedStateDir; only the path is filled in, the rest keeps its defaults.
  ResolvedStateDir own;
  own.path = state_dir;
  const RuntimeRegistryDivergence divergence =
      scan_runtime_registry_locations(own, alternate_state_dirs(env, state_dir));
  std::vector<RegistryLocation> locations;
  locations.reserve(divergence.divergent_registries.size());
  for (const DivergentRegistry& divergent : divergence.divergent_registries) {
    locations.push_back(RegistryLocation{divergent.path, divergent.origin, divergent.enabled_runtimes});
  }
  // Can fail, and then the whole command fails: no document is written that silently lacks a
  // divergent registry.
  auto divergent_json = registry_locations_to_json(locations);
  if (!divergent_json) return failure("error: " + divergent_json.error().message + "\n");

  json::Array runtimes;
  runtimes.reserve(check->runtimes.size());
  for (const RuntimeLaunchStatus& status : check->runtimes) runtimes.emplace_back(launch_status_to_json(status));
  json::Object doc;
  doc.push_back("schema", check->schema);
  doc.push_back("runtimes", std::move(runtimes));
  doc.push_back("state_dir", state_dir);
  doc.push_back("divergent_registries", std::move(*divergent_json));
  return success(to_pretty_json_line(json::Value(std::move(doc))));
}

CommandOutput discover_runtime_candidates(const std::string& state_dir, const std::vector<std::string>& dirs) {
  // This load hands back a registry and no error, so discovery goes on where `list` would stop
  // with "could not read runtime registry".
  const RuntimeRegistry registry = load_runtime_registry_or_empty(registry_path(state_dir));
  json::Array candidates;
  for (const DetectedRuntime& found : collect_known_runtimes(dirs, registry.runtimes)) {
    // One path that is not UTF-8 ends the command, and the candidates gathered so far are dropped.
    if (!json::is_valid_utf8(found.executable_path)) return not_utf8("a program path", found.executable_path);
    json::Object candidate;
    candidate.push_back("runtime_label", found.runtime_label);
    candidate.push_back("launch_command_template", found.launch_command_template);
    candidate.push_back("executable_path", found.executable_path);
    candidate.push_back("registered", found.registered);
    candidates.emplace_back(std::move(candidate));
  }
  json::Object doc;
  doc.push_back("schema", 1);
  doc.push_back("candidates", std::move(candidates));
  return success(to_pretty_json_line(json::Value(std::move(doc))));
}

CommandOutput cmd_agent_runtime(const std::vector<std::string_view>& words, const std::string& state_dir) {
  const CommandOutput usage = usage_error(std::string(kUsage));
  if (words.empty()) return usage;
  const std::string_view verb = words[0];
  if (verb == "list" || verb == "discover") {
    if (words.size() == 2 && words[1] == "--json") {
      const std::vector<std::string> dirs = path_directories();
      return verb == "list" ? runtime_registry_status(state_dir, dirs) : discover_runtime_candidates(state_dir, dirs);
    }
    // A caller that asked for JSON gets the error through json_error_output too: `list x --json`
    // has three words, fails the test above and ends here with the flag found.
    return has_word(words, "--json") ? json_error_output(usage) : usage;
  }
  if (verb == "enable") {
    const auto options = parse_enable(words);
    if (!options) return usage;
    return run_enable(*options, state_dir);
  }
  if (verb == "disable") {
    // A leading '-' is refused, so `disable --json` is a usage error and not a runtime named
    // `--json`.
    if (words.size() < 2 || words.size() > 3 || words[1].empty() || words[1].starts_with('-')) return usage;
    if (words.size() == 3 && words[2] != "--json") return usage;
    // Three words can only mean that `--json` was given, as the line above refused any other third
    // word.
    return run_disable(std::string(words[1]), words.size() == 3, state_dir);
  }
  return usage;
}

}  // namespace qm::cli
