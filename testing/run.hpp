// Running built programs from end-to-end tests, and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

struct RunSpec {
  std::vector<std::string> argv;  // program path first
  // Variables set or (with nothing) removed on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdin_data;
  std::optional<std::string> cwd;
  std::chrono::milliseconds deadline{60000};
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int term_signal = 0;
  bool timed_out = false;
  bool started = false;
  std::string out;
  std::string err;
};

// Runs `spec.argv` to its end (or its deadline) and captures everything.
[[nodiscard]] RunResult run(const RunSpec& spec);

// The command line that runs only the test `name` ("Suite.Test") of this test
// program, in a process of its own: for code that must run in a child, such as
// code that changes process-wide state or descriptors before an exec.
[[nodiscard]] std::vector<std::string> child_test_argv(std::string_view name);

// Whether `output`, the standard output of a `child_test_argv` run, says its
// one test passed: a skipped test would prove nothing.
[[nodiscard]] bool child_test_passed(std::string_view output);

// A process as /proc showed it at one moment.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string comm;     // the short name, as in /proc/<pid>/stat
  std::string cmdline;  // the arguments joined by spaces
};

// The processes running now. One that ends while the list is read is left
// out instead of failing the read: /proc answers ESRCH for it.
[[nodiscard]] std::vector<ProcessEntry> running_processes();

// Polls `condition` until it holds or `deadline` passes; returns the last answer.
// The default deadline is a bound for things that happen within moments, set
// for a slow, loaded machine: a wait that holds returns as soon as it does.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(60000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace qm::testing
