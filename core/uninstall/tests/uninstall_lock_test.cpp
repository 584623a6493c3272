/*
 * Exercises the lock file that lets one uninstall at a time run for a state directory. Creating it
 * returns a handle that removes the file when dropped, unless the lock is kept; acquiring clears a
 * stale file out of the way; the desktop install calls check and finish a lock whose owner is
 * named in the environment. The tests put files, links and directories at the lock path and
 * compare the outcome. The last test races two child processes, which signal each other through
 * files in a shared directory.
 */
#include "core/uninstall/uninstall_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/fs/atomic_file.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A pid above the kernel's largest, so no process has it.
pid_t gone_pid() { return 0x3FFFFFF0; }

class UninstallLockTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The lock path is built from TMPDIR, so each test gets its own lock and cannot meet that of a
    // real uninstall. The directory has to exist before a lock is written.
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    fs::create_directories(sandbox.path("tmp"));
    // With either variable set, a created lock would carry that pid instead of this process's own.
    sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::nullopt);
    sandbox.set_env("QM_UNINSTALL_OWNER_PID", std::nullopt);
  }
  void put_lock(std::string_view text) {
    ASSERT_TRUE(write_file_atomic(uninstall_lock_path(), text, {.mode = 0600}).has_value());
  }
  // A well-formed lock document: schema 2, the given pid, and an id of 64 characters, the length
  // that real ids have.
  std::string doc(std::uint64_t pid) {
    return render_uninstall_lock({2, static_cast<std::uint32_t>(pid), std::string(64, 'a')});
  }
};

TEST_F(UninstallLockTest, PathDependsOnTheStateDirectory) {
  const std::string first = uninstall_lock_path();
  EXPECT_TRUE(first.starts_with(sandbox.path("tmp") + "/quillmesh-uninstall-")) << first;
  EXPECT_TRUE(first.ends_with(".lock"));
  // The name is the prefix, 64 characters that vary with the state directory, and the five of
  // ".lock": 20 + 64 + 5 = 89.
  EXPECT_EQ(fs::path(first).filename().string().size(), std::string("quillmesh-uninstall-").size() + 64 + 5);
  sandbox.set_env("QM_STATE_DIR", sandbox.path("other-state"));
  EXPECT_NE(uninstall_lock_path(), first);
}

