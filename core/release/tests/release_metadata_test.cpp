/*
 * Exercises load_release_metadata, which takes the metadata text, an optional expected channel and
 * a list of checksum entries, and yields the parsed identity or nothing. metadata_text builds a
 * document with at most one field changed, and sums_for builds a checksum list that matches the
 * given bytes. Pairing the two makes the digest check pass, so a refusal comes from the rule under
 * test. The first test takes its list from a real sha256sum run instead, so it needs a shell and
 * that tool on the host.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "core/release/checksum.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// A published release identity with one field replaced by `field`: `value`
// (raw JSON text).
std::string metadata_text(const std::string& field = "", const std::string& value = "") {
  // Values are raw JSON text, so strings carry their own quotes: 1 is a number and "\"1\"" a
  // string. The default field name "" equals no key, which leaves the valid document unchanged.
  std::vector<std::pair<std::string, std::string>> fields{
      {"schema", "1"},
      {"version", "\"1.4.0-rc.1\""},
      {"build_sha", "\"0123456789abcdef0123456789abcdef01234567\""},
      {"release_date", "\"2026-11-30T08:15:00Z\""},
      {"channel", "\"stable\""},
      {"packaging_format", "\"multi-platform\""},
      {"formats", "[\"appimage\", \"deb\", \"rpm\", \"macos-zip\"]"},
  };
  // The comma goes before each field except the first one written, so leaving a field out never
  // produces a doubled or trailing comma.
  std::string out = "{\n";
  bool first = true;
  for (auto& [k, v] : fields) {
    if (k == field) v = value;
    if (v.empty()) continue;  // an empty value leaves the field out
    out += std::string(first ? "" : ",\n") + "  \"" + k + "\": " + v;
    first = false;
  }
  return out + "\n}\n";
}

// The AppImage entry comes first with a digest unrelated to the bytes, so a lookup has to go by
// file name and not by position.
std::vector<ChecksumEntry> sums_for(const std::string& bytes) {
  return {{"Quillmesh-Tray-linux-x86_64.AppImage", std::string(64, 'a')}, {"RELEASE-METADATA.json", sha256_hex(bytes)}};
}

TEST(LoadReleaseMetadata, AcceptsThePublishedIdentityListedBySha256sum) {
  testing::Sandbox sandbox;
  const std::string text = metadata_text();
  sandbox.write("release/RELEASE-METADATA.json", text);
  sandbox.write("release/Quillmesh-Tray-linux-x86_64.deb", "payload");
  // The checksum list as the release process makes it.
  const auto sums =
      run_process({.program = "sh", .args = {"-c", "cd '" + sandbox.path("release") + "' && sha256sum -b *"}});
  ASSERT_TRUE(sums && sums->success());
  auto entries = parse_sha256sums(sums->out);
  ASSERT_TRUE(entries);
  const auto loaded = load_release_metadata(text, std::string_view("stable"), *entries);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, "1.4.0-rc.1");
  EXPECT_EQ(loaded->build_sha, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(loaded->formats, (std::vector<std::string>{"appimage", "deb", "rpm", "macos-zip"}));
}

TEST(LoadReleaseMetadata, RefusesWithoutAMatchingChecksumEntry) {
  const std::string text = metadata_text();
  // With no entries there is nothing to vouch for the text, so even a valid document is refused.
  EXPECT_FALSE(load_release_metadata(text, std::nullopt, {}));
  // The digest is right here and only the letter case of the name differs, so names are compared
  // exactly.
  EXPECT_FALSE(load_release_metadata(text, std::nullopt, {{"release-metadata.json", sha256_hex(text)}}));
  // One byte more than the published file.
  EXPECT_FALSE(load_release_metadata(text + " ", std::nullopt, sums_for(text)));
  // Only the first entry of that name counts.
  EXPECT_FALSE(load_release_metadata(
      text, std::nullopt,
      {{"RELEASE-METADATA.json", std::string(64, '0')}, {"RELEASE-METADATA.json", sha256_hex(text)}}));
  // An unreadable file arrives as empty content.
  EXPECT_FALSE(load_release_metadata("", std::nullopt, sums_for("")));
}

TEST(LoadReleaseMetadata, AppliesEveryIdentityRule) {
  struct Case {
    std::string field;
    std::string value;
    bool accepted;
  };
  // Limits are tested from both sides: a version of 64 characters passes and one of 65 fails. The
  // refused build_sha values have 39 digits, or 40 characters ending in the non-hex g.
  const Case cases[] = {
      {"", "", true},
      {"schema", "2", false},
      {"schema", "\"1\"", false},
      {"version", "\"" + std::string(64, 'v') + "\"", true},
      {"version", "\"" + std::string(65, 'v') + "\"", false},
      {"version", "\"1.4 0\"", false},
      {"version", "\"1.4+build\"", false},
      {"version", "\"\"", false},
      {"build_sha", "\"0123456789ABCDEF0123456789ABCDEF01234567\"", true},
      {"build_sha", "\"0123456789abcdef0123456789abcdef0123456\"", false},
      {"build_sha", "\"0123456789abcdef0123456789abcdef0123456g\"", false},
      {"release_date", "\"2026-11-30 08:15:00Z\"", false},
      {"release_date", "\"2026-11-30T08:15:00\"", false},
      {"release_date", "\"2026-99-99T99:99:99Z\"", true},  // digits are not range-checked
      {"channel", "\"nightly\"", false},
      {"packaging_format", "\"single\"", false},
      {"formats", "[\"deb\", \"appimage\", \"rpm\", \"macos-zip\"]", false},
      {"formats", "[\"appimage\", \"deb\", \"rpm\", \"macos-zip\", \"exe\"]", false},
      {"formats", "", false},  // missing field
  };
  for (const auto& c : cases) {
    // The checksum list is made from the edited text, otherwise each edited row would fail on its
    // digest before reaching its rule.
    const std::string text = metadata_text(c.field, c.value);
    EXPECT_EQ(load_release_metadata(text, std::nullopt, sums_for(text)).has_value(), c.accepted)
        << c.field << " = " << c.value;
  }
}

TEST(LoadReleaseMetadata, ChecksTheShapeAndTheExpectedChannel) {
  // The same prerelease document is refused for "stable", accepted for "prerelease", and accepted
  // when no channel is expected.
  const std::string prerelease = metadata_text("channel", "\"prerelease\"");
  EXPECT_FALSE(load_release_metadata(prerelease, std::string_view("stable"), sums_for(prerelease)));
  EXPECT_TRUE(load_release_metadata(prerelease, std::string_view("prerelease"), sums_for(prerelease)));
  EXPECT_TRUE(load_release_metadata(prerelease, std::nullopt, sums_for(prerelease)));

  const std::string base = metadata_text();
  // The default document has no nested object, so the last brace is the outer one. Cutting there
  // lets a shape append members and close the object again.
  const std::string body = base.substr(0, base.rfind('}'));
  const std::string shapes[] = {
      body + ",\n  \"notes\": {\"x\": [1, 2]}\n}\n",  // unknown key: accepted
      body + ",\n  \"schema\": 1\n}\n",               // repeated key
      base + "{}",                                    // content after the object
      base + "\n\t \r\n",                             // white space only: accepted
  };
  // Paired with shapes by index, so both arrays must keep the same length and order. The repeated
  // schema is refused although both copies hold 1.
  const bool accepted[] = {true, false, false, true};
  for (std::size_t i = 0; i < std::size(shapes); ++i)
    EXPECT_EQ(load_release_metadata(shapes[i], std::nullopt, sums_for(shapes[i])).has_value(), accepted[i])
        << shapes[i];
}

}  // namespace
}  // namespace qm
