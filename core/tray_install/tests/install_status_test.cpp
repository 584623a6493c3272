/*
 * Checks the tray status report by arranging files and environment variables in a sandbox and
 * reading fields of the resulting JSON object. One fixture helper writes the provenance record of
 * an installation, another writes a release feed and points the base URL at it. Every collection
 * looks at the current state, so the tests change one input and collect again. The last test calls
 * the text helpers for distribution and version directly, without a sandbox.
 */
#include "core/tray_install/install_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// A file that cannot be opened yields an empty string, so a missing golden file shows up as a
// failed comparison.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TrayInstallStatus : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Keeps the launcher search inside the sandbox, so desktop files on the host cannot appear in
    // the report.
    sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("launchers"));
    sandbox.set_env("QM_TRAY_BASE_URL", std::nullopt);
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.set_env("QUILLMESH_MCP_URL", std::nullopt);
    sandbox.set_env("QM_TRAY_OS", std::nullopt);
    sandbox.set_env("QM_TRAY_ARCH", std::nullopt);
    // A fixed family keeps the host's own distribution from deciding whether a native package is
    // offered; the migration case clears it again.
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("unknown"));
  }
  void provenance(const std::string& json) const {
    // Turns the absolute state directory into a path relative to the sandbox root; the extra 1
    // drops the slash between them.
    sandbox.write(sandbox.state_dir().substr(sandbox.root().size() + 1) + "/tray/install.provenance", json);
  }
  // An empty argument writes no file but does not delete an earlier one either, so a test that
  // needs a file gone must remove the feed directory first.
  void feed(const std::string& metadata, const std::string& version) {
    if (!metadata.empty()) sandbox.write("feed/RELEASE-METADATA.json", metadata);
    if (!version.empty()) sandbox.write("feed/VERSION", version);
    sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed") + "/");
  }
  // Both readers dereference the lookup directly, so the key must be present and hold the expected
  // type.
  static std::string s(const json::Object& o, std::string_view k) { return std::string(o.find(k)->as_string()); }
  static bool b(const json::Object& o, std::string_view k) { return o.find(k)->as_bool(); }
};

TEST_F(TrayInstallStatus, NothingInstalledMatchesTheGoldenFile) {
  const json::Object status = collect_tray_install_status();
  EXPECT_EQ(json::write_pretty(json::Value(status)) + "\n",
            read_source_file("core/tray_install/tests/golden/tray_status_not_installed.json"));
  // Compares the order of the keys as well as their names; the final count catches a report that
  // stops short of the list.
  std::size_t i = 0;
  for (const auto& [key, value] : status) EXPECT_EQ(key, kTrayInstallStatusKeys[i++]);
  EXPECT_EQ(i, std::size(kTrayInstallStatusKeys));
}

TEST_F(TrayInstallStatus, LocalFeedMetadataAndVersionFallback) {
  // The number 7 among the formats is skipped without spoiling the rest, which leaves "deb,rpm".
  feed(R"({"schema":1,"channel":"stable","version":"2.3.0","build_sha":"abc","formats":["deb",7,"rpm"]})", "");
  json::Object status = collect_tray_install_status();
  EXPECT_EQ(s(status, "latest"), "2.3.0");
  EXPECT_EQ(s(status, "latest_packaging_formats"), "deb,rpm");
  EXPECT_EQ(s(status, "latest_build_sha"), "abc");
  EXPECT_TRUE(b(status, "latest_known"));
  EXPECT_FALSE(b(status, "update_available"));  // nothing installed

  struct Case {
    const char* metadata;
    const char* version;
    const char* latest;
  };
  // Metadata counts only for the stable channel and the integer schema 1, so even 1.0 is refused.
  // The plain VERSION file then takes over: the beta row yields 1.4.0 from it, without the line
  // end. An HTML error page served in its place is not taken for a version.
  const Case cases[] = {
      {R"({"schema":1,"channel":"beta","version":"9.9.9"})", "1.4.0\n", "1.4.0"},
      {R"({"schema":2,"channel":"stable","version":"9.9.9"})", "", ""},
      {R"({"schema":1.0,"channel":"stable","version":"9.9.9"})", "", ""},
      {"not json", "<html>error</html>", ""},
      {"", "1.4 .0", "1.4.0"},  // white space inside the line goes too
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(sandbox.path("feed"));
    feed(c.metadata, c.version);
    status = collect_tray_install_status();
    EXPECT_EQ(s(status, "latest"), c.latest) << c.metadata;
    // The channel stays empty even where VERSION supplied a version, because nothing from refused
    // metadata is passed on.
    EXPECT_EQ(s(status, "latest_channel"), "") << c.metadata;
  }
  std::filesystem::remove_all(sandbox.path("feed"));
  feed("", std::string(65, '1'));
  EXPECT_EQ(s(collect_tray_install_status(), "latest"), "");
}

