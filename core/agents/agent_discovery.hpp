// Finding the agent tools' programs (PATH, the tools' own install folders,
// version managers, package prefixes) and registering the known runtimes
// whose programs are found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/tool_environment.hpp"
#include "core/base/error.hpp"
#include "core/base/process/program_lookup.hpp"

namespace qm {

// An agent program found on this machine.
struct FoundAgentExecutable {
  std::string path;                   // always absolute
  std::string_view detection_source;  // "path", "pathext" (Windows) or "install_dir"
  friend bool operator==(const FoundAgentExecutable&, const FoundAgentExecutable&) = default;
};

// The program to look for: QM_CLAUDE_CLI for "claude" and QM_GROK_CLI for
// "grok" when set and valid UTF-8 (used as they stand), else `program_name`.
[[nodiscard]] std::string agent_cli_program(std::string_view program_name);

// The directories searched after PATH for `program_name`, in order: the
// tool's own folders, the usual user bin folders, version managers, pnpm.
[[nodiscard]] std::vector<std::string> agent_install_dirs(std::string_view program_name, const ToolEnvironment& env);

// Searches `program` (what `agent_cli_program` gives for `program_name`) on
// PATH, then in the install folders of `program_name`.
[[nodiscard]] std::optional<FoundAgentExecutable> find_agent_executable(std::string_view program_name,
                                                                        std::string_view program,
                                                                        const ToolEnvironment& env);

// `dir` joined with `program` when that names an executable file; relative
// results are made absolute against the current directory.
[[nodiscard]] std::optional<std::string> find_program_in_directory(std::string_view dir, std::string_view program,
                                                                   const ToolEnvironment& env);

// Adds to the registry at `registry_path` every known runtime whose program is
// found and that has no entry yet (enabled, with its default template);
// returns the labels added. Nothing is written when nothing is new; existing
// entries are never changed.
[[nodiscard]] IoResult<std::vector<std::string>> register_detected_runtimes(const std::string& registry_path,
                                                                            const ToolEnvironment& env);

}  // namespace qm
