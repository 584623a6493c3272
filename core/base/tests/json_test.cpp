#include "core/base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qm::json {
namespace {

// Our parser against nlohmann-json on the same bytes: both accept or both
// refuse, and accepted documents mean the same value.
struct OracleCase {
  const char* name;
  std::string text;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class JsonOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(JsonOracleTest, AgreesWithIndependentParser) {
  const auto& c = GetParam();
  const auto ours = parse(c.text);
  nlohmann::ordered_json theirs;
  bool theirs_ok = true;
  try {
    theirs = nlohmann::ordered_json::parse(c.text);
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  ASSERT_EQ(ours.has_value(), theirs_ok) << (ours ? std::string("accepted") : ours.error().to_string());
  if (!theirs_ok) return;
  // Our compact output read back by the oracle is the oracle's own value.
  EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(*ours)), theirs);
  EXPECT_EQ(nlohmann::ordered_json::parse(write_pretty(*ours)), theirs);
  // And our own round trip is exact.
  const auto again = parse(write_compact(*ours));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ours);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonOracleTest,
    ::testing::Values(
        OracleCase{"empty_object", "{}"}, OracleCase{"empty_array", " [ ] "},
        OracleCase{"scalars", R"([true,false,null,0,-0,1.5,-2e10,3E+2,4e-3,"s"])"},
        OracleCase{"nested", R"({"a":{"b":[1,{"c":null}]},"d":"e"})"},
        OracleCase{"big_integer", "[123456789012345678901234567890]"},
        OracleCase{"escapes", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac"])"},
        OracleCase{"surrogate_pair", R"(["\ud83d\ude00"])"},
        OracleCase{"utf8_raw", "[\"h\xC3\xA9llo \xF0\x9F\x98\x80\"]"},
        OracleCase{"whitespace_all_kinds", " \t\r\n{ \"a\" :\n1 }\n"},
        OracleCase{"lone_high_surrogate", R"(["\ud83d"])"}, OracleCase{"lone_low_surrogate", R"(["\ude00"])"},
        OracleCase{"high_then_non_low", R"(["\ud83d\u0041"])"}, OracleCase{"bad_escape", R"(["\x"])"},
        OracleCase{"short_unicode_escape", R"(["\u12"])"}, OracleCase{"raw_control", "[\"a\x01\"]"},
        OracleCase{"raw_newline_in_string", "[\"a\nb\"]"}, OracleCase{"invalid_utf8_lead", "[\"\xFF\"]"},
        OracleCase{"overlong_utf8", "[\"\xC0\xAF\"]"}, OracleCase{"utf8_surrogate", "[\"\xED\xA0\x80\"]"},
        OracleCase{"truncated_utf8", "[\"\xE2\x82\"]"}, OracleCase{"leading_zero", "[01]"},
        OracleCase{"leading_plus", "[+1]"}, OracleCase{"bare_dot", "[1.]"}, OracleCase{"dot_first", "[.5]"},
        OracleCase{"exponent_without_digits", "[1e]"}, OracleCase{"minus_alone", "[-]"},
        OracleCase{"trailing_comma_array", "[1,]"}, OracleCase{"trailing_comma_object", R"({"a":1,})"},
        OracleCase{"missing_colon", R"({"a" 1})"}, OracleCase{"unquoted_key", "{a:1}"},
        OracleCase{"single_quotes", "['a']"}, OracleCase{"trailing_text", "{} x"}, OracleCase{"two_values", "1 2"},
        OracleCase{"empty_input", ""}, OracleCase{"only_space", "   "}, OracleCase{"unterminated_string", "[\"abc"},
        OracleCase{"unterminated_array", "[1,2"}, OracleCase{"comment", "[1]//c"}, OracleCase{"nan_word", "[NaN]"},
        OracleCase{"true_prefix", "[tru]"}, OracleCase{"escaped_nul", R"(["\u0000"])"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(JsonParse, NulAfterValueIsTrailingText) {
  // The oracle stops reading at a NUL byte; a record with one is damaged.
  const auto v = parse(std::string("[1]\0", 4));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "trailing characters");
}

TEST(JsonParse, KeepsMemberOrderAndNumberText) {
  const auto v = parse(R"({"z":1.50,"a":1e2,"m":-0})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "z");
  EXPECT_EQ(o.members()[1].first, "a");
  EXPECT_EQ(write_compact(*v), R"({"z":1.50,"a":1e2,"m":-0})");
}

TEST(JsonParse, DuplicatePolicies) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  const auto last = parse(text);
  ASSERT_TRUE(last.has_value());
  // The later value wins at the earlier position.
  EXPECT_EQ(write_compact(*last), R"({"a":3,"b":2})");

  const auto strict = parse(text, ParseOptions{.duplicates = DuplicateKeys::error});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate field `a`");
  EXPECT_EQ(strict.error().line, 1u);
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  const auto v = parse("{\n  \"a\": 1,\n  \"b\": ]\n}");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "expected value");
  EXPECT_EQ(v.error().line, 3u);
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_EQ(v.error().to_string(), "expected value at line 3 column 8");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  const auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Far past the limit it fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(nested(100000)).has_value());
  EXPECT_TRUE(parse(nested(20), ParseOptions{.max_depth = 20}).has_value());
  EXPECT_FALSE(parse(nested(21), ParseOptions{.max_depth = 20}).has_value());
}

