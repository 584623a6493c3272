// `agent runtime list|discover|enable|disable`: the runtime registry of the
// state directory as the desktop program's wakes read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// The usage line of the `agent runtime` commands, with its line feed.
[[nodiscard]] std::string_view agent_runtime_usage();

// `agent runtime` with the words after it, on the registry of `state_dir`;
// the search directories are those of PATH. `list` and `discover` answer only
// with `--json` (the router adds it).
[[nodiscard]] CommandOutput cmd_agent_runtime(const std::vector<std::string_view>& words, const std::string& state_dir);

// The `list` document: each entry of `state_dir`'s registry with its launch
// check on `dirs`, and the other candidate state directories whose registries
// enable runtimes this one does not.
[[nodiscard]] CommandOutput runtime_registry_status(const std::string& state_dir, const std::vector<std::string>& dirs);

// The `discover` document: the known runtimes found on `dirs` and whether the
// registry holds them. Writes nothing.
[[nodiscard]] CommandOutput discover_runtime_candidates(const std::string& state_dir,
                                                        const std::vector<std::string>& dirs);

}  // namespace qm::cli
