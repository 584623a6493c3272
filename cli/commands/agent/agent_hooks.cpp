// `agent hooks install`.
#include "cli/commands/agent/agent_hooks.hpp"

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"

namespace qm::cli {

// Tries the hook on each target first, collects the outcomes, and only then reports them, as JSON
// or as plain lines. One failed target turns the whole report into error lines with exit code 1
// and empty standard output. Hooks written for the other targets stay in place, as nothing here
// undoes them.
CommandOutput install_agent_hooks(std::span<const std::string> args, std::span<const HookTarget> targets,
                                  std::span<const HookTarget> skipped, std::span<const HookTarget> kept) {
  bool as_json = false;
  // One `--json` is the only word accepted; even `--json --json` is a usage error, and it is given
  // before any hook is touched.
  if (args.size() == 1 && args[0] == "--json") {
    as_json = true;
  } else if (!args.empty()) {
    return usage_error("usage: quillmesh agent hooks install [--json]\n");
  }

  struct Outcome {
    // Points into the caller's `targets`, so an outcome must not outlive that span.
    const HookTarget* target;
    // True for a hook written now, false for one that was already there, otherwise the error text.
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
  // Past this return every outcome holds a value, which is why the code below dereferences
  // `installed` without a check.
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
    json::Array skipped_rows;
    for (const HookTarget& target : skipped) {
      skipped_rows.emplace_back(
          json::Object{{"harness", target.runtime}, {"path", lossy_utf8(target.path)}, {"reason", "not_chosen"}});
    }
    for (const HookTarget& target : kept) {
      skipped_rows.emplace_back(
          json::Object{{"harness", target.runtime}, {"path", lossy_utf8(target.path)}, {"reason", "kept_by_user"}});
    }
    json::Object result{{"hooks", std::move(hooks)}};
    // Both groups share one array and differ in `reason`. The key is left out when there are no
    // rows, so a reader must take a missing `skipped` as empty.
    if (!skipped_rows.empty()) result.push_back("skipped", std::move(skipped_rows));
    out.stdout_text = json::write_pretty(result) + "\n";
    return out;
  }
  for (const Outcome& outcome : outcomes) {
    out.stdout_text += fmt::format("{}: {} hook in {}.\n", *outcome.installed ? "Installed" : "Already present",
                                   outcome.target->runtime, lossy_utf8(outcome.target->path));
  }
  for (const HookTarget& target : skipped) {
    out.stdout_text += fmt::format(
        "Skipped: {} hook ({} is not a chosen coding tool; choose it with 'quillmesh setup apply --clients <list>').\n",
        target.runtime, target.runtime == "codex" ? "Codex" : "Claude Code");
  }
  for (const HookTarget& target : kept) {
    out.stdout_text += fmt::format(
        "Skipped: {} hook ({} keeps its manually configured quill-mesh MCP entry; Quillmesh does not connect it).\n",
        target.runtime, target.runtime == "codex" ? "Codex" : "Claude Code");
  }
  // One skipped or kept tool is enough to suppress this line, since its own line already explains
  // it.
  if (targets.empty() && skipped.empty() && kept.empty()) {
    out.stdout_text += "No coding tool that takes hooks is chosen.\n";
  }
  return out;
}

}  // namespace qm::cli
