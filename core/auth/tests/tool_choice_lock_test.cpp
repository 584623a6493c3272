/*
 * Checks how holds on the tool choice lock are counted, refused and taken over, using a real lock
 * directory in a sandbox. Other holders are imitated by writing a process number into the
 * directory's owner file, so no second process is needed.
 */
#include "core/auth/tool_choice_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class ToolChoiceLockTest : public qm::testing::SandboxTest {
 protected:
  std::string root() { return sandbox.path("state"); }
  std::string lock_dir() { return root() + "/" + kToolChoiceLockName; }
  // A lock directory that a live process other than this one holds.
  void held_by_another_process() {
    fs::create_directories(lock_dir());
    sandbox.write(std::string("state/") + kToolChoiceLockName + "/owner", "1\n");
  }
};

TEST_F(ToolChoiceLockTest, HoldsOfOneProcessCountAndTheLastReleaseRemovesTheDirectory) {
  auto first = lock_tool_choice(root());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::is_directory(lock_dir()));
  {
    // The limit is zero and the callback asks to stop at once, so any wait at all would make this
    // call fail.
    auto nested = lock_tool_choice(
        root(), [] { return true; }, 0);
    ASSERT_TRUE(nested.has_value()) << "a nested hold waits for nothing";
    EXPECT_TRUE(nested->held());
  }
  EXPECT_TRUE(fs::is_directory(lock_dir())) << "the outer hold still has it";
  // The move must hand over the hold without adding one, or the directory would outlive the
  // release below.
  ToolChoiceLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_FALSE(fs::exists(lock_dir()));
  auto again = lock_tool_choice(root());
  ASSERT_TRUE(again.has_value()) << "taken again once released";
}

TEST_F(ToolChoiceLockTest, AnotherLiveHolderMakesTheWaitEndBusyOrInterrupted) {
  held_by_another_process();
  auto busy = lock_tool_choice(root(), {}, 0);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ToolChoiceLockFailure::busy);
  int looks = 0;
  // The callback first returns true on its third call, so the wait ends through it well before the
  // limit of 30.
  auto stopped = lock_tool_choice(
      root(), [&] { return ++looks > 2; }, 30);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), ToolChoiceLockFailure::interrupted);
  EXPECT_TRUE(fs::exists(lock_dir() + "/owner")) << "the other holder's lock is left alone";
  for (const auto failure :
       {ToolChoiceLockFailure::busy, ToolChoiceLockFailure::interrupted, ToolChoiceLockFailure::io_failure}) {
    EXPECT_NE(tool_choice_lock_message(failure).find("nothing was changed"), std::string::npos);
  }
}

TEST_F(ToolChoiceLockTest, ALockLeftByADeadProcessIsTakenOver) {
  fs::create_directories(lock_dir());
  // The number lies above the highest process id Linux can assign, 4194304, so no live process can
  // match it.
  sandbox.write(std::string("state/") + kToolChoiceLockName + "/owner", "999999999\n");
  auto taken = lock_tool_choice(root(), {}, 5);
  ASSERT_TRUE(taken.has_value());
}

}  // namespace
}  // namespace qm
