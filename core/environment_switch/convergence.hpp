// The second half of `env use`: with every surface snapshotted and the
// recovery armed, make the target environment the active one (the connection
// manifest, the profiles and the pointer under the OAuth session lock), keep
// the saved workspace only when the new environment knows it, rewrite and
// check every coding tool, and restart the tray on the new origin.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/session_lock.hpp"
#include "core/environments/workspace_entries.hpp"
#include "core/tray_install/restart.hpp"

namespace qm {

// How a switch that converged left the tray, with a detail for the record.
struct ConvergenceOutcome {
  TrayConvergence tray = TrayConvergence::no_tray;
  std::string detail;
};

// The workspaces of the now active connection; the error is the standard-error
// text of the failed discovery.
using WorkspaceLister = std::function<std::expected<std::vector<WorkspaceEntry>, std::string>()>;

// Called with a step name ("manifest", "clients", "profile") once that step's
// writes are done, so that tests can interrupt the change there.
using ConvergenceStepHook = std::function<void(std::string_view step)>;

// Moves the legacy automatic-update members of the connection manifest
// (`autoupdate_toolkit`, `autoupdate_interval`, `autoupdate_clients`) into a
// schema-2 `autoupdate.json` unless that file already is one. The error is a
// display text; an `autoupdate.json` that is not a JSON object fails.
[[nodiscard]] std::expected<void, std::string> migrate_autoupdate_consent();

// Points the chosen coding tools `clients` at `mcp_url`, the environment
// now active: the guidance block, the workspace `header` (none clears it),
// no bearer of another origin, and the product installer's repairs; then
// reads every entry back at that origin. The switch and a sign-in that
// makes another environment active both converge the tools with it; the
// caller has snapshotted their files. A tool that keeps the user's own entry
// is left as it is, with a warning line on `err` (on `out` without one). The
// failure text has no prefix.
[[nodiscard]] std::expected<void, std::string> converge_clients_to_environment(const std::vector<std::string>& clients,
                                                                               std::string_view mcp_url,
                                                                               const std::optional<std::string>& header,
                                                                               std::string& out,
                                                                               std::string* err = nullptr);

// Switches to environment `target` at `mcp_url` for the coding tools
// `clients`. Warnings go to `err`, the installer summary to `out`. The
// failure text (no "error: " prefix) tells the caller to roll back. A held
// `session_lock` (the OAuth session lock, which the caller took before it
// wrote anything) serves for the manifest and pointer and is released once
// they are written; without one the lock is taken here.
[[nodiscard]] std::expected<ConvergenceOutcome, std::string> converge_after_environment_switch(
    std::string_view target, std::string_view mcp_url, const std::vector<std::string>& clients,
    const WorkspaceLister& list_workspaces, std::string& out, std::string& err,
    const ConvergenceStepHook& step_done = {}, DirLock* session_lock = nullptr);

}  // namespace qm
