/*
 * Pins down which paths an install may record as its own creations, and how that record passes
 * from one install to the next. The fixture sets up a layout of paths under the sandbox home. One
 * test puts single paths to the predicate, another sends a semicolon-separated list through the
 * merge, which applies both the path rules and a look at the disk. The last test uses no layout
 * and judges the text of a mimeapps.list.
 */
#include "core/tray_install/created_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class CreatedPaths : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    const std::string home = sandbox.home();
    // The table expects the config folder at `.config` under the sandbox home, so a value
    // inherited from the caller's environment must not move it.
    sandbox.set_env("XDG_CONFIG_HOME", std::nullopt);
    layout = ManagedTrayLayout{home + "/.local/opt/quillmesh-tray",
                               home + "/.local/share/applications",
                               home + "/.local/share/icons",
                               sandbox.state_dir() + "/tray",
                               {}};
  }
  ManagedTrayLayout layout;
};

TEST_F(CreatedPaths, OnlyTheInstallsOwnFoldersAndDesktopFilesMayBeClaimed) {
  const std::string home = sandbox.home();
  struct Case {
    std::string path;
    bool claimable;
  };
  // The row with `..` parts begins like an icon folder but resolves to `.local/Documents`, so
  // comparing prefixes alone would wrongly accept it.
  const Case cases[] = {
      {home + "/.local", true},
      {home + "/.local/share", true},
      {home + "/.local/opt/quillmesh-tray", true},
      {home + "/.local/share/icons/hicolor/48x48/apps", true},
      {home + "/.config", true},
      {home + "/.config/mimeapps.list", true},
      {home + "/.local/share/applications/mimeinfo.cache", true},
      {home + "/.local/share/icons/hicolor/icon-theme.cache", true},
      {sandbox.state_dir() + "/tray", true},
      // The home folder and above, the user's own files, another program's.
      {home, false},
      {fs::path(home).parent_path().string(), false},
      {"/", false},
      {home + "/Documents", false},
      {home + "/.config/autostart", false},
      {home + "/.local/share/applications/editor.desktop", false},
      {home + "/.local/share/icons/other-theme", false},
      {home + "/.local/share/icons/hicolor/../../../Documents", false},
      {"relative/.local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_claimable_created_path(layout, c.path), c.claimable) << c.path;
}

TEST_F(CreatedPaths, TheMergedListKeepsStandingClaimsAndDropsTheRest) {
  const std::string home = sandbox.home();
  fs::create_directories(home + "/.local/share/applications");
  // Of these five old claims three survive: Documents is not claimable and mimeapps.list is not on
  // disk. From the new claims, icons is appended although the test has not created it, share is
  // already listed, and `a;b` is dropped because its semicolon would split into two entries when
  // the list is read back.
  const std::string previous = home + "/.local;" + home + "/.local/share;" + home + "/.config/mimeapps.list;" + home +
                               "/Documents;" + home + "/.local/share/applications";
  // The mimeapps.list claim is gone (its file was removed since): a file there
  // later is not the install's unless it makes it again.
  EXPECT_EQ(merged_created_list(layout, previous,
                                {home + "/.local/share/icons", home + "/.local/share", home + "/.local/a;b"}),
            home + "/.local;" + home + "/.local/share;" + home + "/.local/share/applications;" + home +
                "/.local/share/icons");
}

// Blank lines and group headers count as nothing, with either line ending, while a single key or a
// comment is content worth keeping.
TEST_F(CreatedPaths, AMimeappsListIsEmptyWhenItHoldsOnlyGroups) {
  EXPECT_TRUE(mimeapps_list_is_empty(""));
  EXPECT_TRUE(mimeapps_list_is_empty("[Default Applications]\n\n[Added Associations]\r\n"));
  EXPECT_FALSE(mimeapps_list_is_empty("[Default Applications]\ntext/plain=editor.desktop\n"));
  EXPECT_FALSE(mimeapps_list_is_empty("# my defaults\n[Default Applications]\n"));
}

}  // namespace
}  // namespace qm
