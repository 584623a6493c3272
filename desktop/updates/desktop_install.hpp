// The packaged toolkit registration: the `quillmesh` beside the tray
// executable must be of the tray's own version and build; it prepares the
// desktop install, the tray cleans its own share of a fresh install (launch
// at login and its application directories), the installation's ownership is
// registered when the toolkit asks for it, and the completion is recorded.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/common/subsystems.hpp"

namespace qm::tray::updates {

// How long one step of the packaged toolkit may take: a hung toolkit fails
// the start-up instead of holding it before any icon or window shows.
inline constexpr std::chrono::milliseconds kToolkitStepTimeLimit{120'000};

// The file in the state directory that names a developer's own build of the
// command-line program.
inline constexpr std::string_view kDevelopmentMarker = "dev-cli.json";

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
  // How long one toolkit step may run before it is killed and fails.
  std::chrono::milliseconds step_time_limit = kToolkitStepTimeLimit;
};

// A failure message, or success with a registration warning when the
// ownership registration alone did not succeed.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> run_desktop_install_preflight(
    const DesktopInstallInputs& inputs);

// Whether the tray at `executable` is a developer's build, which starts
// without the registration: nothing at all stands where a package puts
// `quillmesh` beside it, and the state directory holds the development
// marker. A tray with neither is a package that lost its program, and the
// registration refuses it; a directory or a dangling link beside it is a
// broken package too.
[[nodiscard]] bool is_development_tray(const std::string& executable, const std::optional<std::string>& state_dir);

// Runs one `quillmesh installation ...` step of `program`; `context` leads the
// message of a start failure. `path_profile`, when given, receives the shell
// profile a registration step added the PATH block to.
[[nodiscard]] std::expected<void, std::string> run_packaged_installation_step(
    const std::string& program, const std::vector<std::string>& args, const std::string& context,
    std::chrono::milliseconds limit = kToolkitStepTimeLimit, std::optional<std::string>* path_profile = nullptr);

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

// The desktop install subsystem of the running tray; a development tray has
// nothing to register and succeeds at once.
[[nodiscard]] std::shared_ptr<DesktopInstall> make_desktop_install();

}  // namespace qm::tray::updates
