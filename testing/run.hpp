// Running built programs from end-to-end tests, and waiting with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

// Polls `condition` until it holds or `deadline` passes; returns the last answer.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace qm::testing
