// Application release manifests and the version order.
#include "core/release/application_release.hpp"

#include <array>
#include <charconv>
#include <set>
#include <tuple>
#include <unordered_set>

#include "core/release/checksum.hpp"
#include "core/release/release_keys.hpp"
#include "core/release/release_record.hpp"

namespace qm {

namespace {

using release_record::Fields;
using release_record::read_string;
using release_record::read_string_list;
using release_record::read_u64;

// Fields are read by position in this list: parse_application_manifest takes index 0 as schema and
// index 9 as assets. Reordering or inserting a key means renumbering the get and span_of calls
// there.
constexpr std::array<std::string_view, 10> kManifestKeys{"schema",          "product", "sequence",     "version",
                                                         "build_sha",       "channel", "published_at", "signing_key_id",
                                                         "signing_key_ids", "assets"};
// The same positional rule binds decode_asset, where index 4 is size, the one number among
// strings.
constexpr std::array<std::string_view, 6> kAssetKeys{"platform",   "architecture", "packaging_format",
                                                     "asset_name", "size",         "sha256"};

// One unreadable field fails the asset, and the caller then gives up too, so a single bad asset
// makes the whole manifest unreadable. Content rules, such as a non-zero size, are left to
// find_invalid_application_asset.
std::optional<ApplicationAsset> decode_asset(const json::Value& value, const json::Span* span) {
  auto f = Fields::open(value, span, kAssetKeys);
  if (!f) return std::nullopt;
  ApplicationAsset a;
  if (!read_string(f->get(0), a.platform) || !read_string(f->get(1), a.architecture) ||
      !read_string(f->get(2), a.packaging_format) || !read_string(f->get(3), a.asset_name) ||
      !read_u64(f->get(4), a.size) || !read_string(f->get(5), a.sha256))
    return std::nullopt;
  return a;
}

// Capital letters fail here, unlike in is_hex40_any_case, which release metadata uses for its
// build id.
bool is_lower_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives the numbers from most to least significant. For example "2:v1.4.0-rc1" loses "2:", then
// "v", then "-rc1", and becomes {1, 4, 0}.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  // The epoch has to go before the "v" loop, which looks only at the front: in "2:v1.4" the "v"
  // gets there once "2:" is gone.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // With the suffix cut, "1.4.0-rc1" and "1.4.0" yield the same numbers and so compare as equal.
  if (const auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Refuses empty text, "1..2" and a trailing dot. For "1." the second round starts at the end
    // of the text, where substr is still valid and returns an empty part.
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range, so
    // from_chars reports an error and the version does not parse instead of wrapping to 0.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<ApplicationManifest> parse_application_manifest(std::string_view bytes) {
  const auto doc = release_record::parse_document(bytes);
  if (!doc) return std::nullopt;
  auto f = Fields::open(doc->value, &doc->span, kManifestKeys);
  if (!f) return std::nullopt;
  ApplicationManifest m;
  if (!read_u64(f->get(0), m.schema) || !read_string(f->get(1), m.product) || !read_u64(f->get(2), m.sequence) ||
      !read_string(f->get(3), m.version) || !read_string(f->get(4), m.build_sha) ||
      !read_string(f->get(5), m.channel) || !read_string(f->get(6), m.published_at) ||
      !read_string(f->get(7), m.signing_key_id))
    return std::nullopt;
  // An absent key is accepted and leaves the list empty, which validate_application_manifest later
  // fills; a value that is present must still read as a list of strings.
  if (const json::Value* ids = f->get(8); ids && !read_string_list(ids, m.signing_key_ids)) return std::nullopt;
  const json::Value* assets = f->get(9);
  if (!assets || !assets->is_array()) return std::nullopt;
  const json::Span* assets_span = f->span_of(9);
  // An empty array gets through here and is refused by validate_application_manifest.
  for (std::size_t i = 0; i < assets->as_array().size(); ++i) {
    auto asset = decode_asset(assets->as_array()[i], release_record::element_span(assets_span, i));
    if (!asset) return std::nullopt;
    m.assets.push_back(std::move(*asset));
  }
  return m;
}

bool validate_application_manifest(ApplicationManifest& m) {
  if (m.schema != 1 || m.product != "quillmesh-desktop" || m.sequence == 0 || m.version.empty() ||
      !is_lower_hex40(m.build_sha) || (m.channel != "stable" && m.channel != "prerelease") || m.published_at.empty())
    return false;
  // Filling the list has to precede the membership check below, which an empty list would fail.
  // The manifest can therefore be changed even when the result is false.
  if (m.signing_key_ids.empty()) m.signing_key_ids.push_back(m.signing_key_id);
  if (m.signing_key_id.empty()) return false;
  bool listed = false;
  for (const auto& id : m.signing_key_ids) listed = listed || id == m.signing_key_id;
  // The helper's result is tested for presence, not value, so position 0 counts as a failure like
  // any other.
  if (!listed || find_empty_or_duplicate(m.signing_key_ids)) return false;
  return !m.assets.empty() && !find_invalid_application_asset(m.assets);
}

std::optional<std::size_t> find_empty_or_duplicate(const std::vector<std::string>& texts) {
  // The set holds views into `texts`, which stays unchanged for the whole loop, so no string is
  // copied.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].empty() || !seen.insert(texts[i]).second) return i;
  return std::nullopt;
}

std::optional<std::size_t> find_invalid_application_asset(const std::vector<ApplicationAsset>& assets) {
  // The file name is not part of the key: two differently named files for the same platform,
  // architecture and packaging format count as a repeat, which leaves one asset per combination.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    // The emplace comes last, so a combination is recorded only for an asset that passed the other
    // rules. The digest must be lower case because verify_application_asset_bytes compares it with
    // lower-case output.
    if (a.platform.empty() || a.architecture.empty() || a.packaging_format.empty() || a.asset_name.empty() ||
        a.asset_name.find_first_of("/\\") != std::string::npos || a.size == 0 || !is_sha256_hex(a.sha256, true) ||
        !seen.emplace(a.platform, a.architecture, a.packaging_format).second)
      return i;
  }
  return std::nullopt;
}

ApplicationUpdateKeys pinned_application_update_keys() {
  return {make_pinned_key(builtin_application_update_key_id(), builtin_application_update_public_key()),
          make_pinned_key(builtin_application_update_next_key_id(), builtin_application_update_next_public_key())};
}

std::string_view update_mechanism_text(UpdateMechanism mechanism) {
  // Texts stand in the order of the enumerator values, which index them; a new enumerator needs
  // its text at the same position. A value outside the table makes at() throw std::out_of_range.
  static constexpr std::array<std::string_view, 7> kTexts{"app-owned-updater", "homebrew-cask",        "apt",    "dnf",
                                                          "windows-nsis",      "standalone-scheduler", "unknown"};
  return kTexts.at(static_cast<std::size_t>(mechanism));
}

std::string_view update_action_kind_text(UpdateActionKind kind) {
  static constexpr std::array<std::string_view, 7> kTexts{
      "apply-automatically", "homebrew-upgrade", "apt-upgrade", "dnf-upgrade", "restart", "repair", "none"};
  return kTexts.at(static_cast<std::size_t>(kind));
}

// The owner affects only the text in the first field; the capability values are the same whichever
// owner is passed.
OwnerTrustEntry owner_trust_entry(InstallOwner owner) {
  return OwnerTrustEntry{.installation_owner = std::string(install_owner_text(owner)),
                         .update_mechanism = UpdateMechanism::AppOwnedUpdater,
                         .check_supported = true,
                         .automatic_apply_supported = true,
                         .automatic_apply_default = true,
                         .automatic_apply_setting_visible = true,
                         .automatic_apply_unsupported_reason = std::nullopt,
                         .update_action_kind = UpdateActionKind::ApplyAutomatically};
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a);
  auto pb = parse_version(b);
  if (!pa || !pb) return std::nullopt;
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and is less than "1.2.1".
  const std::size_t n = std::max(pa->size(), pb->size());
  pa->resize(n, 0);
  pb->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] <=> (*pb)[i];
  return std::strong_ordering::equal;
}

bool release_is_newer(std::string_view current_version, std::string_view current_build,
                      std::string_view candidate_version, std::string_view candidate_build) {
  const auto order = compare_versions(current_version, candidate_version);
  // Versions that cannot be compared never count as an update.
  if (!order) return false;
  if (*order == std::strong_ordering::less) return true;
  // Builds have no order, so at equal versions any difference in text counts as newer, and an
  // empty id on either side means no update.
  if (*order == std::strong_ordering::equal)
    return !current_build.empty() && !candidate_build.empty() && current_build != candidate_build;
  return false;
}

}  // namespace qm
