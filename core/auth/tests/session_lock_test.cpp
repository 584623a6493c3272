#include "core/auth/session_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "core/auth/tests/helper_gate.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clocks that move only when the lock pauses: the wall clock starts at
// `wall_start`, the steady clock at its epoch, and both advance by each pause.
// What the lock decides then depends on the ages it reads, not on how long a
// loaded machine took.
struct PausedClock {
  explicit PausedClock(double wall) : wall_start(wall) {}
  double wall_start;
  milliseconds slept{0};
  int pauses = 0;
  LockClock clock{[this] { return wall_start + static_cast<double>(slept.count()) / 1000.0; },
                  [this] { return Clock::time_point{} + slept; },
                  [this](milliseconds pause) {
                    slept += pause;
                    ++pauses;
                  }};
  // The steady time `after` from the start.
  static Clock::time_point at(milliseconds after) { return Clock::time_point{} + after; }
};

constexpr std::int64_t kPlantedAt = 1'800'000'000;

class SessionLock : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    root = sandbox.path("state");
    lock_dir = join_path(root, kSessionLockName);
  }

  // Runs the helper program to its end.
  testing::RunResult helper(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), QM_AUTH_TEST_HELPER);
    testing::RunSpec spec;
    spec.argv = std::move(args);
    spec.env = std::move(env);
    return testing::run(spec);
  }

  // A lock directory left by someone else, with `owner` as its owner file.
  void plant_lock(std::string_view owner) {
    ASSERT_EQ(::mkdir(root.c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(lock_dir.c_str(), 0700), 0);
    sandbox.write("state/" + std::string(kSessionLockName) + "/owner", owner);
  }

  void age_lock(int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir.c_str(), times, 0), 0);
  }

  // Sets the lock directory's modification time to `seconds` since the epoch.
  void set_lock_mtime(std::int64_t seconds) {
    timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir.c_str(), times, 0), 0);
  }

  double lock_age() const {
    struct stat st {};
    if (::stat(lock_dir.c_str(), &st) != 0) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec);
  }

  std::string root;
  std::string lock_dir;
};

TEST_F(SessionLock, AcquireWritesOwnerAndReleaseRemovesIt) {
  {
    auto lock = acquire_lock_dir(root, lock_dir);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(sandbox.read("state/.oauth-refresh.lock/owner"), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(join_path(lock_dir, "owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
  }
  struct stat st {};
  EXPECT_NE(::stat(lock_dir.c_str(), &st), 0);
}

std::vector<std::tuple<std::optional<int>, std::string, milliseconds, bool>> g_told;
void remember_wait(const std::string& /*lock_dir*/, const LockHolder& holder, milliseconds most, bool gave_up) {
  g_told.emplace_back(holder.pid, holder.command, most, gave_up);
}

// A waiter is told at once who holds the lock (from its record) and how long
// it waits at most, and once more when it gives up; a holder's record names
// its command.
TEST_F(SessionLock, AWaiterIsToldWhoHoldsTheLock) {
  set_lock_holder_command("quillmesh setup apply");
  {
    auto held = acquire_lock_dir(root, lock_dir);
    ASSERT_TRUE(held.has_value());
    // The command, then which process it is beyond its pid.
    const std::string record = sandbox.read("state/.oauth-refresh.lock/command");
    EXPECT_TRUE(record.starts_with("quillmesh setup apply\nprocess " + std::to_string(::getpid()) + " started "))
        << record;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(lock_dir), std::filesystem::directory_iterator()), 2)
        << "only the owner and command records";
  }
  EXPECT_FALSE(std::filesystem::exists(lock_dir));

  struct Case {
    const char* name;
    std::optional<std::string> command;  // the record's command file
    std::string described;
  };
  // A live process other than this one (this one never waits for itself).
  const int pid = 1;
  const Case cases[] = {
      {"named", "quillmesh env use team\n",
       "another quillmesh command (pid " + std::to_string(pid) + ": quillmesh env use team)"},
      // An older holder wrote no command: the system's name of the process.
      {"unnamed", std::nullopt, "(pid " + std::to_string(pid) + ": "},
      {"control bytes", "quillmesh \x1b[31mred", "quillmesh ?[31mred)"},
  };
  set_lock_wait_hook(&remember_wait);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_told.clear();
    std::filesystem::remove_all(lock_dir);
    plant_lock(std::to_string(pid) + "\n");
    if (c.command) sandbox.write("state/.oauth-refresh.lock/command", *c.command);
    PausedClock paused(kPlantedAt);
    set_lock_mtime(kPlantedAt);
    auto waited = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(500)), paused.clock);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), LockFailure::wait_expired);
    ASSERT_EQ(g_told.size(), 2U);
    EXPECT_EQ(std::get<0>(g_told[0]), pid);
    EXPECT_EQ(std::get<2>(g_told[0]), milliseconds(500));
    EXPECT_FALSE(std::get<3>(g_told[0]));
    EXPECT_TRUE(std::get<3>(g_told[1]));
    const std::string described = describe_lock_holder({std::get<0>(g_told[0]), std::get<1>(g_told[0])});
    EXPECT_NE(described.find(c.described), std::string::npos) << described;
  }
  set_lock_wait_hook(nullptr);
  set_lock_holder_command("");
  EXPECT_EQ(describe_lock_holder({}), "another process");
}

