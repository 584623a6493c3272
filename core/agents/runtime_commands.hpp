// Helpers shared by the `agent runtime` commands and their readers: the
// enable hint that other commands quote to users, the JSON forms of registry
// entries and registry locations, and the scan for installed but unregistered runtimes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/runtime_launch.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

// "quillmesh agent runtime enable <label> --working-directory '<dir>'", the
// directory (invalid UTF-8 replaced) quoted for a POSIX shell.
[[nodiscard]] std::string runtime_enable_command_hint(std::string_view runtime_label, std::string_view directory);

// `entry` as a JSON object: `runtime_label`, `launch_command_template`,
// `working_directory` (null when absent), `enabled`.
[[nodiscard]] json::Object runtime_entry_to_json(const RuntimeEntry& entry);

// The JSON label of a state directory's origin ("platform_default",
// "app_data_environment", "home_fallback", "legacy_home", "account_home",
// "other_account").
[[nodiscard]] std::string_view registry_origin_label(StateDirSource source);

// One object per location, in order: `path`, `origin`, `enabled_runtimes`.
// A path or label that is not UTF-8 is an EILSEQ error naming it.
[[nodiscard]] IoResult<json::Array> registry_locations_to_json(const std::vector<RegistryLocation>& locations);

// The known runtimes found on `dirs` that the registry of `state_dir` does not
// hold (an unreadable registry counts as empty), in known-runtime order.
[[nodiscard]] std::vector<DetectedRuntime> unregistered_runtimes(const std::string& state_dir,
                                                                 const std::vector<std::string>& dirs);

// `unregistered_runtimes` over the directories of PATH.
[[nodiscard]] std::vector<DetectedRuntime> unregistered_runtimes_on_path(const std::string& state_dir);

}  // namespace qm
