/*
 * Checks application manifests, the built-in update key, one owner's update policy and the version
 * order with GoogleTest. The manifest tests start from one valid JSON object, change or reshape
 * it, write it out as text and pass it through the parser, so reading and validation are exercised
 * together. The key test decodes the compiled-in base64 text and compares its bytes with the
 * separately configured id. The version tests are tables of plain inputs and need no shared state.
 */
#include "core/release/application_release.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/release/release_keys.hpp"

namespace qm {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Forty lower-case hexadecimal digits, the form that the build_sha rule accepts; the upper-case
// row below differs from it only in letter case.
const std::string kBuild = "0123456789abcdef0123456789abcdef01234567";

// Size and digest describe no real file: hashing the name is just a handy way to get 64 lower-case
// hexadecimal digits that differ between assets.
Object app_asset(const std::string& format, const std::string& name) {
  return Object{{"platform", "linux"}, {"architecture", "x86_64"},  {"packaging_format", format}, {"asset_name", name},
                {"size", 10},          {"sha256", sha256_hex(name)}};
}

// Member order matters, since the array-form test copies the values in this order. signing_key_ids
// is left out on purpose, so that the fallback to signing_key_id can be observed.
Object app_manifest() {
  return Object{{"schema", 1},
                {"product", "quillmesh-desktop"},
                {"sequence", 3},
                {"version", "1.4.0"},
                {"build_sha", kBuild},
                {"channel", "stable"},
                {"published_at", "2026-12-01T10:00:00Z"},
                {"signing_key_id", "B2603FB5388A8737"},
                {"assets", Array{app_asset("deb", "Quillmesh-Tray-linux-x86_64.deb"),
                                 app_asset("appimage", "Quillmesh-Tray-linux-x86_64.AppImage")}}};
}

// Folds an unreadable document and a broken rule into one false, so a failing row does not tell
// which of the two stages refused it.
bool valid(const Object& o) {
  auto m = parse_application_manifest(json::write_compact(Value(o)));
  return m && validate_application_manifest(*m);
}

TEST(ApplicationManifest, RulesInOrder) {
  using Edit = std::function<void(Object&)>;
  // The returned edit runs after this call has ended, so it must capture index, key and value by
  // copy; capturing by reference would leave them dangling.
  auto asset_edit = [](std::size_t i, const char* key, Value v) {
    return [=](Object& m) { m["assets"].as_array()[i].as_object().set(key, v); };
  };
  struct Case {
    const char* what;
    Edit edit;
    bool valid;
  };
  // Each row makes one change to the valid manifest, so a false result can be pinned on that
  // change. The row with equal asset names stays valid because uniqueness concerns platform,
  // architecture and format together, not the name.
  const Case cases[] = {
      {"valid", [](Object&) {}, true},
      {"prerelease", [](Object& m) { m.set("channel", "prerelease"); }, true},
      {"signing key among listed ids",
       [](Object& m) {
         m.set("signing_key_ids", Array{"A", "B2603FB5388A8737"});
       },
       true},
      {"empty id list", [](Object& m) { m.set("signing_key_ids", Array{}); }, true},
      {"same name, other formats", asset_edit(1, "asset_name", "Quillmesh-Tray-linux-x86_64.deb"), true},
      {"schema 2", [](Object& m) { m.set("schema", 2); }, false},
      {"cli product", [](Object& m) { m.set("product", "quillmesh"); }, false},
      {"sequence 0", [](Object& m) { m.set("sequence", 0); }, false},
      {"empty version", [](Object& m) { m.set("version", ""); }, false},
      {"upper-case build sha", [](Object& m) { m.set("build_sha", "0123456789ABCDEF0123456789abcdef01234567"); },
       false},
      {"beta channel", [](Object& m) { m.set("channel", "beta"); }, false},
      {"no publication time", [](Object& m) { m.set("published_at", ""); }, false},
      {"empty signing key", [](Object& m) { m.set("signing_key_id", ""); }, false},
      {"signing key not listed",
       [](Object& m) {
         m.set("signing_key_ids", Array{"A", "B"});
       },
       false},
      {"id listed twice",
       [](Object& m) {
         m.set("signing_key_ids", Array{"B2603FB5388A8737", "B2603FB5388A8737"});
       },
       false},
      {"empty id beside the key",
       [](Object& m) {
         m.set("signing_key_ids", Array{"B2603FB5388A8737", ""});
       },
       false},
      {"null id list", [](Object& m) { m.set("signing_key_ids", nullptr); }, false},
      {"no assets", [](Object& m) { m.set("assets", Array{}); }, false},
      {"empty platform", asset_edit(0, "platform", ""), false},
      {"slash in name", asset_edit(0, "asset_name", "dir/a.deb"), false},
      {"backslash in name", asset_edit(0, "asset_name", "a\\b.deb"), false},
      {"size 0", asset_edit(0, "size", 0), false},
      {"upper-case digest", asset_edit(0, "sha256", std::string(64, 'A')), false},
      {"same platform, architecture and format", asset_edit(1, "packaging_format", "deb"), false},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each row keeps one edit from leaking into the next.
    Object m = app_manifest();
    c.edit(m);
    EXPECT_EQ(valid(m), c.valid) << c.what;
  }

  auto m = parse_application_manifest(json::write_compact(Value(app_manifest())));
  ASSERT_TRUE(m && validate_application_manifest(*m));
  // The manifest carries no id list, so the parsed record holds the single signing key as its
  // list.
  EXPECT_EQ(m->signing_key_ids, std::vector<std::string>{"B2603FB5388A8737"});
  // The result is the index of the first offending entry: the third asset repeats the first one's
  // platform, architecture and format, giving 2.
  EXPECT_EQ(find_invalid_application_asset({m->assets[0], m->assets[1], m->assets[0]}), 2u);
  EXPECT_EQ(find_empty_or_duplicate({"a", "b", "a"}), 2u);
  EXPECT_EQ(find_empty_or_duplicate({"a", "b"}), std::nullopt);
}

TEST(ApplicationManifest, ReadsBothFormsAndRefusesUnreadableDocuments) {
  const std::string object_text = json::write_pretty(Value(app_manifest()));
  Array values;
  for (const auto& [key, value] : app_manifest()) {
    // The array form has no keys, so a skipped field would shift every later value by one. The
    // empty list fills the slot of signing_key_ids before assets, and reads the same as the absent
    // key in the object form.
    if (key == "assets") values.push_back(Array{});  // signing_key_ids comes first in declaration order
    values.push_back(value);
  }
  const auto from_object = parse_application_manifest(object_text);
  const auto from_array = parse_application_manifest(json::write_compact(Value(values)));
  ASSERT_TRUE(from_object && from_array);
  EXPECT_EQ(*from_object, *from_array);

  // In order: substr(1) drops the opening brace so that a second schema can be put in front; a
  // second document follows the first; required fields are missing from an object; an array ends
  // after two of its values.
  const std::string unreadable[] = {
      std::string("{\"schema\":1,") + object_text.substr(1),  // a listed key twice
      object_text + "\n[]",
      "{\"schema\":1}",
      json::write_compact(Value(Array{1, "quillmesh-desktop"})),
  };
  for (const auto& t : unreadable) EXPECT_FALSE(parse_application_manifest(t).has_value()) << t;
  // Unknown keys are ignored, also when repeated.
  EXPECT_TRUE(parse_application_manifest("{\"x\":1,\"x\":2," + object_text.substr(1)).has_value());
}

TEST(PinnedApplicationKey, TheBuiltInKeyIsWellFormed) {
  const auto keys = pinned_application_update_keys();
  ASSERT_TRUE(keys.current.has_value());
  EXPECT_EQ(keys.current->key_id, builtin_application_update_key_id());
  ASSERT_EQ(keys.current->key_id.size(), 16u);
  for (char c : keys.current->key_id) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << keys.current->key_id;
  // 42 bytes make 14 groups of three, and base64 writes each as four characters, hence 56. The 42
  // are 2 algorithm bytes, 8 id bytes and a 32-byte Ed25519 key.
  ASSERT_EQ(keys.current->public_key.size(), 56u);
  unsigned char raw[42];
  std::size_t len = 0;
  // With a null end pointer libsodium itself fails when any text is left unread, so success means
  // that the whole key text was decoded.
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, keys.current->public_key.data(), keys.current->public_key.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  // minisign prints the key id as the little-endian number of bytes 2-9.
  std::string printed;
  // Walks from the highest byte down: id bytes 01 02 03 04 05 06 07 08 would print as
  // 0807060504030201. A key id configured for a different public key is caught here.
  for (int i = 9; i >= 2; --i) printed += fmt::format("{:02X}", raw[i]);
  EXPECT_EQ(printed, keys.current->key_id);
  // A next key may exist only when its id is set; a build without one passes.
  EXPECT_FALSE(keys.next.has_value() && builtin_application_update_next_key_id().empty());
}

TEST(OwnerTrust, SelfAppliedOwnersUpdateAutomatically) {
  const auto entry = owner_trust_entry(InstallOwner::LinuxAppimage);
  EXPECT_EQ(entry.installation_owner, "linux-appimage");
  EXPECT_EQ(update_mechanism_text(entry.update_mechanism), "app-owned-updater");
  EXPECT_TRUE(entry.check_supported && entry.automatic_apply_supported && entry.automatic_apply_default &&
              entry.automatic_apply_setting_visible);
  EXPECT_FALSE(entry.automatic_apply_unsupported_reason.has_value());
  EXPECT_EQ(update_action_kind_text(entry.update_action_kind), "apply-automatically");
}

TEST(CompareVersions, OrderAndRefusals) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  };
  // The rows show missing parts counting as zero, leading v letters, an epoch such as "2:" and any
  // suffix after "-" or "+" being ignored, and parts comparing as numbers, so 10 beats 9. The last
  // row needs full unsigned 64-bit parts, as its values differ by one at the very top of that
  // range.
  const Case ordered[] = {
      {"1.2", "1.2.0", strong_ordering::equal},
      {"v1.10.0", "1.9.9", strong_ordering::greater},
      {"1.2.3-rc.1", "1.2.3", strong_ordering::equal},
      {"2:1.0", "1.0", strong_ordering::equal},
      {"1.2.3+build.7", "1.2.3", strong_ordering::equal},
      {"vv2", "2", strong_ordering::equal},
      {"1.2.3", "1.2.4", strong_ordering::less},
      {"1.0.0.1", "1", strong_ordering::greater},
      {"18446744073709551615", "18446744073709551614", strong_ordering::greater},
  };
  for (const auto& c : ordered) {
    const auto order = compare_versions(c.a, c.b);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(order.has_value()) << c.a << " " << c.b;
    EXPECT_TRUE(*order == c.order) << c.a << " " << c.b;
  }
  // The 21-digit number exceeds the 64-bit maximum of 18446744073709551615 and is refused instead
  // of wrapping. Each bad text is tried on both sides, so a valid partner cannot hide it.
  for (const char* bad : {"", "v", "1..2", "1.2.", " 1.2", "V1.2", "1.x", "123456789012345678901"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0").has_value()) << bad;
    EXPECT_FALSE(compare_versions("1.0", bad).has_value()) << bad;
  }
}

