// The managed Linux registration steps and their output.
#include "cli/commands/installation/installation_managed.hpp"

#include <algorithm>

#include "cli/commands/installation/installation_result.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/managed_registration.hpp"
#include "core/install/toolkit_location.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// Returns the first word other than `--json`, so repeated `--json` words pass. For `--json
// --force` it returns `--force`.
std::optional<std::string_view> first_not_json(const Words& words) {
  for (const auto w : words) {
    if (w != "--json") return w;
  }
  return std::nullopt;
}

// Shared end of both steps. They differ only in how they find the toolkit path and in
// `managed_mode`: true for the managed root, false for an AppImage.
CommandOutput register_and_print(bool json_form, const std::string& toolkit, bool managed_mode) {
  auto registered = register_managed_linux_installation(toolkit, managed_mode);
  if (!registered) {
    return installation_error_json(json_form, registered.error().code, registered.error().message,
                                   registered.error().exit_code);
  }
  InstallationResult result;
  result.owner = "linux-appimage";
  // Only "healthy" counts as registered. A call that succeeds with another state still prints a
  // normal result, with `registered` false and the state in the exposure fields.
  result.registered = registered->state == "healthy";
  result.changed = registered->changed;
  result.executable = registered->executable;
  result.install_root = registered->install_root;
  result.exposure_state = registered->state;
  // Without a message from the registration, the link is shown as the detail.
  result.exposure_detail = registered->message.value_or(registered->link);
  result.path_profile = registered->path_profile;
  result.warnings = registered->warnings;
  result.standalone_owner_detected = registered->standalone_owner_detected;
  return print_installation_result(json_form, result);
}

}  // namespace

CommandOutput cmd_register_managed_linux(const Words& words) {
  // Looked up before the words are checked, so that a refusal of `--force --json` already takes
  // the JSON form.
  const bool json_form = std::find(words.begin(), words.end(), "--json") != words.end();
  if (auto bad = first_not_json(words)) {
    return installation_error_json(json_form, "invalid_arguments",
                                   "unknown flag for installation register-managed-linux: " + std::string(*bad), 2);
  }
  // The result has two layers: an error means the lookup failed, an empty optional that it worked
  // but found no managed install. Each gets its own code, and `**managed` below is valid only
  // after both checks.
  auto managed = managed_linux_toolkit_path();
  if (!managed) return installation_error_json(json_form, "managed_linux_install_invalid", managed.error(), 1);
  if (!*managed) {
    return installation_error_json(json_form, "not_managed_linux_install",
                                   "the toolkit is not running from the managed Linux desktop install", 1);
  }
  return register_and_print(json_form, **managed, true);
}

CommandOutput cmd_register_appimage(const Words& words) {
  const bool json_form = std::find(words.begin(), words.end(), "--json") != words.end();
  if (auto bad = first_not_json(words)) {
    return installation_error_json(json_form, "invalid_arguments",
                                   "unknown flag for installation register-appimage: " + std::string(*bad), 2);
  }
  // Every failure to find the running toolkit is reported as `not_appimage`, with the lookup's own
  // message.
  auto running = running_toolkit_path();
  if (!running) return installation_error_json(json_form, "not_appimage", running.error(), 1);
  return register_and_print(json_form, running->executable, false);
}

}  // namespace qm::cli
