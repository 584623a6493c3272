// The managed Linux registration: the toolkit in the managed tray root
// becomes the recorded owner of the installation and is put on PATH, copied
// there first when it runs from elsewhere (an AppImage). One transaction
// under the managed root's registration lock; a failure puts the command
// link, the owner record and the toolkit copy back in reverse order.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/path_exposure.hpp"

namespace qm {

struct ManagedRegistration {
  std::string state;  // "healthy" or "deferred"
  std::optional<std::string> message;
  std::string link;
  std::vector<std::string> warnings;
  std::string executable;
  std::string install_root;
  // The shell profile this registration added the PATH block to.
  std::optional<std::string> path_profile;
  bool changed = false;
  bool standalone_owner_detected = false;
};

// Asked before the copy ("copy"), the record write ("record") and the
// profile write ("profile"); an answer makes that step fail with it. Tests
// only; empty in every command.
using RegistrationFault = std::function<std::optional<std::string>(std::string_view step)>;

// Registers `running_toolkit`: in managed mode it must already be the
// managed toolkit; otherwise it is copied into the managed root when needed.
[[nodiscard]] std::expected<ManagedRegistration, InstallerError> register_managed_linux_installation(
    const std::string& running_toolkit, bool managed_mode, const RegistrationFault& fault = {});

}  // namespace qm
