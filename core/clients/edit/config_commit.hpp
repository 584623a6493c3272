// Commit of a configuration plan as one transaction over whole files: refuse
// a plan whose files changed since planning, stage every new content beside
// its target, then replace or remove the targets in order, and on a failure
// put back the targets already changed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// What a target was when the plan was verified, so that a rollback can put it
// back as it was.
struct OriginalFileState {
  // Permission bits of the file at the path (links followed), when it existed.
  std::optional<mode_t> mode;
  // The link's own target, when the path itself was a symbolic link.
  std::optional<std::string> link_target;
};

// The steps of a commit at which a test can inject a failure.
enum class CommitStep : std::uint8_t { stage, apply, rollback };

// Asked before each step with the change's path; an error makes that step
// fail with it. Used by tests only.
using CommitFaultHook = std::function<std::optional<IoError>(CommitStep step, const std::string& path)>;

// Writes `changes` to disk as one transaction. Errors: `Io` (a file could not
// be read while verifying, or staging failed), `StalePlan` (a file changed
// since planning), `Apply` (a replacement or removal failed; the targets
// already changed were put back, and the first rollback error is attached).
[[nodiscard]] ClientConfigResult<void> commit_planned_file_changes(std::span<const PlannedFileChange> changes);

// As `commit_planned_file_changes`; when `fail_path` names a change's path,
// that change fails with "injected client surface failure" as it is applied.
[[nodiscard]] ClientConfigResult<void> commit_client_surface_changes(std::span<const PlannedFileChange> changes,
                                                                     std::optional<std::string_view> fail_path);

// As `commit_planned_file_changes`, asking `hook` before every stage, apply
// and rollback step.
[[nodiscard]] ClientConfigResult<void> commit_with_fault_hook(std::span<const PlannedFileChange> changes,
                                                              const CommitFaultHook& hook);

// Writes `content` into a new temporary file beside `path`
// (".<name>.qm.tmp.<pid>.<n>"), synced, with mode 0600 when `is_private`, else
// with the permission bits of the file at `path` when it exists. Creates the
// parent directories. Returns the temporary file's path.
[[nodiscard]] IoResult<std::string> stage_file_change(const std::string& path, std::string_view content,
                                                      bool is_private);

// Removes the file or link at `path`; an absent file counts as removed.
[[nodiscard]] IoResult<void> remove_file_allow_missing(const std::string& path);

// Puts back `applied` (a prefix of a plan) from the last to the first: created
// files are removed, others get their `before` content with the mode recorded
// in `originals` (same order; a removed link comes back as the same link).
// Returns the first error met; later undos still run.
[[nodiscard]] std::optional<IoError> rollback_file_changes(std::span<const PlannedFileChange> applied,
                                                           std::span<const OriginalFileState> originals,
                                                           const CommitFaultHook& hook = {});

}  // namespace qm
