// Starts the built tray program as the whole-program tests run it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/process/process.hpp"

namespace qm::tray::testing {

// The tray with `args`, its standard output left alone and its standard
// error written to `error_file` when one is named; -1 when it cannot start.
inline pid_t start_tray_program(std::vector<std::string> args, std::optional<std::string> error_file) {
  ProcessSpec spec;
  spec.program = QM_TRAY_PROGRAM;
  spec.args = std::move(args);
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  if (error_file) spec.stderr_file = std::move(*error_file);
  return start_process(spec).value_or(-1);
}

}  // namespace qm::tray::testing
