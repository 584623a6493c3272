// Planners of uninstall steps for paths the program owns by construction: a
// dedicated path (the product's own skill folder or workspace command, taken
// whole), what an inactive earlier installation left behind, and the files
// that the skill registry's provenance records list.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/clients/edit/config_plan.hpp"
#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_step.hpp"

namespace qm {

// Plans the removal of whatever is at `path` (a tree, a file or a link, not
// followed) under the label `what`, or a "kept ..." sentence; refuses a path
// that is not absolute, the root, the home directory or the state directory.
[[nodiscard]] std::expected<void, std::string> plan_dedicated_targets(std::vector<UninstallStep>& targets,
                                                                      std::vector<std::string>& kept,
                                                                      const std::string& path, const std::string& what);

// Plans the removal of an inactive previous installation's command link (when
// it still leads to its executable) and executable; refuses a previous
// installation that overlaps the active one.
[[nodiscard]] std::expected<void, std::string> plan_previous_owner_removals(const PreviousInstallation& previous,
                                                                            const InstallationRecord& active,
                                                                            std::vector<UninstallStep>& targets,
                                                                            std::vector<std::string>& kept);

// True when both paths resolve fully to the same path.
[[nodiscard]] bool both_resolve_to_same_path(const std::string& a, const std::string& b);

// Plans, per skill provenance record of the state directory, the removal of
// the files it lists, its skill folder when empty, and the record; any record
// that does not agree with its name and its client's skill folder fails the
// whole plan. Files that `client_changes` or a step in `targets` covers are skipped.
[[nodiscard]] std::expected<void, std::string> plan_managed_skill_removals(std::vector<UninstallStep>& targets,
                                                                           const ConfigPlan& client_changes);

}  // namespace qm
