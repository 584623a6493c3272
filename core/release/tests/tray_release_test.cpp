/*
 * Checks the tray release helpers one by one: metadata parsing and its identity rules, choice of
 * an asset from a list, asset names, channels by tag, download addresses and the scan of ldd
 * output. Most tests run a table of inputs against expected results and attach the row's input to
 * a failure. The metadata test edits a JSON object and serializes it, so that parsing and
 * validation are exercised as two separate steps. The tests share no state, and the metadata
 * helper returns a new object on each call.
 */
#include "core/release/tray_release.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"

namespace qm {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A document that meets the identity rules, with upper and lower case hex digits mixed in
// build_sha. Kept as an object so that a row can replace one member by name.
Object metadata() {
  return Object{{"schema", 1},
                {"version", "1.4.0"},
                {"build_sha", "0123456789ABCDEF0123456789abcdef01234567"},
                {"release_date", "2026-12-01T10:00:00Z"},
                {"channel", "stable"},
                {"packaging_format", "multi-platform"},
                {"formats", Array{"appimage", "deb", "rpm", "macos-zip"}}};
}

// Parsing settles only the shape; is_valid_release_metadata then judges the values. A row with a
// bad value must therefore still parse.
TEST(ReleaseMetadata, IdentityRules) {
  using Edit = std::function<void(Object&)>;
  struct Case {
    const char* what;
    Edit edit;
    // With nullopt no particular channel is expected, so both "stable" and "prerelease" pass.
    std::optional<std::string_view> expected_channel;
    bool valid;
  };
  // Formats must match in content and in order: swapping the first two or adding a fifth entry
  // fails. Dates are checked by the position of digits and separators, so month 13 passes while a
  // space in place of T fails.
  const Case cases[] = {
      {"valid", [](Object&) {}, std::nullopt, true},
      {"prerelease without expectation", [](Object& m) { m.set("channel", "prerelease"); }, std::nullopt, true},
      {"expected channel", [](Object&) {}, "stable", true},
      {"other expected channel", [](Object&) {}, "prerelease", false},
      {"version of 64", [](Object& m) { m.set("version", std::string(64, 'a')); }, std::nullopt, true},
      {"version of 65", [](Object& m) { m.set("version", std::string(65, 'a')); }, std::nullopt, false},
      {"empty version", [](Object& m) { m.set("version", ""); }, std::nullopt, false},
      {"version with +", [](Object& m) { m.set("version", "1.4.0+b1"); }, std::nullopt, false},
      {"version with ,", [](Object& m) { m.set("version", "1,4"); }, std::nullopt, false},
      {"build sha of 39", [](Object& m) { m.set("build_sha", std::string(39, 'a')); }, std::nullopt, false},
      {"date out of range but well placed", [](Object& m) { m.set("release_date", "2026-13-40T25:00:00Z"); },
       std::nullopt, true},
      {"date with a space", [](Object& m) { m.set("release_date", "2026-12-01 10:00:00Z"); }, std::nullopt, false},
      {"date with lower-case z", [](Object& m) { m.set("release_date", "2026-12-01T10:00:00z"); }, std::nullopt, false},
      {"date without Z", [](Object& m) { m.set("release_date", "2026-12-01T10:00:00"); }, std::nullopt, false},
      {"schema 2", [](Object& m) { m.set("schema", 2); }, std::nullopt, false},
      {"other packaging", [](Object& m) { m.set("packaging_format", "deb"); }, std::nullopt, false},
      {"formats reordered",
       [](Object& m) {
         m.set("formats", Array{"deb", "appimage", "rpm", "macos-zip"});
       },
       std::nullopt, false},
      {"a fifth format",
       [](Object& m) {
         m.set("formats", Array{"appimage", "deb", "rpm", "macos-zip", "nsis"});
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each row edits its own copy, so a change cannot carry over into the next row.
    Object m = metadata();
    c.edit(m);
    const auto parsed = parse_release_metadata(json::write_pretty(Value(m)));
    // Stops the test here when parsing fails, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(is_valid_release_metadata(*parsed, c.expected_channel), c.valid) << c.what;
  }
  // The parser also takes the fields as a plain array, by position. The values are collected in
  // member order, so both forms must give equal results.
  Array values;
  for (const auto& member : metadata()) values.push_back(member.second);
  EXPECT_EQ(parse_release_metadata(json::write_compact(Value(values))),
            parse_release_metadata(json::write_compact(Value(metadata()))));
  // A missing field already fails in parsing, unlike a wrong value, which fails only in
  // validation.
  Object missing = metadata();
  missing.erase("formats");
  EXPECT_FALSE(parse_release_metadata(json::write_compact(Value(missing))).has_value());
}

// A macOS archive marked "universal" answers a request for a concrete architecture such as
// aarch64. Linux gets no such allowance: asking for "universal" does not find the x86_64 package.
TEST(SelectReleaseAsset, UniversalMacArchive) {
  const std::vector<ApplicationAsset> assets{
      {"linux", "x86_64", "deb", "Quillmesh-Tray-linux-x86_64.deb", 1, std::string(64, 'a')},
      {"macos", "universal", "macos-zip", "Quillmesh-Tray-macos-universal.app.zip", 1, std::string(64, 'b')}};
  const std::string mac = "Quillmesh-Tray-macos-universal.app.zip";
  EXPECT_EQ(select_release_asset(assets, "macos", "aarch64", "macos-zip", mac), assets[1]);
  EXPECT_EQ(select_release_asset(assets, "macos", "universal", "macos-zip", mac), assets[1]);
  EXPECT_EQ(select_release_asset(assets, "linux", "x86_64", "deb", "Quillmesh-Tray-linux-x86_64.deb"), assets[0]);
  EXPECT_FALSE(select_release_asset(assets, "linux", "universal", "deb", "Quillmesh-Tray-linux-x86_64.deb"));
  // Platform, architecture and format all match the first asset, but the file name must match too.
  EXPECT_FALSE(select_release_asset(assets, "linux", "x86_64", "deb", "other.deb"));
}

TEST(TrayReleaseAssetName, Table) {
  using F = DistroFamily;
  struct Case {
    const char* os;
    const char* arch;
    const char* format;
    F family;
    std::optional<std::string> name;
  };
  // A format named outright ignores the family, so "deb" on an Rpm system still gives the .deb
  // name. Only "auto" on Linux consults it, with AppImage for an unknown family. On macOS neither
  // architecture nor format changes the result, and "Linux" with a capital is not recognized.
  const Case cases[] = {
      {"linux", "x86_64", "appimage", F::Deb, "Quillmesh-Tray-linux-x86_64.AppImage"},
      {"linux", "aarch64", "deb", F::Rpm, "Quillmesh-Tray-linux-aarch64.deb"},
      {"linux", "x86_64", "rpm", F::Unknown, "Quillmesh-Tray-linux-x86_64.rpm"},
      {"linux", "x86_64", "auto", F::Rpm, "Quillmesh-Tray-linux-x86_64.rpm"},
      {"linux", "x86_64", "auto", F::Deb, "Quillmesh-Tray-linux-x86_64.deb"},
      {"linux", "aarch64", "auto", F::Unknown, "Quillmesh-Tray-linux-aarch64.AppImage"},
      {"linux", "x86_64", "native", F::Deb, std::nullopt},
      {"linux", "riscv64", "deb", F::Deb, std::nullopt},
      {"Linux", "x86_64", "deb", F::Deb, std::nullopt},
      {"windows", "x86_64", "auto", F::Unknown, "Quillmesh-Tray-windows-x86_64-setup.exe"},
      {"windows", "x86_64", "nsis", F::Unknown, "Quillmesh-Tray-windows-x86_64-setup.exe"},
      {"windows", "aarch64", "auto", F::Unknown, std::nullopt},
      {"windows", "x86_64", "deb", F::Unknown, std::nullopt},
      {"macos", "x86_64", "deb", F::Unknown, "Quillmesh-Tray-macos-universal.app.zip"},
      {"freebsd", "x86_64", "auto", F::Unknown, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_release_asset_name(c.os, c.arch, c.format, c.family), c.name) << c.os << c.arch << c.format;
}

TEST(TrayChannelForTag, Table) {
  // "tray-latest" must match in full, so "tray-latest2" is unknown, while "tray-v" is a prefix
  // test that passes even with nothing after it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "stable"},
      {"tray-latest", "prerelease"},
      {"tray-v", "stable"},
      {"tray-v1.4.0", "stable"},
      {"tray-latest2", "unknown"},
      {"1.4.0", "unknown"},
      {"v1.4.0", "unknown"},
      {"tray", "unknown"},
  };
  for (const auto& [tag, channel] : cases) EXPECT_EQ(tray_channel_for_tag(tag), channel) << tag;
}

TEST(TrayDownloadBaseUrl, ExplicitBaseThenOrigin) {
  // Only one of the two trailing slashes is removed. The explicit base wins over the origin, and
  // the tag is not added to it.
  EXPECT_EQ(tray_download_base_url("tray-v1", "https://mirror.example//", "https://o"), "https://mirror.example/");
  EXPECT_EQ(tray_download_base_url("", "https://mirror.example", std::nullopt), "https://mirror.example");
  // The origin is used as given, port included, with the tag as the last path part.
  EXPECT_EQ(tray_download_base_url("tray-v1.4.0", std::nullopt, "https://o:8443"),
            "https://o:8443/tray/releases/download/tray-v1.4.0");
  EXPECT_EQ(tray_download_base_url("", std::nullopt, "https://o"), "https://o/tray/releases/latest/download");
  // With neither a base nor an origin there is no address to build, whatever the tag.
  EXPECT_EQ(tray_download_base_url("tray-v1", std::nullopt, std::nullopt), std::nullopt);
}

TEST(MissingLibrariesFromLdd, NotFoundLinesOnly) {
  // Three lines count: the one ending in CRLF, the one with U+00A0 and a tab after the arrow, and
  // the last one, which has no newline. "=>not found" fails for want of white space after the
  // arrow, and "not foundx" because the phrase must end at white space or at the end of the line.
  const std::string listing =
      "\tlinux-vdso.so.1 (0x00007ffd)\n"
      "\tlibwebkit2gtk-4.1.so.0 => not found\r\n"
      "\tlibgtk-3.so.0 => /lib/x86_64-linux-gnu/libgtk-3.so.0 (0x00007f)\n"
      "\tlibsoup-3.0.so.0 =>not found\n"
      "\tlibfoo.so.1 => not foundx\n"
      "\tlibbar.so.2 =>\u00a0\tnot found (extra)\n"
      "\tlibwebkit2gtk-4.1.so.0 => not found";
  // The repeated library stays in the result twice, at its place in line order.
  EXPECT_EQ(missing_libraries_from_ldd(listing),
            (std::vector<std::string>{"libwebkit2gtk-4.1.so.0", "libbar.so.2", "libwebkit2gtk-4.1.so.0"}));
  // A listing without an arrow yields an empty list, not an error.
  EXPECT_TRUE(missing_libraries_from_ldd("\tstatically linked\n").empty());
}

}  // namespace
}  // namespace qm
