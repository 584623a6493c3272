/*
 * Checks how records on disk decide which files count as the tray installer's own, and what an
 * install is called as a result. The tests write recovery, provenance and checksum files into the
 * sandbox, then change one detail at a time to find where a record stops being accepted. The
 * functions read those files again on later calls, so a test rewrites the record before it asks
 * again. The last tests cover switch results, the macOS applications folder and the copying of
 * directory trees.
 */
#include "core/tray_install/provenance_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayProvenanceAccess : public qm::testing::SandboxTest {
 protected:
  // The managed locations are sandbox folders, so the tests reach the same files through
  // sandbox.path with opt, apps, icons and state/tray.
  void SetUp() override { layout = qm::testing::short_sandbox_layout(sandbox); }
  ManagedTrayLayout layout;
};

TEST_F(TrayProvenanceAccess, RecoveryRecordIsTrustedOnlyWhenEveryLineIsManaged) {
  TrayReport report;
  // A missing record is no cause for a warning: the same report is still empty when err is checked
  // further down.
  EXPECT_FALSE(read_tray_recovery_record(layout, report));
  sandbox.write("state/tray/unrecovered.paths", "\n\r\n");
  // Blank lines name no path, so they do not spoil the record, and the text comes back byte for
  // byte.
  EXPECT_EQ(read_tray_recovery_record(layout, report), "\n\r\n");
  // The first line ends in CRLF and must still match its managed path. The 128x128@2x folder is
  // one of the icon sizes the installer writes.
  const std::string managed = sandbox.path("opt/quillmesh-tray") + "\r\n" + sandbox.path("icons") +
                              "/hicolor/128x128@2x/apps/quillmesh-tray.png\n";
  sandbox.write("state/tray/unrecovered.paths", managed);
  EXPECT_EQ(read_tray_recovery_record(layout, report), managed);
  EXPECT_EQ(report.err, "");
  // Each foreign path is appended to a record that was accepted a moment ago, so one bad line
  // rejects the whole. The 64x64 icon lies inside the managed icon tree, but in a size that the
  // installer does not write.
  for (const std::string& foreign : {std::string("/etc/passwd"), sandbox.home() + "/notes.txt",
                                     sandbox.path("icons") + "/hicolor/64x64/apps/quillmesh-tray.png"}) {
    sandbox.write("state/tray/unrecovered.paths", managed + foreign + "\n");
    // A fresh report for each round keeps the exact comparison free of earlier warnings.
    TrayReport warned;
    EXPECT_FALSE(read_tray_recovery_record(layout, warned)) << foreign;
    EXPECT_EQ(warned.err, "  warn ignoring the tray recovery record: it names a path this installer never writes (" +
                              foreign + ")\n  warn   inspect " + sandbox.state_dir() +
                              "/tray/unrecovered.paths and delete it; nothing in it is treated as installer-owned.\n");
  }
}

TEST_F(TrayProvenanceAccess, ChecksumLookup) {
  const std::string sums = sandbox.write("SHA256SUMS",
                                         "aaa  other.deb\nbbb *Quillmesh-Tray.AppImage extra\n"
                                         "Quillmesh-Tray.AppImage ccc\nddd  Quillmesh-Tray.AppImage\n");
  // The second line wins: the star before the name is dropped and the extra word ignored. The
  // third line has the name where the digest belongs, and the fourth matches too late, because the
  // first match counts.
  EXPECT_EQ(sha256sums_digest_for(sums, "Quillmesh-Tray.AppImage"), "bbb");
  EXPECT_EQ(sha256sums_digest_for(sums, "missing"), "");
  // An unreadable list gives the same empty answer as a name that is not in it.
  EXPECT_EQ(sha256sums_digest_for(sandbox.path("none"), "x"), "");
}

TEST_F(TrayProvenanceAccess, IntactCheck) {
  TrayProvenance record;
  record.os = "linux";
  record.format = "appimage";
  record.root = sandbox.path("opt");
  // The names are separated by semicolons and relative to root.
  record.files = "Quillmesh-Tray.AppImage;quillmesh";
  record.desktop_entry = sandbox.path("apps/quillmesh-tray.desktop");
  sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  // The record alone is not enough, since none of the files it names exists yet.
  EXPECT_FALSE(installed_tray_is_intact(layout));
  sandbox.write("opt/Quillmesh-Tray.AppImage", "img");
  sandbox.write("opt/quillmesh", "tk");
  sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\n");
  ::chmod(sandbox.path("opt/Quillmesh-Tray.AppImage").c_str(), 0755);
  EXPECT_TRUE(installed_tray_is_intact(layout));
  // The record leaves executable unset, so the path has to be worked out from the root and the
  // AppImage's name.
  EXPECT_EQ(managed_tray_executable(layout, "linux"), sandbox.path("opt/Quillmesh-Tray.AppImage"));
  ::chmod(sandbox.path("opt/Quillmesh-Tray.AppImage").c_str(), 0644);
  // Mode bits do not bind root as they do other users, so the missing execute bit is checked only
  // for an ordinary user.
  if (::geteuid() != 0) {
    EXPECT_FALSE(installed_tray_is_intact(layout));
  }
  fs::remove(sandbox.path("opt/quillmesh"));
  EXPECT_FALSE(installed_tray_is_intact(layout));
  // A record of another installer names no managed executable.
  record.root = sandbox.path("elsewhere");
  sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  EXPECT_EQ(managed_tray_executable(layout, "linux"), "");
}

