// Questions about the toolkit's own installation that installers and the
// uninstall ask: the running macOS application bundle and its identity,
// whether a path is this build installed in a bundle, the standalone layout
// as a previous installation, and the fingerprint of a desktop install source.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/install/path_exposure.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// The running toolkit inside an installed application bundle.
struct RunningAppBundle {
  std::string executable;
  std::string bundle;
};

// The running toolkit as `<bundle>/Contents/MacOS/quillmesh` of a bundle in
// an Applications directory; codes "not_app_bundle" and "app_bundle_not_installed".
[[nodiscard]] std::expected<RunningAppBundle, InstallerError> running_app_bundle();

// The Homebrew metadata of the Cask that installed `bundle`. The code
// signature is only verified on macOS, so elsewhere this always fails with
// "app_bundle_signature_invalid" (or "app_bundle_identity_invalid" for a wrong name).
[[nodiscard]] std::expected<HomebrewInstallation, InstallerError> check_app_bundle_name(const std::string& bundle);

// True when the bundle's parent is "/Applications" or "~/Applications".
[[nodiscard]] bool is_in_applications_dir(const std::string& bundle);

// The record of this build installed as a signed macOS bundle at `path`;
// nothing on other platforms, where no signature verifies.
[[nodiscard]] std::optional<InstallationRecord> identify_toolkit_at_path(const std::string& path);

// The previous-installation entry of the standalone layout under `root` when
// `record` names exactly that layout, or the reason it does not.
[[nodiscard]] std::expected<PreviousInstallation, std::string> standalone_install_paths(
    const InstallationRecord& record, const std::string& root);

// The standalone layout under `root` as a previous installation when it is
// not the running toolkit at `running`.
[[nodiscard]] std::optional<PreviousInstallation> find_other_standalone_install(const std::string& root,
                                                                                const std::string& running);

// "v2:<dev>:<ino>:<ctime s>:<ctime ns>:<size>:<version>:<build sha>" of the
// regular file `path` leads to, or the reason it cannot be taken.
[[nodiscard]] std::expected<std::string, std::string> desktop_install_source(const std::string& path);

// "v3:<size>:<sha256>:<version>:<build sha>" of the regular file `path`
// leads to: the same text for every copy of the same program, however often
// an installer rewrote it; `sha256` (when given) receives the file's digest.
[[nodiscard]] std::expected<std::string, std::string> desktop_install_content_source(const std::string& path,
                                                                                     std::string* sha256 = nullptr);

// `path` fully resolved, as UTF-8 text.
[[nodiscard]] std::expected<std::string, std::string> desktop_install_location(const std::string& path);

}  // namespace qm
