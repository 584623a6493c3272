// Whether each registered runtime can be started (the program word of its
// launch template resolves to an executable), the known runtimes found on a
// set of directories, and the registries of other candidate state directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/runtime_registry.hpp"
#include "core/base/error.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

// One registry entry with its check result.
struct RuntimeLaunchStatus {
  std::string runtime_label;
  std::string launch_command_template;
  std::optional<std::string> working_directory;
  bool enabled = false;
  bool launchable = false;
  // The program word when it does not resolve; absent when launchable or when
  // the template has no usable program word.
  std::optional<std::string> missing_program;
  friend bool operator==(const RuntimeLaunchStatus&, const RuntimeLaunchStatus&) = default;
};

struct RuntimeRegistryCheck {
  std::vector<RuntimeLaunchStatus> runtimes;  // file order, enabled or not
  std::uint32_t schema = 1;
};

// A runtime registry found in a candidate state directory.
struct RegistryLocation {
  std::string path;  // the directory, not the file
  StateDirSource origin;
  std::vector<std::string> enabled_runtimes;  // labels, in file order
  friend bool operator==(const RegistryLocation&, const RegistryLocation&) = default;
};

// The words of a launch command template, split like a shell without
// expansions: Unicode white space separates words, single quotes keep
// everything literally, double quotes and backslashes escape one character.
// Nothing when a quote is left open or a backslash ends the text.
[[nodiscard]] std::optional<std::vector<std::string>> split_launch_template(std::string_view text);

// Checks every entry of the registry at `registry_path`: its program word is
// looked up below the entry's working directory (else HOME) or on `dirs`.
[[nodiscard]] IoResult<RuntimeRegistryCheck> check_runtime_registry(const std::string& registry_path,
                                                                    const std::vector<std::string>& dirs);

// PATH split at ":"; empty when PATH is unset.
[[nodiscard]] std::vector<std::string> path_directories();

// The known runtimes whose program names are on `dirs`, with whether
// `entries` registers them.
[[nodiscard]] std::vector<DetectedRuntime> collect_known_runtimes(const std::vector<std::string>& dirs,
                                                                  const std::vector<RuntimeEntry>& entries);

// The registry location of every candidate directory that holds a regular,
// loadable runtimes.json, in candidate order.
[[nodiscard]] std::vector<RegistryLocation> read_registry_locations(const std::vector<AlternateStateDir>& candidates);

}  // namespace qm
