// Whether and where the tray finds the command-line program, as the window's
// packaged-toolkit screens report it: the program beside the tray, any
// program the job runner can run, and the error of the last convergence of
// the packaged toolkit.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "desktop/common/dispatch.hpp"

namespace qm::tray::notify {

// The error text of the last packaged-toolkit convergence, shared by the
// command that converges (it writes) and the report (it reads). Managed as
// application state.
struct CliConvergence {
  std::mutex mutex;
  std::optional<std::string> error;
};

struct CliResolutionReport {
  bool bundled = false;
  bool cli_available = false;
  std::optional<std::string> converge_error;
  // Whether a signing key is pinned for the command-line release feed: the
  // window's install can verify a download only then.
  bool install_key_pinned = false;
};

// The report from its inputs: the program beside the tray (bundled only when
// it is a native executable), whether the job runner finds any, and the
// stored convergence error (none without a store).
[[nodiscard]] CliResolutionReport cli_resolution_report(const std::optional<std::string>& sibling, bool available,
                                                        CliConvergence* convergence);

// The report of this process, with the keys pinned in its environment; never
// fails: what cannot be found or read is false.
[[nodiscard]] CliResolutionReport locate_cli_task(CliConvergence* convergence);

// {bundled, cli_available, converge_error, install_key_pinned} in this order.
[[nodiscard]] json::Value cli_resolution_json(const CliResolutionReport& report);

// `tray_cli_resolution`, reading the convergence error from the application state.
void add_cli_resolution_body(CommandBodies& bodies);

}  // namespace qm::tray::notify
