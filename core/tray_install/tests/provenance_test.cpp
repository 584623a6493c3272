/*
 * Checks the tray's install record from building it out of raw install inputs, through rendering
 * it as JSON-like text, to parsing that text back. The builder derives the asset kind, format,
 * executable and owned files; the lookup helpers then work on the built or parsed record. Values
 * are read back by a plain line scan, so the last test covers the check that finds values the text
 * form cannot hold.
 */
#include "core/tray_install/provenance.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TrayProvenance, EmptyRecordRendersEveryKeyAndParsesBackEmpty) {
  const std::string text = render_tray_provenance(TrayProvenance{});
  // The 19 characters run from the opening brace through the two-space indent of the second key,
  // so this pins the schema number as the first entry.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"schema\": 2,\n  ");
  EXPECT_NE(text.find("  \"asset\": \"\",\n  \"selected_asset\": \"\",\n  \"sha256\": \"\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"installed_at\": \"\"\n}\n"));
  EXPECT_EQ(parse_tray_provenance(text), TrayProvenance{});
}

TEST(TrayProvenance, RoundTripKeepsEveryField) {
  TrayProvenanceInput in;
  in.version = "1.2.3";
  in.os = "linux";
  in.arch = "x86_64";
  in.asset = "Quillmesh-Tray-linux-x86_64.deb";
  in.sha256 = std::string(64, 'a');
  in.root = "/h/.local/opt/quillmesh-tray";
  in.files = "quillmesh-tray;quillmesh";
  in.desktop_entry = "/h/apps/quillmesh-tray.desktop";
  in.icons = "/i/1;/i/2;/i/3";
  in.installed_at = "2026-12-15T00:00:00Z";
  const TrayProvenance built = build_tray_provenance(in);
  EXPECT_EQ(built.asset_kind, "deb");
  EXPECT_EQ(built.format, "native");
  // The root is joined once to the whole semicolon list, so only the first name becomes a full
  // path. The second stays a bare "quillmesh" here and gets the root when provenance_owned_paths
  // splits the list.
  EXPECT_EQ(built.executable, "/h/.local/opt/quillmesh-tray/quillmesh-tray;quillmesh");
  EXPECT_EQ(built.owned_files, built.executable + ";/h/apps/quillmesh-tray.desktop;/i/1;/i/2;/i/3");
  EXPECT_EQ(parse_tray_provenance(render_tray_provenance(built)), built);
  EXPECT_EQ(tray_provenance_executable(built), "/h/.local/opt/quillmesh-tray/quillmesh-tray");
  EXPECT_EQ(
      provenance_owned_paths(built),
      (std::vector<std::string>{"/h/.local/opt/quillmesh-tray/quillmesh-tray", "/h/.local/opt/quillmesh-tray/quillmesh",
                                "/h/apps/quillmesh-tray.desktop", "/i/1", "/i/2", "/i/3"}));
}

TEST(TrayProvenance, InferenceTable) {
  struct Case {
    const char* os;
    const char* asset;
    const char* kind;
    const char* format;
  };
  // The kind comes from the asset's ending, dot included: "AppImage" alone is unknown. The format
  // is appimage for that kind and otherwise follows the OS, so "ab" on linux is still native.
  const Case cases[] = {
      {"linux", "x.AppImage", "appimage", "appimage"},
      {"linux", "AppImage", "unknown", "native"},
      {"linux", "a.rpm", "rpm", "native"},
      {"macos", "a.zip", "macos-zip", "macos"},
      {"linux", "ab", "unknown", "native"},
      {"windows", "a.exe", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    TrayProvenanceInput in;
    in.os = c.os;
    in.asset = c.asset;
    const TrayProvenance r = build_tray_provenance(in);
    EXPECT_EQ(r.asset_kind, c.kind) << c.asset;
    EXPECT_EQ(r.format, c.format) << c.asset;
  }
}

TEST(TrayProvenance, EffectiveFormatAndExecutable) {
  TrayProvenance r;
  r.asset_kind = "deb";
  EXPECT_EQ(tray_provenance_format(r), "native");
  r.asset_kind.clear();
  r.asset = "Quillmesh-Tray.AppImage";
  EXPECT_EQ(tray_provenance_format(r), "appimage");
  r.asset.clear();
  // With format, kind and asset all empty, the effective format falls back to macos, where the
  // executable field is used as it stands.
  EXPECT_EQ(tray_provenance_format(r), "macos");
  r.executable = "/Applications/Q.app/Contents/MacOS/q";
  EXPECT_EQ(tray_provenance_executable(r), r.executable);
  // For native, the stored executable is ignored; the path is the root plus the first name in
  // files.
  r.format = "native";
  r.files = "quillmesh-tray;quillmesh";
  EXPECT_EQ(tray_provenance_executable(r), "");  // empty root
  r.root = "/r";
  EXPECT_EQ(tray_provenance_executable(r), "/r/quillmesh-tray");
}

TEST(TrayProvenance, FieldLookupRules) {
  EXPECT_EQ(tray_provenance_field("  \"a\" \t: \"v\"\n", "a"), "v");
  // The first occurrence without a colon passes the line over; the next line decides.
  EXPECT_EQ(tray_provenance_field("\"a\" x \"a\": \"no\"\n\"a\": \"yes\"\n", "a"), "yes");
  // The key is matched with its quotes, so "asset" is not found inside "selected_asset".
  EXPECT_EQ(tray_provenance_field("\"selected_asset\": \"s\",\n\"asset\": \"a\",\n", "asset"), "a");
  EXPECT_EQ(tray_provenance_field("\"a\": \"cut\"here\"\n", "a"), "cut");
  // A value with no closing quote on its line yields empty; the search does not go on to the later
  // line.
  EXPECT_EQ(tray_provenance_field("\"a\": \"open\n\"a\": \"later\"\n", "a"), "");
  EXPECT_EQ(tray_provenance_field("", "a"), "");
}

TEST(TrayProvenance, UnstorableValuesAreFound) {
  TrayProvenance r;
  r.root = "/home/u/\"odd\"";
  EXPECT_EQ(*find_unstorable_provenance_value(r),
            "the tray provenance value root holds a double quote, which the provenance record cannot store — "
            "refusing to install.");
  r.root = "/home/u/a\\b";
  EXPECT_NE(find_unstorable_provenance_value(r)->find("a backslash"), std::string::npos);
  r.root = "/home/u/a\nb";
  EXPECT_NE(find_unstorable_provenance_value(r)->find("a control character"), std::string::npos);
  r.root = "/home/u/a;b (fine outside lists)";
  EXPECT_FALSE(find_unstorable_provenance_value(r));
  // Lists are split at semicolons, so this path would read back as "/a" and "b/icon.png".
  EXPECT_TRUE(find_unstorable_list_element("icons", "/a;b/icon.png"));
  EXPECT_FALSE(find_unstorable_list_element("icons", "/a b/icon.png"));
}

}  // namespace
}  // namespace qm
