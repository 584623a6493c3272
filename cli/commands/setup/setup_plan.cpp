// The setup plan command.
#include "cli/commands/setup/setup_plan.hpp"

#include <string>

#include "cli/commands/setup/setup.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/setup/setup_options.hpp"
#include "core/setup/setup_plan.hpp"

namespace qm::cli {

CommandOutput cmd_setup_plan(const std::vector<std::string_view>& words) {
  const std::vector<std::string> args(words.begin(), words.end());
  auto options = parse_setup_options(args, "plan", {});
  if (!options) return setup_error_output(options.error());
  keep_large_texts_on_the_heap();
  // The inspection of each tool's file and the edit planned from it read the
  // file once.
  const FileTextReuse reuse;
  const SetupPlan plan = build_setup_plan(*options);
  CommandOutput out = setup_json_output(options->json, json::Value(setup_plan_json(plan)), setup_plan_text(plan));
  name_tools_left_out(out, *options);
  return out;
}

std::optional<CommandOutput> handle_setup_plan(const CommandCall& call) { return cmd_setup_plan(call.rest(2)); }

}  // namespace qm::cli
