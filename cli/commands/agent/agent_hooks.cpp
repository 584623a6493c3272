// `agent hooks install`.
#include "cli/commands/agent/agent_hooks.hpp"

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"

namespace qm::cli {

CommandOutput install_agent_hooks(std::span<const std::string> args, std::span<const HookTarget> targets) {
  bool as_json = false;
  if (args.size() == 1 && args[0] == "--json") {
    as_json = true;
  } else if (!args.empty()) {
    return usage_error("usage: quillmesh agent hooks install [--json]\n");
  }

  struct Outcome {
    const HookTarget* target;
    std::expected<bool, std::string> installed;
  };
  std::vector<Outcome> outcomes;
  for (const HookTarget& target : targets) {
    const std::vector<WakeHookEvent> events = wake_hook_events(target.runtime);
    outcomes.push_back({&target, ensure_agent_hook(target.path, wake_hook_command(target.runtime), events)});
  }

  CommandOutput out;
  for (const Outcome& outcome : outcomes) {
    if (!outcome.installed) {
      out.stderr_text += fmt::format("error: {}: {} ({})\n", outcome.target->runtime, outcome.installed.error(),
                                     lossy_utf8(outcome.target->path));
    }
  }
  if (!out.stderr_text.empty()) {
    out.exit_code = 1;
    return out;
  }

  if (as_json) {
    json::Array hooks;
    for (const Outcome& outcome : outcomes) {
      hooks.emplace_back(json::Object{{"harness", outcome.target->runtime},
                                      {"path", lossy_utf8(outcome.target->path)},
                                      {"installed", *outcome.installed}});
    }
    out.stdout_text = json::write_pretty(json::Object{{"hooks", std::move(hooks)}}) + "\n";
    return out;
  }
  for (const Outcome& outcome : outcomes) {
    out.stdout_text += fmt::format("{}: {} hook in {}.\n", *outcome.installed ? "Installed" : "Already present",
                                   outcome.target->runtime, lossy_utf8(outcome.target->path));
  }
  return out;
}

}  // namespace qm::cli
