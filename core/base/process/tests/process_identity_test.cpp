#include "core/base/process/process_identity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace qm {
namespace {

TEST(ProcessIdentity, ALiveProcessIsKnownByItsPidAndStartTime) {
  const ProcessIdentity self = this_process_identity();
  EXPECT_EQ(self.pid, ::getpid());
  ASSERT_NE(self.start_ticks, 0U);
  EXPECT_EQ(process_start_ticks(self.pid), self.start_ticks);
  EXPECT_FALSE(process_gone(self));
  // Without a start time the pid alone decides.
  EXPECT_FALSE(process_gone(ProcessIdentity{self.pid, 0}));
  // The same pid with another start time is a later process: the writer is gone.
  EXPECT_TRUE(process_gone(ProcessIdentity{self.pid, self.start_ticks + 1}));
  EXPECT_TRUE(process_gone(ProcessIdentity{0, 0}));
}

TEST(ProcessIdentity, AnEndedChildIsGoneBeforeAndAfterItIsReaped) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto ticks = process_start_ticks(child);
  ASSERT_TRUE(ticks.has_value());
  const ProcessIdentity writer{child, *ticks};
  EXPECT_FALSE(process_gone(writer));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Killed but not reaped yet: a zombie, whose entry its parent's wait keeps.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_gone(writer));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(process_gone(writer));
}

}  // namespace
}  // namespace qm
