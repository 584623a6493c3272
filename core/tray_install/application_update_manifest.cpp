// Application update manifest verification.
#include "core/tray_install/application_update_manifest.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/base/fs/atomic_file.hpp"
#include "core/release/download.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {

namespace {

constexpr std::string_view kManifestName = "APPLICATION-UPDATE.json";

// Ties a downloaded signature text to the one key it may be checked with. The pointer refers into
// the caller's key vector, so a pair must not outlive that vector; here pairs live only for one
// verification call.
struct SignaturePair {
  std::string signature;
  const PinnedSigningKey* key = nullptr;
};

// Downloads `name` from the feed into the staging directory; the local path
// when the download succeeded.
std::optional<std::string> fetch(std::string_view base_url, const std::string& staging_dir, std::string_view name) {
  const std::string url = std::string(base_url) + "/" + std::string(name);
  std::string destination = (std::filesystem::path(staging_dir) / std::string(name)).string();
  // A failed download answers nullopt without saying why. The caller decides what that means: a
  // missing manifest ends the check, a missing signature only leaves one pair fewer.
  if (!download_to_file(url, destination)) return std::nullopt;
  return destination;
}

}  // namespace

std::vector<PinnedSigningKey> application_update_signing_keys() {
  auto keys = pinned_application_update_keys();
  std::vector<PinnedSigningKey> out;
  // The order matters, because the verification pairs keys by position: the first element goes
  // with ".minisig", the second with ".minisig.next".
  if (keys.current) out.push_back(std::move(*keys.current));
  if (keys.next) out.push_back(std::move(*keys.next));
  return out;
}

std::string application_sequence_floor_path(std::string_view channel) {
  // Each channel has its own floor file, so a high sequence accepted on one channel does not block
  // another. Channel "stable" gives "application-updates/sequence-stable".
  return (std::filesystem::path(state_dir_or_dot()) / "application-updates" / ("sequence-" + std::string(channel)))
      .string();
}

std::expected<ApplicationManifest, std::string> verify_application_update_manifest(
    std::string_view base_url, const std::string& staging_dir, std::string_view channel,
    const std::vector<PinnedSigningKey>& keys) {
  // Must come first, since keys[0] is used below without another check.
  if (keys.empty())
    return std::unexpected("this build has no pinned application-update signing key; use a signed current installer");

  const auto manifest_path = fetch(base_url, staging_dir, kManifestName);
  if (!manifest_path)
    return std::unexpected("download failed for application update manifest: " + std::string(base_url) + "/" +
                           std::string(kManifestName));
  auto manifest_bytes = read_file(*manifest_path);
  if (!manifest_bytes)
    return std::unexpected("could not read the application update manifest: " + manifest_bytes.error().to_string());

  std::vector<SignaturePair> pairs;
  // Failing to download a signature is tolerated here and judged once all pairs are collected; a
  // signature that was downloaded but cannot be read ends the check at once.
  if (const auto path = fetch(base_url, staging_dir, std::string(kManifestName) + ".minisig")) {
    auto text = read_file(*path);
    if (!text) return std::unexpected("could not read the application signature: " + text.error().to_string());
    pairs.push_back({std::move(*text), &keys[0]});
  }
  // A build with one key never asks for the rotation signature.
  if (keys.size() > 1) {
    if (const auto path = fetch(base_url, staging_dir, std::string(kManifestName) + ".minisig.next")) {
      auto text = read_file(*path);
      if (!text) return std::unexpected("could not read the next application signature: " + text.error().to_string());
      pairs.push_back({std::move(*text), &keys[1]});
    }
  }

  // An error while reading the floor refuses the update instead of going on without a lower bound.
  const auto floor = read_sequence_floor(application_sequence_floor_path(channel));
  if (!floor) return std::unexpected(floor.error());

  // Parsing comes before the signature check because the manifest's own signing_key_ids select
  // which pairs count. Its content is still unproven at this point, and the manifest is handed out
  // only after a signature over the raw bytes has verified.
  auto manifest = parse_application_manifest(*manifest_bytes);
  if (!manifest || !validate_application_manifest(*manifest))
    return std::unexpected(std::string("the application update manifest is malformed"));
  if (manifest->channel != channel)
    return std::unexpected(std::string("the application update manifest uses the wrong channel"));

  // Holds pointers into `pairs`, which therefore must not grow from here on. The break keeps a key
  // id listed twice in the manifest from adding the same pair twice.
  std::vector<const SignaturePair*> kept;
  for (const auto& pair : pairs) {
    for (const auto& id : manifest->signing_key_ids) {
      if (id == pair.key->key_id) {
        kept.push_back(&pair);
        break;
      }
    }
  }
  // A feed that serves no signature at all is told apart from one signed by
  // a key this build does not pin.
  if (pairs.empty()) {
    return std::unexpected("the application update manifest is not signed: " + std::string(base_url) + "/" +
                           std::string(kManifestName) + ".minisig could not be downloaded");
  }
  if (kept.empty()) {
    // The feed is signed, but by a key this build does not trust: a release
    // from someone else, refused; nothing is wrong with this machine.
    std::string named;
    for (const auto& id : manifest->signing_key_ids) named += (named.empty() ? "" : ", ") + id;
    std::string pinned;
    for (const auto& key : keys) pinned += (pinned.empty() ? "" : ", ") + key.key_id;
    return std::unexpected("the release was signed by another key (key id " + named +
                           ") than the release key this build trusts (key id " + pinned + "), so it was refused");
  }
  // One valid signature is enough: a pair that fails is skipped and the next is tried, which lets
  // a release pass during a key rotation. The check runs over the bytes as downloaded, not over
  // the parsed form.
  for (const SignaturePair* pair : kept) {
    if (!verify_minisign_signature(*manifest_bytes, pair->signature, pair->key->public_key)) continue;
    // An equal sequence passes here: with floor 7, sequence 7 is accepted and 6 refused. The floor
    // is only read in this function, never raised.
    if (manifest->sequence < *floor)
      return std::unexpected("application update sequence " + std::to_string(manifest->sequence) +
                             " is older than accepted sequence " + std::to_string(*floor));
    return std::move(*manifest);
  }
  return std::unexpected(std::string("the application update manifest signature is invalid"));
}

std::string manifest_binding_error(std::string_view asset_name, std::string_view platform,
                                   std::string_view architecture, std::string_view packaging_format) {
  return "the signed application manifest does not bind " + std::string(asset_name) + " to " + std::string(platform) +
         "/" + std::string(architecture) + "/" + std::string(packaging_format);
}

std::string read_update_asset_error(std::string_view error) {
  return "could not read the application update asset: " + std::string(error);
}

}  // namespace qm
