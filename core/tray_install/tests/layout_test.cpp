/*
 * Pins down the rules that decide which paths the tray installer may touch, using real directories
 * and links in a sandbox. The tests begin with path containment, go on to managed roots, icon
 * names and the match between a recorded provenance and the layout, and end with the check of a
 * target and the install of a file. They share one layout whose paths all lie below the sandbox.
 */
#include "core/tray_install/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/tray_install/rollback.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayLayout : public qm::testing::SandboxTest {
 protected:
  // Sets path strings only and creates no directory. InstallManagedFile relies on this when it
  // starts with a missing parent.
  void SetUp() override {
    layout.install_root = sandbox.path("home/.local/opt/quillmesh-tray");
    layout.applications_dir = sandbox.path("home/.local/share/applications");
    layout.icons_dir = sandbox.path("home/.local/share/icons");
    layout.tray_state_dir = sandbox.path("state/tray");
  }
  // The size is used as the whole directory name, so forms such as 128x128@2 work as well as
  // 32x32.
  [[nodiscard]] std::string icon(const char* size) const {
    return layout.icons_dir + "/hicolor/" + size + "/apps/quillmesh-tray.png";
  }
  // The three icons of a valid native record, joined by semicolons like the list of file names.
  [[nodiscard]] std::string native_icons() const {
    return icon("32x32") + ";" + icon("128x128") + ";" + icon("256x256");
  }
  // Keeps the kind, the root and the executable path at matching values, so that a refusal comes
  // from one of the three arguments or from what the test has put on disk.
  [[nodiscard]] bool native_matches(const std::string& files, const std::string& desktop,
                                    const std::string& icons) const {
    return tray_provenance_matches_layout(layout, "native", layout.install_root, files, desktop, icons,
                                          layout.install_root + "/quillmesh-tray");
  }
  ManagedTrayLayout layout;
};

TEST_F(TrayLayout, PathUnderRootWithLinksAtAboveAndInside) {
  const std::string root = sandbox.path("r");
  fs::create_directories(root);
  EXPECT_TRUE(is_path_under_root(root + "/b", root));  // missing child
  // The root counts as under itself, although a directory below it is refused further on.
  EXPECT_TRUE(is_path_under_root(root, root));
  // The sibling rx shares the characters of the root r but not its directory; a plain string
  // prefix test would accept it.
  EXPECT_FALSE(is_path_under_root(root + "x/b", root));
  // Relative paths are refused even when one textually contains the other.
  EXPECT_FALSE(is_path_under_root("relative/b", "relative"));
  fs::create_directories(root + "/dir");
  EXPECT_FALSE(is_path_under_root(root + "/dir", root));  // a directory is not a file target
  sandbox.write("r/file", "x");
  EXPECT_TRUE(is_path_under_root(root + "/file", root));
  EXPECT_FALSE(is_path_under_root(root + "/file/below", root));  // non-directory ancestor

  // A link at the root, above it and inside it.
  fs::create_directories(sandbox.path("real"));
  fs::create_directory_symlink(sandbox.path("real"), sandbox.path("link"));
  EXPECT_FALSE(is_path_under_root(sandbox.path("link/b"), sandbox.path("link")));
  EXPECT_FALSE(is_path_under_root(sandbox.path("link"), sandbox.path("link")));
  // Here the root's own name is no link, but one of its parents is, and that is refused as well.
  EXPECT_FALSE(is_path_under_root(sandbox.path("link/sub/b"), sandbox.path("link/sub")));
  fs::create_directory_symlink(sandbox.path("real"), root + "/inner");
  EXPECT_FALSE(is_path_under_root(root + "/inner/b", root));
  fs::create_symlink(sandbox.path("real/none"), root + "/dangling");
  // The entry itself has to be inspected: following the link would report a missing file, and a
  // missing child is accepted in the first case.
  EXPECT_FALSE(is_path_under_root(root + "/dangling", root));
  // A regular file in place of the root.
  sandbox.write("fileroot", "x");
  EXPECT_FALSE(is_path_under_root(sandbox.path("fileroot"), sandbox.path("fileroot")));
}

