// What a managed tray install or update would decide about a release feed
// before its one large download: the checks the real run makes on the small
// files (the checksum list, the release identity, the signed application
// manifest with its signature, sequence floor and asset binding, or the
// explicit opt-in for a mirror without one), so that a preview says it
// would refuse exactly where the real run refuses.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/release/minisign.hpp"

namespace qm {

struct TrayReleasePreflightRequest {
  std::string base_url;  // the feed base, without a trailing "/"
  std::string tag;       // empty for the latest stable release
  std::string platform;  // "linux"
  std::string arch;
  std::string asset_kind;  // "deb", "rpm" or "appimage"
  std::string asset;
  std::vector<PinnedSigningKey> keys;
  // An application update accepts only a signed manifest, never a mirror
  // verified by its checksum list alone.
  bool application_update = false;
};

// What the feed offers, in a phrase for "the feed offers ..." ("release 1.2.0
// (<asset> is listed in SHA256SUMS; the signed manifest binds it, sequence 3)"),
// or the whole-sentence reason the real run would refuse the release.
// Fetches only small files, into a private folder it removes.
[[nodiscard]] std::expected<std::string, std::string> check_tray_release_before_download(
    const TrayReleasePreflightRequest& request);

}  // namespace qm
