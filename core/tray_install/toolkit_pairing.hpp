// Pairing the command-line toolkit that ships with a managed tray: the health
// check of a toolkit, the preflight of the user's `quillmesh` link and owner
// record, the switch of the link with the owner registration, and the
// restore of the link on rollback. Each step answers a whole-sentence failure.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Runs `<toolkit> version --json`; nothing when it reports exactly `version`
// and `build_sha`, else why not.
[[nodiscard]] std::optional<std::string> check_installed_toolkit_health(const std::string& toolkit,
                                                                        const std::string& version,
                                                                        const std::string& build_sha);

// The command link `quillmesh` in the user's local program directory when
// the owner record and the link let the managed tray pair `managed_toolkit`
// with it; the failure text otherwise.
struct ToolkitLinkCheck {
  std::optional<std::string> link;
  std::string error;
};
[[nodiscard]] ToolkitLinkCheck check_toolkit_link_owner(const std::string& managed_toolkit);

// The link's target resolved against the link's directory; nothing when it is
// not a symbolic link.
[[nodiscard]] std::optional<std::string> resolved_link_target(const std::string& link);

// Checks the new toolkit, points the link at it and runs its owner
// registration for `install_root`; nothing on success.
[[nodiscard]] std::optional<std::string> register_managed_tray_ownership(const std::string& toolkit,
                                                                         const std::string& install_root,
                                                                         const std::string& link,
                                                                         const std::string& version,
                                                                         const std::string& build_sha);

// What the tray's first start will do about PATH: `standalone` names the
// standalone toolkit that keeps the command on PATH (no block is written);
// otherwise `profile` names the shell profile it will add the Quillmesh PATH
// block to, when the user's local program directory is not on PATH and the
// profile lacks the block; neither when nothing is to be done.
struct PathBlockOutlook {
  std::optional<std::string> standalone;
  std::optional<std::string> profile;
};
[[nodiscard]] PathBlockOutlook path_block_outlook();

// Puts the link back to `previous_target` (or removes it when there was
// none) unless a third party changed it after this install linked it to
// `linked_toolkit`; nothing on success.
[[nodiscard]] std::optional<std::string> restore_toolkit_link(const std::string& link,
                                                              const std::string& linked_toolkit,
                                                              const std::optional<std::string>& previous_target);

}  // namespace qm
