/*
 * Checks how a machine id is looked up, created and agreed on by concurrent callers.
 * read_machine_id only looks, while load_machine_identity also stores a new id when it finds no
 * valid one. An id comes from QM_MACHINE_ID or from the machine-id file in the state directory, so
 * the fixture clears the variable and most tests work on the file. The race tests require that
 * every creator returns the id that ends up on disk.
 */
#include "core/state/machine_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class MachineIdentity : public qm::testing::SandboxTest {
 protected:
  // An id inherited from the surrounding environment could be returned in place of the one in the
  // file, so the variable is unset before each test.
  void SetUp() override { sandbox.set_env("QM_MACHINE_ID", std::nullopt); }
  std::string state() const { return sandbox.state_dir(); }
};

// The variable is matched as it stands, without the clean-up the file gets: one trailing newline
// or leading space makes it unusable. The accepted form is lowercase hex of 16 to 64 characters,
// so lengths 15 and 65 are refused.
TEST_F(MachineIdentity, OverrideIsUsedExactlyAsSet) {
  struct Case {
    const char* value;
    bool used;
  };
  const Case cases[] = {
      {"0123456789abcdef", true},    {"0123456789ABCDEF", false},  {"0123456789abcde", false},
      {"0123456789abcdef\n", false}, {" 0123456789abcdef", false},
  };
  for (const Case& c : cases) {
    sandbox.set_env("QM_MACHINE_ID", std::string(c.value));
    const auto id = read_machine_id(state());
    if (c.used) {
      EXPECT_EQ(id, c.value);
    } else {
      EXPECT_FALSE(id.has_value()) << c.value;
    }
  }
  sandbox.set_env("QM_MACHINE_ID", std::string(65, 'a'));
  EXPECT_FALSE(read_machine_id(state()).has_value());
  sandbox.set_env("QM_MACHINE_ID", std::string(64, 'a'));
  EXPECT_EQ(load_machine_identity(state()), std::string(64, 'a'));
  // An id taken from the variable must not be written to disk, or it would outlast the override.
  EXPECT_FALSE(std::filesystem::exists(state() + "/machine-id"));
}

TEST_F(MachineIdentity, FileIsNormalised) {
  // Spaces and line endings are removed even inside the text, so four groups of four digits join
  // into a valid 16-digit id.
  sandbox.write("state/machine-id", "0123 4567 89ab cdef\r\n");
  EXPECT_EQ(read_machine_id(state()), "0123456789abcdef");
  // A tab is not removed, so the same 16 digits are invalid here. Reading reports no id, and
  // loading overwrites the file with a fresh 32-digit one.
  sandbox.write("state/machine-id", "01234567\t89abcdef\n");
  EXPECT_FALSE(read_machine_id(state()).has_value());
  const auto replaced = load_machine_identity(state());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->size(), 32U);
  EXPECT_EQ(sandbox.read("state/machine-id"), *replaced + "\n");
}

TEST_F(MachineIdentity, CreatesAPrivateRandomIdOnce) {
  // With the directory gone, loading has to create it as well as the file.
  std::filesystem::remove_all(state());
  const auto id = load_machine_identity(state());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_TRUE(is_machine_id(*id));
  EXPECT_EQ(id->size(), 32U);
  EXPECT_EQ(sandbox.read("state/machine-id"), *id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((state() + "/machine-id").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(read_machine_id(state()), *id);
  EXPECT_EQ(load_machine_identity(state()), *id);
  EXPECT_NE(generate_machine_id(), generate_machine_id());
}

TEST_F(MachineIdentity, ConcurrentCreatorsEndWithOneId) {
  constexpr int kProcesses = 8;
  const qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  // Not created here, so the processes race to make the directory as well as the id file.
  const std::string dir = scratch.path() + "/state";
  const std::string ids = scratch.path() + "/ids";
  std::filesystem::create_directories(ids);
  // Each process writes the id it received to a file of its own, because a child's memory is not
  // visible here. Returning 0 marks success, and the total must equal kProcesses.
  const int ok = qm::testing::run_in_processes_at_once(kProcesses, [&](int i) {
    const auto id = load_machine_identity(dir);
    if (!id) return 1;
    return write_file_atomic(ids + "/" + std::to_string(i), *id).has_value() ? 0 : 1;
  });
  ASSERT_EQ(ok, kProcesses);
  std::set<std::string> seen;
  // A missing result counts as an empty id, which makes the set larger than one as soon as another
  // process delivered a real id.
  for (int i = 0; i < kProcesses; ++i) seen.insert(read_file(ids + "/" + std::to_string(i)).value_or(""));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(read_file(dir + "/machine-id").value_or(""), *seen.begin() + "\n");
}

TEST_F(MachineIdentity, EightThreadsCreatingTheIdEndWithOne) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  int split_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new directory for each round makes the threads race for the first creation again, 50 times
    // in all.
    const std::string dir = sandbox.path("threads/" + std::to_string(round));
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed; the results are read after the joins.
    std::vector<IoResult<std::string>> ids(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        // Spins until all eight threads have checked in, so that their calls overlap as much as
        // possible.
        while (ready.load() < kThreads) {
        }
        ids[static_cast<std::size_t>(i)] = load_machine_identity(dir);
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> seen;
    for (const auto& id : ids) {
      ASSERT_TRUE(id.has_value()) << "round " << round << ": " << id.error().message;
      seen.insert(*id);
    }
    // Split rounds are counted instead of ending the test, so the final message shows how often
    // the race was lost.
    if (seen.size() != 1) ++split_rounds;
    EXPECT_EQ(read_file(dir + "/machine-id").value_or(""), *seen.begin() + "\n") << "round " << round;
    // Creators that lose the race must also remove their temporary files.
    EXPECT_TRUE(qm::testing::temporaries_in(dir).empty()) << "round " << round;
  }
  EXPECT_EQ(split_rounds, 0) << "rounds that handed out more than one id";
}

TEST_F(MachineIdentity, LinkedIdFileIsReadAndDanglingLinkIsNotReplaced) {
  sandbox.write("elsewhere/machine-id", "0123456789abcdef\n");
  std::filesystem::create_directories(state());
  std::filesystem::create_symlink(sandbox.path("elsewhere/machine-id"), state() + "/machine-id");
  EXPECT_EQ(load_machine_identity(state()), "0123456789abcdef");

  // A linked file without a valid id is replaced through the link.
  sandbox.write("elsewhere/machine-id", "garbage");
  const auto replaced = load_machine_identity(state());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_TRUE(std::filesystem::is_symlink(state() + "/machine-id"));
  EXPECT_EQ(sandbox.read("elsewhere/machine-id"), *replaced + "\n");

  // The link now points to nothing. Loading must fail with ENOLINK and neither replace the link
  // with a regular file nor create the missing target.
  std::filesystem::remove(sandbox.path("elsewhere/machine-id"));
  EXPECT_FALSE(read_machine_id(state()).has_value());
  const auto refused = load_machine_identity(state());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ENOLINK);
  EXPECT_TRUE(std::filesystem::is_symlink(state() + "/machine-id"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("elsewhere/machine-id")));
}

TEST_F(MachineIdentity, UncreatableStateDirectoryFails) {
  // A regular file stands where a parent directory is needed, so the state directory cannot be
  // made.
  sandbox.write("blocker", "file");
  const auto id = load_machine_identity(sandbox.path("blocker/state"));
  EXPECT_FALSE(id.has_value());
}

}  // namespace
}  // namespace qm
