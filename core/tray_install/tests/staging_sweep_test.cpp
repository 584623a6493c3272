#include "core/tray_install/staging_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayStagingSweep : public qm::testing::SandboxTest {
 protected:
  // A staging folder `name` in the temporary folder with a download in it.
  std::string folder(const std::string& name) {
    sandbox.write("tmp/" + name + "/Quillmesh-Tray-linux-x86_64.deb", "nine megabytes of download");
    return sandbox.path("tmp/" + name);
  }
  static void age(const std::string& path, int seconds) {
    const timeval times[2] = {{.tv_sec = ::time(nullptr) - seconds, .tv_usec = 0},
                              {.tv_sec = ::time(nullptr) - seconds, .tv_usec = 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
};

// Folders whose install ended (their lock is free, or an old folder of an
// earlier release without one) go; a folder a running install holds, a fresh
// folder without a lock, the caller's own, links and other names stay.
TEST_F(TrayStagingSweep, RemovesOnlyTheFoldersOfEndedInstalls) {
  const std::string killed = folder("qm-tray.AAAAAA");
  {
    auto hold = TrayStagingHold::take(killed);
    ASSERT_TRUE(hold);
  }  // the install ended: its lock is free
  const std::string running = folder("qm-tray.BBBBBB");
  auto held = TrayStagingHold::take(running);
  ASSERT_TRUE(held);
  const std::string old_unlocked = folder("qm-tray.CCCCCC");
  age(old_unlocked, 3600);
  const std::string old_release = folder("quillmesh-tray-install.DDDDDD");
  age(old_release, 3600);
  const std::string fresh_unlocked = folder("qm-tray.EEEEEE");
  const std::string own = folder("qm-tray.FFFFFF");
  {
    auto hold = TrayStagingHold::take(own);
    ASSERT_TRUE(hold);
  }
  const std::string repair = folder("qm-tray-repair.GGGGGG");
  age(repair, 3600);
  const std::string elsewhere = folder("elsewhere");
  age(elsewhere, 3600);
  fs::create_directory_symlink(elsewhere, sandbox.path("tmp/qm-tray.HHHHHH"));

  auto removed = sweep_abandoned_tray_staging(sandbox.path("tmp"), own);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{killed, old_unlocked, old_release}));
  for (const auto& gone : removed) EXPECT_FALSE(fs::exists(gone));
  for (const auto& kept : {running, fresh_unlocked, own, repair, elsewhere}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(sandbox.path("tmp/qm-tray.HHHHHH")));
  EXPECT_TRUE(fs::exists(elsewhere + "/Quillmesh-Tray-linux-x86_64.deb"));

  // Once its install ends, the held folder goes too.
  held.reset();
  EXPECT_EQ(sweep_abandoned_tray_staging(sandbox.path("tmp"), own), std::vector<std::string>{running});
  // A missing temporary folder has nothing to sweep.
  EXPECT_TRUE(sweep_abandoned_tray_staging(sandbox.path("no-such-tmp"), own).empty());
}

// A folder can be held once; a second hold on it fails.
TEST_F(TrayStagingSweep, AFolderIsHeldOnce) {
  const std::string dir = folder("qm-tray.IIIIII");
  auto hold = TrayStagingHold::take(dir);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(TrayStagingHold::take(dir));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/" + kTrayStagingLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

}  // namespace
}  // namespace qm
