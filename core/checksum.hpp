// SHA-256 digest texts, the strict SHA256SUMS parser and the check of a
// downloaded application asset against its signed manifest entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/application_release.hpp"

namespace qm {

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

// The entries of a SHA256SUMS text in line order; nothing when any line breaks
// the grammar, a file name repeats, or there is no entry at all.
[[nodiscard]] std::optional<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view text);

// True when `bytes` has the entry's `size` and its digest text equals the
// entry's `sha256` exactly; the digest is computed only when the size matches.
[[nodiscard]] bool verify_application_asset_bytes(const ApplicationAsset& asset, std::string_view bytes);

}  // namespace qm
