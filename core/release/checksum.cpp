// Digest texts and checksum lists.
#include "core/release/checksum.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/release/release_record.hpp"

namespace qm {

namespace {

// Digits and a to f pass in both modes; `lower_only` decides just whether A to F do.
bool is_hex_digit(char c, bool lower_only) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  return !lower_only && c >= 'A' && c <= 'F';
}

// `line` without trailing Unicode white space; `line` must be valid UTF-8.
std::string_view trim_trailing_whitespace(std::string_view line) {
  // The helper trims both ends, so only the end of its result is used. For "  ab " it returns "ab"
  // at offset 2, and 2 + 2 keeps the first four characters, leading spaces included.
  const std::string_view trimmed = trim_unicode_whitespace(line);
  // An all-blank line returns early, so the pointer subtraction below works only on a non-empty
  // view into `line`.
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

// parse_release_metadata reads these by position, so the order here must match its indexes 0 to 6.
constexpr std::array<std::string_view, 7> kMetadataKeys{"schema",  "version",          "build_sha", "release_date",
                                                        "channel", "packaging_format", "formats"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one fixed layout, as in "2025-01-31T08:00:00Z": digits at fourteen positions and
// separators at the other six. The length test comes first because the indexes below reach 19.
bool is_release_date(std::string_view d) {
  if (d.size() != 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_ascii_digit(d[i])) return false;
  return d[4] == '-' && d[7] == '-' && d[10] == 'T' && d[13] == ':' && d[16] == ':' && d[19] == 'Z';
}

bool is_release_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !is_ascii_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_hex40_any_case(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!is_hex_digit(c, false)) return false;
  return true;
}

}  // namespace

// Splits the name at "/" and checks each component, so "dir/a.deb" passes while "../a.deb", "a//b"
// and "/a" are refused.
bool is_safe_checksum_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (const char c : name) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 characters would be negative
    // there and be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash is seen: for "a/" the second round
  // starts at 2, finds an empty component and refuses the name.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<ReleaseMetadata> parse_release_metadata(std::string_view bytes) {
  using release_record::read_string;
  const auto doc = release_record::parse_document(bytes);
  if (!doc) return std::nullopt;
  const auto f = release_record::Fields::open(doc->value, &doc->span, kMetadataKeys);
  if (!f) return std::nullopt;
  ReleaseMetadata m;
  if (!release_record::read_u64(f->get(0), m.schema) || !read_string(f->get(1), m.version) ||
      !read_string(f->get(2), m.build_sha) || !read_string(f->get(3), m.release_date) ||
      !read_string(f->get(4), m.channel) || !read_string(f->get(5), m.packaging_format) ||
      !release_record::read_string_list(f->get(6), m.formats))
    return std::nullopt;
  return m;
}

// Without an expected channel both known channels pass; with one, the metadata must name exactly
// that channel.
bool is_valid_release_metadata(const ReleaseMetadata& m, std::optional<std::string_view> expected_channel) {
  // Vector equality compares order as well as content, so the same four formats in another order
  // are refused.
  static const std::vector<std::string> kFormats{"appimage", "deb", "rpm", "macos-zip"};
  return m.schema == 1 && is_release_version(m.version) && is_hex40_any_case(m.build_sha) &&
         is_release_date(m.release_date) && (m.channel == "stable" || m.channel == "prerelease") &&
         (!expected_channel || m.channel == *expected_channel) && m.packaging_format == "multi-platform" &&
         m.formats == kFormats;
}

std::optional<ReleaseMetadata> load_release_metadata(std::string_view bytes,
                                                     std::optional<std::string_view> expected_channel,
                                                     std::vector<ChecksumEntry> checksums) {
  // The digest comparison below is exact text against lower-case output, so the entries need
  // lower-case digests, as parse_sha256sums produces them.
  const auto entry = std::find_if(checksums.begin(), checksums.end(),
                                  [](const ChecksumEntry& e) { return e.file_name == "RELEASE-METADATA.json"; });
  // The digest comes first: a file that differs from the published one is
  // refused before its content is looked at.
  if (entry == checksums.end() || sha256_hex(bytes) != entry->sha256) return std::nullopt;
  auto metadata = parse_release_metadata(bytes);
  if (!metadata || !is_valid_release_metadata(*metadata, expected_channel)) return std::nullopt;
  return metadata;
}

// All four values must match exactly. A request for macos, aarch64 and macos-zip is looked up as
// "universal", so the manifest has to list that archive under "universal" to be found.
std::optional<ApplicationAsset> select_release_asset(const std::vector<ApplicationAsset>& assets,
                                                     std::string_view platform, std::string_view architecture,
                                                     std::string_view packaging_format, std::string_view asset_name) {
  // The macOS archive is one universal build.
  if (platform == "macos" && packaging_format == "macos-zip" && (architecture == "x86_64" || architecture == "aarch64"))
    architecture = "universal";
  for (const auto& a : assets)
    if (a.platform == platform && a.architecture == architecture && a.packaging_format == packaging_format &&
        a.asset_name == asset_name)
      return a;
  return std::nullopt;
}

// Output is 64 lower-case characters, and the comparisons in this file rely on that case.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // The high half of the byte goes first: 0xA7 becomes "a7".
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

// One malformed line refuses the whole list, so callers never get a partial result. Blank lines
// are skipped.
std::optional<std::vector<ChecksumEntry>> parse_sha256sums(std::string_view text) {
  // The trailing-space trim works on characters, so the text must be UTF-8.
  if (!json::is_valid_utf8(text)) return std::nullopt;
  std::vector<ChecksumEntry> entries;
  // These are views into `text`, not into `entries`, so they stay valid when the vector grows and
  // moves its strings.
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
    // The first space must directly follow 64 characters. This also refuses a line with leading
    // spaces or without any space, and makes the substr calls below valid.
    if (line.find(' ') != 64) return std::nullopt;
    const std::string_view digest = line.substr(0, 64);
    if (!is_sha256_hex(digest, false)) return std::nullopt;
    std::string_view name = line.substr(65);
    if (name.empty()) return std::nullopt;
    // One marker character after the separating space is dropped, so "<digest>  a.deb", "<digest>
    // *a.deb" and "<digest> a.deb" all give "a.deb".
    if (name.front() == '*' || name.front() == ' ') {
      name.remove_prefix(1);
      if (name.empty()) return std::nullopt;
    }
    if (!is_safe_checksum_name(name)) return std::nullopt;
    // A repeated name is refused even when both digests agree, so a lookup by name has one answer.
    if (!names.insert(name).second) return std::nullopt;
    ChecksumEntry entry{std::string(name), std::string(digest)};
    // Digests are accepted in either case but stored in lower case, so they can be compared
    // directly with sha256_hex.
    for (char& c : entry.sha256)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    entries.push_back(std::move(entry));
  }
  // A text with nothing but blank lines counts as a failure, not as an empty list.
  if (entries.empty()) return std::nullopt;
  return entries;
}

// The size is compared first, so data of the wrong length is refused without hashing it. The
// digest in `asset` must be lower case, which find_invalid_application_asset checks.
bool verify_application_asset_bytes(const ApplicationAsset& asset, std::string_view bytes) {
  if (static_cast<std::uint64_t>(bytes.size()) != asset.size) return false;
  return sha256_hex(bytes) == asset.sha256;
}

}  // namespace qm