// The owner record of every managed tray install says linux-appimage; a
// plan names a native package install as what it is.
TEST_F(TrayProvenanceAccess, TheOwnerLabelNamesANativeInstallAsNative) {
  // The label function receives just the owner record and no layout, so it has to learn the
  // managed folders from the environment.
  sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt"));
  sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
  InstallationRecord owner;
  owner.owner = InstallOwner::LinuxAppimage;
  owner.install_root = sandbox.path("opt");
  // No provenance record has been written yet, so the owner's own word is the label.
  EXPECT_EQ(installation_owner_label(owner), "linux-appimage");
  TrayProvenance record;
  record.os = "linux";
  record.format = "native";
  record.asset_kind = "deb";
  record.root = sandbox.path("opt");
  record.files = "quillmesh-tray;quillmesh;quillmesh-uninstall-finalizer";
  record.executable = sandbox.path("opt/quillmesh-tray");
  record.desktop_entry = sandbox.path("apps/quillmesh-tray.desktop");
  // Builds one list separated by semicolons, with the separator placed before each entry but the
  // first: the 32x32 path, then 128x128, then 256x256.
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    record.icons +=
        (record.icons.empty() ? "" : ";") + sandbox.path("icons/hicolor/") + size + "/apps/quillmesh-tray.png";
  }
  sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  // The owner record is unchanged. The new label comes from the provenance on disk, whose root
  // equals install_root, and the word in brackets is its asset kind.
  EXPECT_EQ(installation_owner_label(owner), "managed native tray install (deb)");
  // A record of another root keeps the owner word; an AppImage install is
  // named as such.
  owner.install_root = sandbox.path("elsewhere");
  EXPECT_EQ(installation_owner_label(owner), "linux-appimage");
  owner.install_root = sandbox.path("opt");
  record.format = "appimage";
  record.asset_kind = "appimage";
  record.files = "Quillmesh-Tray.AppImage;quillmesh";
  record.executable = sandbox.path("opt/Quillmesh-Tray.AppImage");
  sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  EXPECT_EQ(installation_owner_label(owner), "managed AppImage tray install");
  owner.install_root = sandbox.path("opt");
  // The provenance on disk still matches this root, but it refines only the AppImage owner, so a
  // standalone install keeps its plain name.
  owner.owner = InstallOwner::Standalone;
  EXPECT_EQ(installation_owner_label(owner), "standalone");
}

TEST_F(TrayProvenanceAccess, SwitchOutcomeAndApplicationsDir) {
  // Surrounding white space and unknown keys are tolerated. Both status and target must be
  // present, a number does not pass for a status, and the text must be a single object.
  EXPECT_TRUE(parse_switch_outcome("  {\"status\": \"ok\", \"target\": \"dev\", \"extra\": 1}\n"));
  EXPECT_FALSE(parse_switch_outcome("{\"status\": \"ok\"}"));
  EXPECT_FALSE(parse_switch_outcome("{\"status\": 1, \"target\": \"dev\"}"));
  EXPECT_FALSE(parse_switch_outcome("[] {}"));
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", sandbox.path("Apps"));
  EXPECT_EQ(*macos_applications_dir(), sandbox.path("Apps"));
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", "");
  auto fallback = macos_applications_dir();
  ASSERT_TRUE(fallback);
  // Either folder is accepted, because the test does not set up what decides between them.
  EXPECT_TRUE(*fallback == "/Applications" || *fallback == sandbox.home() + "/Applications") << *fallback;
  EXPECT_TRUE(is_tray_app_bundle_name("Quillmesh Tray.app"));
  EXPECT_FALSE(is_tray_app_bundle_name("quillmesh.app"));
}

TEST_F(TrayProvenanceAccess, DirectoryCopyKeepsLinksAndModes) {
  sandbox.write("src/a/run", "#!/bin/sh\n");
  ::chmod(sandbox.path("src/a/run").c_str(), 0750);
  // The link's target is relative. The copy must keep that text as it is, so that dst/link leads
  // to dst/a/run and not back into the source, and it must not replace the link with the file's
  // contents.
  fs::create_symlink("a/run", sandbox.path("src/link"));
  ASSERT_TRUE(copy_dir_tree(sandbox.path("src"), sandbox.path("dst")));
  EXPECT_EQ(sandbox.read("dst/a/run"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(sandbox.path("dst/a/run")).permissions(), fs::status(sandbox.path("src/a/run")).permissions());
  EXPECT_EQ(fs::read_symlink(sandbox.path("dst/link")), "a/run");
  EXPECT_FALSE(copy_dir_tree(sandbox.path("missing"), sandbox.path("dst2")));
}

}  // namespace
}  // namespace qm
