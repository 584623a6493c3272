// Running built programs from end-to-end tests.
#include "testing/run.hpp"

#include <filesystem>
#include <thread>

#include "core/base/process/process.hpp"

namespace qm::testing {

RunResult run(const RunSpec& spec) {
  RunResult result;
  if (spec.argv.empty()) return result;
  ProcessSpec p;
  p.program = spec.argv[0];
  p.args.assign(spec.argv.begin() + 1, spec.argv.end());
  std::vector<std::string> env;
  for (const auto& entry : current_environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!spec.env.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : spec.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  p.env = std::move(env);
  p.cwd = spec.cwd;
  p.stdin_data = spec.stdin_data;
  p.timeout = spec.deadline;
  const auto done = run_process(p);
  if (!done) return result;
  result.started = true;
  result.exit_code = done->exit_code;
  result.term_signal = done->term_signal;
  result.timed_out = done->timed_out;
  result.out = done->out;
  result.err = done->err;
  return result;
}

std::vector<std::string> child_test_argv(std::string_view name) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + std::string(name)};
}

bool child_test_passed(std::string_view output) {
  return output.find("[  PASSED  ] 1 test.") != std::string_view::npos &&
         output.find("[  SKIPPED ]") == std::string_view::npos;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace qm::testing
