// The setup plan: everything `setup apply` would write for a chosen set of
// coding tools (file edits, removals from deselected tools, the PATH link and
// profile block, the pending owner migration), with the conflicts that forbid
// applying, the warnings about files left alone, and the plan's digest.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/setup_plan_rows.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/install/owner_migration.hpp"
#include "core/release/install_ownership.hpp"
#include "core/setup/setup_options.hpp"

namespace qm {

// A problem that blocks applying the plan.
struct PlanConflict {
  std::optional<std::string> tool;  // client key, none for machine-wide problems
  std::string path;                 // a path, or a text shown in the path position
  std::string reason;
  friend bool operator==(const PlanConflict&, const PlanConflict&) = default;
};

// One display row of the plan: `action` "add", "repair" or "remove"; `scope`
// "mcp", "skill", "guidance", "commands", "hooks", "exposure" or "migration".
using PlanChange = SetupPlanAction;

// The user command link to create or repair, and the executable it points at.
struct ExposureLink {
  std::string link;
  std::string target;
  friend bool operator==(const ExposureLink&, const ExposureLink&) = default;
};

// The plan. The first fields are what its JSON form shows; the rest are
// carried for `setup apply`.
struct SetupPlan {
  bool can_apply = false;
  std::vector<std::string> clients;  // the selection, in the order given
  std::string plan_id;               // 64 lower-case hex digits
  std::vector<std::string> not_detected;
  std::vector<std::string> warnings;
  std::vector<PlanConflict> conflicts;
  std::vector<PlanChange> changes;

  OwnerMigrationPlan migration;
  std::string manifest_url;  // the connection manifest's `url`, empty when missing
  WorkspaceSelection workspace_selection;
  ConfigPlan file_changes;                         // every planned file change, in planning order
  std::optional<ExposureLink> command_link;        // the user command link to create or repair
  std::optional<InstallationRecord> owner_record;  // as read at planning time
  // Selected tools whose entry is there but holds no credential: the apply
  // asks the service for one.
  std::vector<std::string> credential_missing;
  // Selected tools that keep the user's own `quill-mesh` entry: the plan
  // writes nothing of theirs and the apply asks for no credential for them.
  std::vector<std::string> kept_by_user;
};

// Computes the plan for `options` from the files and the environment; writes
// nothing and never fails: every problem becomes a conflict or a warning.
// Without `with_plan_id` the plan's `plan_id` stays empty, for a caller that
// computes it (`setup_plan_id`) beside other work.
[[nodiscard]] SetupPlan build_setup_plan(const SetupOptions& options, bool with_plan_id = true);

// The inputs of the plan digest.
struct PlanIdInputs {
  std::string_view manifest_url;
  std::string_view workspace;
  std::string_view active_environment;  // empty when none
  std::vector<std::string> clients;
  const ConfigPlan* file_changes = nullptr;
  const ExposureLink* command_link = nullptr;
  bool migration_flag = false;
};

// The SHA-256, in lower-case hex, over the URL, workspace, environment and
// selection (each followed by a zero byte), each planned change's path, zero
// byte and the digests of its content before and after, the planned link and
// its target, and one byte for the migration flag.
[[nodiscard]] std::string setup_plan_id(const PlanIdInputs& inputs);

// The plan digest of `plan` as built (its migration flag is whether a
// migration is pending).
[[nodiscard]] std::string setup_plan_id(const SetupPlan& plan);

// {"schema": 1, "can_apply", "clients", "plan_id", "not_detected",
// "warnings", "conflicts", "changes"} in this key order; `tool` null when absent.
[[nodiscard]] json::Object setup_plan_json(const SetupPlan& plan);

// The text form: "Quillmesh setup plan", the clients ("none" when empty),
// "can apply", then one line per conflict, warning and change.
[[nodiscard]] std::string setup_plan_text(const SetupPlan& plan);

}  // namespace qm
