#include "cli/commands/common/json_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/process/process.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;

TEST(PrettyJsonLine, LayoutTable) {
  struct Case {
    json::Value value;
    std::string text;
  };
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

// Byte for byte what Python's own printer writes for the same documents
// (`json.dumps(indent=2, ensure_ascii=False)`), which the tray's parsers were
// written against.
TEST(PrettyJsonLine, SameBytesAsPythonsPrinter) {
  const std::vector<json::Value> values = {
      Object{},
      Array{},
      Object{{"schema", 1}, {"rooms", Array{}}, {"pendingRecruits", Array{Object{}}}},
      Object{{"zeta", Array{1, -2, 0, Array{Array{}}, Object{{"k", nullptr}}}}, {"alpha", true}, {"beta", false}},
      Object{{"text", "tab\t nl\n cr\r bs\b ff\f ctl\x01\x1f del\x7f / \\ \"q\""}},
      Object{{"unicode", "é ü 😀 \u2028 \u00a0 中文"}, {"key with \"quote\"", "v"}},
      Object{{"numbers", Array{json::Number{"1.5"}, json::Number{"-0.25"}, json::Number{"12345678901234"}}}},
      Object{{"a", Object{{"b", Object{{"c", Object{{"d", Array{"deep"}}}}}}}}},
  };
  std::string input;
  for (const auto& v : values) input += json::write_compact(v) + "\n";
  const auto python =
      run_process({.program = "python3",
                   .args = {"-c",
                            "import sys, json\n"
                            "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
                            "    sys.stdout.buffer.write((json.dumps(json.loads(line), indent=2, ensure_ascii=False) + "
                            "'\\n\\0').encode('utf-8'))\n"},
                   .stdin_data = input});
  ASSERT_TRUE(python && python->success()) << (python ? python->err : "python3 did not start");
  std::size_t start = 0;
  for (const auto& v : values) {
    const auto end = python->out.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(to_pretty_json_line(v), python->out.substr(start, end - start)) << json::write_compact(v);
    start = end + 1;
  }
}

// The envelope: error then exit_code, standard output replaced, one final line feed.
TEST(JsonErrorEnvelope, EdgeCases) {
  struct Case {
    CommandOutput failed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.stdout_text = {}, .stderr_text = {}, .exit_code = 1}, ""},
      {{.stdout_text = "partial table\n",
        .stderr_text = "error: unknown flag for auth reconcile: --x\n",
        .exit_code = 2},
       "error: unknown flag for auth reconcile: --x"},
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
    EXPECT_EQ(parsed.begin().key(), "error");
    EXPECT_EQ(parsed["error"], c.error);
    EXPECT_EQ(parsed["exit_code"], c.failed.exit_code);
  }
}

}  // namespace
}  // namespace qm::cli
