/*
 * Checks how the record of an adopted AppImage is written, read back and refused. Recording puts
 * one path and a newline into a state file; reading returns that path, or nothing when the content
 * fails a check. The process lookup depends on the same record, so a refused one must yield no
 * processes either. The notice text is checked separately, from plain arguments.
 */
#include "core/tray_install/adopted_appimage.hpp"

#include <gtest/gtest.h>

#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AdoptedTrayAppImage : public qm::testing::SandboxTest {
 protected:
  void SetUp() override { layout = qm::testing::short_sandbox_layout(sandbox); }
  ManagedTrayLayout layout;
};

// The record says which processes `tray uninstall` asks to quit: only a
// record that names a user's AppImage, outside the managed root, is taken.
TEST_F(AdoptedTrayAppImage, OnlyARecordOfAnAppImageOutsideTheManagedRootIsTaken) {
  EXPECT_EQ(adopted_tray_appimage(layout), std::nullopt);
  const std::string image = sandbox.home() + "/Applications/Quillmesh Tray.AppImage";
  ASSERT_TRUE(record_adopted_tray_appimage(layout, image));
  EXPECT_EQ(sandbox.read("state/tray/adopted-appimage"), image + "\n");
  EXPECT_EQ(adopted_tray_appimage(layout), image);
  // A newline inside the path would turn the one-line record into two paths, so the write itself
  // is refused.
  EXPECT_FALSE(record_adopted_tray_appimage(layout, image + "\n/usr/bin/bash.AppImage"));

  const struct {
    const char* name;
    std::string record;
  } untrusted[] = {
      {"a program that is no AppImage", "/usr/bin/bash\n"},
      {"a relative path", "Applications/Quillmesh.AppImage\n"},
      {"the managed install's own image", sandbox.path("opt/Quillmesh-Tray.AppImage") + "\n"},
      {"two paths", image + "\n" + image + "\n"},
      {"bytes that are not UTF-8", "/home/\xff.AppImage\n"},
  };
  for (const auto& c : untrusted) {
    // Written straight to the file, past the recording call's own check, so reading has to refuse
    // the content by itself.
    sandbox.write("state/tray/adopted-appimage", c.record);
    EXPECT_EQ(adopted_tray_appimage(layout), std::nullopt) << c.name;
    EXPECT_TRUE(adopted_tray_appimage_pids(layout, "linux").empty()) << c.name;
  }
}

TEST_F(AdoptedTrayAppImage, TheNoticeSaysWhatBecomesOfTheUsersFile) {
  EXPECT_EQ(adopted_tray_appimage_notice("/home/u/Applications/Q.AppImage", "0.5.92"),
            "/home/u/Applications/Q.AppImage stays at 0.5.92; start Quillmesh from the menu, or remove that file");
  // An empty version selects the wording that mentions none.
  EXPECT_EQ(adopted_tray_appimage_notice("/home/u/Q.AppImage", ""),
            "/home/u/Q.AppImage is not updated by the managed install; start Quillmesh from the menu, or remove that "
            "file");
}

}  // namespace
}  // namespace qm
