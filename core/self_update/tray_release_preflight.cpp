/*
 * Decides from a feed's small files whether a tray release would be installed, and returns a
 * phrase describing the offer or the first reason to refuse it. The checks run in a fixed order
 * and build on each other: SHA256SUMS gives the asset's digest, the tag, metadata and VERSION give
 * a release identity, and the signed manifest must then agree with both. That order also decides
 * which reason is reported when several apply. The small files read here pass through one fetch
 * helper into a temporary folder that is removed on every return, and the asset itself is not
 * downloaded.
 */
#include "core/self_update/tray_release_preflight.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/release/checksum.hpp"
#include "core/release/download.hpp"
#include "core/release/tray_release.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/release_install.hpp"

namespace qm {

namespace {

constexpr std::string_view kManifestName = "APPLICATION-UPDATE.json";
constexpr std::string_view kMetadataName = "RELEASE-METADATA.json";

// A private folder for the small files, removed with them when it ends.
class PreviewFolder {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable string, and it creates the folder
  // for the current user only. On failure m_path stays empty, which is how the caller learns of
  // it.
  PreviewFolder() {
    std::string pattern = non_empty_utf8_var("TMPDIR").value_or("/tmp") + "/qm-tray-preview.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = std::move(pattern);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  PreviewFolder(const PreviewFolder&) = delete;
  PreviewFolder& operator=(const PreviewFolder&) = delete;
  ~PreviewFolder() {
    if (m_path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // folder is then simply left.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  [[nodiscard]] const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace

std::expected<std::string, std::string> check_tray_release_before_download(const TrayReleasePreflightRequest& r) {
  const PreviewFolder folder;
  if (folder.path().empty()) return std::unexpected(std::string("could not create a temp dir to read the feed"));
  // Each small file within the time of a feed read.
  const auto fetch = [&](std::string_view name) -> std::expected<std::string, std::string> {
    const std::string url = r.base_url + "/" + std::string(name);
    // The suffix stores SHA256SUMS as SHA256SUMS.preview and leaves the plain names free for the
    // manifest verification, which is given the same folder.
    const std::string file = join_path(folder.path(), std::string(name) + ".preview");
    // The result holds the cause of a failure, so an engaged optional means the file did not
    // arrive. The time limit applies to each file, not to the whole preview.
    if (auto cause = fetch_to_file(url, file, std::chrono::milliseconds(tray_feed_timeout()))) {
      return std::unexpected(url + ": " + *cause);
    }
    auto text = read_file(file);
    if (!text) return std::unexpected(url + ": " + text.error().message);
    return std::move(*text);
  };

  // 1. The checksum list must name the asset.
  const auto sums = fetch("SHA256SUMS");
  if (!sums) return std::unexpected("the tray release feed cannot be read: " + sums.error());
  // A missing entry and a malformed digest both fail the hex test below and share one refusal.
  const std::string digest = sha256sums_entry(*sums, r.asset);
  if (!is_sha256_hex(digest, true)) {
    return std::unexpected("SHA256SUMS has no usable entry for " + r.asset +
                           " \u2014 the install refuses an unverifiable download");
  }

  // 2. The release identity: the metadata the list binds, and VERSION.
  const std::string_view channel_word = tray_channel_for_tag(r.tag);
  // An "unknown" channel becomes nullopt, so the metadata is loaded without an expected channel
  // and supplies the channel itself.
  const std::optional<std::string_view> channel =
      channel_word == "unknown" ? std::nullopt : std::optional<std::string_view>(channel_word);
  std::string version;
  std::string build_sha;
  std::string identity_channel = channel ? std::string(*channel) : std::string();
  std::string version_text;
  // VERSION is optional: a failed fetch or an invalid first line leaves version_text empty instead
  // of refusing. Only the first line counts, so "1.4.0\n" gives "1.4.0"; without a newline the
  // whole text is taken.
  if (auto text = fetch("VERSION")) {
    std::string_view line(*text);
    line = trim_unicode_whitespace(line.substr(0, line.find('\n')));
    if (is_valid_feed_version(line)) version_text = std::string(line);
  }
  // Metadata is required only once the list names it. From then on an unreadable, altered or
  // invalid file refuses the release, with no falling back to VERSION.
  if (const std::string metadata_digest = sha256sums_entry(*sums, kMetadataName); !metadata_digest.empty()) {
    const auto bytes = fetch(kMetadataName);
    if (!bytes) return std::unexpected("could not download " + bytes.error());
    // The digest is checked before the bytes are parsed, so only content bound by the list can set
    // the identity.
    if (sha256_hex(*bytes) != metadata_digest) {
      return std::unexpected("checksum mismatch for " + std::string(kMetadataName) +
                             " \u2014 the release identity metadata is not authentic");
    }
    const auto entries = parse_sha256sums(*sums);
    const auto metadata = entries ? load_release_metadata(*bytes, channel, *entries) : std::nullopt;
    if (!metadata) {
      return std::unexpected("invalid " + std::string(kMetadataName) +
                             " \u2014 the install refuses an artifact without a valid immutable release identity");
    }
    version = metadata->version;
    build_sha = metadata->build_sha;
    identity_channel = metadata->channel;
    if (!version_text.empty() && version_text != version) {
      return std::unexpected("VERSION (" + version_text + ") does not match " + std::string(kMetadataName) + " (" +
                             version + "), a split-identity release");
    }
  } else {
    // build_sha stays empty on this path, which turns off its comparison with the manifest further
    // down.
    version = version_text;
  }

  // 3. The signed manifest, or the explicit opt-in for a mirror without one.
  const bool publishes_manifest = !sha256sums_entry(*sums, kManifestName).empty() || fetch(kManifestName).has_value();
  std::string signed_part;
  if (!publishes_manifest && r.application_update) {
    return std::unexpected("the tray release feed " + r.base_url + " publishes no signed " +
                           std::string(kManifestName) + ", which an application update requires");
  }
  if (publishes_manifest) {
    const std::string manifest_channel = identity_channel.empty() ? "stable" : identity_channel;
    auto manifest = verify_application_update_manifest(r.base_url, folder.path(), manifest_channel, r.keys);
    if (!manifest) return std::unexpected(manifest.error());
    const auto bound = select_release_asset(manifest->assets, r.platform, r.arch, r.asset_kind, r.asset);
    // This ties the two sources together: the digest signed for this platform, architecture and
    // kind must equal the one SHA256SUMS gives for the asset.
    if (!bound || bound->sha256 != digest) {
      return std::unexpected(manifest_binding_error(r.asset, r.platform, r.arch, r.asset_kind));
    }
    // An empty version or build_sha means that the feed gave none, so it is skipped and not
    // treated as a mismatch.
    if ((!version.empty() && manifest->version != version) ||
        (!build_sha.empty() && manifest->build_sha != build_sha)) {
      return std::unexpected(
          std::string("the signed application manifest does not match the release identity "
                      "metadata"));
    }
    if (version.empty()) version = manifest->version;
    signed_part = fmt::format("the signed manifest binds it, sequence {}", manifest->sequence);
  } else if (env_var(kUnsignedMirrorVariable) != std::optional<std::string>("1")) {
    // Only the exact value "1" opts in; an unset variable or "true" ends here.
    return std::unexpected("the tray release feed " + r.base_url + " publishes no signed " +
                           std::string(kManifestName) + "; set " + std::string(kUnsignedMirrorVariable) +
                           "=1 to install from a mirror verified only by its SHA256SUMS");
  } else {
    signed_part =
        "no signed manifest: verified only by SHA256SUMS, as " + std::string(kUnsignedMirrorVariable) + "=1 allows";
  }
  const std::string listed = r.asset + " is listed in SHA256SUMS; " + signed_part;
  // The version is empty only for an unsigned mirror without usable metadata or VERSION; the
  // phrase then drops the "release" part and its parentheses.
  return version.empty() ? listed : "release " + version + " (" + listed + ")";
}

}  // namespace qm
