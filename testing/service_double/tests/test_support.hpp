// Helpers shared by the service double's tests: curl against the double, and
// a started double per test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "testing/run.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing::sd_test {

struct CurlResult {
  int exit_code = -1;
  int status = 0;  // the HTTP status curl saw; 0 without an answer
  std::string body;
  std::string err;
  json::Object headers;  // curl's header JSON of the last response: lower-case names, arrays of values

  // The first value of the response header `name` (lower case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    const json::Value* values = headers.find(name);
    if (values == nullptr || !values->is_array() || values->as_array().empty()) return std::nullopt;
    return std::string(values->as_array().front().as_string());
  }
};

// Runs curl with `args` (the URL among them) and splits off the response
// headers and the status that "-w" appends.
inline CurlResult curl(std::vector<std::string> args) {
  static constexpr std::string_view kMarker = "\n\x1f-headers-";
  RunSpec spec;
  spec.argv = {"/usr/bin/curl", "-sS", "-w", std::string(kMarker) + "%{header_json}\n%{http_code}"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.deadline = std::chrono::milliseconds(20000);
  const RunResult run_result = run(spec);
  CurlResult out;
  out.exit_code = run_result.exit_code;
  out.err = run_result.err;
  const auto marker = run_result.out.rfind(kMarker);
  const auto newline = run_result.out.rfind('\n');
  if (marker != std::string::npos && newline != std::string::npos && newline > marker) {
    out.body = run_result.out.substr(0, marker);
    out.status = std::atoi(run_result.out.c_str() + newline + 1);
    const auto headers = json::parse(run_result.out.substr(marker + kMarker.size(), newline - marker - kMarker.size()));
    if (headers && headers->is_object()) out.headers = headers->as_object();
  }
  return out;
}

// The body parsed as a JSON object; an empty object when it is none.
inline json::Object body_object(const CurlResult& result) {
  auto parsed = json::parse(result.body);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "not a JSON object: " << result.body;
    return {};
  }
  return parsed->as_object();
}

inline std::string str(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string{};
}

// A fixture that starts a fresh double for every test.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServiceDouble::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
  }
  std::unique_ptr<ServiceDouble> service;
};

}  // namespace qm::testing::sd_test