TEST_F(UninstallLockTest, CreatedLockIsPrivateParsesBackAndGoesWhenDropped) {
  std::string path;
  {
    auto lock = create_uninstall_lock();
    ASSERT_TRUE(lock) << lock.error();
    path = lock->path();
    struct stat st {};
    // lstat looks at the entry itself, so a link to a private file would not pass for the lock.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const auto text = read_file(path);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->ends_with('\n'));
    const auto document = parse_uninstall_lock(*text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->schema, 2U);
    EXPECT_EQ(document->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(document->transaction_id, lock->transaction_id());
    EXPECT_EQ(document->transaction_id.size(), 64U);
    EXPECT_EQ(document->transaction_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second transaction of the same state directory is refused while this one lives.
    auto second = create_uninstall_lock();
    // The refusal comes even though the same process holds the first lock: what counts is the live
    // pid in the file, not who asks.
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("already running"), std::string::npos) << second.error();
  }
  // Leaving the block destroyed the handle, and that removed the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UninstallLockTest, KeptLockOutlivesItsHandle) {
  std::string path;
  {
    auto lock = create_uninstall_lock();
    ASSERT_TRUE(lock);
    // After this call the handle no longer removes the file when it goes out of scope; the
    // returned path and id are what is left to find the lock by.
    const auto kept = keep_uninstall_lock(*lock);
    path = kept.path;
    EXPECT_EQ(kept.transaction_id, lock->transaction_id());
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(UninstallLockTest, OwnerPidComesFromTheFirstSetVariable) {
  // The parent's pid is a valid number that differs from our own, so the pid in the lock tells
  // which source was used.
  const std::string own = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::optional<std::string> desktop;
    std::optional<std::string> uninstall;
    std::string expected;
  };
  // A leading plus sign is accepted. Zero, text that is no number, and 4294967296, one more than
  // 32 bits can hold, all fall back to the pid of this process.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, own},
      {parent, std::nullopt, parent},
      {"+" + parent, std::nullopt, parent},
      {std::nullopt, parent, parent},
      {"not-a-pid", parent, own},  // the second is not consulted when the first is
                                   // set
      {"0", std::nullopt, own},
      {"4294967296", std::nullopt, own},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", c.desktop);
    sandbox.set_env("QM_UNINSTALL_OWNER_PID", c.uninstall);
    // The handle lives for one round only; were it to last longer, the next round's creation would
    // be refused.
    auto lock = create_uninstall_lock();
    ASSERT_TRUE(lock) << lock.error();
    const auto document = parse_uninstall_lock(*read_file(lock->path()));
    ASSERT_TRUE(document);
    EXPECT_EQ(std::to_string(document->pid), c.expected) << c.desktop.value_or("-") << "/" << c.uninstall.value_or("-");
  }
}

// What acquisition does with each kind of entry at the lock path.
TEST_F(UninstallLockTest, AcquireClearsStaleLocksAndRefusesLiveOrForeignOnes) {
  const std::string path = uninstall_lock_path();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> error;  // a fragment of the refusal; none: success
    // Whether the path is empty once the call returns.
    bool removed = true;
  };
  // A lock that cannot be parsed counts as stale, just like one whose owner is dead. A live owner,
  // a link or a directory is refused and left where it is.
  const std::vector<Case> cases = {
      {"none", [] {}, std::nullopt, true},
      {"dead owner", [&] { put_lock(doc(static_cast<std::uint64_t>(gone_pid()))); }, std::nullopt, true},
      {"invalid JSON", [&] { put_lock("{\"schema\":2,\"pid\":"); }, std::nullopt, true},
      {"missing id", [&] { put_lock("{\"schema\":2,\"pid\":1}"); }, std::nullopt, true},
      {"live owner", [&] { put_lock(doc(static_cast<std::uint64_t>(::getpid()))); }, "is already running", false},
      {"symbolic link",
       [&] {
         // The link leads to a valid lock of a live process, yet the expected refusal speaks of
         // the file type: the entry is judged before its content.
         const std::string real = sandbox.path("real.lock");
         std::ofstream(real) << doc(static_cast<std::uint64_t>(::getpid()));
         fs::create_symlink(real, path);
       },
       "the uninstall lock path is not a regular owned file: " + path, false},
      {"directory", [&] { fs::create_directory(path); }, "not a regular owned file", false},
  };
  for (const auto& c : cases) {
    c.make();
    const auto result = acquire_uninstall_lock(path);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_NE(result.error().find(*c.error), std::string::npos) << c.name << ": " << result.error();
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    }
    // The path is empty after a success too, while the result is still held: acquiring clears the
    // way and does not itself leave a lock there. symlink_status does not follow links, so a link
    // left in place counts as present.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.name;
    std::error_code ec;
    // Refused entries are still there, and one of them is a directory; the next case needs a free
    // path.
    fs::remove_all(path, ec);
  }
}

TEST_F(UninstallLockTest, LockOfAnotherAccountIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  const std::string path = uninstall_lock_path();
  put_lock(doc(1));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto result = acquire_uninstall_lock(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the uninstall lock belongs to another account; remove " + path +
                                " or ask its owner to remove it, then retry");
  EXPECT_TRUE(fs::exists(path));
  // The variable now matches the pid in the lock, so the account is the only thing left for the
  // check to refuse.
  sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", "1");
  const auto check = check_desktop_install_transaction(path);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "the desktop install transaction belongs to another account");
}

