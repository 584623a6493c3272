// A process that makes one `agent wake report` tool call through the
// command's own handler and exits with its code, for the whole-process
// figures of bench/mcp_call_bench.cpp while the `agent` group is not routed
// by the program's entry.
#include <string_view>
#include <vector>

#include "cli/commands/wake/wake.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  return qm::cli::emit_command_output(qm::cli::cmd_agent_wake_report(words, true));
}
