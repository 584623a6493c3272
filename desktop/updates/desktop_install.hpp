// The packaged toolkit registration: the `quillmesh` beside the tray
// executable must be of the tray's own version and build; it prepares the
// desktop install, the tray cleans its own share of a fresh install (launch
// at login and its application directories), the installation's ownership is
// registered when the toolkit asks for it, and the completion is recorded.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/common/subsystems.hpp"

namespace qm::tray::updates {

// What the registration works with; `desktop_install_inputs` gives the
// running tray's.
struct DesktopInstallInputs {
  // The running tray executable; the packaged program is `quillmesh` beside it.
  std::string executable;
  std::string version;
  std::string build_sha;
  std::function<std::expected<bool, std::string>()> launch_at_login_enabled;
  std::function<std::expected<void, std::string>()> disable_launch_at_login;
  // The application's configuration, data, cache and log directories.
  std::vector<std::string> application_dirs;
};

// A failure message, or success with a registration warning when the
// ownership registration alone did not succeed.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> run_desktop_install_preflight(
    const DesktopInstallInputs& inputs);

// Whether the tray at `executable` runs from a desktop package: anything at
// all stands where the package puts `quillmesh` beside it (a directory or a
// dangling link there is a broken package, which the registration reports).
// A development or test build has nothing there and is not registered.
[[nodiscard]] bool is_packaged_tray(const std::string& executable);

// Runs one `quillmesh installation ...` step of `program`; `context` leads the
// message of a start failure.
[[nodiscard]] std::expected<void, std::string> run_packaged_installation_step(const std::string& program,
                                                                              const std::vector<std::string>& args,
                                                                              const std::string& context);

// Removes an application path that passes the ownership rule, never through
// a symbolic link; a missing path is success.
[[nodiscard]] std::expected<void, std::string> remove_owned_native_path(const std::string& path);

// The tray's own data, configuration, cache and log directories (each left
// out when its base cannot be resolved).
[[nodiscard]] std::vector<std::string> application_native_dirs();

// The directories sorted deepest first (a directory's subdirectories before it), duplicates dropped.
[[nodiscard]] std::vector<std::string> removal_order(std::vector<std::string> dirs);

// The running tray's inputs for `app`.
[[nodiscard]] std::expected<DesktopInstallInputs, std::string> desktop_install_inputs(shell::Application& app);

// The desktop install subsystem of the running tray; a tray that is not
// packaged has nothing to register and succeeds at once.
[[nodiscard]] std::shared_ptr<DesktopInstall> make_desktop_install();

}  // namespace qm::tray::updates
