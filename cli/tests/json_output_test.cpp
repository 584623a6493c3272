/*
 * Pins the exact text of the pretty JSON printer and of the JSON error form built from a failed
 * command. Expected texts are compared byte for byte, because layout and member order are part of
 * the output. nlohmann's parser serves as a second opinion that the result is valid JSON.
 */
#include "cli/commands/json_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::cli {
namespace {

using json::Array;
using json::Object;

TEST(PrettyJsonLine, LayoutTable) {
  struct Case {
    json::Value value;
    std::string text;
  };
  // Empty containers stay on one line at any depth. Control characters below 0x20 are escaped,
  // while the slash, 0x7f and é pass through unchanged.
  const std::vector<Case> cases = {
      {Object{}, "{}\n"},
      {Array{}, "[]\n"},
      {Object{{"rooms", Array{}}}, "{\n  \"rooms\": []\n}\n"},
      {Object{{"a", Object{{"b", Object{{"c", 1}}}}}}, "{\n  \"a\": {\n    \"b\": {\n      \"c\": 1\n    }\n  }\n}\n"},
      {Array{1, -2, true, false, nullptr, Object{}}, "[\n  1,\n  -2,\n  true,\n  false,\n  null,\n  {}\n]\n"},
      {json::Value("tab\tline\nctl\x01/slash \"q\" \\ \b\f\r é"),
       "\"tab\\tline\\nctl\\u0001/slash \\\"q\\\" \\\\ \\b\\f\\r é\"\n"},
      {json::Value(std::string("\x1f\x7f", 2)), "\"\\u001f\x7f\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_pretty_json_line(c.value), c.text);
    EXPECT_TRUE(nlohmann::ordered_json::accept(to_pretty_json_line(c.value)));
  }
}

TEST(PrettyJsonLine, KeepsInsertionOrder) {
  const std::string one = to_pretty_json_line(Object{{"zeta", 1}, {"alpha", 2}});
  const std::string two = to_pretty_json_line(Object{{"alpha", 2}, {"zeta", 1}});
  EXPECT_EQ(one, "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}\n");
  EXPECT_NE(one, two);
}

// The envelope: error then exit_code, standard output replaced, one final line feed.
TEST(JsonErrorEnvelope, EdgeCases) {
  struct Case {
    CommandOutput failed;
    std::string error;
  };
  // Partial standard output is dropped. Blanks are trimmed at both ends, including U+3000 and
  // U+00A0, but the line feed between two errors stays.
  const std::vector<Case> cases = {
      {{.stdout_text = {}, .stderr_text = {}, .exit_code = 1}, ""},
      {{.stdout_text = "partial table\n", .stderr_text = "error: auth reconcile: unknown flag: --x\n", .exit_code = 2},
       "error: auth reconcile: unknown flag: --x"},
      {{.stdout_text = {}, .stderr_text = "\u3000 error: one\nerror: two\n\u00a0\t", .exit_code = 1},
       "error: one\nerror: two"},
  };
  for (const auto& c : cases) {
    const CommandOutput out = json_error_output(c.failed);
    EXPECT_EQ(out.exit_code, c.failed.exit_code);
    EXPECT_EQ(out.stderr_text, "");
    ASSERT_TRUE(out.stdout_text.ends_with("}\n") && !out.stdout_text.ends_with("\n\n"));
    const auto parsed = nlohmann::ordered_json::parse(out.stdout_text);
    ASSERT_EQ(parsed.size(), 2U);
    // ordered_json keeps the order of the text, so begin() is the member written first.
    EXPECT_EQ(parsed.begin().key(), "error");
    EXPECT_EQ(parsed["error"], c.error);
    EXPECT_EQ(parsed["exit_code"], c.failed.exit_code);
  }
}

}  // namespace
}  // namespace qm::cli
