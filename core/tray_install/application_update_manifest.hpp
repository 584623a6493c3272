// The check of the signed application update description: the keys this
// build pins for application updates, the per-channel sequence floor, and the
// verification that fetches APPLICATION-UPDATE.json with its signatures and
// answers the verified manifest.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/application_release.hpp"
#include "core/release/minisign.hpp"

namespace qm {

// The pinned application-update keys in order: the current key, then the next
// (rotation) key, each only when both of its texts are set.
[[nodiscard]] std::vector<PinnedSigningKey> application_update_signing_keys();

// "application-updates/sequence-<channel>" in the state directory (or
// in "." when it does not resolve).
[[nodiscard]] std::string application_sequence_floor_path(std::string_view channel);

// Fetches APPLICATION-UPDATE.json and its signature(s) from `base_url` + "/"
// into `staging_dir`, applies the manifest rules, the channel, the key choice,
// the signature and the sequence floor, and answers the manifest (its
// `signing_key_ids` completed) or the whole-sentence refusal.
[[nodiscard]] std::expected<ApplicationManifest, std::string> verify_application_update_manifest(
    std::string_view base_url, const std::string& staging_dir, std::string_view channel,
    const std::vector<PinnedSigningKey>& keys);

// "the signed application manifest does not bind <asset> to <platform>/<architecture>/<format>".
[[nodiscard]] std::string manifest_binding_error(std::string_view asset_name, std::string_view platform,
                                                 std::string_view architecture, std::string_view packaging_format);

// "could not read the application update asset: <error>".
[[nodiscard]] std::string read_update_asset_error(std::string_view error);

}  // namespace qm
