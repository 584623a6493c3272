// Digest texts and checksum lists.
#include "core/checksum.hpp"

#include <sodium.h>

#include <array>
#include <unordered_set>

#include "core/json.hpp"
#include "core/paths.hpp"

namespace qm {

namespace {

bool is_hex_digit(char c, bool lower_only) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  return !lower_only && c >= 'A' && c <= 'F';
}

// `line` without trailing Unicode white space; `line` must be valid UTF-8.
std::string_view trim_trailing_whitespace(std::string_view line) {
  // Only the end of the trimmed view is used, so leading white space stays. For "  ab " the
  // trimmed part starts at offset 2 with size 2, which keeps the first 4 bytes. The pointer
  // subtraction needs `trimmed` to point into `line`.
  const std::string_view trimmed = trim_unicode_whitespace(line);
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool is_sha256_hex(std::string_view text, bool lower_only) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c, lower_only)) return false;
  return true;
}

std::optional<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view text) {
  // The trailing-space trim works on characters, so the text must be UTF-8.
  if (!json::is_valid_utf8(text)) return std::nullopt;
  std::vector<ChecksumEntry> entries;
  // The set holds views into `text`, not into the entries, so growth of `entries` cannot
  // invalidate them.
  std::unordered_set<std::string_view> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    line = trim_trailing_whitespace(line);
    if (line.empty()) continue;
    // The first space must sit right after 64 digest characters. A line with no space gives npos
    // and is refused too, as is an indented line.
    if (line.find(' ') != 64) return std::nullopt;
    const std::string_view digest = line.substr(0, 64);
    if (!is_sha256_hex(digest, false)) return std::nullopt;
    std::string_view name = line.substr(65);
    if (name.empty()) return std::nullopt;
    // At most one marker is dropped, so a further space or asterisk belongs to the name.
    if (name.front() == '*' || name.front() == ' ') {
      name.remove_prefix(1);
      if (name.empty()) return std::nullopt;
    }
    // Names are compared after the marker is gone, so "*a" and " a" collide. One duplicate rejects
    // the whole list, even if both digests agree.
    if (!names.insert(name).second) return std::nullopt;
    ChecksumEntry entry{std::string(name), std::string(digest)};
    // Upper-case digests are accepted but stored in lower case, the form sha256_hex writes.
    for (char& c : entry.sha256)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    entries.push_back(std::move(entry));
  }
  // Empty text or text of blank lines alone counts as a failure, so a returned list has at least
  // one entry.
  if (entries.empty()) return std::nullopt;
  return entries;
}

bool verify_application_asset_bytes(const ApplicationAsset& asset, std::string_view bytes) {
  // A size mismatch settles the answer without hashing.
  if (static_cast<std::uint64_t>(bytes.size()) != asset.size) return false;
  // The comparison is exact, so an `asset.sha256` with upper-case digits does not match.
  return sha256_hex(bytes) == asset.sha256;
}

}  // namespace qm