TEST_F(SessionLock, NotReentrantWithinOneProcess) {
  auto first = acquire_oauth_session_lock(root);
  ASSERT_TRUE(first.has_value());
  // Refused at once: no pause, however long the deadline.
  PausedClock paused(kPlantedAt);
  auto second = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(30000)), paused.clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), LockFailure::held_by_this_process);
  EXPECT_EQ(paused.pauses, 0);
  // The same lock through another spelling of its root.
  EXPECT_EQ(acquire_oauth_session_lock(root + "/./").error(), "could not acquire OAuth session lock");
  release_lock_dir(*first);
  EXPECT_TRUE(acquire_lock_dir(root, lock_dir).has_value());
}

TEST_F(SessionLock, DeadOwnerIsTakenAtOnce) {
  // Fresh, with spaces around the number: the owner's death alone decides,
  // before the deadline is looked at and without a pause.
  plant_lock("  " + std::to_string(qm::testing::dead_pid()) + "\n");
  // The holder was killed while it wrote its command record.
  const std::string left_record = ".command.qm.tmp." + std::to_string(qm::testing::dead_pid()) + ".0";
  sandbox.write("state/.oauth-refresh.lock/" + left_record, "quillmesh set");
  set_lock_mtime(kPlantedAt);
  PausedClock paused(kPlantedAt);
  auto lock = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(0)), paused.clock);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(paused.pauses, 0);
  EXPECT_EQ(sandbox.read("state/.oauth-refresh.lock/owner"), std::to_string(::getpid()) + "\n");
  // The dead holder's lock went whole, its half-written command with it.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(lock_dir).parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".stale."), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(join_path(lock_dir, left_record)));
}

TEST_F(SessionLock, DeadOwnerIsTakenByAnotherProcess) {
  plant_lock(std::to_string(qm::testing::dead_pid()) + "\n");
  const auto r = helper({"acquire", root, "10000"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, 9), "acquired ") << r.out;
}

