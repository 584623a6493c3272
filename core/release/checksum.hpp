// SHA-256 digest texts, the strict SHA256SUMS parser and the check of a
// downloaded application asset against its signed manifest entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/release/application_release.hpp"

namespace qm {

// The release metadata file RELEASE-METADATA.json of a tray release payload.
struct ReleaseMetadata {
  std::uint64_t schema = 0;
  std::string version;
  std::string build_sha;
  std::string release_date;
  std::string channel;
  std::string packaging_format;
  std::vector<std::string> formats;
  friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;
};

// One SHA256SUMS entry: the file name and its digest in lower case.
struct ChecksumEntry {
  std::string file_name;
  std::string sha256;
  friend bool operator==(const ChecksumEntry&, const ChecksumEntry&) = default;
};

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Whether `text` is exactly 64 hexadecimal digits; `lower_only` refuses A-F.
[[nodiscard]] bool is_sha256_hex(std::string_view text, bool lower_only);

// Whether a SHA256SUMS file name is a plain relative name: not absolute, no
// empty, "." or ".." component, no backslash, NUL or other control character.
[[nodiscard]] bool is_safe_checksum_name(std::string_view name);

// The entries of a SHA256SUMS text in line order; nothing when any line breaks
// the grammar, a file name is not `is_safe_checksum_name` or repeats, or there
// is no entry at all.
[[nodiscard]] std::optional<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view text);

// True when `bytes` has the entry's `size` and its digest text equals the
// entry's `sha256` exactly; the digest is computed only when the size matches.
[[nodiscard]] bool verify_application_asset_bytes(const ApplicationAsset& asset, std::string_view bytes);

// Reads RELEASE-METADATA.json bytes (object or array form, all seven fields
// required); nothing when the document is unreadable.
[[nodiscard]] std::optional<ReleaseMetadata> parse_release_metadata(std::string_view bytes);

// True when every identity rule holds; the channel must also equal
// `expected_channel` when one is given.
[[nodiscard]] bool is_valid_release_metadata(const ReleaseMetadata& metadata,
                                             std::optional<std::string_view> expected_channel);

// The release identity of a staged payload: `bytes` must have the digest that
// the first `RELEASE-METADATA.json` entry of `checksums` gives, then parse and
// pass every identity rule (with `expected_channel` when given); nothing on
// any failure, which the caller turns into its own refusal.
[[nodiscard]] std::optional<ReleaseMetadata> load_release_metadata(std::string_view bytes,
                                                                   std::optional<std::string_view> expected_channel,
                                                                   std::vector<ChecksumEntry> checksums);

// The first asset whose platform, architecture, packaging format and name
// equal the requested ones; for "macos" with "macos-zip" an "x86_64" or
// "aarch64" architecture is looked up as "universal".
[[nodiscard]] std::optional<ApplicationAsset> select_release_asset(const std::vector<ApplicationAsset>& assets,
                                                                   std::string_view platform,
                                                                   std::string_view architecture,
                                                                   std::string_view packaging_format,
                                                                   std::string_view asset_name);

}  // namespace qm
