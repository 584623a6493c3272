// Runs one command line through the command table, as the router does after
// the entry checks; a line that no row matches fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

inline CommandOutput run_command_line(const std::vector<std::string_view>& line) {
  const CommandRow* row = find_command_row(line);
  EXPECT_NE(row, nullptr);
  if (row == nullptr) return {};
  const CommandCall call{*row, line};
  auto out = run_command_row(call);
  EXPECT_TRUE(out);
  return out ? *out : CommandOutput{};
}

// The words of `prefix` followed by `args`.
inline CommandOutput run_command_line(std::vector<std::string_view> prefix, const std::vector<std::string_view>& args) {
  prefix.insert(prefix.end(), args.begin(), args.end());
  return run_command_line(prefix);
}

}  // namespace qm::cli