TEST_F(TrayLayout, ManagedRootsAndIconPaths) {
  // The install root is not a managed target, only what lies below it. This is stricter than
  // is_path_under_root, which accepts an existing root.
  EXPECT_FALSE(path_under_managed_roots(layout, layout.install_root));
  EXPECT_TRUE(path_under_managed_roots(layout, layout.install_root + "/quillmesh-tray"));
  EXPECT_FALSE(path_under_managed_roots(layout, sandbox.path("elsewhere/x")));
  // A path listed in cleanup_paths is a managed destination although it lies outside the managed
  // roots.
  layout.cleanup_paths = {sandbox.path("elsewhere/x")};
  EXPECT_TRUE(is_managed_destination(layout, sandbox.path("elsewhere/x")));

  EXPECT_TRUE(is_managed_icon_path(layout, icon("128x128@2")));
  // The size directory must be one of the accepted names: 128x128@2 passes, 256x256@2x does not.
  EXPECT_FALSE(is_managed_icon_path(layout, icon("256x256@2x")));
  EXPECT_FALSE(is_managed_icon_path(layout, layout.icons_dir + "/hicolor/32x32/apps/other.png"));
  EXPECT_TRUE(is_managed_tray_path(layout, layout.applications_dir + "/quillmesh-tray.desktop"));
  EXPECT_FALSE(is_managed_tray_path(layout, layout.tray_state_dir + "/install.provenance"));

  EXPECT_EQ(user_local_icon_destination(layout, "usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png"),
            icon("32x32"));
  // A package may name its icon com.quillmesh.tray.png; the installed file is called
  // quillmesh-tray.png all the same, and the size directory is carried over unchanged.
  EXPECT_EQ(user_local_icon_destination(layout, "usr/share/icons/hicolor/128x128@2/apps/com.quillmesh.tray.png"),
            icon("128x128@2"));
}

TEST_F(TrayLayout, ProvenanceLayoutRule) {
  const std::string desktop = layout.applications_dir + "/quillmesh-tray.desktop";
  EXPECT_TRUE(native_matches("quillmesh-tray;quillmesh;quillmesh-uninstall-finalizer", desktop, native_icons()));
  // A repeated name is refused even though the name itself is allowed.
  EXPECT_FALSE(native_matches("quillmesh-tray;quillmesh;quillmesh", desktop, native_icons()));
  EXPECT_FALSE(native_matches("quillmesh-tray;other", desktop, native_icons()));
  // A native record has to list the tray executable; the command line program alone is not enough.
  EXPECT_FALSE(native_matches("quillmesh", desktop, native_icons()));
  // Three different icons are required. Two are too few, and in the next case the second 32x32
  // raises the count to three without adding a third size.
  EXPECT_FALSE(native_matches("quillmesh-tray", desktop, icon("32x32") + ";" + icon("128x128")));
  EXPECT_FALSE(native_matches("quillmesh-tray", desktop, icon("32x32") + ";" + icon("32x32") + ";" + icon("128x128")));
  EXPECT_FALSE(native_matches("quillmesh-tray", sandbox.path("other/quillmesh-tray.desktop"), native_icons()));
  // A native install cannot leave the desktop entry blank, whereas the AppImage record below can.
  EXPECT_FALSE(native_matches("quillmesh-tray", "", native_icons()));
  const std::string appimage = layout.install_root + "/Quillmesh-Tray.AppImage";
  EXPECT_TRUE(tray_provenance_matches_layout(layout, "appimage", layout.install_root, "Quillmesh-Tray.AppImage", "", "",
                                             appimage));
  // An AppImage install records the icons its image carries, or none.
  EXPECT_TRUE(tray_provenance_matches_layout(layout, "appimage", layout.install_root,
                                             "Quillmesh-Tray.AppImage;quillmesh", desktop, native_icons(), appimage));
  EXPECT_TRUE(tray_provenance_matches_layout(layout, "appimage", layout.install_root, "Quillmesh-Tray.AppImage",
                                             desktop, icon("32x32"), appimage));
  EXPECT_FALSE(tray_provenance_matches_layout(layout, "appimage", layout.install_root, "Quillmesh-Tray.AppImage",
                                              desktop, icon("32x32") + ";" + icon("32x32"), appimage));
  EXPECT_FALSE(tray_provenance_matches_layout(layout, "appimage", layout.install_root, "Quillmesh-Tray.AppImage",
                                              desktop, sandbox.path("elsewhere/quillmesh-tray.png"), appimage));
  // Icons are optional for an AppImage, but those recorded are still checked: this one lies in the
  // right tree under a size that is not accepted.
  EXPECT_FALSE(tray_provenance_matches_layout(layout, "appimage", layout.install_root, "Quillmesh-Tray.AppImage",
                                              desktop, icon("64x64"), appimage));
  // The finalizer is accepted in a native record, as in the first case, but not in an AppImage
  // record.
  EXPECT_FALSE(tray_provenance_matches_layout(layout, "appimage", layout.install_root,
                                              "Quillmesh-Tray.AppImage;quillmesh-uninstall-finalizer", "", "",
                                              appimage));
  // A directory where an owned file should be.
  fs::create_directories(layout.install_root + "/quillmesh");
  // The strings of this record are fine, so the refusal comes from the disk. The directory is
  // removed afterwards to let the next case fail for its own reason.
  EXPECT_FALSE(native_matches("quillmesh-tray;quillmesh", desktop, native_icons()));
  fs::remove(layout.install_root + "/quillmesh");
  // A link inside the install root's ancestry.
  fs::create_directories(sandbox.path("elsewhere"));
  // The parent opt is swapped for a link to a directory. The layout's strings stay the same, so
  // only a look at the real ancestors can notice it.
  fs::remove_all(sandbox.path("home/.local/opt"));
  fs::create_directory_symlink(sandbox.path("elsewhere"), sandbox.path("home/.local/opt"));
  EXPECT_FALSE(native_matches("quillmesh-tray", desktop, native_icons()));
}

