// The command-line program's signed release manifest (cli-manifest.json):
// its records, verification against pinned keys and the sequence floor, and
// the choice and check of the asset for the running program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/release/minisign.hpp"

namespace qm {

// One downloadable program file of a CLI release.
struct CliAsset {
  std::string name;
  std::string target;
  std::string platform;
  std::string architecture;
  std::string build_sha;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const CliAsset&, const CliAsset&) = default;
};

// A target for which the release publishes no asset, and why.
struct CliMissingTarget {
  std::string target;
  std::string reason;
  friend bool operator==(const CliMissingTarget&, const CliMissingTarget&) = default;
};

// A verified CLI release description.
struct CliManifest {
  std::uint64_t schema = 0;
  std::string product;
  std::string version;
  std::string tag;
  std::uint64_t sequence = 0;
  std::string created_at;
  std::string build_sha;
  std::string signing_key_id;
  std::vector<CliAsset> assets;
  std::vector<CliMissingTarget> missing_targets;
  friend bool operator==(const CliManifest&, const CliManifest&) = default;
};

// The running program's own target, for example "linux" and "x86_64".
struct CliTarget {
  std::string platform;
  std::string architecture;
};

// A signature file's text and the pinned key to try it with.
struct CliSignaturePair {
  std::string signature_text;
  PinnedSigningKey key;
};

// Why a CLI manifest was refused.
struct CliManifestError {
  enum class Kind : std::uint8_t {
    Malformed,
    UnsupportedSchema,
    SignatureDidNotVerify,
    NoPinnedKeyVerifies,
    SequenceBelowFloor,
  };
  Kind kind = Kind::Malformed;
  std::uint64_t found_schema = 0;  // UnsupportedSchema
  std::uint64_t sequence = 0;      // SequenceBelowFloor
  std::uint64_t floor = 0;         // SequenceBelowFloor
  friend bool operator==(const CliManifestError&, const CliManifestError&) = default;
};

// The whole-sentence display text of `error`.
[[nodiscard]] std::string display_cli_manifest_error(const CliManifestError& error);

// Why a downloaded asset does not match its entry.
struct CliAssetMismatch {
  enum class Kind : std::uint8_t { WrongAsset, SizeMismatch, DigestMismatch };
  Kind kind = Kind::WrongAsset;
  std::uint64_t expected = 0;  // SizeMismatch: the entry's size
  std::uint64_t actual = 0;    // SizeMismatch: the downloaded length
  friend bool operator==(const CliAssetMismatch&, const CliAssetMismatch&) = default;
};

// Parses the downloaded manifest bytes, applies the content rules, then tries
// `pairs` in order; the first that verifies decides, and the manifest is
// returned unless its sequence is below `floor`.
[[nodiscard]] std::expected<CliManifest, CliManifestError> verify_cli_manifest(
    std::string_view manifest_bytes, const std::vector<CliSignaturePair>& pairs, std::uint64_t floor);

// "quillmesh-<platform>-<architecture>", with ".exe" on "windows".
[[nodiscard]] std::string cli_asset_name(const CliTarget& target);

// The first asset describing `target` exactly (target text, platform,
// architecture and name); nothing when none does.
[[nodiscard]] std::optional<CliAsset> find_cli_asset_for_target(const std::vector<CliAsset>& assets,
                                                                const CliTarget& target);

// Checks a downloaded asset against its entry: the target, then the size,
// then the digest (compared without regard to letter case).
[[nodiscard]] std::expected<void, CliAssetMismatch> verify_cli_asset_download(const CliAsset& asset,
                                                                              const CliTarget& target,
                                                                              std::string_view bytes);

}  // namespace qm
