// The three output forms of the `installation` steps: a registration
// result, an installation error and a desktop-install preflight error, each
// as text or as pretty JSON, every free text redacted first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// The outcome of a registration or unregistration of an installation owner.
struct InstallationResult {
  std::string owner;
  bool registered = false;
  bool changed = false;
  std::string executable;
  std::string install_root;
  std::string exposure_state;  // "healthy", "deferred" or "removed"
  std::string exposure_detail;
  // The shell profile the registration added the PATH block to.
  std::optional<std::string> path_profile;
  std::vector<std::string> warnings;
  std::optional<std::string> update_mechanism;
  bool standalone_owner_detected = false;
};

// An installation error: with `json` the envelope {schema, error{code,
// message, retryable false, exit_code}} on standard output, else
// "error: <message>" on standard error.
[[nodiscard]] CommandOutput installation_error_json(bool json, std::string_view code, std::string_view message,
                                                    int exit_code);

// The desktop-install preflight error: code "desktop_install_preflight_failed", retryable, exit code 1.
[[nodiscard]] CommandOutput desktop_preflight_error_json(bool json, std::string_view message);

// The registration result, exit code 0.
[[nodiscard]] CommandOutput print_installation_result(bool json, const InstallationResult& result);

}  // namespace qm::cli