// A record whose pid names no live holder is taken over at the first look:
// this process (which holds no such lock), a process that has ended but is not
// reaped, a pid that another process has taken since (its start time differs
// from the recorded one); the same pid with its own start time is a live
// holder and is waited for.
TEST_F(SessionLock, ARecordOfAnotherProcessUnderTheSamePidIsTakenAtOnce) {
  ProcessSpec exits;
  exits.program = "/bin/true";
  const std::optional<pid_t> zombie = start_process(exits);
  ASSERT_TRUE(zombie);
  // Not reaped until the end of the test: it stays a zombie.
  ASSERT_TRUE(testing::wait_until([&] {
    const std::string stat = read_file("/proc/" + std::to_string(*zombie) + "/stat").value_or("");
    return stat.find(") Z ") != std::string::npos;
  }));
  const std::string init_stat = read_file("/proc/1/stat").value_or("");
  std::string_view fields = std::string_view(init_stat).substr(init_stat.rfind(')') + 2);
  for (int skip = 3; skip < 22; ++skip) fields.remove_prefix(fields.find(' ') + 1);
  const std::string init_start(fields.substr(0, fields.find(' ')));
  struct Case {
    const char* name;
    int pid;
    std::string command;
    bool taken;
  };
  const Case cases[] = {
      {"this process", ::getpid(), "quillmesh login\n", true},
      {"an unreaped process", *zombie, "quillmesh login\n", true},
      {"another process's start time", 1, "quillmesh login\nprocess 1 started 1" + init_start + "\n", true},
      {"its own start time", 1, "quillmesh login\nprocess 1 started " + init_start + "\n", false},
      {"an older record without it", 1, "quillmesh login\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(lock_dir);
    plant_lock(std::to_string(c.pid) + "\n");
    sandbox.write("state/.oauth-refresh.lock/command", c.command);
    set_lock_mtime(kPlantedAt);
    PausedClock paused(kPlantedAt);
    auto lock = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(200)), paused.clock);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (c.taken) EXPECT_EQ(paused.pauses, 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(*zombie, &status, 0), *zombie);
}

// A takeover depends on no other lock: a dead holder's lock goes at once while
// this process, or another, holds the state directory's own lock.
TEST_F(SessionLock, DeadOwnerIsTakenWhateverElseHoldsTheStateDirectory) {
  plant_lock(std::to_string(qm::testing::dead_pid()) + "\n");
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  ASSERT_EQ(::flock(root_fd, LOCK_EX), 0);
  PausedClock paused(kPlantedAt);
  auto lock = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(0)), paused.clock);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(paused.pauses, 0);
  release_lock_dir(*lock);
  plant_lock(std::to_string(qm::testing::dead_pid()) + "\n");
  const auto r = helper({"acquire", root, "10000"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  ::close(root_fd);
}

TEST_F(SessionLock, UnreadableOwnerIsTakenAfterFiveSeconds) {
  plant_lock("letters\n");
  set_lock_mtime(kPlantedAt);
  {
    // Three seconds of waiting leave it alone.
    PausedClock paused(kPlantedAt);
    auto early = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(3000)), paused.clock);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), LockFailure::wait_expired);
    EXPECT_GE(paused.slept, milliseconds(3000));
    EXPECT_EQ(sandbox.read("state/.oauth-refresh.lock/owner"), "letters\n");
  }
  // A waiter takes it at the first look after it passes 5 s of age.
  PausedClock paused(kPlantedAt + 3);
  auto later = acquire_lock_dir(root, lock_dir, PausedClock::at(milliseconds(10000)), paused.clock);
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(paused.slept, milliseconds(2000));
  EXPECT_LE(paused.slept, milliseconds(2100));
  EXPECT_EQ(sandbox.read("state/.oauth-refresh.lock/owner"), std::to_string(::getpid()) + "\n");
}

