// Which desktop application release is the latest for this installation's
// owner, whether it is newer than the installed one, and how current that
// answer is: APT or DNF for a native package, Homebrew cross-checked with the
// public release feed for a cask, the signed application feed for an
// AppImage, and the caller's own hints for a standalone installation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/release/install_ownership.hpp"
#include "core/self_update/app_update_trust.hpp"

namespace qm {

enum class UpdateFreshness : std::uint8_t { fresh, stale, unknown };
[[nodiscard]] std::string_view update_freshness_text(UpdateFreshness freshness);

// Whether the source itself said an update exists; `open` leaves it to the
// caller's version comparison.
enum class UpdateAnswer : std::uint8_t { no, yes, open };

struct ApplicationUpdateAvailability {
  std::string latest_version;
  std::string latest_build;
  UpdateAnswer answer = UpdateAnswer::open;
  UpdateFreshness freshness = UpdateFreshness::fresh;
};

inline constexpr std::string_view kNativeTrayPackage = "quill-mesh-tray";
inline constexpr std::string_view kHomebrewCask = "halvorn-labs/tap/quillmesh";

// The latest release for `record`'s owner; never prints, writes nothing.
[[nodiscard]] std::expected<ApplicationUpdateAvailability, std::string> check_application_update_availability(
    const std::optional<InstallationRecord>& record, const ApplicationUpdateTrust& trust,
    std::string_view installed_version, std::string_view latest_hint, std::string_view latest_build_hint);

// The cask's latest version as Homebrew reports it (the installed version when
// nothing is outdated), asking with or without a tap refresh.
[[nodiscard]] std::expected<std::string, std::string> probe_homebrew_update(const HomebrewInstallation& homebrew,
                                                                            std::string_view installed_version,
                                                                            bool refresh);

// True when the APT package lists directory was modified at most a day ago.
[[nodiscard]] bool apt_lists_fresh();

// The tray package's version in `dnf check-update` output, or nothing.
[[nodiscard]] std::optional<std::string> parse_dnf_update_version(std::string_view output);

}  // namespace qm
