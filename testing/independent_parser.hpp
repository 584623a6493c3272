// Reads a configuration file back with Python's own parsers (tomllib, PyYAML,
// json), so that the tests check edited files against parsers that share no
// code with the editors.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/process/process.hpp"

namespace qm::testing {

// Prints the document at argv[2] as JSON, read with the parser for argv[1].
inline constexpr const char* kIndependentParser = R"(import sys, json
kind, path = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
if kind == 'toml':
    import tomllib
    doc = tomllib.loads(data.decode('utf-8'))
elif kind == 'yaml':
    import yaml
    doc = yaml.safe_load(data)
else:
    doc = json.loads(data)
# Lone surrogates (which JSON files of the tools may hold) as U+FFFD, so
# that the document can be printed as UTF-8 JSON.
def clean(v):
    if isinstance(v, str):
        return v.encode('utf-16', 'surrogatepass').decode('utf-16', 'replace')
    if isinstance(v, list):
        return [clean(x) for x in v]
    if isinstance(v, dict):
        return {clean(k): clean(x) for k, x in v.items()}
    return v
print(json.dumps(clean(doc)))
)";

// The document at `path` as Python reads it with the parser for `format`
// ("toml", "yaml" or "json"); a test failure and null when Python refuses it.
inline nlohmann::json read_with_independent_parser(std::string_view format, const std::string& path) {
  const auto result =
      run_process({.program = "/usr/bin/python3", .args = {"-c", kIndependentParser, std::string(format), path}});
  if (!result || !result->success()) {
    ADD_FAILURE() << "the independent parser refused " << path << ": " << (result ? result->err : "not started");
    return nullptr;
  }
  return nlohmann::json::parse(result->out);
}

}  // namespace qm::testing
