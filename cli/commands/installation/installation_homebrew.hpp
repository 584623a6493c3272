// The Homebrew Cask steps: `register-homebrew-cask` (and `repair-homebrew-cask`,
// the same step) and `unregister-homebrew-cask`. Both rest on the check
// that a Cask installed the running bundle, which only macOS can make; the
// checks are passed in so that the rest of each step can be exercised.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "core/install/toolkit_identity.hpp"

namespace qm::cli {

struct AppBundleChecks {
  std::function<std::expected<RunningAppBundle, InstallerError>()> running_bundle = running_app_bundle;
  std::function<std::expected<HomebrewInstallation, InstallerError>(const std::string&)> cask = check_app_bundle_name;
};

// `installation <step> --brew-prefix <path> [--json]` for the registration steps.
[[nodiscard]] CommandOutput register_homebrew_installation(const std::vector<std::string_view>& words,
                                                           std::string_view step, const AppBundleChecks& checks = {});

// `installation unregister-homebrew-cask --brew-prefix <path> [--json]`.
[[nodiscard]] CommandOutput unregister_homebrew_installation(const std::vector<std::string_view>& words,
                                                             const AppBundleChecks& checks = {});

}  // namespace qm::cli
