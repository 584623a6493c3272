// Runtime registries in other candidate state directories that enable
// runtimes this program's registry does not: the view behind the divergence
// warnings of `status` and `doctor`, with its advice text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_dir.hpp"

namespace qm {

// Another candidate state directory whose registry enables `enabled_runtimes`
// (in registry order) that this program's registry does not enable.
struct DivergentRegistry {
  std::string path;
  StateDirSource origin = StateDirSource::platform_default;
  std::vector<std::string> enabled_runtimes;
  friend bool operator==(const DivergentRegistry&, const DivergentRegistry&) = default;
};

struct RuntimeRegistryDivergence {
  std::string state_dir;
  // Where `state_dir` comes from; `state_dir_from_override` when QM_STATE_DIR set it.
  StateDirSource state_dir_source = StateDirSource::platform_default;
  bool state_dir_from_override = false;
  std::vector<DivergentRegistry> divergent_registries;
  friend bool operator==(const RuntimeRegistryDivergence&, const RuntimeRegistryDivergence&) = default;
};

// Resolves this program's state directory and its alternates from the
// environment now and compares their registries; absent when no state
// directory resolves.
[[nodiscard]] std::optional<RuntimeRegistryDivergence> inspect_runtime_registries();

// Compares the registry of `state_dir` with those of `candidates`, in order.
[[nodiscard]] RuntimeRegistryDivergence scan_runtime_registry_locations(
    const ResolvedStateDir& state_dir, const std::vector<AlternateStateDir>& candidates);

// The advice shown for a divergent registry: which directory the tray and
// this program read, and the commands (for `runtime_labels`) or the setting
// that brings them together.
[[nodiscard]] std::string state_dir_divergence_advice(std::string_view directory,
                                                      const std::vector<std::string>& runtime_labels);

}  // namespace qm
