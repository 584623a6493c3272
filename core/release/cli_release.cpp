// Signed CLI release manifests.
#include "core/release/cli_release.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "core/release/checksum.hpp"
#include "core/release/release_keys.hpp"
#include "core/release/release_record.hpp"

namespace qm {

namespace {

using release_record::Fields;
using release_record::read_string;
using release_record::read_u64;

// The order is a contract with decode_manifest, which reads by position: get(0) is "schema",
// get(8) is "assets" and get(9) is "missing_targets". Moving a key here without changing those
// indexes would put values in the wrong fields.
constexpr std::array<std::string_view, 10> kManifestKeys{"schema",   "product",        "version",   "tag",
                                                         "sequence", "created_at",     "build_sha", "signing_key_id",
                                                         "assets",   "missing_targets"};
// Read by position in decode_asset, so get(5) must stay "size", the one number among strings.
constexpr std::array<std::string_view, 7> kAssetKeys{"name",      "target", "platform", "architecture",
                                                     "build_sha", "size",   "sha256"};
constexpr std::array<std::string_view, 2> kMissingTargetKeys{"target", "reason"};

struct KnownTarget {
  std::string_view target;
  std::string_view platform;
  std::string_view architecture;
};
// An asset must match one row in all three columns. A new row must also keep target equal to
// platform, "-" and architecture, or content_rules_hold refuses its assets.
constexpr std::array<KnownTarget, 4> kKnownTargets{{{"linux-x86_64", "linux", "x86_64"},
                                                    {"linux-aarch64", "linux", "aarch64"},
                                                    {"macos-universal", "macos", "universal"},
                                                    {"windows-x86_64", "windows", "x86_64"}}};

// One field that cannot be read drops the whole asset, and decode_manifest then gives up the whole
// manifest, so a partly filled entry never gets out.
std::optional<CliAsset> decode_asset(const json::Value& value, const json::Span* span) {
  auto f = Fields::open(value, span, kAssetKeys);
  if (!f) return std::nullopt;
  CliAsset a;
  if (!read_string(f->get(0), a.name) || !read_string(f->get(1), a.target) || !read_string(f->get(2), a.platform) ||
      !read_string(f->get(3), a.architecture) || !read_string(f->get(4), a.build_sha) || !read_u64(f->get(5), a.size) ||
      !read_string(f->get(6), a.sha256))
    return std::nullopt;
  return a;
}

std::optional<CliMissingTarget> decode_missing_target(const json::Value& value, const json::Span* span) {
  auto f = Fields::open(value, span, kMissingTargetKeys);
  if (!f) return std::nullopt;
  CliMissingTarget m;
  if (!read_string(f->get(0), m.target) || !read_string(f->get(1), m.reason)) return std::nullopt;
  return m;
}

// Checks only the shape of the document and the types of its fields. Whether the values are
// acceptable is left to verify_cli_manifest and content_rules_hold.
std::optional<CliManifest> decode_manifest(std::string_view bytes) {
  const auto doc = release_record::parse_document(bytes);
  if (!doc) return std::nullopt;
  auto f = Fields::open(doc->value, &doc->span, kManifestKeys);
  if (!f) return std::nullopt;
  CliManifest m;
  if (!read_u64(f->get(0), m.schema) || !read_string(f->get(1), m.product) || !read_string(f->get(2), m.version) ||
      !read_string(f->get(3), m.tag) || !read_u64(f->get(4), m.sequence) || !read_string(f->get(5), m.created_at) ||
      !read_string(f->get(6), m.build_sha) || !read_string(f->get(7), m.signing_key_id))
    return std::nullopt;
  const json::Value* assets = f->get(8);
  if (!assets || !assets->is_array()) return std::nullopt;
  const json::Span* assets_span = f->span_of(8);
  for (std::size_t i = 0; i < assets->as_array().size(); ++i) {
    auto asset = decode_asset(assets->as_array()[i], release_record::element_span(assets_span, i));
    if (!asset) return std::nullopt;
    m.assets.push_back(std::move(*asset));
  }
  // Unlike "assets", this list may be absent, which leaves missing_targets empty. When present it
  // must be an array whose entries all decode.
  if (const json::Value* missing = f->get(9)) {
    if (!missing->is_array()) return std::nullopt;
    const json::Span* missing_span = f->span_of(9);
    for (std::size_t i = 0; i < missing->as_array().size(); ++i) {
      auto entry = decode_missing_target(missing->as_array()[i], release_record::element_span(missing_span, i));
      if (!entry) return std::nullopt;
      m.missing_targets.push_back(std::move(*entry));
    }
  }
  return m;
}

// Takes either letter case; an empty text fails on its length.
bool is_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_known_target(const CliAsset& a) {
  for (const auto& k : kKnownTargets)
    if (a.target == k.target && a.platform == k.platform && a.architecture == k.architecture) return true;
  return false;
}

// Judges the values of a decoded manifest. The schema number is checked by the caller before this,
// and created_at, signing_key_id and missing_targets are not judged here.
bool content_rules_hold(const CliManifest& m) {
  if (m.product != "quillmesh" || m.version.empty() || m.tag.empty() || m.sequence == 0 || !is_hex40(m.build_sha) ||
      m.assets.empty())
    return false;
  for (const auto& a : m.assets)
    if (!is_known_target(a)) return false;
  // The set holds views into the strings of m.assets, which stay unchanged while it lives. A
  // repeated target is refused, so a lookup by target cannot depend on the order of assets.
  std::unordered_set<std::string_view> targets;
  for (const auto& a : m.assets)
    if (!targets.insert(a.target).second) return false;
  for (const auto& a : m.assets) {
    if (a.target != a.platform + "-" + a.architecture) return false;
    // The name must be the derived one: "windows" and "x86_64" allow only
    // "quillmesh-windows-x86_64.exe".
    if (a.name != cli_asset_name(CliTarget{a.platform, a.architecture})) return false;
    // The asset's build_sha is compared as text, so it must use the same letter case as the
    // manifest's. The digest may be in upper case, which is why verify_cli_asset_download lowers
    // it before comparing.
    if (a.build_sha != m.build_sha || a.size == 0 || !is_sha256_hex(a.sha256, false)) return false;
  }
  return true;
}

// Changes only A-Z, whatever the locale; digits and other bytes pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The one matching rule shared by the lookup and the download check, so an asset found for a
// target also passes the target step of verify_cli_asset_download for it.
bool describes_target(const CliAsset& a, const CliTarget& t) {
  return a.target == t.platform + "-" + t.architecture && a.platform == t.platform &&
         a.architecture == t.architecture && a.name == cli_asset_name(t);
}

}  // namespace

std::string display_cli_manifest_error(const CliManifestError& error) {
  using Kind = CliManifestError::Kind;
  switch (error.kind) {
    case Kind::Malformed:
      return "cli-manifest.json is malformed";
    case Kind::UnsupportedSchema:
      return fmt::format("cli-manifest.json declares unsupported schema {} (this build supports 1)",
                         error.found_schema);
    case Kind::SignatureDidNotVerify:
      return "cli-manifest.json signature did not verify";
    case Kind::NoPinnedKeyVerifies:
      return fmt::format(
          "no pinned key verifies the published signature. Open {}/?view=settings&section=install and install the "
          "current signed release from Settings > Install.",
          production_web_origin());
    case Kind::SequenceBelowFloor:
      return fmt::format("refusing manifest sequence {}: lower than the highest accepted sequence {}", error.sequence,
                         error.floor);
  }
  // Reached only if kind holds a value outside the enumerators; each named case returns above.
  return "cli-manifest.json is malformed";
}

// The order of the steps decides which error is reported. The schema comes before the content
// rules, so a decodable manifest with schema 2 gives UnsupportedSchema even if its content would
// fail too. The signatures come last, so Malformed and UnsupportedSchema say nothing about whether
// a key would have verified.
std::expected<CliManifest, CliManifestError> verify_cli_manifest(std::string_view manifest_bytes,
                                                                 const std::vector<CliSignaturePair>& pairs,
                                                                 std::uint64_t floor) {
  using Kind = CliManifestError::Kind;
  auto manifest = decode_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(CliManifestError{.kind = Kind::Malformed});
  if (manifest->schema != 1)
    return std::unexpected(CliManifestError{.kind = Kind::UnsupportedSchema, .found_schema = manifest->schema});
  if (!content_rules_hold(*manifest)) return std::unexpected(CliManifestError{.kind = Kind::Malformed});

  for (const auto& pair : pairs) {
    // The signature covers the bytes as received, so they are passed on unchanged rather than
    // rebuilt from the decoded manifest. A pair that fails only moves on to the next one.
    if (!verify_minisign_signature(manifest_bytes, pair.signature_text, pair.key.public_key)) continue;
    // The floor itself is accepted: with floor 7, sequence 7 passes and 6 is refused. Later pairs
    // are not tried after a refusal here, since the sequence is the same for all of them.
    if (manifest->sequence < floor)
      return std::unexpected(
          CliManifestError{.kind = Kind::SequenceBelowFloor, .sequence = manifest->sequence, .floor = floor});
    // The move is needed to avoid a copy, because dereferencing the optional gives an lvalue.
    return std::move(*manifest);
  }
  // No pair verified, and signing_key_id now only chooses the message. If a pair has that key, its
  // signature failed; otherwise, also when pairs is empty, no pinned key fits the manifest.
  for (const auto& pair : pairs)
    if (pair.key.key_id == manifest->signing_key_id)
      return std::unexpected(CliManifestError{.kind = Kind::SignatureDidNotVerify});
  return std::unexpected(CliManifestError{.kind = Kind::NoPinnedKeyVerifies});
}

// Both content_rules_hold and describes_target compare against this result, so changing the scheme
// makes manifests with the old names fail.
std::string cli_asset_name(const CliTarget& target) {
  std::string name = "quillmesh-" + target.platform + "-" + target.architecture;
  if (target.platform == "windows") name += ".exe";
  return name;
}

// Returns a copy, so the result does not depend on the lifetime of the list.
std::optional<CliAsset> find_cli_asset_for_target(const std::vector<CliAsset>& assets, const CliTarget& target) {
  for (const auto& a : assets)
    if (describes_target(a, target)) return a;
  return std::nullopt;
}

// Goes from cheap to costly: the digest is computed only once target and size agree. For an entry
// of size 100 and 90 bytes received, the result is SizeMismatch with expected 100 and actual 90;
// the other two kinds leave both numbers at 0.
std::expected<void, CliAssetMismatch> verify_cli_asset_download(const CliAsset& asset, const CliTarget& target,
                                                                std::string_view bytes) {
  using Kind = CliAssetMismatch::Kind;
  if (!describes_target(asset, target)) return std::unexpected(CliAssetMismatch{.kind = Kind::WrongAsset});
  const auto actual = static_cast<std::uint64_t>(bytes.size());
  if (actual != asset.size)
    return std::unexpected(CliAssetMismatch{.kind = Kind::SizeMismatch, .expected = asset.size, .actual = actual});
  // The manifest may carry the digest in upper case; the entry is covered by
  // the signature, so comparing without regard to case weakens nothing.
  if (sha256_hex(bytes) != lower_ascii(asset.sha256))
    return std::unexpected(CliAssetMismatch{.kind = Kind::DigestMismatch});
  return {};
}

}  // namespace qm