TEST(ReleaseIsNewer, VersionThenBuild) {
  // Arguments are the installed version and build, then the offered ones. The build only breaks a
  // tie between equal versions, and an empty build on either side never counts as different. A
  // lower version stays not newer despite another build, and an unreadable version gives false.
  EXPECT_TRUE(release_is_newer("1.4.0", "aaa", "1.4.1", "aaa"));
  EXPECT_TRUE(release_is_newer("1.4.0", "aaa", "1.4.0", "bbb"));
  EXPECT_FALSE(release_is_newer("1.4.0", "aaa", "1.4.0", "aaa"));
  EXPECT_FALSE(release_is_newer("1.4.0", "", "1.4.0", "bbb"));
  EXPECT_FALSE(release_is_newer("1.4.0", "aaa", "1.4.0", ""));
  EXPECT_FALSE(release_is_newer("1.5.0", "aaa", "1.4.9", "bbb"));
  EXPECT_FALSE(release_is_newer("1.5.0", "aaa", "garbage", "bbb"));
  // Pre-release and build suffixes are ignored by the version order, so a
  // pre-release of the installed version is newer only by a different build.
  EXPECT_FALSE(release_is_newer("1.2.3", "aaa", "1.2.3-rc.1", "aaa"));
  EXPECT_TRUE(release_is_newer("1.2.3", "aaa", "1.2.3-rc.1", "bbb"));
  EXPECT_FALSE(release_is_newer("1.2.3", "", "1.2.3-rc.1", "bbb"));
  // Without their suffixes these are 1.2.3 and 1.2.4, so the version alone decides and the equal
  // builds do not matter.
  EXPECT_TRUE(release_is_newer("1.2.3-rc.1", "aaa", "1.2.4-rc.1", "aaa"));
}

}  // namespace
}  // namespace qm
