// The uninstall journal and the hold of the interrupt signals.
#include "core/tray_install/uninstall_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// A signal that arrives while the hold lasts neither ends the process nor is
// lost: it is taken, the first one kept, and nothing stays pending after.
// (Sent to this thread, so that no other thread of the test program takes it.)
TEST(InterruptHold, KeepsTheFirstSignalAndLeavesNothingPending) {
  const bool term_before = blocked(SIGTERM);
  const bool hup_before = blocked(SIGHUP);
  {
    InterruptHold hold;
    EXPECT_TRUE(blocked(SIGTERM) && blocked(SIGHUP) && blocked(SIGINT));
    EXPECT_EQ(hold.taken(), std::nullopt);
    pthread_kill(pthread_self(), SIGHUP);
    pthread_kill(pthread_self(), SIGTERM);
    EXPECT_EQ(hold.taken(), std::optional<int>(SIGHUP));
    EXPECT_EQ(hold.taken(), std::optional<int>(SIGHUP));
    // A reader that went away makes a write fail instead of ending the process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    ::close(fds[1]);
  }
  // The mask is what it was before.
  EXPECT_EQ(blocked(SIGTERM), term_before);
  EXPECT_EQ(blocked(SIGHUP), hup_before);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGTERM) || sigismember(&pending, SIGHUP));
}

class TrayUninstallJournal : public qm::testing::SandboxTest {};

TEST_F(TrayUninstallJournal, IsPrivateAndTakesItsFolderWhenItEnds) {
  const ManagedTrayLayout layout{
      sandbox.path("opt"), sandbox.path("apps"), sandbox.path("icons"), sandbox.path("state/tray"), {}};
  EXPECT_FALSE(tray_uninstall_journal_exists(layout));
  ASSERT_TRUE(begin_tray_uninstall_journal(layout));
  EXPECT_TRUE(tray_uninstall_journal_exists(layout));
  struct stat st {};
  ASSERT_EQ(::stat(layout.tray_state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(tray_uninstall_journal_path(layout).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  end_tray_uninstall_journal(layout);
  EXPECT_FALSE(fs::exists(layout.tray_state_dir));

  // A folder that holds something else stays.
  ASSERT_TRUE(begin_tray_uninstall_journal(layout));
  sandbox.write("state/tray/environment-cache.json", "{}");
  end_tray_uninstall_journal(layout);
  EXPECT_FALSE(tray_uninstall_journal_exists(layout));
  EXPECT_TRUE(fs::exists(layout.tray_state_dir));
}

}  // namespace
}  // namespace qm