TEST(JsonWrite, PrettyForm) {
  const auto v = parse(R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
}

TEST(JsonWrite, RecordLayout) {
  struct Case {
    const char* name;
    Object object;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", Object{}, "{\n}\n"},
      {"one_string", Object{{"a", "b"}}, "{\n  \"a\": \"b\"\n}\n"},
      {"schema_and_list", Object{{"schema", 1}, {"clients", Array{"claude", "codex"}}},
       "{\n  \"schema\": 1,\n  \"clients\": [\"claude\",\"codex\"]\n}\n"},
      {"nested_compact", Object{{"k", Object{{"x", "1"}, {"y", "2"}}}}, "{\n  \"k\": {\"x\":\"1\",\"y\":\"2\"}\n}\n"},
      {"negative", Object{{"n", -5}}, "{\n  \"n\": -5\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_record(c.object), c.expected) << c.name;
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(quote("q\"b\\"), R"("q\"b\\")");
  EXPECT_EQ(quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(quote(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(quote("/\x7f\xC3\xA9"), "\"/\x7f\xC3\xA9\"");
}

TEST(JsonValue, NumberConversions) {
  EXPECT_EQ(Value(Number{"42"}).to_i64(), 42);
  EXPECT_EQ(Value(Number{"-1"}).to_u64(), std::nullopt);
  EXPECT_EQ(Value(Number{"1.5"}).to_i64(), std::nullopt);
  EXPECT_EQ(Value(Number{"18446744073709551615"}).to_u64(), UINT64_MAX);
  EXPECT_EQ(Value(Number{"18446744073709551616"}).to_u64(), std::nullopt);
  EXPECT_EQ(Value(Number{"1e400"}).to_f64(), std::nullopt);
  EXPECT_EQ(Value(2.0).as_number().text, "2.0");
  EXPECT_EQ(Value(0.1).as_number().text, "0.1");
  EXPECT_TRUE(Value(1.0 / 0.0).is_null());
}

TEST(JsonObject, SetKeepsPositionEraseKeepsOrder) {
  Object o{{"a", 1}, {"b", 2}, {"c", 3}};
  o.set("a", 9);
  o.set("d", 4);
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(write_compact(Value(o)), R"({"a":9,"c":3,"d":4})");
}

TEST(JsonParse, StringLiteral) {
  EXPECT_EQ(parse_string_literal(R"("a\u00e9")").value(), "a\xC3\xA9");
  EXPECT_FALSE(parse_string_literal(R"("a" )").has_value());
  EXPECT_FALSE(parse_string_literal("abc").has_value());
}

}  // namespace
}  // namespace qm::json
