// Runtime registry divergence between candidate state directories.
#include "core/agents/registry_divergence.hpp"

#include <sys/stat.h>

#include "core/agents/runtime_commands.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {

// One reading of the environment serves both the chosen directory and its alternates, so the two
// sides of the comparison cannot come from different settings.
std::optional<RuntimeRegistryDivergence> inspect_runtime_registries() {
  const StateDirEnv env = read_state_dir_env();
  const auto state_dir = resolve_state_dir_with_source(env);
  if (!state_dir) return std::nullopt;
  return scan_runtime_registry_locations(*state_dir, alternate_state_dirs(env, state_dir->path));
}

// Works one way only: a runtime enabled here but not in a candidate is not reported.
RuntimeRegistryDivergence scan_runtime_registry_locations(const ResolvedStateDir& state_dir,
                                                          const std::vector<AlternateStateDir>& candidates) {
  RuntimeRegistryDivergence out;
  out.state_dir = state_dir.path;
  out.state_dir_source = state_dir.source;
  out.state_dir_from_override = state_dir.from_override;
  // A registry of our own that cannot be loaded counts as empty, so each runtime enabled in a
  // candidate is then reported.
  const RuntimeRegistry own = load_runtime_registry_or_empty(join_path(state_dir.path, kRuntimeRegistryFileName));
  for (const AlternateStateDir& candidate : candidates) {
    const std::string path = join_path(candidate.path, kRuntimeRegistryFileName);
    struct stat st {};
    // A candidate with no regular file at this path is passed over, as is one whose registry does
    // not load. stat() follows symbolic links, so a link to a regular file counts.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto registry = load_runtime_registry(path);
    if (!registry) continue;
    DivergentRegistry divergent{candidate.path, candidate.source, {}};
    for (const RuntimeEntry& entry : registry->runtimes) {
      if (!entry.enabled) continue;
      const RuntimeEntry* mine = find_runtime_entry(own.runtimes, entry.runtime_label);
      // An entry that exists here but is disabled counts as not enabled. With "a" enabled and "b"
      // disabled here, a candidate enabling "a" and "b" yields just "b".
      if (mine != nullptr && mine->enabled) continue;
      divergent.enabled_runtimes.push_back(entry.runtime_label);
    }
    // Candidates that add nothing are left out, so an empty `divergent_registries` means no
    // divergence was found.
    if (!divergent.enabled_runtimes.empty()) out.divergent_registries.push_back(std::move(divergent));
  }
  return out;
}

// No label gives the setting alone, one label puts its command inside the sentence, and several
// put one command on each line with no newline at the end.
std::string state_dir_divergence_advice(std::string_view directory, const std::vector<std::string>& runtime_labels) {
  std::string out = "the tray and this CLI read " + lossy_utf8(directory);
  if (runtime_labels.empty()) return out + "; set QM_STATE_DIR to one directory for both";
  if (runtime_labels.size() == 1) {
    return out + "; run " + runtime_enable_command_hint(runtime_labels.front(), directory) +
           " from the account and shell that run the tray, or set QM_STATE_DIR to one directory for both";
  }
  out +=
      "; run these commands from the account and shell that run the tray, or set QM_STATE_DIR to one directory "
      "for both:";
  for (const std::string& label : runtime_labels) {
    out.push_back('\n');
    out += runtime_enable_command_hint(label, directory);
  }
  return out;
}

}  // namespace qm
