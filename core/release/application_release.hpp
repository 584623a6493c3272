// The tray application's signed release manifest (APPLICATION-UPDATE.json):
// its records and rules, the pinned application-update key, the update
// capability of an owner kind, and the version order of releases.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/install_owner.hpp"
#include "core/release/minisign.hpp"

namespace qm {

// One installable file of an application release.
struct ApplicationAsset {
  std::string platform;
  std::string architecture;
  std::string packaging_format;
  std::string asset_name;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const ApplicationAsset&, const ApplicationAsset&) = default;
};

// A tray application release description.
struct ApplicationManifest {
  std::uint64_t schema = 0;
  std::string product;
  std::uint64_t sequence = 0;
  std::string version;
  std::string build_sha;
  std::string channel;
  std::string published_at;
  std::string signing_key_id;
  std::vector<std::string> signing_key_ids;
  std::vector<ApplicationAsset> assets;
  friend bool operator==(const ApplicationManifest&, const ApplicationManifest&) = default;
};

// Reads APPLICATION-UPDATE.json bytes (object or array form); nothing when the
// document is unreadable (a listed key twice, a wrong type, trailing content,
// a missing required key). The rules are applied separately.
[[nodiscard]] std::optional<ApplicationManifest> parse_application_manifest(std::string_view bytes);

// Applies the manifest rules in order and stops at the first failure; an
// empty `signing_key_ids` becomes [`signing_key_id`] on the way.
[[nodiscard]] bool validate_application_manifest(ApplicationManifest& manifest);

// The position of the first entry that is empty or repeats an earlier one.
[[nodiscard]] std::optional<std::size_t> find_empty_or_duplicate(const std::vector<std::string>& texts);

// The position of the first asset that breaks an asset rule or repeats the
// platform, architecture and packaging format of an earlier asset.
[[nodiscard]] std::optional<std::size_t> find_invalid_application_asset(const std::vector<ApplicationAsset>& assets);

// The application-update keys this build pins: the current key, and the next
// (rotation) key when the build names one.
struct ApplicationUpdateKeys {
  std::optional<PinnedSigningKey> current;
  std::optional<PinnedSigningKey> next;
};
[[nodiscard]] ApplicationUpdateKeys pinned_application_update_keys();

enum class UpdateMechanism : std::uint8_t {
  AppOwnedUpdater = 0,
  HomebrewCask = 1,
  Apt = 2,
  Dnf = 3,
  WindowsNsis = 4,
  StandaloneScheduler = 5,
  Unknown = 6,
};
[[nodiscard]] std::string_view update_mechanism_text(UpdateMechanism mechanism);

enum class UpdateActionKind : std::uint8_t {
  ApplyAutomatically = 0,
  HomebrewUpgrade = 1,
  AptUpgrade = 2,
  DnfUpgrade = 3,
  Restart = 4,
  Repair = 5,
  None = 6,
};
[[nodiscard]] std::string_view update_action_kind_text(UpdateActionKind kind);

// The update capability of an installation owner.
struct OwnerTrustEntry {
  std::string installation_owner;
  UpdateMechanism update_mechanism = UpdateMechanism::Unknown;
  bool check_supported = false;
  bool automatic_apply_supported = false;
  bool automatic_apply_default = false;
  bool automatic_apply_setting_visible = false;
  std::optional<std::string> automatic_apply_unsupported_reason;
  UpdateActionKind update_action_kind = UpdateActionKind::None;
  friend bool operator==(const OwnerTrustEntry&, const OwnerTrustEntry&) = default;
};

// The entry of an owner whose application updates the toolkit applies itself
// (macos-app, macos-homebrew, linux-deb, linux-rpm, linux-appimage).
[[nodiscard]] OwnerTrustEntry owner_trust_entry(InstallOwner owner);

// `a` compared with `b` by their dotted numbers (an epoch before ":", leading
// "v"s and "-"/"+" suffixes ignored); nothing when either does not parse.
[[nodiscard]] std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// Whether the candidate release is newer than the current one: a higher
// version, or the same version with a different, non-empty build id.
[[nodiscard]] bool release_is_newer(std::string_view current_version, std::string_view current_build,
                                    std::string_view candidate_version, std::string_view candidate_build);

}  // namespace qm
