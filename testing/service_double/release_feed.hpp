// Signed release feeds for the service double: a minisign key pair made with
// libsodium, the signed command-line manifest and the signed application
// manifest, each with its assets, as a map of relative paths to bytes that the
// double serves or a test writes to a directory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qm::testing {

// A minisign Ed25519 key pair.
class MinisignKeyPair {
 public:
  // A new random key pair with a random 8-byte key id.
  [[nodiscard]] static MinisignKeyPair generate();

  // The key id as minisign prints it: 16 upper-case hex digits of the id read
  // as a little-endian number.
  [[nodiscard]] std::string key_id_hex() const;
  // The base64 public key text (56 characters): "Ed", the key id, the Ed25519 key.
  [[nodiscard]] std::string public_key_text() const;
  // The public key file as minisign writes it (untrusted comment line and key line).
  [[nodiscard]] std::string public_key_file() const;

  // A prehashed ("ED") minisign signature of `data`: BLAKE2b-512 digest signed
  // with Ed25519, and a global signature over signature || trusted comment.
  [[nodiscard]] std::string sign(std::string_view data, std::string_view trusted_comment) const;
  // A legacy ("Ed") signature over the raw data, which verifiers refuse.
  [[nodiscard]] std::string sign_legacy(std::string_view data, std::string_view trusted_comment) const;

 private:
  [[nodiscard]] std::string sign_with(std::string_view algorithm, std::string_view data,
                                      std::string_view trusted_comment) const;
  std::array<unsigned char, 8> m_key_id{};
  std::array<unsigned char, 32> m_public{};
  std::array<unsigned char, 64> m_secret{};
};

// Relative path to file bytes.
using ReleaseFiles = std::map<std::string, std::string>;

// Writes every file under `directory`, creating directories.
[[nodiscard]] IoResult<void> write_release_files(const std::string& directory, const ReleaseFiles& files);

// One program file of a command-line release.
struct CliAssetSpec {
  std::string target = "linux-x86_64";  // "linux-x86_64", "linux-aarch64", "macos-universal", "windows-x86_64"
  std::string content;                  // the file's bytes
};

// A command-line release to publish.
struct CliReleaseSpec {
  std::string version = "0.6.0";
  std::string tag = "v0.6.0";
  std::uint64_t sequence = 1;
  std::string created_at = "2026-12-01T00:00:00Z";
  std::string build_sha = std::string(40, 'a');
  std::optional<std::string> signing_key_id;  // the signing key's id when not given
  std::vector<CliAssetSpec> assets{CliAssetSpec{"linux-x86_64", "#!/bin/sh\necho quillmesh 0.6.0\n"}};
  std::vector<std::pair<std::string, std::string>> missing_targets;  // target, reason
  // The flat layout ("cli-manifest.json" and the assets side by side) instead
  // of "manifest.json" with the assets under "download/<tag>/".
  bool flat = false;
};

// The manifest text of `spec`, as it is signed and served.
[[nodiscard]] std::string cli_manifest_text(const CliReleaseSpec& spec, const MinisignKeyPair& key);
// The manifest, its signature by `key`, the signature by `next_key` when one is
// given, and the assets.
[[nodiscard]] ReleaseFiles build_cli_release(const CliReleaseSpec& spec, const MinisignKeyPair& key,
                                             const MinisignKeyPair* next_key = nullptr);

// One installable file of an application release.
struct ApplicationAssetSpec {
  std::string platform = "linux";
  std::string architecture = "x86_64";
  std::string packaging_format = "appimage";
  std::string asset_name = "Quillmesh-x86_64.AppImage";
  std::string content = "application bytes";
};

// An application release to publish.
struct ApplicationReleaseSpec {
  std::string version = "1.4.0";
  std::string tag = "v1.4.0";
  std::uint64_t sequence = 1;
  std::string build_sha = std::string(40, 'b');
  std::string channel = "stable";
  std::string published_at = "2026-12-01T00:00:00Z";
  std::optional<std::string> signing_key_id;  // the signing key's id when not given
  std::vector<std::string> signing_key_ids;   // left out of the manifest when empty
  std::vector<ApplicationAssetSpec> assets{ApplicationAssetSpec{}};
};

// The manifest text of `spec`, as it is signed and served.
[[nodiscard]] std::string application_manifest_text(const ApplicationReleaseSpec& spec, const MinisignKeyPair& key);
// "APPLICATION-UPDATE.json" with its signatures, "SHA256SUMS" and the assets,
// all side by side.
[[nodiscard]] ReleaseFiles build_application_release(const ApplicationReleaseSpec& spec, const MinisignKeyPair& key,
                                                     const MinisignKeyPair* next_key = nullptr);

// The lower-case hex SHA-256 digest of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace qm::testing
