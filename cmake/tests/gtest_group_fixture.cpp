// A test program for the supervision of suite-at-a-time runs: suites that
// pass, skip, fail and hang, run by gtest_group_listener_check.cmake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

TEST(Passes, One) { SUCCEED(); }

TEST(Skips, One) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Skips, Two) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Fails, One) { FAIL() << "failed on purpose"; }

TEST(Hangs, Forever) {
  for (;;) {
    pause();
  }
}

// The programs a test starts see neither of the supervisor's variables.
TEST(Environment, LeftForChildren) {
  EXPECT_EQ(std::getenv("QM_GTEST_GROUP"), nullptr);
  EXPECT_EQ(std::getenv("QM_TEST_TIMEOUT"), nullptr);
}