// Paths from a provenance or an unrecovered list that climb out of their root
// by "." or ".." components are never managed, however they start.
TEST_F(TrayLayout, DotComponentsNeverPass) {
  const std::string hicolor = layout.icons_dir + "/hicolor/";
  // Six steps up from icons/hicolor/256x256 pass icons, share, .local and home and arrive at the
  // sandbox itself. The other two paths would come back to a valid icon if they were normalised;
  // they are refused too, so the components are judged as written.
  const std::vector<std::string> icons = {
      hicolor + "256x256/../../../../../../outside/apps/quillmesh-tray.png",
      hicolor + "256x256/./apps/quillmesh-tray.png",
      hicolor + "256x256/x/../apps/quillmesh-tray.png",
  };
  for (const auto& path : icons) {
    EXPECT_FALSE(is_managed_icon_path(layout, path)) << path;
    EXPECT_FALSE(is_managed_tray_path(layout, path)) << path;
    EXPECT_FALSE(is_path_under_root(path, layout.icons_dir)) << path;
    // Two valid icons go with the path, so the count of three is right and only the dot component
    // can cause the refusal.
    EXPECT_FALSE(native_matches("quillmesh-tray", layout.applications_dir + "/quillmesh-tray.desktop",
                                icon("32x32") + ";" + icon("128x128") + ";" + path))
        << path;
  }
  EXPECT_FALSE(is_path_under_root(layout.install_root + "/../x", layout.install_root));
  EXPECT_FALSE(is_path_under_root(layout.install_root + "/..", layout.install_root));
  EXPECT_FALSE(is_path_under_root(layout.install_root + "/./x", layout.install_root));
  // Only a component that is exactly "." or ".." is refused; "..x" is an ordinary name.
  EXPECT_TRUE(is_path_under_root(layout.install_root + "/..x", layout.install_root));
  EXPECT_TRUE(is_managed_icon_path(layout, hicolor + "256x256/apps/quillmesh-tray.png"));

  // An unrecovered list naming such a path is not trusted at all.
  fs::create_directories(layout.tray_state_dir);
  std::ofstream(tray_unrecovered_paths_path(layout)) << icons[0] << "\n";
  EXPECT_FALSE(read_unrecovered_paths(layout).has_value());
}

TEST_F(TrayLayout, CheckManagedTarget) {
  const std::string target = layout.install_root + "/quillmesh-tray";
  // No value means no objection: nothing exists at the target yet. Otherwise the result holds the
  // message to show.
  EXPECT_FALSE(check_managed_target(layout, target, {}));
  sandbox.write("home/.local/opt/quillmesh-tray/quillmesh-tray", "x");
  EXPECT_EQ(*check_managed_target(layout, target, {}),
            "managed tray target already exists outside provenance: " + target + " — refusing to overwrite it.");
  // The last argument lists the paths already owned by an install. With the target among them, the
  // existing file is no obstacle.
  EXPECT_FALSE(check_managed_target(layout, target, {target}));
  EXPECT_EQ(*check_managed_target(layout, sandbox.path("x"), {}),
            "managed tray target has an unsafe ancestor: " + sandbox.path("x") + " — refusing to overwrite it.");
}

TEST_F(TrayLayout, InstallManagedFile) {
  const std::string source = sandbox.write("src", "payload");
  const std::string parent = layout.install_root;
  // Missing parent: fails and leaves nothing.
  EXPECT_FALSE(install_managed_file(layout, source, parent + "/quillmesh-tray", true));
  EXPECT_FALSE(fs::exists(parent));
  fs::create_directories(parent);
  // A stale temporary name of this process id is skipped.
  const std::string stale = parent + "/.quillmesh-tray." + std::to_string(::getpid()) + ".0";
  // The temporary name ends in a counter. With .0 taken, the install has to move on to .1; the
  // checks below make sure that .0 is left alone and that .1 does not remain once the file is in
  // place.
  sandbox.write("home/.local/opt/quillmesh-tray/.quillmesh-tray." + std::to_string(::getpid()) + ".0", "stale");
  ASSERT_TRUE(install_managed_file(layout, source, parent + "/quillmesh-tray", true));
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh-tray"), "payload");
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(parent + "/.quillmesh-tray." + std::to_string(::getpid()) + ".1"));
  struct stat st {};
  ASSERT_EQ(::stat((parent + "/quillmesh-tray").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The last argument chooses the mode: true gave 0755 above, false gives 0644, whatever mode the
  // source has.
  ASSERT_TRUE(install_managed_file(layout, source, parent + "/quillmesh", false));
  ASSERT_EQ(::stat((parent + "/quillmesh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Outside the managed roots nothing is written.
  EXPECT_FALSE(install_managed_file(layout, source, sandbox.path("outside"), false));
  EXPECT_FALSE(fs::exists(sandbox.path("outside")));
}

}  // namespace
}  // namespace qm
