// The removal of a tool from the choice: every piece of the product that
// setup, a sign-in or another command put into its files, planned so that
// the one transaction of the command that leaves the tool out takes it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/clients/client_files.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/setup/setup_plan.hpp"

namespace qm {

// The removal of the tools outside a choice: the planned changes, the tools
// it removes Quillmesh from, what it keeps (warnings) and what blocks it.
struct ToolRemovalPlan {
  ConfigPlan file_changes;
  std::vector<std::string> removed;  // client keys, map order
  std::vector<std::string> warnings;
  std::vector<PlanConflict> conflicts;
};

// Plans into `file_changes` the removal of every piece of the product from
// each tool outside `selected` whose files carry one; only bytes that are
// still what Quillmesh wrote go, the rest is kept with a warning. Setup and
// a sign-in with a tool list remove the tools they leave out with it.
[[nodiscard]] ToolRemovalPlan plan_tools_outside_choice(ConfigPlan& file_changes,
                                                        std::span<const std::string> selected);

// Whether a tool's files hold any piece of the product a removal takes: the
// surfaces of `report`, the session hooks, a registry skill its choice
// installed, or a hidden copy of the product skill.
[[nodiscard]] bool holds_product_pieces(const ClientFiles& files, const ClientSurfaceReport& report);

// Plans one deselected tool's removal into `plan`.
void plan_deselected_removal(ToolRemovalPlan& plan, const ClientFiles& files);

}  // namespace qm
