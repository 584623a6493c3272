// Rows are tried in table order and the first result is returned; a row
// whose handler gives nothing lets the later rows try. Rows that only the
// command-line entry runs are skipped, so the serve channel never reaches a
// command that prints for itself.
#include "cli/router.hpp"

#include "cli/command_table.hpp"

namespace qm::cli {

std::optional<CommandOutput> dispatch_command(const std::vector<std::string_view>& args, bool no_refresh) {
  if (args.empty()) return std::nullopt;
  for (const CommandRow& row : command_table()) {
    if (row.reach != RowReach::router || !row_matches(row, args)) continue;
    if (auto output = run_command_row(CommandCall{.row = row, .args = args, .no_refresh = no_refresh})) return output;
  }
  return std::nullopt;
}

}  // namespace qm::cli