TEST_F(UninstallLockTest, DesktopInstallTransactionCheck) {
  const std::string path = uninstall_lock_path();
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> owner;
    std::optional<std::string> lock;
    std::string error;  // empty: the check passes
  };
  // The cases follow the order of the checks: a usable owner pid, a lock that can be read, one
  // that parses, then matching schema and pid. Schema 3 with the right pid gives the same message
  // as a wrong pid.
  const std::vector<Case> cases = {
      {std::nullopt, doc(::getpid()), "the desktop install transaction has no owner process"},
      {"0", doc(::getpid()), "the desktop install transaction has no owner process"},
      {own, std::nullopt, "could not inspect the desktop install transaction: No such file or directory"},
      {own, "garbage", "the desktop install transaction is invalid"},
      {own, doc(::getppid()), "the desktop install transaction owner does not match"},
      {own, render_uninstall_lock({3, static_cast<std::uint32_t>(::getpid()), "x"}),
       "the desktop install transaction owner does not match"},
      {own, doc(::getpid()), ""},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", c.owner);
    std::error_code ec;
    // The error code keeps the first round, where no lock exists yet, from throwing.
    fs::remove(path, ec);
    if (c.lock) put_lock(*c.lock);
    const auto result = check_desktop_install_transaction(path);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Finishing removes the lock of the matching transaction only.
  ASSERT_TRUE(finish_desktop_install_transaction());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(finish_desktop_install_transaction());
}

// The child side of the race below: waits for the start signal, tries to
// create the lock, reports, and keeps it until the parent lets it go.
TEST(UninstallLockChild, CreateOnce) {
  const char* dir = std::getenv("QM_TEST_LOCK_RACE_DIR");
  const char* name = std::getenv("QM_TEST_LOCK_RACE_NAME");
  // An ordinary run of the whole test program has neither variable set and skips this half.
  if (dir == nullptr || name == nullptr) GTEST_SKIP() << "started only by the lock race test";
  const std::string base = dir;
  std::ofstream(base + "/ready." + name) << "1";
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(base + "/go"); }));
  // No fixture is used here, so the child makes no sandbox of its own: both children must arrive
  // at the same lock path for a race to take place.
  auto lock = create_uninstall_lock();
  std::ofstream(base + "/result." + name) << (lock ? "won" : "lost:" + lock.error());
  // The winner still holds its lock here. If it left at once, a slower child could find the path
  // free and win as well.
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(base + "/done"); }));
}

TEST_F(UninstallLockTest, ConcurrentCreatorsExactlyOneWins) {
  const std::string dir = sandbox.path("race");
  fs::create_directories(dir);
  // Sized before the threads start, so that each writes to its own element and the vector never
  // moves.
  std::vector<qm::testing::RunResult> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. Each
    // thread waits for its child to finish, which leaves this one free to give the signals.
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] = qm::testing::run({
          .argv = qm::testing::child_test_argv("UninstallLockChild.CreateOnce"),
          .env = {{"QM_TEST_LOCK_RACE_DIR", dir}, {"QM_TEST_LOCK_RACE_NAME", std::to_string(i)}},
      });
    });
  }
  ASSERT_TRUE(qm::testing::wait_until([&] { return fs::exists(dir + "/ready.0") && fs::exists(dir + "/ready.1"); },
                                      std::chrono::milliseconds(30000)));
  // Both children are waiting by now, so they try to create the lock at nearly the same moment.
  std::ofstream(dir + "/go") << "1";
  // The outcome is kept instead of asserted at once: the children must be released and the threads
  // joined before the test may return.
  const bool reported = qm::testing::wait_until(
      [&] { return fs::exists(dir + "/result.0") && fs::exists(dir + "/result.1"); }, std::chrono::milliseconds(30000));
  std::ofstream(dir + "/done") << "1";
  for (auto& t : threads) t.join();
  ASSERT_TRUE(reported);
  int won = 0;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(qm::testing::child_test_passed(results[static_cast<std::size_t>(i)].out))
        << results[static_cast<std::size_t>(i)].out << results[static_cast<std::size_t>(i)].err;
    // The children have exited by now, so the result files are complete.
    std::ifstream in(dir + "/result." + std::to_string(i));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == "won") {
      ++won;
    } else {
      EXPECT_NE(text.find("already running"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(won, 1);
}

}  // namespace
}  // namespace qm
