// Running built programs from end-to-end tests.
#include "testing/run.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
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

std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read gives an error (ESRCH), not a
    // throw: it is passed over.
    const auto stat = read_file("/proc/" + name + "/stat");
    auto cmdline = read_file("/proc/" + name + "/cmdline");
    if (!stat || !cmdline) continue;
    // The name stands in parentheses and may hold either; the fields after
    // the last one are the state and the parent.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat->size()) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::stol(name));
    entry.comm = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    rest >> state >> entry.parent;
    if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    entry.cmdline = std::move(*cmdline);
    found.push_back(std::move(entry));
  }
  return found;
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
