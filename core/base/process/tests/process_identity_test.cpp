#include "core/base/process/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

namespace qm {
namespace {

// A pid no process can have: above the system's limit.
pid_t pid_above_the_limit() {
  long max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max", 64)) max = std::strtol(text->c_str(), nullptr, 10);
  return static_cast<pid_t>(max + 1);
}

TEST(ProcessIdentity, ARecordsWriterIsGoneWhenItsPidIsFreeEndedOrGivenToAnotherProcess) {
  const auto own = own_start_ticks();
  ASSERT_TRUE(own.has_value());
  const pid_t self = ::getpid();
  // A child that has ended but is not yet reaped holds its pid still.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  while (sight_process(zombie) && sight_process(zombie)->state != 'Z') ::usleep(1000);

  struct Case {
    const char* what;
    pid_t pid;
    std::optional<unsigned long long> started;
    bool gone;
  };
  const Case cases[] = {
      {"no process has the pid", pid_above_the_limit(), std::nullopt, true},
      {"no process has the pid, start recorded", pid_above_the_limit(), 12345, true},
      {"this process, judged by its pid", self, std::nullopt, false},
      {"this process, by its start", self, own, false},
      // What a reboot does: the writer's pid now names a live process.
      {"an earlier process with this pid", self, *own + 1, true},
      {"the parent, by its pid", ::getppid(), std::nullopt, false},
      {"a zombie", zombie, std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(writer_gone(c.pid, c.started), c.gone) << c.what;
  int status = 0;
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
}

TEST(ProcessIdentity, TheIdentityLineReadsBackAndNothingElseDoes) {
  const pid_t self = ::getpid();
  const std::string line = process_identity_line(self);
  EXPECT_EQ(line, fmt::format("process {} started {}", self, *own_start_ticks()));
  EXPECT_EQ(recorded_start("quillmesh setup apply\n" + line + "\n", self), own_start_ticks());
  EXPECT_EQ(recorded_start(line, self), own_start_ticks());
  // Another pid's line, a line that does not start the text or a line, and a
  // start that is no number say nothing.
  EXPECT_EQ(recorded_start(line, self + 1), std::nullopt);
  EXPECT_EQ(recorded_start("x" + line, self), std::nullopt);
  EXPECT_EQ(recorded_start(fmt::format("process {} started 12a", self), self), std::nullopt);
  EXPECT_EQ(recorded_start(fmt::format("process {} started ", self), self), std::nullopt);
  EXPECT_EQ(process_identity_line(pid_above_the_limit()), "");
}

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
