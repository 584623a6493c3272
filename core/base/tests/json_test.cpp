/*
 * Holds the JSON reader, validator, writers and value types to fixed expectations and to
 * independent models: nlohmann-json for documents, std::vector for arrays and a plain list of
 * pairs for objects. The table from oracle_cases feeds two suites, one comparing parse with
 * nlohmann-json and one comparing validate with parse. The other tests mostly build a text or an
 * object, run it through parse or a series of edits, and read the result back through lookups and
 * writers. Random inputs come from generators with fixed seeds, so a failing round or step comes
 * up again on the next run.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::json {
namespace {

// Our parser against nlohmann-json on the same bytes: both accept or both
// refuse, and accepted documents mean the same value.
struct OracleCase {
  // In the Documents suite this is also the suffix of the gtest name, so there it must be unique
  // and made of letters, digits and underscores. In the local tables below it is only a label in
  // failure output.
  const char* name;
  std::string text;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of OracleCase.
// Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class JsonOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(JsonOracleTest, AgreesWithIndependentParser) {
  const auto& c = GetParam();
  const auto ours = parse(c.text);
  // ordered_json keeps members in document order and compares them in that order, so a writer that
  // reordered members would fail the comparisons below even with the right values.
  nlohmann::ordered_json theirs;
  bool theirs_ok = true;
  try {
    theirs = nlohmann::ordered_json::parse(c.text);
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  // This has to stop the test on a mismatch, because the code below dereferences `ours` after
  // looking only at `theirs_ok`.
  ASSERT_EQ(ours.has_value(), theirs_ok) << (ours ? std::string("accepted") : ours.error().to_string());
  // Both parsers refused the text, which is full agreement; there is no value to compare. The
  // wording of our message is not checked here, since the two libraries phrase errors differently.
  if (!theirs_ok) return;
  // Our compact output read back by the oracle is the oracle's own value.
  EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(*ours)), theirs);
  EXPECT_EQ(nlohmann::ordered_json::parse(write_pretty(*ours)), theirs);
  // And our own round trip is exact.
  const auto again = parse(write_compact(*ours));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ours);
}

// The documents both suites below read: valid ones and every kind of fault.
const std::vector<OracleCase>& oracle_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays good
  // both for the suite instantiation and for the validate test that walks the same table.
  static const std::vector<OracleCase> cases{OracleCase{"empty_object", "{}"},
                                             OracleCase{"empty_array", " [ ] "},
                                             OracleCase{"scalars", R"([true,false,null,0,-0,1.5,-2e10,3E+2,4e-3,"s"])"},
                                             OracleCase{"nested", R"({"a":{"b":[1,{"c":null}]},"d":"e"})"},
                                             OracleCase{"big_integer", "[123456789012345678901234567890]"},
                                             OracleCase{"escapes", R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac"])"},
                                             OracleCase{"surrogate_pair", R"(["\ud83d\ude00"])"},
                                             OracleCase{"utf8_raw", "[\"h\xC3\xA9llo \xF0\x9F\x98\x80\"]"},
                                             OracleCase{"whitespace_all_kinds", " \t\r\n{ \"a\" :\n1 }\n"},
                                             OracleCase{"lone_high_surrogate", R"(["\ud83d"])"},
                                             OracleCase{"lone_low_surrogate", R"(["\ude00"])"},
                                             OracleCase{"high_then_non_low", R"(["\ud83d\u0041"])"},
                                             OracleCase{"bad_escape", R"(["\x"])"},
                                             OracleCase{"short_unicode_escape", R"(["\u12"])"},
                                             OracleCase{"raw_control", "[\"a\x01\"]"},
                                             OracleCase{"raw_newline_in_string", "[\"a\nb\"]"},
                                             OracleCase{"invalid_utf8_lead", "[\"\xFF\"]"},
                                             OracleCase{"overlong_utf8", "[\"\xC0\xAF\"]"},
                                             OracleCase{"utf8_surrogate", "[\"\xED\xA0\x80\"]"},
                                             OracleCase{"truncated_utf8", "[\"\xE2\x82\"]"},
                                             OracleCase{"leading_zero", "[01]"},
                                             OracleCase{"leading_plus", "[+1]"},
                                             OracleCase{"bare_dot", "[1.]"},
                                             OracleCase{"dot_first", "[.5]"},
                                             OracleCase{"exponent_without_digits", "[1e]"},
                                             OracleCase{"minus_alone", "[-]"},
                                             OracleCase{"trailing_comma_array", "[1,]"},
                                             OracleCase{"trailing_comma_object", R"({"a":1,})"},
                                             OracleCase{"missing_colon", R"({"a" 1})"},
                                             OracleCase{"unquoted_key", "{a:1}"},
                                             OracleCase{"single_quotes", "['a']"},
                                             OracleCase{"trailing_text", "{} x"},
                                             OracleCase{"two_values", "1 2"},
                                             OracleCase{"empty_input", ""},
                                             OracleCase{"only_space", "   "},
                                             OracleCase{"unterminated_string", "[\"abc"},
                                             OracleCase{"unterminated_array", "[1,2"},
                                             OracleCase{"comment", "[1]//c"},
                                             OracleCase{"nan_word", "[NaN]"},
                                             OracleCase{"true_prefix", "[tru]"},
                                             OracleCase{"escaped_nul", R"(["\u0000"])"}};
  return cases;
}

// gtest appends the returned text to the test name, so a failure reads
// Documents/JsonOracleTest.AgreesWithIndependentParser/lone_high_surrogate instead of ending in a
// bare index.
INSTANTIATE_TEST_SUITE_P(Documents, JsonOracleTest, ::testing::ValuesIn(oracle_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// `validate` checks exactly as `parse` does: the same verdict, message, line
// and column, under each option that changes what is accepted.
const ParseOptions kOptionSets[] = {
    {},
    {.duplicates = DuplicateKeys::error},
    {.allow_lone_surrogates = true},
    {.max_depth = 2},
    {.duplicates = DuplicateKeys::error, .max_depth = 3, .allow_lone_surrogates = true},
};

// ASSERT macros return from the function they stand in, so a mismatch here ends this helper but
// not its caller. A caller that loops must look at the failure state itself if it wants to stop.
void expect_validate_agrees(std::string_view text, const std::string& label) {
  for (std::size_t o = 0; o < std::size(kOptionSets); ++o) {
    const auto parsed = parse(text, kOptionSets[o]);
    const auto checked = validate(text, kOptionSets[o]);
    // The streamed text is evaluated only when the verdicts differ, so exactly one side holds an
    // error: if parse accepted, the error is the validator's, otherwise it is the parser's.
    ASSERT_EQ(checked.has_value(), parsed.has_value())
        << label << " options " << o << ": " << (parsed ? checked.error().to_string() : parsed.error().to_string());
    // Both sides accepted, so neither holds an error to read. From here on both have refused, and
    // message, line and column must match one by one.
    if (parsed) continue;
    EXPECT_EQ(checked.error().message, parsed.error().message) << label << " options " << o;
    EXPECT_EQ(checked.error().line, parsed.error().line) << label << " options " << o;
    EXPECT_EQ(checked.error().column, parsed.error().column) << label << " options " << o;
  }
}

// `count` members "k0".."k<count-1>", then `tail` as written.
std::string wide_object(std::size_t count, const std::string& tail) {
  // Each generated member ends with a comma, so `tail` must be at least one member or the text has
  // a trailing comma. wide_object(2, "\"z\":1") gives {"k0":0,"k1":1,"z":1}, that is count + 1
  // members as written.
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + tail + "}";
}

TEST(JsonValidate, AgreesWithParseOnEveryTableCase) {
  for (const auto& c : oracle_cases()) expect_validate_agrees(c.text, c.name);
}

TEST(JsonValidate, AgreesWithParseOnKeysDepthAndPositions) {
  // Each text runs under all the option sets, so one row can be accepted under one set and refused
  // under another: [[[1]]] fails with max_depth 2 and passes with max_depth 3. Rows with two
  // faults, such as a duplicate key followed by a bad value, check that both functions report the
  // same fault first. The threshold rows repeat a key after 16 and after 17 distinct ones.
  const OracleCase cases[] = {
      {"duplicate", R"({"a":1,"b":2,"a":3})"},
      {"duplicate_through_escape", R"({"a\u0062":1,"ab":2})"},
      {"duplicate_then_bad_value", R"({"a":1,"a":[1,}})"},
      {"same_key_in_sibling_objects", R"({"x":{"k":1,"j":2},"k":{"k":3},"j":[{"k":4},{"k":5}]})"},
      {"same_key_inner_and_outer", R"({"k":{"k":{"k":1}},"j":1})"},
      {"duplicate_after_inner_object", R"({"k":1,"o":{"a":1,"b":2},"k":2})"},
      {"wide_no_duplicate", wide_object(40, R"("last":{"k1":1})")},
      {"duplicate_at_threshold", wide_object(16, R"("k3":true)")},
      {"duplicate_past_threshold", wide_object(17, R"("k0":true)")},
      {"duplicate_far_past_threshold", wide_object(300, R"("k299":null)")},
      {"wide_inner_objects", "[" + wide_object(20, R"("x":1)") + "," + wide_object(20, R"("k19":1)") + "]"},
      {"depth_three", "[[[1]]]"},
      {"depth_three_objects", R"({"a":{"b":{"c":1}}})"},
      {"lone_surrogate_in_key", R"({"\ud800":1})"},
      {"high_then_escape", R"(["\ud800\n"])"},
      {"high_then_short_escape", R"(["\ud800\u12"])"},
      {"eof_after_escape", "[\"a\\nb"},
      {"eof_in_escape", "[\"a\\"},
      {"control_after_escape", "[\"a\\n\x01\"]"},
      {"bad_utf8_after_escape", "[\"a\\t\xC3(\"]"},
      {"positions_on_later_lines", "{\n  \"a\": [\n    1,\n    \"x\\q\"\n  ]\n}"},
      {"crlf_lines", "{\r\n  \"a\": 1,\r\n  \"a\": tru\r\n}"},
      {"missing_comma_object", R"({"a":1 "b":2})"},
      {"missing_comma_array", "[1 2]"},
      {"eof_after_key", R"({"a")"},
      {"eof_after_colon", R"({"a":)"},
      {"eof_after_member", R"({"a":1)"},
      {"number_forms", "[-0.5e+7,0E0,10,1.25E-3]"},
      {"bad_fraction_at_end", "[1.e5]"},
      {"eof_in_number", "-"},
      {"eof_in_exponent", "1e+"},
      {"words", "[true,false,null]"},
      {"word_cut_at_end", "fals"},
      {"word_wrong", "nul!"},
  };
  for (const auto& c : cases) expect_validate_agrees(c.text, c.name);
}

TEST(JsonValidate, AgreesWithParseOnDamagedDocuments) {
  // A realistic pretty-printed file, cut, and with bytes dropped, doubled and
  // replaced by characters that matter to the grammar.
  const std::string good =
      "{\n  \"numStartups\": 412,\n  \"tips\": {\"a\": 1, \"b\": [true, false, null]},\n"
      "  \"projects\": {\n    \"/home/u/src/p\": {\n      \"history\": [\n"
      "        {\"display\": \"fix the \\\"parser\\\" \\u00e9\\ud83d\\ude00 caf\xC3\xA9\", \"pasted\": {}},\n"
      "        {\"display\": \"int main() {\\n\\treturn 0;\\n}\\n\", \"n\": -1.5e3}\n      ],\n"
      "      \"lastCost\": 0.1234, \"k\": \"v\", \"k2\": \"\xE5\x86\x99\"\n    }\n  }\n}\n";
  // The undamaged text must parse, otherwise the rounds below would mostly compare refusals caused
  // by one fault in the starting text.
  ASSERT_TRUE(parse(good).has_value());
  expect_validate_agrees(good, "good");
  // Besides structural characters this holds bytes that begin or continue numbers and escapes, a
  // control byte that is illegal inside strings, and 0xFF, which cannot occur in UTF-8.
  const char kGrammar[] = {'{', '}', '[', ']', '"', '\\', ',', ':', ' ', '\n', '0', 'e', '-', 'u', '\x01', '\xFF'};
  // The standard fixes the output of mt19937 for a given seed, and the draws are reduced with %
  // instead of a library distribution, so the same documents are produced with every standard
  // library that has the same size_t arithmetic.
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const std::size_t at = random() % text.size();
    // The four kinds of damage take turns, which gives each of them 750 of the 3000 rounds. A
    // damaged text may still be valid JSON; the test asks for agreement, not for refusal.
    switch (round % 4) {
      case 0:
        // Drops one to three bytes. erase clamps the count to what is left, so a position on the
        // last byte is fine.
        text.erase(at, 1 + random() % 3);
        break;
      case 1:
        text.insert(at, 1, text[at]);
        break;
      case 2:
        text[at] = kGrammar[random() % std::size(kGrammar)];
        break;
      default:
        // `at` is below the size, so this cuts at least one byte. Position 0 leaves an empty
        // document.
        text.resize(at);
    }
    expect_validate_agrees(text, "round " + std::to_string(round));
    // One differing round is enough to work from. Without this check a single defect could repeat
    // its failure through the remaining rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(JsonParse, WhiteSpaceOfEveryShapeBetweenTokens) {
  // Line feeds with indentation shorter and longer than a 16-byte block, tabs,
  // CRLF and blank lines, between every two tokens.
  const std::vector<std::string> tokens = {"{",     "\"a\"", ":", "[", "1",     ",", "{",    "\"b\"", ":",
                                           "\"c\"", "}",     "]", ",", "\"d\"", ":", "true", "}"};
  // The same document without any white space gives the reference value. Every spaced variant has
  // to parse to something equal to it.
  const auto expected = parse(R"({"a":[1,{"b":"c"}],"d":true})").value();
  // The empty separator is possible because no two neighbouring tokens in the list run together: a
  // word or number always has punctuation next to it.
  std::vector<std::string> separators = {"", " ", "\n", "\n\t\t", "\r\n    ", "\n\n   \n ", "\n\t  \r\n"};
  // 15, 16 and 17 lie around one 16-byte block and 31, 32 and 33 around two, so an indentation
  // ends just before, on and just after a block edge.
  for (const std::size_t indent : {1, 2, 15, 16, 17, 31, 32, 33, 40}) {
    // Three shapes for each width: the indentation alone, the indentation followed by a tab and a
    // space, and two lines indented alike.
    separators.push_back("\n" + std::string(indent, ' '));
    separators.push_back("\n" + std::string(indent, ' ') + "\t ");
    separators.push_back("\n" + std::string(indent, ' ') + "\n" + std::string(indent, ' '));
  }
  for (const auto& separator : separators) {
    // Starting with the separator and adding it after each token also puts white space before the
    // first token and after the last one.
    std::string text = separator;
    for (const auto& token : tokens) text += token + separator;
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << quote(separator) << ": " << v.error().to_string();
    EXPECT_EQ(*v, expected) << quote(separator);
    expect_validate_agrees(text, quote(separator));
    // A control character that is not white space, at the end of the indentation.
    const std::string bad = "[1," + separator + "\x01" + "2]";
    const auto refused = parse(bad);
    ASSERT_FALSE(refused.has_value()) << quote(separator);
    EXPECT_EQ(refused.error().message, "expected value");
    // The expected column is computed from the byte offset of the control character. With an empty
    // separator it lies at offset 3, after "[1,", which is column 4.
    EXPECT_EQ(line_column_at(bad, bad.find('\x01')).column, refused.error().column) << quote(separator);
    expect_validate_agrees(bad, quote(bad));
  }
}

TEST(JsonParse, LongStringsWithEscapesReadBackExactly) {
  // Escapes split a string into runs; long ones grow the decoding buffer.
  std::mt19937 random(7);
  const std::string pieces[] = {"\"", "\\", "\n", "\t", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "abc", "/", "\x7F"};
  std::string previous;
  // The lengths go up and down on purpose: a 70000-byte string is followed by one of a few bytes,
  // so text left over from the longer decoding would show. Pieces are up to four bytes long, so a
  // string can exceed its target by up to three.
  for (const std::size_t length : {100, 70000, 1, 5000, 15, 16, 17}) {
    std::string text;
    while (text.size() < length) text += pieces[random() % std::size(pieces)];
    // As a value and as a key, after another string of another length was decoded.
    const auto v = parse("[" + quote(previous) + "," + quote(text) + ",{" + quote(text) + ":1}]");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // In the first round `previous` is still empty, which makes the array begin with an empty
    // string literal.
    EXPECT_EQ(v->as_array()[0].as_string(), previous);
    EXPECT_EQ(v->as_array()[1].as_string(), text);
    EXPECT_EQ(v->as_array()[2].as_object().members()[0].first, text);
    EXPECT_EQ(parse_string_literal(quote(text)).value(), text);
    // This has to come last in the round, since the checks above still read `text`.
    previous = std::move(text);
  }
}

// A plain run of every length up to past two 64-byte blocks, ended by each
// byte that stops the scan: each is found where it lies, and a raw control
// byte is refused at its own column.
TEST(JsonParse, PlainRunsOfEveryLengthStopAtTheirFirstSpecialByte) {
  // 160 is past two 64-byte blocks (128), so the special byte lands on each offset inside the
  // first two blocks and on the first 32 of the third.
  for (std::size_t run = 0; run < 160; ++run) {
    const std::string plain(run, 'x');
    // The opening quote is column 1 and the run fills columns 2 to run + 1, so the byte after it
    // is at run + 2: column 2 for an empty run, column 66 for a run of 64.
    const std::string column = std::to_string(run + 2);
    const std::pair<std::string_view, std::string_view> ends[] = {
        {"\"", ""}, {"\\\"y\"", "\"y"}, {"\xC3\xA9y\"", "\xC3\xA9y"}, {"\\u0041\"", "A"}};
    for (const auto& [tail, decoded] : ends) {
      const auto v = parse("\"" + plain + std::string(tail));
      ASSERT_TRUE(v.has_value()) << run << ": " << v.error().to_string();
      EXPECT_EQ(v->as_string(), plain + std::string(decoded)) << run;
    }
    // The 70 plain bytes after the control byte are more than a whole block, so it must also be
    // found when the input goes on well beyond it.
    const auto control = parse("\"" + plain + "\x1F" + std::string(70, 'x') + "\"");
    ASSERT_FALSE(control.has_value());
    EXPECT_EQ(control.error().to_string(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    const auto bad = parse("\"" + plain + "\xFF\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "invalid unicode code point at line 1 column " + column);
    // There is no closing quote, so the scan has to stop at the end of the input for every length
    // of the last partial block.
    const auto open = parse("\"" + plain);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().message, "EOF while parsing a string");
  }
}

TEST(JsonParse, NulAfterValueIsTrailingText) {
  // The oracle stops reading at a NUL byte; a record with one is damaged.
  const auto v = parse(std::string("[1]\0", 4));
  // The text was built with an explicit length of 4. From the pointer alone std::string would end
  // at the NUL, and the remaining [1] is a valid document.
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
  // Numbers are kept as the text they were written in: 1.50 keeps its zero, 1e2 does not become
  // 100 and -0 keeps its sign. A conversion to double on the way would lose all three.
  EXPECT_EQ(write_compact(*v), R"({"z":1.50,"a":1e2,"m":-0})");
}

TEST(JsonParse, DuplicatePolicies) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  // Without options a repeated key is accepted, so callers that must refuse it have to ask for
  // DuplicateKeys::error.
  const auto last = parse(text);
  ASSERT_TRUE(last.has_value());
  // The later value wins at the earlier position.
  EXPECT_EQ(write_compact(*last), R"({"a":3,"b":2})");

  // With this policy the whole parse fails instead of one value winning, and the message names the
  // key between backquotes.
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
  // Columns count from 1. On the third line two spaces take columns 1 and 2, the quoted key 3 to
  // 5, the colon 6 and a space 7, which leaves the bracket at 8.
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_EQ(v.error().to_string(), "expected value at line 3 column 8");
}

TEST(JsonParse, DepthLimit) {
  // nested(2) is [[]]. The text has exactly `depth` arrays open at its middle, and that is the
  // figure the limit is compared with.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  // 128 open arrays are the most the default options allow; the 129th is refused with a message of
  // its own and not as a syntax error.
  const auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Far past the limit it fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(nested(100000)).has_value());
  // The limit itself is still allowed: with max_depth 20, twenty open arrays pass and twenty-one
  // fail.
  EXPECT_TRUE(parse(nested(20), ParseOptions{.max_depth = 20}).has_value());
  EXPECT_FALSE(parse(nested(21), ParseOptions{.max_depth = 20}).has_value());
}

TEST(JsonWrite, PrettyForm) {
  const auto v = parse(R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  ASSERT_TRUE(v.has_value());
  // Empty arrays and objects stay on one line, each level indents by two spaces, and no newline
  // follows the last brace. write_record differs in that last point.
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

// write_record puts each top-level member on a line of its own but writes its value compactly, so
// {"k":{"x":"1"}} takes three lines however deep the value goes. An empty object still takes two
// lines, and the output ends with a newline.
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
  // The slash, 0x7F and non-ASCII text need no escape in JSON and must come out byte for byte.
  EXPECT_EQ(quote("/\x7f\xC3\xA9"), "\"/\x7f\xC3\xA9\"");
}

// Plain runs are copied eight bytes at a time: a byte that needs escaping (or
// starts a UTF-8 sequence, or is cut off) must be seen at every place in such
// a run and just past it.
TEST(JsonWrite, StringEscapesAtEveryPlaceOfALongRun) {
  struct Case {
    std::string byte;
    std::string written;
  };
  // Rows whose two columns are equal must pass through unchanged, which catches a scan that
  // escapes too much. The last row is a byte that is not UTF-8 and is replaced by the three bytes
  // of U+FFFD.
  const Case cases[] = {{"\"", "\\\""},
                        {"\\", "\\\\"},
                        {"\n", "\\n"},
                        {"\x1f", "\\u001f"},
                        {std::string(1, '\0'), "\\u0000"},
                        {" ", " "},
                        {"\x7f", "\x7f"},
                        {"\xC3\xA9", "\xC3\xA9"},
                        {"\xFF", "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    // Seventeen plain bytes surround the tested one, so it takes each place in the first two steps
    // of eight and the start of a third. At 8 it follows eight a's and comes before nine b's; at
    // 17 it ends the text.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + c.byte + std::string(17 - at, 'b');
      const std::string expected = "\"" + std::string(at, 'a') + c.written + std::string(17 - at, 'b') + "\"";
      EXPECT_EQ(quote(text), expected) << "byte " << quote(c.byte) << " at " << at;
    }
  }
}

TEST(JsonValue, NumberConversions) {
  EXPECT_EQ(Value(Number{"42"}).to_i64(), 42);
  // A conversion yields a number only when the target type can hold the value: a sign rules out
  // the unsigned form, and a fraction rules out the integer one.
  EXPECT_EQ(Value(Number{"-1"}).to_u64(), std::nullopt);
  EXPECT_EQ(Value(Number{"1.5"}).to_i64(), std::nullopt);
  // This is 2^64 - 1, the largest 64-bit unsigned value. The next number up has to be refused, not
  // wrapped round to 0.
  EXPECT_EQ(Value(Number{"18446744073709551615"}).to_u64(), UINT64_MAX);
  EXPECT_EQ(Value(Number{"18446744073709551616"}).to_u64(), std::nullopt);
  // The largest finite double is about 1.8e308, so this gives no value instead of infinity.
  EXPECT_EQ(Value(Number{"1e400"}).to_f64(), std::nullopt);
  // A double with a whole value keeps a ".0", so it can still be told from an integer when the
  // text is read back.
  EXPECT_EQ(Value(2.0).as_number().text, "2.0");
  EXPECT_EQ(Value(0.1).as_number().text, "0.1");
  // The division gives infinity, which JSON has no number for, so the value becomes null.
  EXPECT_TRUE(Value(1.0 / 0.0).is_null());
}

TEST(JsonObject, SetKeepsPositionEraseKeepsOrder) {
  Object o{{"a", 1}, {"b", 2}, {"c", 3}};
  // Setting an existing key replaces the value in place, so "a" stays first, while the new key "d"
  // goes to the end. The second erase finds nothing and reports that through its result.
  o.set("a", 9);
  o.set("d", 4);
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(write_compact(Value(o)), R"({"a":9,"c":3,"d":4})");
}

// Wide objects are looked up through an index; small ones are not. Each width
// below straddles or passes the point where the index starts.
class JsonWideObjectTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Keys in a scrambled, unsorted order, so that member order cannot be
  // confused with any order the index might impose.
  static std::vector<std::string> keys(std::size_t n) {
    std::vector<std::string> out;
    // 7919 is prime, so these names are distinct as long as 3n + 1 is not a multiple of it, which
    // holds for the widths used below. For n = 3 the modulus is 10 and the names are k0, k9, k8.
    // Check this before adding a width, since a repeated name would change the member count.
    for (std::size_t i = 0; i < n; ++i) out.push_back("k" + std::to_string((i * 7919) % (n * 3 + 1)));
    return out;
  }
  // The value of each member is its own position, so a lookup that lands on the wrong member shows
  // up as a wrong number. For three names the text is {"k0":0,"k9":1,"k8":2}.
  static std::string document(const std::vector<std::string>& names) {
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ",";
      text += quote(names[i]) + ":" + std::to_string(i);
    }
    return text + "}";
  }
};

TEST_P(JsonWideObjectTest, KeepsOrderAndFindsEveryKey) {
  const auto names = keys(GetParam());
  const auto v = parse(document(names));
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(o.members()[i].first, names[i]);
    const Value* found = o.find(names[i]);
    ASSERT_NE(found, nullptr) << names[i];
    ASSERT_EQ(found->to_i64(), static_cast<std::int64_t>(i));
    // Members, find and position_of are checked against each other for each key, so an index that
    // disagrees with the stored order is caught even when the value happens to be right.
    ASSERT_EQ(o.position_of(names[i]), i);
  }
  EXPECT_EQ(o.find("absent"), nullptr);
  // "k" is the common prefix of all the names but not a name itself; a lookup has to compare whole
  // keys.
  EXPECT_FALSE(o.contains("k"));

  // A copy finds the same members, and edits keep every other member in place.
  Object copy = o;
  // One replacement, one addition and one erasure: the size ends where it began, and the members
  // behind the erased one move up by one.
  copy.set(names.front(), "first");
  copy.set("appended", true);
  ASSERT_TRUE(copy.erase(names[names.size() / 2]));
  EXPECT_EQ(copy.size(), names.size());
  EXPECT_EQ(copy.members().front().first, names.front());
  EXPECT_EQ(copy.members().back().first, "appended");
  EXPECT_EQ(copy.find(names[names.size() / 2]), nullptr);
  // Position 0 is left out because its value was replaced by a string, and the middle because it
  // was erased. The others must still be found with their old numbers although some have moved.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (i == names.size() / 2) continue;
    ASSERT_EQ(copy.find(names[i])->to_i64(), static_cast<std::int64_t>(i)) << names[i];
  }
  // With three names the copy now holds k0, k8 and "appended", so the new member is at position 2,
  // names.size() - 1.
  EXPECT_EQ(copy.position_of("appended"), names.size() - 1);
  // The original is untouched by edits of the copy.
  EXPECT_EQ(o.find(names.front())->to_i64(), 0);
}

TEST_P(JsonWideObjectTest, DuplicatePoliciesHoldForWideObjects) {
  auto names = keys(GetParam());
  // The repeated key comes from the far end of the object.
  const std::string repeated = names[names.size() - 2];
  std::string text = document(names);
  // Removing the closing brace lets a further member be added. For three names the result is
  // {"k0":0,"k9":1,"k8":2,"k9":"again"}.
  text.pop_back();
  text += "," + quote(repeated) + ":\"again\"}";

  Span spans;
  // This overload also fills `spans`, a tree alongside the value that says which bytes of the text
  // each part came from.
  const auto last = parse(text, spans);
  ASSERT_TRUE(last.has_value());
  const Object& o = last->as_object();
  ASSERT_EQ(o.size(), names.size());
  EXPECT_EQ(o.members()[names.size() - 2].first, repeated);
  EXPECT_EQ(o.find(repeated)->as_string(), "again");
  // The span of the replaced member is the later value's.
  ASSERT_EQ(spans.children.size(), names.size());
  // begin and end are byte offsets into `text`, with end exclusive, and the quotes of a string
  // belong to its span.
  EXPECT_EQ(text.substr(spans.children[names.size() - 2].begin,
                        spans.children[names.size() - 2].end - spans.children[names.size() - 2].begin),
            "\"again\"");
  // A repeated key does not fail this parse, yet it leaves a record, so a caller can accept the
  // document and still report the repetition.
  ASSERT_EQ(spans.duplicates.size(), 1u);
  EXPECT_EQ(spans.duplicates[0].key, repeated);

  const auto strict = parse(text, ParseOptions{.duplicates = DuplicateKeys::error});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate field `" + repeated + "`");
}

// A width must be at least 2: the tests above repeat the last name but one and erase the middle
// name while keeping the first.
INSTANTIATE_TEST_SUITE_P(Widths, JsonWideObjectTest, ::testing::Values(3, 16, 17, 18, 64, 65, 1000, 100000),
                         [](const auto& width) { return "members_" + std::to_string(width.param); });

// Copies and moves of objects on either side of the index threshold, onto
// objects on either side of it: the result finds every member at its place,
// edits of a copy leave its source alone, and a moved-from object is empty
// and can be filled again past the threshold.
enum class Transfer { copy_construct, copy_assign, move_construct, move_assign, self_copy, self_move };

struct TransferCase {
  Transfer transfer;
  std::size_t source_width;
  // The target is filled in every case but matters only to the two assignments, where its old
  // members have to disappear. The constructions make a new object, and the self transfers use the
  // source alone.
  std::size_t target_width;
};

class JsonObjectTransferTest : public ::testing::TestWithParam<TransferCase> {
 protected:
  // Member i is the prefix followed by i, with i as its value: filled(3, "s") holds s0, s1 and s2
  // with 0, 1 and 2. Source and target use different prefixes, so a member left over from the
  // target cannot pass for one from the source.
  static Object filled(std::size_t width, const std::string& prefix) {
    Object o;
    for (std::size_t i = 0; i < width; ++i) o.set(prefix + std::to_string(i), static_cast<int>(i));
    return o;
  }
  static void expect_holds(const Object& o, std::size_t width, const std::string& prefix) {
    ASSERT_EQ(o.size(), width);
    for (std::size_t i = 0; i < width; ++i) {
      const std::string key = prefix + std::to_string(i);
      ASSERT_EQ(o.members()[i].first, key);
      ASSERT_EQ(o.position_of(key), i) << key;
      ASSERT_EQ(o.find(key)->to_i64(), static_cast<std::int64_t>(i)) << key;
    }
    // The first key past the end must be missing, which shows that lookups do not report a member
    // for a name that was never added.
    EXPECT_EQ(o.find(prefix + std::to_string(width)), nullptr);
  }
};

TEST_P(JsonObjectTransferTest, KeepsMembersAndIndexTogether) {
  const TransferCase c = GetParam();
  Object source = filled(c.source_width, "s");
  Object target = filled(c.target_width, "t");
  // Points at whichever object holds the outcome of the transfer, so the checks after the switch
  // are the same for all six kinds.
  Object* result = &target;
  // Left empty at first so that the object is constructed from `source` inside the switch; emplace
  // returns a reference to the new object.
  std::optional<Object> constructed;
  bool source_moved = false;
  switch (c.transfer) {
    case Transfer::copy_construct:
      result = &constructed.emplace(source);
      break;
    case Transfer::copy_assign:
      target = source;
      break;
    case Transfer::move_construct:
      result = &constructed.emplace(std::move(source));
      source_moved = true;
      break;
    case Transfer::move_assign:
      target = std::move(source);
      source_moved = true;
      break;
    // Assigning an object to itself through a reference must leave it whole. An assignment that
    // cleared its target before copying would empty it.
    case Transfer::self_copy: {
      Object& same = source;
      source = same;
      result = &source;
      break;
    }
    // A self-move has to keep the members too, and this asks for more than the standard containers
    // promise. That is why `source_moved` stays false here and the full contents are checked
    // below.
    case Transfer::self_move: {
      Object& same = source;
      source = std::move(same);
      result = &source;
      break;
    }
  }
  expect_holds(*result, c.source_width, "s");

  // Only the two real copies get here. The self transfers are left out because result and source
  // are the same object, so an edit of one would show in the other.
  if (result != &source && !source_moved) {
    // The copy has an index of its own: editing it changes nothing in the source.
    ASSERT_TRUE(result->erase("s0"));
    result->set("added", true);
    EXPECT_EQ(result->find("s0"), nullptr);
    // Erasing s0 leaves width - 1 members, so the added one gets that index: with three members
    // the order becomes s1, s2, added, and "added" is at 2.
    EXPECT_EQ(result->position_of("added"), c.source_width - 1);
    expect_holds(source, c.source_width, "s");
  }
  if (source_moved) {
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.find("s0"), nullptr);
    // The refill goes through push_back, and 40 members take it past the width where lookups
    // change over to the index. Positions left from the old contents would give wrong answers in
    // the check that follows.
    for (std::size_t i = 0; i < 40; ++i) source.push_back("r" + std::to_string(i), static_cast<int>(i));
    expect_holds(source, 40, "r");
    // Filling the emptied source must not reach the object that took over its contents.
    expect_holds(*result, c.source_width, "s");
  }
}

// Six transfers, three source widths and three target widths make 54 cases, with an empty target
// among them.
std::vector<TransferCase> transfer_cases() {
  std::vector<TransferCase> out;
  for (const Transfer t : {Transfer::copy_construct, Transfer::copy_assign, Transfer::move_construct,
                           Transfer::move_assign, Transfer::self_copy, Transfer::self_move}) {
    for (const std::size_t source : {3, 17, 40}) {
      for (const std::size_t target : {0, 5, 40}) out.push_back({t, source, target});
    }
  }
  return out;
}

std::string transfer_case_name(const ::testing::TestParamInfo<TransferCase>& info) {
  // Indexed by the value of the enumerator, so the order must match the declaration of Transfer,
  // and a new enumerator needs a name here. A case reads move_assign_from_17_onto_5.
  static constexpr const char* kNames[] = {"copy_construct", "copy_assign", "move_construct",
                                           "move_assign",    "self_copy",   "self_move"};
  return std::string(kNames[static_cast<int>(info.param.transfer)]) + "_from_" +
         std::to_string(info.param.source_width) + "_onto_" + std::to_string(info.param.target_width);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonObjectTransferTest, ::testing::ValuesIn(transfer_cases()), transfer_case_name);

// Keys with escapes are decoded into the same scratch text that the literals
// of their values use; each key must still come out as written, in small and
// wide objects, and a decoded key must meet its plain twin as a duplicate.
TEST(JsonParse, EscapedKeysSurviveTheirValuesLiterals) {
  struct Case {
    std::string text;
    std::string expected_compact;
  };
  std::string wide_text = "{";
  std::string wide_expected = "{";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) {
      wide_text += ",";
      wide_expected += ",";
    }
    wide_text += "\"k\\u00e9" + std::to_string(i) + "\":{\"in\\tner\":\"v\\n" + std::to_string(i) + "\"}";
    // The accented letter is expected as raw UTF-8, whereas tab and newline have to be escaped
    // again on output.
    wide_expected += "\"k\xC3\xA9" + std::to_string(i) + "\":{\"in\\tner\":\"v\\n" + std::to_string(i) + "\"}";
  }
  wide_text += "}";
  wide_expected += "}";
  // The third and fourth rows spell one key both escaped and plain, in either order. They must
  // merge into one member that keeps the earlier place and the later value.
  const Case cases[] = {
      {R"({"k\u0065y":"v\nalue"})", R"({"key":"v\nalue"})"},
      {R"({"a\"b":{"c\td":"x\\y","e":["\u00e9\n"]}})", "{\"a\\\"b\":{\"c\\td\":\"x\\\\y\",\"e\":[\"\xC3\xA9\\n\"]}}"},
      {R"({"\u0061":1,"a":2,"b\/":"\/"})", R"({"a":2,"b/":"/"})"},
      {R"({"a":1,"\u0061":{"\u0062":"\u0063"}})", R"({"a":{"b":"c"}})"},
      {wide_text, wide_expected},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(write_compact(*v), c.expected_compact) << c.text;
  }
  const auto strict = parse(R"({"a":1,"\u0061":2})", ParseOptions{.duplicates = DuplicateKeys::error});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "duplicate field `a`");
  // The first member and its comma fill columns 2 to 7 and the escaped key with its quotes fills 8
  // to 15, so the error points just behind the repeated key, at the colon.
  EXPECT_EQ(strict.error().column, 16u);
}

TEST(JsonObject, EditsAgreeWithAPlainListAcrossTheIndexThreshold) {
  // Random sets, appends, erasures and lookups against a list searched member by member.
  std::mt19937 rng(12345);
  Object o;
  std::vector<std::pair<std::string, int>> model;
  // A linear search by text, which cannot share a mistake with the index of Object. It returns an
  // iterator into the list, so it has to be called again after each edit.
  auto model_find = [&](const std::string& k) {
    return std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == k; });
  };
  for (int step = 0; step < 20000; ++step) {
    // With only 120 possible names the object cannot outgrow that size, and repeated sets, failed
    // lookups and erasures of missing keys all come up often.
    const std::string key = "key" + std::to_string(rng() % 120);
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 4) {
      case 0:
        o.set(key, value);
        if (auto it = model_find(key); it != model.end()) {
          it->second = value;
        } else {
          model.emplace_back(key, value);
        }
        break;
      // operator[] has to behave as set does: it assigns to an existing member where it stands and
      // appends a missing one.
      case 1:
        o[key] = Value(value);
        if (auto it = model_find(key); it != model.end()) {
          it->second = value;
        } else {
          model.emplace_back(key, value);
        }
        break;
      case 2: {
        const auto it = model_find(key);
        // The list is searched before either side is edited, and the result of erase must say
        // whether the key was there.
        ASSERT_EQ(o.erase(key), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      }
      default: {
        const auto it = model_find(key);
        const Value* found = o.find(key);
        ASSERT_EQ(found != nullptr, it != model.end()) << key;
        if (found) {
          ASSERT_EQ(found->to_i64(), it->second);
        }
      }
    }
    ASSERT_EQ(o.size(), model.size());
  }
  // Order is compared after the last step, when erasures from the middle and later additions have
  // piled up. Lookups are repeated for each member still present.
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(o.members()[i].first, model[i].first);
    ASSERT_EQ(o.find(model[i].first)->to_i64(), model[i].second);
  }
}

TEST(JsonWrite, TextThatIsNotUtf8) {
  struct Case {
    const char* name;
    Value value;
    std::string path;  // where the checked writers say the bad text is
    std::string message;
  };
  const std::string bad = "x\xFFy";
  // The path names the place of the bad text: empty for the top level, dots for plain names, an
  // index in brackets for array elements, and a quoted name in brackets when the key has a space.
  // A bad key is reported at the object that holds it, with its bad bytes shown as U+FFFD.
  const Case cases[] = {
      {"top_level_string", Value(bad), "", "the text is not valid UTF-8, so it cannot be written as JSON"},
      {"member", Value(Object{{"id", "ok"}, {"label", bad}}), "label",
       "the text at `label` is not valid UTF-8, so it cannot be written as JSON"},
      {"nested_array", Value(Object{{"sessions", Array{Object{{"id", "a"}}, Object{{"id", "\xC0\xAF"}}}}}),
       "sessions[1].id", "the text at `sessions[1].id` is not valid UTF-8, so it cannot be written as JSON"},
      {"quoted_key_step", Value(Object{{"a b", Array{"\xED\xA0\x80"}}}), "[\"a b\"][0]",
       "the text at `[\"a b\"][0]` is not valid UTF-8, so it cannot be written as JSON"},
      {"truncated_sequence", Value(Array{"fine", "\xE2\x82"}), "[1]",
       "the text at `[1]` is not valid UTF-8, so it cannot be written as JSON"},
      {"key", Value(Object{{"runtimes", Object{{bad, 1}}}}), "runtimes",
       "the key `x\xEF\xBF\xBDy` at `runtimes` is not valid UTF-8, so it cannot be written as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = write_compact_checked(c.value);
    ASSERT_FALSE(compact.has_value());
    EXPECT_EQ(compact.error().path, c.path);
    EXPECT_EQ(compact.error().message, c.message);
    EXPECT_FALSE(write_pretty_checked(c.value).has_value());
    EXPECT_FALSE(check_utf8(c.value).has_value());
    // write_record takes an object, so the rows whose value is a string or an array skip this
    // writer.
    if (const Object* o = c.value.if_object()) {
      EXPECT_FALSE(write_record_checked(*o).has_value());
    }

    // The plain writers put U+FFFD in place of the bad bytes, so the strict
    // parser and an independent one both read their output.
    for (const std::string& text : {write_compact(c.value), write_pretty(c.value)}) {
      // The checks go from the weakest to the strongest claim: the output is UTF-8, our strict
      // parser reads it, and an independent parser accepts it. accept returns a bool and does not
      // throw.
      ASSERT_TRUE(is_valid_utf8(text)) << text;
      ASSERT_TRUE(parse(text).has_value()) << text;
      EXPECT_TRUE(nlohmann::json::accept(text)) << text;
      EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    }
  }
  // Each of the two bad bytes gets a replacement of its own; they are not merged into one.
  EXPECT_EQ(quote("a\xFF\xFE"), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWrite, CheckedWritersMatchThePlainOnesOnUtf8) {
  // The value mixes an escaped surrogate pair, raw UTF-8, a NUL character, an empty key and a
  // quote, all of it valid text. None of this may make a checked writer refuse or write something
  // else.
  const auto v = parse("{\"h\\u00e9\":[\"\\ud83d\\ude00\",\"\xE2\x82\xAC\",\"\\u0000\",{\"\":\"\\\"\"}]}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact_checked(*v).value(), write_compact(*v));
  EXPECT_EQ(write_pretty_checked(*v).value(), write_pretty(*v));
  EXPECT_EQ(write_record_checked(v->as_object()).value(), write_record(v->as_object()));
  EXPECT_TRUE(check_utf8(*v).has_value());
}

TEST(JsonParse, StringLiteral) {
  EXPECT_EQ(parse_string_literal(R"("a\u00e9")").value(), "a\xC3\xA9");
  // The literal must be the whole input, so even a space after the closing quote is refused,
  // although a document may end in white space.
  EXPECT_FALSE(parse_string_literal(R"("a" )").has_value());
  EXPECT_FALSE(parse_string_literal("abc").has_value());
}

// ---- Storage of values and of parsed documents ------------------------------

// Texts on either side of the length kept inside a value: each reads back as
// it was, is followed by a NUL byte for C interfaces, and survives copies and
// moves, as a string, a number's text and a key alike.
TEST(JsonStorage, TextsOnEitherSideOfTheInlineLength) {
  // 13 and 14 lie on either side of the inline length. 0 checks the empty text, and the long ones
  // need storage outside the value.
  for (const std::size_t length : {0, 1, 12, 13, 14, 15, 16, 100, 70000}) {
    std::string text(length, 'x');
    // A repeating alphabet makes a text that is shifted or cut differ from the right one, which a
    // run of equal bytes would hide except for its length.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    SCOPED_TRACE(length);
    const Value string_value(text);
    // Number takes its text as given. At length 0 the text is empty, which is no JSON number, and
    // it must still be stored and read back.
    const Value number_value(Number{std::string(length, '7')});
    const Key key(text);
    ASSERT_EQ(string_value.as_string(), text);
    ASSERT_EQ(number_value.as_number().text, std::string(length, '7'));
    ASSERT_EQ(key.view(), text);
    // Index `length` is one past the end of the view; reading it is allowed here because the
    // stored text promises a NUL in that place.
    EXPECT_EQ(string_value.as_string().data()[length], '\0');
    EXPECT_EQ(number_value.as_number().text.data()[length], '\0');
    EXPECT_EQ(key.data()[length], '\0');

    Value copy = string_value;
    Key key_copy = key;
    EXPECT_EQ(copy, string_value);
    EXPECT_EQ(key_copy.view(), text);
    Value moved = std::move(copy);
    Key key_moved = std::move(key_copy);
    EXPECT_EQ(moved.as_string(), text);
    EXPECT_EQ(key_moved.view(), text);
    // A moved-from value is null.
    EXPECT_TRUE(copy.is_null());
    EXPECT_TRUE(key_copy.empty());
    // The assignment changes both the kind of the value and its text, so what it held before has
    // to be released first or replaced as a whole.
    moved = number_value;
    EXPECT_EQ(moved, number_value);
    // A long key gives way to a short one that fits inside, so the storage changes from outside to
    // inline for the longer lengths.
    key_moved = Key("short");
    EXPECT_EQ(key_moved.view(), "short");
  }
}

// A document large enough to be parsed into shared chunks: long texts with
// and without escapes, numbers, nested arrays, small and wide objects.
std::string shared_document() {
  // The finished text has 600 items, one object of 300 members and a last string. Tests below pick
  // parts by these numbers, such as items 250 and 599 and "member number 299", so changing the
  // counts means changing them too.
  std::string text = "{\"items\":[";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) text += ',';
    // These are raw strings, so the \n and \" reach the JSON as escapes and the parser has to
    // decode each note.
    text += R"({"name":"item number )" + std::to_string(i) + R"( with a long name","note":"line one\nline \"two\"",)";
    text += R"("n":)" + std::to_string(i * 7) + R"(,"tags":["alpha-tag-long-enough","b",)" + std::to_string(i) + "]}";
  }
  text += "],\"wide\":{";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) text += ',';
    text += "\"member number " + std::to_string(i) + "\":\"value of member " + std::to_string(i) + "\"";
  }
  text += "},\"tail\":\"the last long text of the document\"}";
  return text;
}

// Parts taken out of a parsed document, by move or by copy, keep their texts
// and blocks after the document and the rest of it are gone, and read as the
// same parts of an independent parse.
// Constant texts are referred to by a value, its copies and the objects
// that hold them, and never freed; each reads, compares and writes as a
// copied text does.
TEST(JsonStorage, ConstantTextsAreReferredToNotCopied) {
  // The texts have static storage, which of_static depends on, since the value keeps a pointer to
  // them. "thirteen-byte" and "fourteen-bytes" are 13 and 14 bytes long, the two sides of the
  // inline length.
  static constexpr std::string_view kTexts[] = {"", "short", "thirteen-byte", "fourteen-bytes",
                                                "a constant text that is long"};
  for (const std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    const Value value = Value::of_static(text);
    const Key key = Key::of_static(text);
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(value, Value(text));
    EXPECT_EQ(key, Key(text));
    // Texts of up to 13 bytes are kept inside the value and have an address of their own. Above
    // that, an equal address proves that nothing was copied.
    if (text.size() > 13) {
      EXPECT_EQ(value.as_string().data(), text.data());
      EXPECT_EQ(key.data(), text.data());
    }
    Value copy = value;
    Key key_copy = key;
    if (text.size() > 13) {
      EXPECT_EQ(copy.as_string().data(), text.data());
    }
    EXPECT_EQ(key_copy.view(), text);
    Object o;
    o.push_back(std::move(key_copy), std::move(copy));
    o.set(Key::of_static("another constant"), Value::of_static(text));
    // The copy is taken before the erase, so it has to go on holding both members after the object
    // it came from loses one.
    const Object o_copy = o;
    o.erase(text);
    EXPECT_EQ(write_compact(Value(o_copy)),
              "{" + quote(text) + ":" + quote(text) + ",\"another constant\":" + quote(text) + "}");
    // The copy changes from referring to a constant to holding a text of its own; the constant
    // stays as it is, and the later checks in the loop rely on that.
    copy = Value(std::string(text) + " copied");
    EXPECT_EQ(copy.as_string(), std::string(text) + " copied");
  }
}

TEST(JsonStorage, PartsOutliveTheirDocument) {
  const std::string text = shared_document();
  // 32u << 10 is 32768 bytes. The check keeps the test meaningful if the builder ever changes,
  // since a small document would not use shared chunks.
  ASSERT_GT(text.size(), 32u << 10);
  const auto oracle = nlohmann::ordered_json::parse(text);

  // Declared outside the block so that they live on after the parsed document is destroyed at its
  // closing brace.
  Value item;
  Value wide;
  Value tags_copy;
  Value tail;
  Key key;
  {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    Object& root = parsed->as_object();
    Array& items = root.find("items")->as_array();
    item = std::move(items[250]);
    // A missing "tags" gives a null value here instead of a null dereference, and the comparison
    // with the oracle then fails in the normal way.
    tags_copy = items[599].find("tags") != nullptr ? *items[599].find("tags") : Value();
    wide = std::move(*root.find("wide"));
    tail = std::move(*root.find("tail"));
    // Read through `wide`, which has already left the document, and copied out of its member. The
    // key then has to outlast the document on its own.
    key = wide.as_object().members()[123].first;
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(item)), oracle["items"][250]);
  EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(tags_copy)), oracle["items"][599]["tags"]);
  EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(wide)), oracle["wide"]);
  EXPECT_EQ(tail.as_string(), "the last long text of the document");
  EXPECT_EQ(key.view(), "member number 123");
  EXPECT_EQ(wide.as_object().find("member number 299")->as_string(), "value of member 299");
}

// Edits of the arrays and objects of a parsed document, whose blocks lie in
// its shared chunks, give what the same edits give on a copy of it that has
// blocks of its own, and on the independent parser's value.
TEST(JsonStorage, EditsOfParsedBlocksMatchEditsOfOwnedOnes) {
  // Each row carries the same edit twice, once for our value and once for nlohmann-json. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct Edit {
    const char* name;
    void (*ours)(Value&);
    void (*theirs)(nlohmann::ordered_json&);
  };
  const Edit edits[] = {
      {"append to an array",
       [](Value& v) { v.as_object().find("items")->as_array().push_back("appended long text value"); },
       [](nlohmann::ordered_json& j) { j["items"].push_back("appended long text value"); }},
      {"insert at the front and erase in the middle",
       [](Value& v) {
         Array& a = v.as_object().find("items")->as_array();
         a.insert(a.begin(), Value(Object{{"first", true}}));
         // begin is fetched again because the insertion may have moved the elements. Item i now
         // stands at i + 1, so erasing positions 10 to 19 removes items 9 to 18 and leaves 591
         // elements.
         a.erase(a.begin() + 10, a.begin() + 20);
       },
       [](nlohmann::ordered_json& j) {
         auto& a = j["items"];
         a.insert(a.begin(), nlohmann::ordered_json{{"first", true}});
         a.erase(a.begin() + 10, a.begin() + 20);
       }},
      {"set, add and erase members of a small object",
       [](Value& v) {
         Object& o = v.as_object().find("items")->as_array()[3].as_object();
         o.set("name", "renamed with a long enough text");
         o.set("added", 1);
         ASSERT_TRUE(o.erase("note"));
       },
       [](nlohmann::ordered_json& j) {
         auto& o = j["items"][3];
         o["name"] = "renamed with a long enough text";
         o["added"] = 1;
         o.erase("note");
       }},
      {"add to and erase from a wide object",
       [](Value& v) {
         Object& o = v.as_object().find("wide")->as_object();
         ASSERT_TRUE(o.erase("member number 0"));
         o["member number 300"] = "value of member 300";
         // A text gives way to an array under the same key, so the member changes its kind but
         // keeps its place.
         o.set("member number 150", Array{1, 2});
       },
       [](nlohmann::ordered_json& j) {
         auto& o = j["wide"];
         o.erase("member number 0");
         o["member number 300"] = "value of member 300";
         o["member number 150"] = {1, 2};
       }},
      {"replace an array by one of its own elements",
       [](Value& v) {
         Value& items = *v.as_object().find("items");
         // The source of the move lies inside the array that the assignment replaces, so the
         // element must be taken out before the old array is released.
         items = std::move(items.as_array()[5]);
       },
       [](nlohmann::ordered_json& j) {
         // The element is copied to a local first, so the reference result does not depend on how
         // nlohmann-json treats such an overlap.
         auto item = j["items"][5];
         j["items"] = item;
       }},
      {"clear and refill an array",
       [](Value& v) {
         Array& a = v.as_object().find("items")->as_array();
         a.clear();
         // resize fills with null values, so after the next line the array is null, the text,
         // null, as the expected value spells out.
         a.resize(3);
         a[1] = "middle text long enough to be kept outside";
       },
       [](nlohmann::ordered_json& j) {
         j["items"] = nlohmann::ordered_json::array({nullptr, "middle text long enough to be kept outside", nullptr});
       }},
  };
  const std::string text = shared_document();
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    // Copied before any edit, so this value has blocks of its own while `parsed` still uses the
    // shared chunks.
    Value owned = *parsed;
    auto theirs = nlohmann::ordered_json::parse(text);
    edit.ours(*parsed);
    edit.ours(owned);
    edit.theirs(theirs);
    EXPECT_EQ(*parsed, owned);
    EXPECT_EQ(nlohmann::ordered_json::parse(write_compact(*parsed)), theirs);
    // Lookups still find every member once the wide object was edited.
    const Object& wide = parsed->as_object().find("wide")->as_object();
    // Comparing addresses is stricter than comparing values: find must return the very member
    // being visited, which an index with stale positions would not do.
    for (const auto& [name, member] : wide) EXPECT_EQ(wide.find(name), &member) << name.view();
  }
}

// The parts of one document are freed on several threads at once, as when a
// worker frees what a command has finished with: each shared chunk is freed
// once, by whichever thread lets go of its last part.
TEST(JsonStorage, PartsOfOneDocumentFreedOnSeveralThreads) {
  const std::string text = shared_document();
  for (int round = 0; round < 4; ++round) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value());
    Array& items = parsed->as_object().find("items")->as_array();
    std::vector<std::vector<Value>> shares(4);
    // The 600 items are dealt out in turn, 150 to each share, so neighbours in the document end up
    // with different threads and their chunks are released from several sides.
    for (std::size_t i = 0; i < items.size(); ++i) shares[i % 4].push_back(std::move(items[i]));
    std::vector<std::thread> threads;
    // All shares are complete before the first thread starts, and each thread touches its own
    // share alone, so the captured references stay valid without a lock.
    for (auto& share : shares) threads.emplace_back([&share] { share.clear(); });
    *parsed = Value();
    // The document itself has been dropped by this thread while the others may still be clearing.
    // Joining comes before `threads` and `shares` go out of scope, as destroying a joinable
    // std::thread ends the program.
    for (auto& t : threads) t.join();
  }
}

// The array's vector operations against std::vector on the same steps,
// starting from an array of a parsed document and from a built one.
TEST(JsonArray, VectorOperationsMatchStdVector) {
  const std::string text = "[" + [] {
    std::string items;
    for (int i = 0; i < 3000; ++i)
      items += (i > 0 ? ",\"" : "\"") + std::string("element ") + std::to_string(i) + " of the array\"";
    return items;
  }() + "]";
  for (const bool parsed_start : {true, false}) {
    SCOPED_TRACE(parsed_start ? "parsed" : "built");
    Array ours;
    std::vector<std::string> model;
    if (parsed_start) {
      auto parsed = parse(text);
      ASSERT_TRUE(parsed.has_value());
      // The array is moved out and `parsed` ends with this block, so the steps below edit elements
      // whose document is already gone.
      ours = std::move(parsed->as_array());
      for (const auto& v : ours) model.emplace_back(v.as_string());
    }
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
      const std::string item = "added " + std::to_string(step) + " long enough to be outside";
      // The range includes the size itself, so insertions can happen at the end as well. Cases
      // that need an existing element have to check or reduce `at` first.
      const std::size_t at = model.empty() ? 0 : random() % (model.size() + 1);
      switch (random() % 7) {
        case 0:
          ours.push_back(item);
          model.push_back(item);
          break;
        case 1:
          ours.insert(ours.begin() + static_cast<std::ptrdiff_t>(at), item);
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), item);
          break;
        case 2:
          if (at < model.size()) {
            // Erases zero to three elements, clamped to the end. With `to` equal to `at` the range
            // is empty and must change nothing.
            const std::size_t to = std::min(model.size(), at + random() % 4);
            ours.erase(ours.begin() + static_cast<std::ptrdiff_t>(at), ours.begin() + static_cast<std::ptrdiff_t>(to));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                        model.begin() + static_cast<std::ptrdiff_t>(to));
          }
          break;
        case 3:
          if (!model.empty()) {
            ours.pop_back();
            model.pop_back();
          }
          break;
        case 4: {
          // The range comes from another container, so this exercises the insertion of several
          // elements at once, in front of `at`.
          const std::vector<Value> two{Value(item), Value("x")};
          ours.insert(ours.begin() + static_cast<std::ptrdiff_t>(at), two.begin(), two.end());
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {item, "x"});
          break;
        }
        case 5:
          if (!model.empty()) {
            // An element appended from the array itself stays valid while the array grows.
            ours.push_back(ours[at % model.size()]);
            model.push_back(model[at % model.size()]);
          }
          break;
        case 6:
          // Shrinking runs only when this case is drawn on a step divisible by 500; otherwise the
          // step changes nothing. The growth in later steps then starts from an array with no
          // spare room.
          if (step % 500 == 0) {
            ours.shrink_to_fit();
            EXPECT_EQ(ours.capacity(), ours.size());
          }
          break;
      }
      // Sizes are compared after each step, so a wrong one stops the test near its cause and
      // before later iterators are computed from the model's size.
      ASSERT_EQ(ours.size(), model.size()) << step;
    }
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ours[i].as_string(), model[i]) << i;
    // Index size() is the first one out of range. at must throw there, as std::vector does.
    EXPECT_THROW((void)ours.at(model.size()), std::out_of_range);
    const Array copy = ours;
    EXPECT_EQ(copy, ours);
  }
}

}  // namespace
}  // namespace qm::json