TEST_F(TrayInstallStatus, HealthUpdateAndRepair) {
  const std::string root = sandbox.path("opt");
  ::chmod(sandbox.write("opt/bin/quillmesh-tray", "x").c_str(), 0755);
  sandbox.write("opt/lib/a.so", "x");
  // The object is left open so that each use can close it or add icons first. File names are
  // relative to root, and the empty entry between the two semicolons does not count as a missing
  // file.
  const std::string prov_base = R"({"os":"linux","root":")" + root +
                                R"(","files":"bin/quillmesh-tray;;lib/a.so","version":"1.0.0","build_sha":"one",)"
                                R"("format":"native")";
  provenance(prov_base + "}");
  feed(R"({"schema":1,"channel":"stable","version":"1.0.0","build_sha":"two"})", "");
  json::Object status = collect_tray_install_status();
  EXPECT_TRUE(b(status, "installed"));
  EXPECT_EQ(s(status, "provenance"), "recorded");
  EXPECT_EQ(s(status, "health"), "ok");
  EXPECT_EQ(s(status, "executable"), root + "/bin/quillmesh-tray");
  EXPECT_TRUE(b(status, "update_available"));  // same version, other build
  EXPECT_FALSE(b(status, "repair_available"));

  // Icons are checked by their full paths; long paths lie on the heap, so a
  // check that reads them after their text is gone reports a healthy install
  // as broken (and the sanitizer build stops at the read).
  const std::string icon_dir = "share/icons/hicolor/256x256/apps/with-a-name-long-enough-for-the-heap";
  // These icons lie outside the install root, so they can be found only by the full paths in the
  // record.
  const std::string icon_a = sandbox.write(icon_dir + "/quillmesh-tray-a.png", "png");
  const std::string icon_b = sandbox.write(icon_dir + "/quillmesh-tray-b.png", "png");
  provenance(prov_base + R"(,"icons":")" + icon_a + ";" + icon_b + R"("})");
  EXPECT_EQ(s(collect_tray_install_status(), "health"), "ok");
  std::filesystem::remove(icon_b);
  EXPECT_EQ(s(collect_tray_install_status(), "health"), "broken");
  // Drops the icons from the record again, so that the deleted icon does not also break the next
  // check.
  provenance(prov_base + "}");

  // A missing file breaks the installation; repair is offered on Linux only.
  std::filesystem::remove(sandbox.path("opt/lib/a.so"));
  status = collect_tray_install_status();
  EXPECT_EQ(s(status, "health"), "broken");
  EXPECT_TRUE(b(status, "repair_available"));
  sandbox.set_env("QM_TRAY_OS", std::string("macos"));
  EXPECT_FALSE(b(collect_tray_install_status(), "repair_available"));
  sandbox.set_env("QM_TRAY_OS", std::nullopt);

  // An AppImage on a Debian family machine can move to the native package.
  sandbox.write("opt/lib/a.so", "x");
  provenance(R"({"os":"linux","root":")" + root +
             R"(","files":"bin/quillmesh-tray","version":"1.0.0","format":"appimage"})");
  // The override is cleared so that the os-release text decides the family.
  sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::nullopt);
  sandbox.set_env("QM_TRAY_OS_RELEASE_CONTENT", std::string("NAME=Debian\nID=debian\n"));
  sandbox.set_env("QM_TRAY_ARCH", std::string("amd64"));
  status = collect_tray_install_status();
  EXPECT_EQ(s(status, "health"), "ok");
  EXPECT_TRUE(b(status, "native_migration_available"));
  // Repair is offered here although health is ok: moving to the native package is reason enough,
  // and no file has to be missing.
  EXPECT_TRUE(b(status, "repair_available"));
  EXPECT_EQ(s(status, "packaging_format"), "appimage");

  // An unreadable provenance: nothing says the install is whole, and the
  // install that would update it refuses such a record.
  provenance("[1]");
  // The record is valid JSON but an array instead of an object, and that already makes it
  // unreadable.
  status = collect_tray_install_status();
  EXPECT_EQ(s(status, "provenance"), "unreadable");
  EXPECT_EQ(s(status, "health"), "unreadable");
  EXPECT_FALSE(b(status, "update_available"));
  EXPECT_FALSE(b(status, "repair_available"));
}

TEST_F(TrayInstallStatus, UnmanagedLaunchers) {
  // Only this launcher is expected in the list. The one in a.desktop runs another program, and
  // managed.desktop starts the tray but is the desktop entry that the provenance records.
  sandbox.write("launchers/b.desktop", "[Desktop Entry]\nExec=/usr/bin/quillmesh-tray %u\n");
  sandbox.write("launchers/a.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
  const std::string managed = sandbox.write("launchers/managed.desktop", "Exec=quillmesh-tray\n");
  provenance(R"({"os":"linux","desktop_entry":")" + managed + R"(","version":"1"})");
  const json::Object status = collect_tray_install_status();
  const auto& list = status.find("unmanaged_launchers")->as_array();
  // Stops the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_string(), sandbox.path("launchers/b.desktop"));
}

TEST(TrayInstallStatusText, DistroAndVersion) {
  EXPECT_EQ(tray_status_distro_family("ID=Rocky\n"), "fedora");
  EXPECT_EQ(tray_status_distro_family("ID=ubuntu\nID_LIKE=debian\n"), "debian");
  EXPECT_EQ(tray_status_distro_family("ID=arch\n"), "unknown");
  EXPECT_TRUE(is_valid_feed_version("1.4.0-rc_1"));
  EXPECT_FALSE(is_valid_feed_version(""));
  // The check itself refuses white space. The feed test gets 1.4.0 from the same text because the
  // status code strips white space before it validates.
  EXPECT_FALSE(is_valid_feed_version("1.4 .0"));
  EXPECT_FALSE(is_valid_feed_version(std::string(65, '1')));
}

}  // namespace
}  // namespace qm
