// A process runner for tests that starts nothing: it records every spec it is
// given and answers with a result the test chooses. Install it for a scope
// with qm::ScopedProcessRunner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/process/process.hpp"

namespace qm::testing {

class FakeProcessRunner final : public ProcessRunner {
 public:
  // The answer to run(); by default an exit with status 0 and no output.
  std::function<std::optional<ProcessResult>(const ProcessSpec&)> on_run = [](const ProcessSpec&) {
    ProcessResult r;
    r.exit_code = 0;
    return std::optional<ProcessResult>(r);
  };
  // The answer to start(); by default the child cannot be started.
  std::function<std::optional<pid_t>(const ProcessSpec&)> on_start = [](const ProcessSpec&) {
    return std::optional<pid_t>();
  };

  std::optional<ProcessResult> run(const ProcessSpec& spec) override {
    {
      const std::lock_guard lock(m_mutex);
      m_runs.push_back(spec);
    }
    return on_run(spec);
  }
  std::optional<pid_t> start(const ProcessSpec& spec) override {
    {
      const std::lock_guard lock(m_mutex);
      m_starts.push_back(spec);
    }
    return on_start(spec);
  }
  // The specs given to run() and start(), in order.
  [[nodiscard]] std::vector<ProcessSpec> runs() const {
    const std::lock_guard lock(m_mutex);
    return m_runs;
  }
  [[nodiscard]] std::vector<ProcessSpec> starts() const {
    const std::lock_guard lock(m_mutex);
    return m_starts;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<ProcessSpec> m_runs;
  std::vector<ProcessSpec> m_starts;
};

}  // namespace qm::testing
