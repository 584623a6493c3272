// Installing a tray release from its download base: the checksum list, the
// release identity, the payload staged and checked, a running tray asked to
// quit (never killed), the managed install transaction, and the relaunch.
#pragma once

#include <string>
#include <vector>

#include "core/release/minisign.hpp"
#include "core/release/tray_release.hpp"
#include "core/tray_install/application_update.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

// Set to "1", a plain install accepts a feed that publishes no signed
// application manifest (a mirror verified only by its checksum list).
inline constexpr const char* kUnsignedMirrorVariable = "QM_TRAY_ALLOW_UNSIGNED_MIRROR";

struct TrayReleaseRequest {
  std::string staging;   // private directory for the downloads and the extraction
  std::string tag;       // empty when none
  std::string platform;  // "linux"
  std::string arch;
  std::string format;      // "native" or "appimage"
  std::string asset;       // release asset file name
  std::string asset_kind;  // "deb", "rpm", "macos-zip" or "appimage"
  std::string base_url;    // without a trailing "/"
  DistroFamily family = DistroFamily::Unknown;
  bool no_relaunch = false;
  // The app-owned update: `staging` is the durable transaction directory, the
  // signed manifest must name a newer candidate, and the relaunched tray must
  // answer the renderer hand-shake before the release counts as committed.
  bool application_update = false;
  // The installed release from the owner record, for an update of a tray
  // without a provenance version.
  InstalledOwnerRelease owner_release;
  std::chrono::milliseconds handshake_timeout = kRendererHandshakeTimeout;
  // The keys that may sign the feed's application manifest.
  std::vector<PinnedSigningKey> keys;
  // An update: when the verified release is the one installed, whole, it
  // stops at "already up to date" before the asset is downloaded; and it
  // starts no tray that was not running (one it quit is started again).
  bool only_if_newer = false;
  // A preview: every check the install makes before its asset download is
  // made (the checksum list, the release identity, the signed manifest and
  // its sequence floor, the unsigned-mirror opt-in), the outcome is said,
  // and it stops there with nothing downloaded beyond the small files and
  // nothing changed.
  bool dry_run = false;
};

// What `install_tray_release_outcome` did.
struct TrayReleaseResult {
  int exit_code = 1;
  bool up_to_date = false;  // nothing was installed: the release is the installed one
};

// The asset kind of a release asset file name.
[[nodiscard]] std::string tray_asset_kind(std::string_view asset);

// The digest of `asset` in the checksum list `text` (a leading "*" of the
// name ignored); empty when there is none.
[[nodiscard]] std::string sha256sums_entry(std::string_view text, std::string_view asset);

// Downloads, verifies and installs the release; prints through `report`.
// Exit status 0 on success, 1 on every failure.
[[nodiscard]] int install_tray_release(const TrayReleaseRequest& request, TrayReport& report);

// As `install_tray_release`, also telling whether the release was found
// installed already.
[[nodiscard]] TrayReleaseResult install_tray_release_outcome(const TrayReleaseRequest& request, TrayReport& report);

}  // namespace qm
