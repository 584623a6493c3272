// Supervision of a test program that CTest runs a suite at a time (see
// gtest_groups.cmake), active when QM_GTEST_GROUP is set in its environment,
// to the number of tests that the run's filter names.
//
// A run that selects another number of tests fails: a name the filter does
// not match would otherwise leave its test unrun without a word.
// Each test gets the per-test time limit (QM_TEST_TIMEOUT seconds, 300 unless
// set), so that one hung test fails as it did when it had a process of its
// own, and names itself instead of taking the whole suite's time; the time
// before the first test and after the last (set-up, teardown, the leak check
// at exit) has the same limit. A run in which every selected test skipped
// exits 77, which CTest reports as skipped.
//
// The two variables are taken out of the environment at start, so that the
// programs a test starts (often this one, as a child) run as they would
// without them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char alarm_message[2048];
size_t alarm_message_length = 0;

void on_alarm(int) {
  ssize_t written = write(STDERR_FILENO, alarm_message, alarm_message_length);
  (void)written;
  std::signal(SIGALRM, SIG_DFL);
  std::raise(SIGALRM);
}

class GroupListener : public testing::EmptyTestEventListener {
 public:
  GroupListener(unsigned limit, long expected) : limit_(limit), expected_(expected) {}

  void OnTestProgramStart(const testing::UnitTest& unit) override {
    if (expected_ < 0) {
      std::fprintf(stderr, "error: QM_GTEST_GROUP is not a number of tests\n");
    } else if (unit.test_to_run_count() != expected_) {
      std::fprintf(stderr, "error: the filter names %ld tests, but the program selected %d\n", expected_,
                   unit.test_to_run_count());
    } else {
      arm("before its first test");
      return;
    }
    std::fflush(stderr);
    std::exit(1);
  }

  void OnTestStart(const testing::TestInfo& test) override {
    current_ = std::string(test.test_suite_name()) + "." + test.name();
    arm(("in test " + current_).c_str());
  }

  void OnTestEnd(const testing::TestInfo&) override { arm(("after test " + current_).c_str()); }

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (unit.Passed() && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
      std::fflush(nullptr);
      std::exit(77);
    }
  }

 private:
  void arm(const char* where) {
    int length =
        std::snprintf(alarm_message, sizeof alarm_message,
                      "\nerror: the test program ran %u s %s without finishing (QM_TEST_TIMEOUT)\n", limit_, where);
    alarm_message_length = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), sizeof alarm_message - 1);
    alarm(limit_);
  }

  unsigned limit_;
  long expected_;
  std::string current_;
};

unsigned per_test_limit() {
  const char* text = std::getenv("QM_TEST_TIMEOUT");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end == '\0' && value > 0 && value < 86400) {
      return static_cast<unsigned>(value);
    }
  }
  return 300;
}

[[maybe_unused]] const bool registered = [] {
  const char* group = std::getenv("QM_GTEST_GROUP");
  if (group == nullptr) {
    return false;
  }
  char* end = nullptr;
  long expected = std::strtol(group, &end, 10);
  if (*group == '\0' || *end != '\0' || expected < 0) {
    expected = -1;
  }
  unsigned limit = per_test_limit();
  unsetenv("QM_GTEST_GROUP");
  unsetenv("QM_TEST_TIMEOUT");
  std::signal(SIGALRM, on_alarm);
  testing::UnitTest::GetInstance()->listeners().Append(new GroupListener(limit, expected));
  return true;
}();

}  // namespace