TEST_F(SessionLock, EmptyOwnerOlderThanGraceIsTaken) {
  plant_lock("");
  age_lock(6);
  const auto r = helper({"acquire", root, "2000"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(SessionLock, LiveOwnerOlderThanTheLimitIsTaken) {
  plant_lock("1\n");  // init: alive
  age_lock(30);
  EXPECT_EQ(helper({"acquire", root, "500"}).out.substr(0, 19), "failed wait_expired");
  age_lock(121);
  EXPECT_EQ(helper({"acquire", root, "500"}).exit_code, 0);
}

TEST_F(SessionLock, LiveHolderKeepsItsLockFresh) {
  const std::string ready = sandbox.path("ready");
  std::thread holder_thread;
  testing::RunResult holder;
  // The holder keeps the lock until the test lets it go, however slowly the
  // steps below run.
  holder_thread = std::thread([&] {
    holder =
        helper({"hold", root, "until:" + sandbox.path("done"), ready}, {{"QM_AUTH_TEST_LOCK_HEARTBEAT_MS", "100"}});
  });
  const bool is_ready = testing::wait_until([&] { return !sandbox.read("ready").empty(); }, milliseconds(60000));
  if (is_ready) {
    // However old its directory looks, the holder touches it again.
    age_lock(500);
    EXPECT_TRUE(testing::wait_until([&] { return lock_age() >= 0 && lock_age() < 5; }, milliseconds(60000)));
    const auto waiter = helper({"acquire", root, "1500"});
    EXPECT_EQ(waiter.out.substr(0, 19), "failed wait_expired") << waiter.out;
  }
  sandbox.write("done", "");
  holder_thread.join();
  ASSERT_TRUE(is_ready) << holder.out << holder.err;
  EXPECT_EQ(holder.out, "released\n");
  EXPECT_EQ(helper({"acquire", root, "500"}).exit_code, 0);
}

TEST_F(SessionLock, WaitersRacingAStaleLockNeverBothHoldIt) {
  const std::string marker = sandbox.path("inside");
  for (int round = 0; round < 3; ++round) {
    plant_lock(std::to_string(qm::testing::dead_pid()) + "\n");
    const std::string gate = sandbox.path("gate" + std::to_string(round));
    std::vector<testing::RunResult> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        // Every waiter pauses between judging the lock stale and taking it
        // over, so that all of them act on the same stale lock.
        results[i] =
            helper({"gate:" + gate, "exclusive", root, marker, "100"}, {{"QM_AUTH_TEST_STALE_PAUSE_MS", "50"}});
      });
    }
    EXPECT_TRUE(
        testing::wait_until([&] { return testing::all_at_gate(gate, results.size()); }, std::chrono::seconds(60)));
    sandbox.write("gate" + std::to_string(round), "go");
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.out, "ok\n") << "round " << round << ": " << r.out << r.err;
    struct stat st {};
    EXPECT_NE(::stat(lock_dir.c_str(), &st), 0);
  }
}

TEST_F(SessionLock, UncreatableRootFailsAtOnce) {
  sandbox.write("state", "a file");
  PausedClock paused(kPlantedAt);
  auto lock = acquire_lock_dir(root + "/sub", root + "/sub/" + kSessionLockName, PausedClock::at(milliseconds(30000)),
                               paused.clock);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), LockFailure::io_failure);
  EXPECT_EQ(paused.pauses, 0);
}

TEST_F(SessionLock, LockRootIsProcessWideAndPassedToChildren) {
  reset_oauth_lock_root();
  sandbox.set_env("QM_OAUTH_LOCK_ROOT", "/from/env");
  EXPECT_EQ(oauth_lock_root(), "/from/env");
  set_oauth_lock_root_env("/state/dir");
  EXPECT_EQ(oauth_lock_root(), "/state/dir");
  EXPECT_EQ(with_oauth_lock_root({"A=1", "QM_OAUTH_LOCK_ROOT=/old"}),
            (std::vector<std::string>{"A=1", "QM_OAUTH_LOCK_ROOT=/state/dir"}));
  EXPECT_EQ(with_oauth_lock_root({"A=1"}), (std::vector<std::string>{"A=1", "QM_OAUTH_LOCK_ROOT=/state/dir"}));
  reset_oauth_lock_root();
  sandbox.set_env("QM_OAUTH_LOCK_ROOT", "");
  EXPECT_EQ(oauth_lock_root(), std::nullopt);
  EXPECT_EQ(with_oauth_lock_root({"A=1"}), std::vector<std::string>{"A=1"});
  reset_oauth_lock_root();
}

}  // namespace
}  // namespace qm
