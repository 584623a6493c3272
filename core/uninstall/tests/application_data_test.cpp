// The one list of the tray's own data folders and their removal.
#include "core/uninstall/application_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/uninstall/uninstall_handoff.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The four homes are passed in as values, so no case depends on the environment the test runs in.
// Without a home there is no fallback: the last case gives only the two cache folders, and the
// data, config and log entries drop out instead of becoming relative paths.
TEST(TrayApplicationDataDirs, FollowTheUsersXdgHomes) {
  struct Case {
    std::optional<std::string> home, data, config, cache;
    // Compared as a whole vector, so the order and the number of entries count as well as the
    // paths.
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {"/home/u",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/home/u/.local/share/com.quillmesh.tray", "/home/u/.config/com.quillmesh.tray",
        "/home/u/.cache/com.quillmesh.tray", "/home/u/.local/share/com.quillmesh.tray/logs",
        "/home/u/.local/share/quillmesh-tray", "/home/u/.cache/quillmesh-tray"}},
      {"/home/u",
       "/data",
       "/config",
       "/cache",
       {"/data/com.quillmesh.tray", "/config/com.quillmesh.tray", "/cache/com.quillmesh.tray",
        "/data/com.quillmesh.tray/logs", "/data/quillmesh-tray", "/cache/quillmesh-tray"}},
      // A relative or empty XDG value is ignored, as the desktop libraries do.
      {"/home/u",
       "rel",
       "",
       "/cache",
       {"/home/u/.local/share/com.quillmesh.tray", "/home/u/.config/com.quillmesh.tray", "/cache/com.quillmesh.tray",
        "/home/u/.local/share/com.quillmesh.tray/logs", "/home/u/.local/share/quillmesh-tray",
        "/cache/quillmesh-tray"}},
      {std::nullopt, std::nullopt, std::nullopt, "/cache", {"/cache/com.quillmesh.tray", "/cache/quillmesh-tray"}},
  };
  for (const auto& c : cases) {
    const auto dirs = tray_application_data_dirs(c.home, c.data, c.config, c.cache);
    EXPECT_EQ(dirs, c.dirs);
    // The finalizer accepts each one as the application's.
    for (const auto& dir : dirs) EXPECT_TRUE(uninstall_handoff::check_native_data_path(dir).has_value()) << dir;
  }
}

class TrayApplicationDataRemoval : public qm::testing::SandboxTest {};

TEST_F(TrayApplicationDataRemoval, TakesTheFolderWholeButNeverFollowsALinkOrLeavesTheApplication) {
  const std::string dir = sandbox.home() + "/.local/share/quillmesh-tray";
  sandbox.write("home/.local/share/quillmesh-tray/localstorage/app.sqlite3", "db");
  const std::string outside = sandbox.write("mine/keep.txt", "mine");
  // The link sits inside the folder and points at a directory outside it. Removal has to delete
  // the link itself; following it would take mine/keep.txt too.
  fs::create_symlink(sandbox.path("mine"), dir + "/linked");
  ASSERT_TRUE(remove_tray_application_data_dir(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(sandbox.read("mine/keep.txt"), "mine");
  // Already gone: done.
  EXPECT_TRUE(remove_tray_application_data_dir(dir));

  // A link in the folder's place is refused, and so is a folder not ours.
  fs::create_directories(sandbox.home() + "/.cache");
  fs::create_symlink(sandbox.path("mine"), sandbox.home() + "/.cache/quillmesh-tray");
  // This path carries a name from the list, so the refusal comes from what stands there and not
  // from the path. The next call is the reverse: a real directory under a path that is not the
  // application's.
  EXPECT_FALSE(remove_tray_application_data_dir(sandbox.home() + "/.cache/quillmesh-tray"));
  EXPECT_FALSE(remove_tray_application_data_dir(sandbox.path("mine")));
  // Neither refused call may have touched the directory behind the link.
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace qm
