#include "core/base/process/env_vars.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// A test switch's number: only a whole decimal number and nothing else
// counts, so a mistyped value leaves the real timing in place.
TEST(EnvWholeNumber, OnlyAWholeDecimalNumberCounts) {
  constexpr const char* kName = "QM_ENV_WHOLE_NUMBER_TEST";
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"2500", 2500},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12ms", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kName, c.value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(qm::env_whole_number(kName), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
  }
  ::unsetenv(kName);
}

}  // namespace
