#include "core/base/record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

namespace qm {
namespace {

enum class Color : std::uint8_t { red, green };

}  // namespace
}  // namespace qm

template <>
struct qm::record::EnumNames<qm::Color> {
  static constexpr std::array<std::string_view, 2> names{"red", "green"};
};

namespace qm {
namespace {

// A function that gives `text` with the first `from` in it replaced by `to`.
auto replacer(const std::string& text) {
  return [&text](std::string_view from, std::string_view to) {
    std::string out = text;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
}

struct Inner {
  std::string name;
  std::optional<std::int32_t> delta;
  static const record::Table<Inner>& table() {
    using namespace record;
    static const Table<Inner> t{field<&Inner::name>("name"), field<&Inner::delta>("delta", optional, omit_default)};
    return t;
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::uint32_t schema = 1;
  std::string label;
  bool enabled = false;
  std::uint64_t count = 0;
  std::optional<std::string> dir;
  std::vector<Inner> items;
  std::map<std::string, Color> colors;
  json::Value raw;
  double ratio = 0;
  static const record::Table<Outer>& table() {
    using namespace record;
    static const Table<Outer> t{
        field<&Outer::schema>("schema", optional),
        field<&Outer::label>("label"),
        field<&Outer::enabled>("enabled", optional, omit_default),
        field<&Outer::count>("count", optional, omit_default),
        field<&Outer::dir>("dir", optional, always),
        field<&Outer::items>("items", optional),
        field<&Outer::colors>("colors", optional, omit_default),
        field<&Outer::raw>("raw", optional, omit_default),
        field<&Outer::ratio>("ratio", optional, omit_default),
    };
    return t;
  }
};

TEST(Record, ReadsEveryKindAndWritesInTableOrder) {
  const auto outer = record::parse<Outer>(
      R"({"extra": {"x": [1]}, "ratio": 0.5, "raw": {"k": [true]}, "colors": {"b": "green", "a": "red"},
          "items": [{"name": "i", "delta": -3}, {"name": "j", "delta": null}], "dir": null, "count": 18446744073709551615,
          "enabled": true, "label": "L"})");
  ASSERT_TRUE(outer.has_value()) << outer.error().to_string();
  EXPECT_EQ(outer->label, "L");
  EXPECT_TRUE(outer->enabled);
  EXPECT_EQ(outer->count, 18446744073709551615ULL);
  EXPECT_FALSE(outer->dir.has_value());
  ASSERT_EQ(outer->items.size(), 2U);
  EXPECT_EQ(outer->items[0], (Inner{"i", -3}));
  EXPECT_EQ(outer->items[1], (Inner{"j", std::nullopt}));
  EXPECT_EQ(outer->colors.at("b"), Color::green);
  EXPECT_DOUBLE_EQ(outer->ratio, 0.5);
  EXPECT_EQ(json::write_compact(json::Value(record::to_json(*outer))),
            R"({"schema":1,"label":"L","enabled":true,"count":18446744073709551615,"dir":null,)"
            R"("items":[{"name":"i","delta":-3},{"name":"j"}],"colors":{"a":"red","b":"green"},)"
            R"("raw":{"k":[true]},"ratio":0.5})");
}

TEST(Record, DefaultsAreLeftOutAndAbsentMembersKeepDefaults) {
  const auto outer = record::parse<Outer>(R"({"label": ""})");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->schema, 1U);
  EXPECT_EQ(json::write_compact(json::Value(record::to_json(*outer))),
            R"({"schema":1,"label":"","dir":null,"items":[]})");
}

TEST(Record, ErrorsNameTheFieldAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `label` at line 1 column 2"},
      {"{\n  \"items\": [{\"x\": 1}],\n  \"label\": \"a\"\n}", "missing field `name` at line 2 column 20"},
      {R"({"label": 5})", "invalid type for field `label`: expected a string, found a number at line 1 column 11"},
      {R"({"label": "a", "enabled": null})",
       "invalid type for field `enabled`: expected a boolean, found null at line 1 column 27"},
      {R"({"label": "a", "schema": 4294967296})",
       "invalid value for field `schema`: expected a whole number from 0 to 4294967295 at line 1 column 26"},
      {R"({"label": "a", "count": 1.0})",
       "invalid value for field `count`: expected a whole number from 0 to 18446744073709551615 at line 1 column 25"},
      {R"({"label": "a", "count": -1})",
       "invalid value for field `count`: expected a whole number from 0 to 18446744073709551615 at line 1 column 25"},
      {R"({"label": "a", "items": [{"name": "n", "delta": 2147483648}]})",
       "invalid value for field `delta`: expected a whole number from -2147483648 to 2147483647 at line 1 column "
       "49"},
      {R"({"label": "a", "colors": {"a": "blue"}})",
       "invalid value for field `colors`: unknown variant `blue` at "
       "line 1 column 32"},
      {R"({"label": "a", "label": "b"})", "duplicate field `label` at line 1 column 23"},
      {R"({"label": "a", "items": {}})",
       "invalid type for field `items`: expected an array, found an object at "
       "line 1 column 25"},
      {R"([])", "invalid type: expected an object, found an array at line 1 column 1"},
      {R"({"label": "a"} x)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    const auto outer = record::parse<Outer>(c.text);
    ASSERT_FALSE(outer.has_value()) << c.text;
    EXPECT_EQ(outer.error().to_string(), c.error) << c.text;
  }
}

TEST(Record, MapKeysRepeatedKeepTheLastValue) {
  const auto outer = record::parse<Outer>(R"({"label": "a", "colors": {"k": "red", "k": "green"}})");
  ASSERT_TRUE(outer.has_value()) << outer.error().to_string();
  EXPECT_EQ(outer->colors.at("k"), Color::green);
}

TEST(Record, FromJsonReportsWithoutPosition) {
  const auto outer = record::from_json<Outer>(json::Value(json::Object{{"enabled", true}}));
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().to_string(), "missing field `label`");
}

TEST(JsonSpans, RecordWhereValuesLieAndDuplicates) {
  const std::string text = "{\"a\": [1, \"xy\"],\n \"b\": {}, \"a\": true}";
  json::Span span;
  const auto value = json::parse(text, span);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(span.begin, 0U);
  EXPECT_EQ(span.end, text.size());
  ASSERT_EQ(span.children.size(), 2U);
  // The later duplicate's value and span take the first member's place.
  EXPECT_EQ(text.substr(span.children[0].begin, span.children[0].end - span.children[0].begin), "true");
  EXPECT_EQ(text.substr(span.children[1].begin, span.children[1].end - span.children[1].begin), "{}");
  ASSERT_EQ(span.duplicates.size(), 1U);
  EXPECT_EQ(span.duplicates[0].key, "a");
  const auto at = json::line_column_at(text, span.duplicates[0].offset);
  EXPECT_EQ(at.line, 2U);
  EXPECT_EQ(at.column, 14U);
  EXPECT_EQ(json::write_compact(*value), json::write_compact(*json::parse(text)));
}

TEST(JsonSpans, ArraysHaveOneSpanPerElement) {
  const std::string text = " [ 1 , [2] , \"s\" ] ";
  json::Span span;
  ASSERT_TRUE(json::parse(text, span).has_value());
  ASSERT_EQ(span.children.size(), 3U);
  EXPECT_EQ(span.children[1].begin, 7U);
  EXPECT_EQ(span.children[1].end, 10U);
  ASSERT_EQ(span.children[1].children.size(), 1U);
  EXPECT_EQ(span.children[1].children[0].begin, 8U);
}

// The streamed writer against the value writer it stands in for, on records
// that reach every codec and the empty, absent and nested forms.
TEST(Record, WriteTextIsThePrettyFormOfTheRecordsValue) {
  const char* const texts[] = {
      R"({"label": ""})",
      R"({"label": "L", "enabled": true, "count": 7, "dir": "/d", "ratio": -2.5e-3, "schema": 0})",
      R"({"label": "q\"\\\n\u0001é", "items": [{"name": "i", "delta": -3}, {"name": "j"}],
          "colors": {"b": "green", "a": "red"}, "raw": {"k": [true, null, {"x": []}, {}], "n": 1.50}})",
      R"({"label": "a", "raw": [], "items": [{"name": ""}]})",
      R"({"label": "a", "raw": "text", "count": 18446744073709551615})",
      // Strings past the length built on the stack, plain and escaped.
      R"({"label": "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789",
          "dir": "\t0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"})",
  };
  for (const char* text : texts) {
    const auto outer = record::parse<Outer>(text);
    ASSERT_TRUE(outer.has_value()) << text << ": " << outer.error().to_string();
    std::string streamed;
    bool replaced = false;
    record::write_text(*outer, streamed, 0, replaced);
    EXPECT_FALSE(replaced) << text;
    EXPECT_EQ(streamed, json::write_pretty(json::Value(record::to_json(*outer)))) << text;
  }
}

TEST(Record, WriteTextFlagsTextThatIsNotUtf8) {
  Outer in_value;
  in_value.label = "bad\xff";
  Outer in_key;
  in_key.colors["k\xc3"] = Color::red;
  for (const Outer* outer : {&in_value, &in_key}) {
    std::string streamed;
    bool replaced = false;
    record::write_text(*outer, streamed, 0, replaced);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(streamed, json::write_pretty(json::Value(record::to_json(*outer))));
  }
}

// A repeated key inside a raw member is no record error: the later value is
// kept at the earlier place, as the positioned read has it.
TEST(Record, RepeatedKeyInsideARawMemberKeepsTheLaterValue) {
  const auto outer = record::parse<Outer>(R"({"label": "a", "raw": {"k": 1, "j": 0, "k": 2}})");
  ASSERT_TRUE(outer.has_value()) << outer.error().to_string();
  EXPECT_EQ(json::write_compact(outer->raw), R"({"k":2,"j":0})");
}

// A record whose members all have a direct text reader.
struct Plain {
  std::uint32_t schema = 1;
  std::string id;
  std::optional<std::string> note;
  bool on = false;
  std::uint64_t at = 0;
  std::int64_t offset = 0;
  std::uint8_t small = 0;
  Color color = Color::red;
  std::vector<Inner> items;
  std::vector<std::string> tags;
  static const record::Table<Plain>& table() {
    using namespace record;
    static const Table<Plain> t{
        field<&Plain::schema>("schema", optional),
        field<&Plain::id>("id"),
        field<&Plain::note>("note", optional, omit_default),
        field<&Plain::on>("on", optional, omit_default),
        field<&Plain::at>("at", optional),
        field<&Plain::offset>("offset", optional, omit_default),
        field<&Plain::small>("small", optional, omit_default),
        field<&Plain::color>("color", optional),
        field<&Plain::items>("items", optional),
        field<&Plain::tags>("tags", optional, omit_default),
    };
    return t;
  }
  friend bool operator==(const Plain&, const Plain&) = default;
};

// The direct read of plain text gives what the general read gives, value or
// message; text it does not take goes the general way with the same result.
TEST(Record, DirectReadAgreesWithTheGeneralRead) {
  struct Case {
    std::string text;
    bool direct;  // whether the direct reader takes the text
  };
  const Case cases[] = {
      {R"({"id": "a"})", true},
      {"{\n  \"schema\": 1,\n  \"id\": \"x\",\n  \"items\": [\n    {\n      \"name\": \"n\",\n      \"delta\": -7\n    "
       "}\n  ]\n}\n",
       true},
      {R"({"tags": [], "items": [], "id": "", "at": 18446744073709551615, "offset": -9223372036854775808})", true},
      {R"({"id": "a", "note": null, "on": true, "color": "green", "small": 255, "tags": ["p", "q"]})", true},
      {"{\"id\": \"caf\xc3\xa9 \x7f~\", \"on\": false}", true},
      {"\t\r\n {\"id\":\"a\",\"offset\":0}  \n", true},
      {R"({"id": "a", "items": [{"name": "b", "delta": 2147483647}, {"name": "c", "delta": -2147483648}]})", true},
      // Each of these is left to the general read.
      {R"({"id": "a\"b"})", false},
      {R"({"id": "a\u0041"})", false},
      {"{\"id\": \"bad \xc3\"}", false},
      {"{\"id\": \"tab\there\"}", false},
      {R"({"id": "a", "extra": 1})", false},
      {R"({"id": "a", "id": "b"})", false},
      {R"({"id": "a", "at": 1.0})", false},
      {R"({"id": "a", "at": 1e3})", false},
      {R"({"id": "a", "at": -1})", false},
      {R"({"id": "a", "at": 01})", false},
      {R"({"id": "a", "offset": -0})", false},
      {R"({"id": "a", "at": 18446744073709551616})", false},
      {R"({"id": "a", "offset": 9223372036854775808})", false},
      {R"({"id": "a", "offset": -9223372036854775809})", false},
      {R"({"id": "a", "small": 256})", false},
      {R"({"id": "a", "schema": 4294967296})", false},
      {R"({"id": "a", "items": [{"delta": 1}]})", false},
      {R"({"id": "a", "items": [{"name": "b", "delta": 2147483648}]})", false},
      {R"({"id": "a", "color": "blue"})", false},
      {R"({"id": "a", "on": null})", false},
      {R"({"id": 5})", false},
      {R"({"note": "n"})", false},
      {R"({"id": "a",})", false},
      {R"({"id": "a"} x)", false},
      {R"({"id": "a"}{})", false},
      {R"({"id": "a", "tags": ["p",]})", false},
      {R"({"id": "a", "tags": {}})", false},
      {R"({"id" "a"})", false},
      {R"({"id": "a")", false},
      {R"({"id": "a)", false},
      {R"({"id": "a", "on": tru})", false},
      {"\xef\xbb\xbf{\"id\": \"a\"}", false},
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Plain direct;
    EXPECT_EQ(record::read_plain(c.text, direct), c.direct) << c.text;
    const auto general = record::detail::parse_general<Plain>(c.text, {});
    const auto parsed = record::parse<Plain>(c.text);
    ASSERT_EQ(parsed.has_value(), general.has_value()) << c.text;
    if (c.direct) {
      ASSERT_TRUE(general.has_value()) << c.text << ": " << general.error().to_string();
      EXPECT_EQ(direct, *general) << c.text;
    }
    if (general) {
      EXPECT_EQ(*parsed, *general) << c.text;
    } else {
      EXPECT_EQ(parsed.error().to_string(), general.error().to_string()) << c.text;
    }
  }
}

// The direct reader takes numbers and strings a word or more at a time: of
// every length, ending at every place in a word and at the end of the text,
// it takes exactly the plain texts that the general read takes, reading the
// same values.
TEST(Record, DirectReadAgreesAtEveryLengthOfNumbersAndStrings) {
  struct Case {
    std::string text;
    bool plain;  // no escape, fraction or exponent: the direct reader's if the text is a record at all
  };
  std::vector<Case> cases;
  const std::string digits = "98765432109876543210123";
  for (std::size_t length = 1; length <= digits.size(); ++length) {
    for (const std::string lead : {"", "-", "0", "1"}) {
      const std::string number = lead + digits.substr(0, length);
      for (const std::string key : {"at", "offset"}) {
        // Right before the end of the text, before more members, and before
        // a fraction or an exponent.
        const std::string head = R"({"id": "a", ")" + key + "\": " + number;
        cases.push_back({head + "}", true});
        cases.push_back({head + R"(, "small": 7, "color": "green"})", true});
        cases.push_back({head + ".5}", false});
        cases.push_back({head + "e1}", false});
      }
    }
  }
  for (const char* number :
       {"18446744073709551615", "18446744073709551616", "99999999999999999999", "0000000000000000", "0", "00"}) {
    cases.push_back({std::string(R"({"id": "a", "at": )") + number + "}", true});
  }
  // Strings of every length up to past two words, with a byte that needs a
  // closer look (or none) at each place.
  struct Special {
    std::string bytes;
    bool plain;
  };
  const Special specials[] = {{"", true},         {"\\n", false}, {"\\\"", false}, {"\t", true},  {"\x7f", true},
                              {"\xc3\xa9", true}, {"\xc3", true}, {"\xff", true},  {"\x01", true}};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const Special& special : specials) {
      for (std::size_t at = 0; at <= length; at += special.bytes.empty() ? length + 1 : 1) {
        std::string text(length, 'x');
        text.insert(at, special.bytes);
        cases.push_back({R"({"id": ")" + text + R"("})", special.plain});
        cases.push_back(
            {R"({"id": ")" + text + R"(", "note": ")" + text + R"(", "tags": [")" + text + R"("]})", special.plain});
      }
    }
  }
  for (const Case& c : cases) {
    Plain direct;
    const bool taken = record::read_plain(c.text, direct);
    const auto general = record::detail::parse_general<Plain>(c.text, {});
    ASSERT_EQ(taken, general.has_value() && c.plain) << c.text;
    if (taken) {
      EXPECT_EQ(direct, *general) << c.text;
    }
  }
}

// The file text of `record`: its pretty text and one line feed.
template <class R>
std::string file_text(const R& record) {
  std::string text;
  bool replaced = false;
  record::write_text(record, text, 0, replaced);
  return text + "\n";
}

// The scan takes a text exactly when writing what it reads as gives the text
// again; its spans are the items of the top-level arrays, each reading as the
// item it stands for.
TEST(Record, ScanTakesExactlyTheTextTheWriterGives) {
  const char* const records[] = {
      R"({"id": ""})",
      R"({"id": "a", "note": "", "on": true, "at": 0, "offset": -9223372036854775808, "small": 255,
          "color": "green", "tags": ["p", "caf\u00e9 \u007f~", ""]})",
      R"({"id": "x", "at": 18446744073709551615, "items": [{"name": "n", "delta": -7}, {"name": "", "delta": 0},
          {"name": "m"}]})",
      R"({"id": "long", "note": "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"})",
  };
  for (const char* source : records) {
    const auto plain = record::parse<Plain>(source);
    ASSERT_TRUE(plain.has_value()) << source;
    const std::string text = file_text(*plain);
    record::ItemSpans spans;
    ASSERT_TRUE(record::scan_file_text<Plain>(text, spans)) << text;
    // The items array is always written, the tags only when there are some.
    ASSERT_EQ(spans.arrays.size(), plain->tags.empty() ? 1U : 2U) << text;
    EXPECT_EQ(spans.arrays[0].front(), '[');
    EXPECT_EQ(spans.arrays[0].back(), ']');
    ASSERT_EQ(spans.items.size(), plain->items.size() + plain->tags.size()) << text;
    for (std::size_t i = 0; i < plain->items.size(); ++i) {
      Inner item;
      ASSERT_TRUE(record::read_plain(spans.items[i], item)) << spans.items[i];
      EXPECT_EQ(item, plain->items[i]);
      // An item is what the writer gives for it at the level of the array's items.
      std::string alone;
      bool replaced = false;
      record::write_text(plain->items[i], alone, 2, replaced);
      EXPECT_EQ(spans.items[i], alone);
    }
    for (std::size_t i = 0; i < plain->tags.size(); ++i) {
      EXPECT_EQ(spans.items[plain->items.size() + i], "\"" + plain->tags[i] + "\"");
    }
  }

  // Texts that read as a record but that the writer would write otherwise.
  const std::string canonical =
      "{\n  \"schema\": 1,\n  \"id\": \"a\",\n  \"at\": 5,\n  \"color\": \"red\",\n"
      "  \"items\": [\n    {\n      \"name\": \"n\"\n    }\n  ]\n}\n";
  {
    record::ItemSpans spans;
    ASSERT_TRUE(record::scan_file_text<Plain>(canonical, spans));
  }
  const auto replaced_in = replacer(canonical);
  const std::string others[] = {
      canonical.substr(0, canonical.size() - 1),
      canonical + "\n",
      canonical + " ",
      " " + canonical,
      replaced_in("\n", "\r\n"),
      replaced_in("\"id\": \"a\"", "\"id\":  \"a\""),
      replaced_in("\"id\": \"a\"", "\"id\" : \"a\""),
      replaced_in("\"id\": \"a\"", "\"id\": \"\\u0061\""),
      replaced_in("  \"schema\": 1,\n  \"id\": \"a\"", "  \"id\": \"a\",\n  \"schema\": 1"),
      replaced_in("  \"at\": 5,\n", ""),
      replaced_in("  \"color\": \"red\",\n", ""),
      replaced_in("\"at\": 5", "\"at\": 05"),
      replaced_in("\"at\": 5", "\"at\": 5.0"),
      replaced_in("\"id\": \"a\",\n", "\"id\": \"a\",\n  \"note\": null,\n"),
      replaced_in("\"id\": \"a\",\n", "\"id\": \"a\",\n  \"on\": false,\n"),
      replaced_in("\"at\": 5,\n", "\"at\": 5,\n  \"offset\": 0,\n"),
      replaced_in("\"at\": 5,\n", "\"at\": 5,\n  \"small\": 0,\n"),
      replaced_in("\"at\": 5,\n", "\"at\": 5,\n  \"extra\": 1,\n"),
      replaced_in("\n  ]\n}", "\n  ],\n  \"tags\": []\n}"),
      replaced_in("\n    {\n      \"name\": \"n\"\n    }\n  ]", "\n  ]"),
      replaced_in("      \"name\"", "     \"name\""),
      replaced_in("{\n      \"name\": \"n\"\n    }", "{\"name\": \"n\"}"),
      replaced_in("\"name\": \"n\"", "\"name\": \"n\",\n      \"delta\": null"),
  };
  for (const std::string& text : others) {
    record::ItemSpans spans;
    EXPECT_FALSE(record::scan_file_text<Plain>(text, spans)) << text;
    const auto read = record::parse<Plain>(text);
    if (read) {
      EXPECT_NE(file_text(*read), text) << text;
    }
  }
  // A record with members the scan does not know is never taken.
  Outer outer;
  outer.ratio = 0.5;
  record::ItemSpans spans;
  EXPECT_FALSE(record::scan_file_text<Outer>(file_text(outer), spans));
}

// The scan compares its text eight bytes at a time: whatever byte stands at
// whatever place of a string, a key's lead or an indent, it takes the text
// exactly when reading it and writing it again gives the same bytes, except
// that it leaves any escape to the general way.
TEST(Record, ScanAgreesWithReadingAndWritingAgainAtEveryByte) {
  const char replacements[] = {'"', '\\', ' ', 'x', '\n', '\x1f', '\x7f', '\x80', '\xc3', ',', ':', '\0'};
  // Strings of every length up to three words, so that the quote that ends
  // each falls at every place of a word, and records nested deep enough for
  // indents longer than the run of spaces compared at once.
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 24; ++length) {
    Plain plain;
    plain.id = std::string(length, 'a');
    plain.note = std::string(length / 2, 'n') + "\xc3\xa9";
    plain.at = length;
    plain.items = {{std::string(length, 'm'), std::nullopt}};
    plain.tags = {std::string(24 - length, 't')};
    texts.push_back(file_text(plain));
  }
  for (const std::string& canonical : texts) {
    record::ItemSpans spans;
    ASSERT_TRUE(record::scan_file_text<Plain>(canonical, spans)) << canonical;
    for (std::size_t at = 0; at < canonical.size(); ++at) {
      for (const char c : replacements) {
        if (canonical[at] == c) continue;
        std::string text = canonical;
        text[at] = c;
        const auto read = record::parse<Plain>(text);
        const bool same_again = read && file_text(*read) == text && text.find('\\') == std::string::npos;
        EXPECT_EQ(record::scan_file_text<Plain>(text, spans), same_again) << at << " " << int(c) << "\n" << text;
      }
    }
  }
}

// Indents past 64 spaces: records nested 40 levels deep.
struct Nest {
  std::string name;
  std::vector<Nest> inner;
  static const record::Table<Nest>& table() {
    using namespace record;
    static const Table<Nest> t{field<&Nest::name>("name"), field<&Nest::inner>("inner", optional, omit_default)};
    return t;
  }
  friend bool operator==(const Nest&, const Nest&) = default;
};

TEST(Record, ScanTakesDeepIndentsSpaceForSpace) {
  Nest root{"r", {}};
  Nest* at = &root;
  for (int i = 0; i < 40; ++i) {
    at->inner.push_back(Nest{"n" + std::to_string(i), {}});
    at = &at->inner.back();
  }
  const std::string canonical = file_text(root);
  record::ItemSpans spans;
  ASSERT_TRUE(record::scan_file_text<Nest>(canonical, spans));
  // One space fewer, or a tab for a space, anywhere in the deepest indents.
  const std::size_t deep = canonical.find("\"n39\"");
  ASSERT_NE(deep, std::string::npos);
  const std::size_t line = canonical.rfind('\n', deep);
  for (std::size_t i = line + 1; i < deep - 8; i += 7) {
    std::string tab = canonical;
    tab[i] = '\t';
    EXPECT_FALSE(record::scan_file_text<Nest>(tab, spans)) << i;
    std::string fewer = canonical;
    fewer.erase(i, 1);
    EXPECT_FALSE(record::scan_file_text<Nest>(fewer, spans)) << i;
  }
}

// Records of one type at two nesting levels, and another type with a key of
// the same name, for the leads a scan keeps from record to record.
struct Box {
  std::string name;
  std::vector<Inner> items;
  static const record::Table<Box>& table() {
    using namespace record;
    static const Table<Box> t{field<&Box::name>("name"), field<&Box::items>("items", optional)};
    return t;
  }
  friend bool operator==(const Box&, const Box&) = default;
};

struct Shelf {
  std::uint32_t schema = 1;
  std::vector<Inner> items;
  std::vector<Box> boxes;
  static const record::Table<Shelf>& table() {
    using namespace record;
    static const Table<Shelf> t{field<&Shelf::schema>("schema"), field<&Shelf::items>("items", optional),
                                field<&Shelf::boxes>("boxes", optional)};
    return t;
  }
  friend bool operator==(const Shelf&, const Shelf&) = default;
};

TEST(Record, ScanJudgesEveryRecordOfAnArrayAlike) {
  // A scan builds each member's lead once and takes it again for the records
  // that follow; a fault in a later record must fail the scan as in the first.
  Shelf shelf;
  shelf.items = {{"a", 1}, {"b", std::nullopt}, {"c", -2}};
  shelf.boxes = {{"x", {{"p", 3}, {"q", std::nullopt}}}, {"y", {}}, {"z", {{"r", std::nullopt}, {"s", 4}}}};
  const std::string canonical = file_text(shelf);
  {
    record::ItemSpans spans;
    ASSERT_TRUE(record::scan_file_text<Shelf>(canonical, spans)) << canonical;
    ASSERT_EQ(spans.arrays.size(), 2U);
    ASSERT_EQ(spans.items.size(), 6U);
    Box last;
    ASSERT_TRUE(record::read_plain(spans.items[5], last));
    EXPECT_EQ(last, shelf.boxes[2]);
  }
  // `from` replaced by `to` at its last place in the text.
  const auto last_replaced = [&](std::string_view from, std::string_view to) {
    std::string text = canonical;
    const std::size_t at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string inner_name = "\n          \"name\": ";
  const std::string shelf_delta = ",\n      \"delta\": -2";
  const std::string others[] = {
      // An inner record's key at the indent of the records one level up.
      last_replaced("          \"name\": \"s\"", "      \"name\": \"s\""),
      last_replaced(shelf_delta, ",\n          \"delta\": -2"),
      // The comma before a later member, or a line feed, left out.
      last_replaced(",\n      \"items\": []", "\n      \"items\": []"),
      last_replaced(",\n          \"delta\": 4", "\n          \"delta\": 4"),
      // A comma where none goes: before the first member of a later record.
      last_replaced("{" + inner_name + "\"r\"", "{," + inner_name + "\"r\""),
      // A member the writer leaves out at its default, in a later record.
      last_replaced("\"name\": \"b\"", "\"name\": \"b\",\n      \"delta\": null"),
      // Members in another order in a later record.
      last_replaced("\"name\": \"s\",\n          \"delta\": 4", "\"delta\": 4,\n          \"name\": \"s\""),
      // A box's key where an inner record's goes.
      last_replaced("\"name\": \"c\"", "\"nom\": \"c\""),
  };
  for (const std::string& text : others) {
    ASSERT_NE(text, canonical);
    record::ItemSpans spans;
    EXPECT_FALSE(record::scan_file_text<Shelf>(text, spans)) << text;
    const auto read = record::parse<Shelf>(text);
    if (read) {
      EXPECT_NE(file_text(*read), text) << text;
    }
  }
}

// Members of every kind the scan takes by itself, with leads shorter than,
// as long as and longer than the sixteen and thirty-two bytes it compares at
// once, null where the writer writes it, and the narrow integer types whose
// longest numbers the scan leaves to the codec's range check.
struct Row {
  std::string s;
  std::optional<std::string> a_key_long_enough_for_a_lead_past_two_compares;
  std::uint8_t abc = 0;
  std::uint32_t abcd = 0;
  std::int64_t offset = 0;
  std::optional<std::uint64_t> maybe;
  std::uint64_t big = 0;
  std::string tail;
  static const record::Table<Row>& table() {
    using namespace record;
    static const Table<Row> t{
        field<&Row::s>("s"),
        field<&Row::a_key_long_enough_for_a_lead_past_two_compares>("a_key_long_enough_for_a_lead_past_two_compares",
                                                                    optional, always),
        field<&Row::abc>("abc", optional, omit_default),
        field<&Row::abcd>("abcd", optional),
        field<&Row::offset>("offset", optional, omit_default),
        field<&Row::maybe>("maybe", optional, always),
        field<&Row::big>("big", optional),
        field<&Row::tail>("tail", optional, omit_default),
    };
    return t;
  }
  friend bool operator==(const Row&, const Row&) = default;
};

struct Rows {
  std::uint32_t schema = 1;
  std::vector<Row> rows;
  static const record::Table<Rows>& table() {
    using namespace record;
    static const Table<Rows> t{field<&Rows::schema>("schema", optional), field<&Rows::rows>("rows", optional)};
    return t;
  }
  friend bool operator==(const Rows&, const Rows&) = default;
};

// Whether the scan should take `text`: it reads as a record and writing that
// record gives `text` again, with no escape in it.
template <class R>
bool written_as_it_stands(std::string_view text) {
  const auto read = record::parse<R>(text);
  return read && file_text(*read) == text && text.find('\\') == std::string_view::npos;
}

// Strings and numbers of every length up to past two compares, ending at
// every place of a sixteen-byte run, each kind of member present and absent.
std::vector<std::string> row_files() {
  std::vector<std::string> files;
  const std::string digits = "98765432109876543210";
  for (std::size_t length = 0; length <= 20; ++length) {
    Rows file;
    Row row;
    row.s = std::string(length, 's');
    if (length % 3 != 0) row.a_key_long_enough_for_a_lead_past_two_compares = std::string(length * 2, 'l');
    row.abc = static_cast<std::uint8_t>(length * 13);
    row.abcd = length == 0 ? 0
                           : static_cast<std::uint32_t>(std::stoull(digits.substr(
                                 10 - std::min<std::size_t>(length, 10), std::min<std::size_t>(length, 10))));
    const std::uint64_t magnitude = length == 0 ? 0 : std::stoull(digits.substr(0, std::min<std::size_t>(length, 18)));
    row.offset = length % 2 == 0 ? static_cast<std::int64_t>(magnitude) : -static_cast<std::int64_t>(magnitude);
    if (length % 4 != 0) row.maybe = length == 20 ? 18446744073709551615ULL : std::stoull(digits.substr(0, length));
    row.big = length == 20 ? 18446744073709551615ULL : length == 0 ? 0 : std::stoull(digits.substr(20 - length));
    row.tail = std::string(length % 17, 't') + (length % 5 == 0 ? "\xc3\xa9" : "");
    file.rows = {row};
    // The largest numbers of each type once, left to the codecs' range checks.
    if (length == 0)
      file.rows.push_back(Row{"x", std::nullopt, 255, 4294967295U, -9223372036854775807LL - 1, 0, 0, ""});
    files.push_back(file_text(file));
  }
  return files;
}

// The scan takes whole leads and values by themselves and leaves any other
// text to each member's own scan: at every byte, with any byte in place, it
// still takes exactly what the writer gives as it stands.
TEST(Record, ScanOfEveryKindAgreesWithWritingAgainAtEveryByte) {
  const char replacements[] = {'"', '\\', ' ', 'x', '\n', '\x1f', '\x7f', '\x80', '0', '9', '-', '.', 'e', 'n', ','};
  for (const std::string& canonical : row_files()) {
    record::ItemSpans spans;
    ASSERT_TRUE(record::scan_file_text<Rows>(canonical, spans)) << canonical;
    ASSERT_FALSE(spans.items.empty());
    for (std::size_t at = 0; at < canonical.size(); ++at) {
      for (const char c : replacements) {
        if (canonical[at] == c) continue;
        std::string text = canonical;
        text[at] = c;
        EXPECT_EQ(record::scan_file_text<Rows>(text, spans), written_as_it_stands<Rows>(text))
            << at << " " << int(c) << "\n"
            << text;
      }
    }
  }
}

// Values the writer never writes as they stand, in the members the scan
// takes by itself: each refused, and each read and written again otherwise.
TEST(Record, ScanOfEveryKindRefusesWhatTheWriterWritesOtherwise) {
  const std::string canonical = file_text(Rows{1, {Row{"a", "b", 7, 8, 9, 10, 11, "c"}}});
  record::ItemSpans spans;
  ASSERT_TRUE(record::scan_file_text<Rows>(canonical, spans)) << canonical;
  const auto replaced_in = replacer(canonical);
  const std::string others[] = {
      replaced_in("\"tail\": \"c\"", "\"tail\": \"\""),
      replaced_in("\"abc\": 7", "\"abc\": 0"),
      replaced_in("\"abc\": 7", "\"abc\": 07"),
      replaced_in("\"abc\": 7", "\"abc\": 256"),
      replaced_in("\"abc\": 7", "\"abc\": 7.0"),
      replaced_in("\"abcd\": 8", "\"abcd\": 4294967296"),
      replaced_in("\"abcd\": 8", "\"abcd\": -8"),
      replaced_in("\"offset\": 9", "\"offset\": 0"),
      replaced_in("\"offset\": 9", "\"offset\": -0"),
      replaced_in("\"offset\": 9", "\"offset\": 9e0"),
      replaced_in("\"offset\": 9", "\"offset\": 9223372036854775808"),
      replaced_in("\"maybe\": 10", "\"maybe\": 010"),
      replaced_in("\"big\": 11", "\"big\": 18446744073709551616"),
      replaced_in("\"big\": 11", "\"big\": 1100000000000000000000"),
      replaced_in("\"big\": 11", "\"big\": null"),
      replaced_in("\"s\": \"a\"", "\"s\": null"),
      replaced_in("\"s\": \"a\"", "\"s\":\"a\""),
      replaced_in("\"s\": \"a\"", "\"s\": 5"),
  };
  for (const std::string& text : others) {
    ASSERT_NE(text, canonical);
    EXPECT_FALSE(record::scan_file_text<Rows>(text, spans)) << text;
    EXPECT_FALSE(written_as_it_stands<Rows>(text)) << text;
  }
}

// A text cut anywhere, right after a lead, inside a number or a string, is
// never taken, and the scan reads nothing past its end (each cut text stands
// alone in a block of its own size, for the address checks).
TEST(Record, ScanOfATextCutAnywhereReadsNothingPastItsEnd) {
  for (const std::string& canonical : row_files()) {
    for (std::size_t size = 0; size < canonical.size(); ++size) {
      const auto block = std::make_unique<char[]>(size == 0 ? 1 : size);
      std::memcpy(block.get(), canonical.data(), size);
      record::ItemSpans spans;
      EXPECT_FALSE(record::scan_file_text<Rows>(std::string_view(block.get(), size), spans)) << size;
    }
  }
}

// Members of a record whose key needs an escape are never taken as they
// stand; an empty array of such records still is.
struct Accented {
  std::string name;
  static const record::Table<Accented>& table() {
    using namespace record;
    static const Table<Accented> t{field<&Accented::name>("n\xc3\xa9")};
    return t;
  }
  friend bool operator==(const Accented&, const Accented&) = default;
};

struct AccentedList {
  std::vector<Accented> items;
  static const record::Table<AccentedList>& table() {
    using namespace record;
    static const Table<AccentedList> t{field<&AccentedList::items>("items")};
    return t;
  }
  friend bool operator==(const AccentedList&, const AccentedList&) = default;
};

TEST(Record, ScanTakesNoRecordWithAKeyThatIsNotPlain) {
  record::ItemSpans spans;
  EXPECT_TRUE(record::scan_file_text<AccentedList>(file_text(AccentedList{}), spans));
  EXPECT_EQ(spans.arrays.size(), 1U);
  EXPECT_FALSE(record::scan_file_text<AccentedList>(file_text(AccentedList{{{"a"}}}), spans));
}

// The scan keeps the parser's depth limit, records in arrays included.
TEST(Record, ScanKeepsTheDepthLimit) {
  const std::string text = file_text(Rows{1, {Row{"a", std::nullopt, 0, 0, 0, std::nullopt, 0, ""}}});
  for (std::size_t depth = 0; depth <= 4; ++depth) {
    json::ParseOptions options;
    options.max_depth = depth;
    record::ItemSpans spans;
    EXPECT_EQ(record::scan_file_text<Rows>(text, spans, depth), record::parse<Rows>(text, options).has_value())
        << depth;
  }
}

// Nesting past the parser's depth limit is never taken directly, so the
// limit's message stays.
TEST(Record, DirectReadKeepsTheDepthLimit) {
  const std::string text = R"({"id": "a", "items": [{"name": "b"}]})";
  Plain out;
  EXPECT_TRUE(record::read_plain(text, out, 3));
  EXPECT_FALSE(record::read_plain(text, out, 2));
  json::ParseOptions shallow;
  shallow.max_depth = 2;
  const auto parsed = record::parse<Plain>(text, shallow);
  const auto general = record::detail::parse_general<Plain>(text, shallow);
  ASSERT_FALSE(general.has_value());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().to_string(), general.error().to_string());
}

// A record with members the direct reader does not know (maps, raw values,
// numbers with fractions) is always read the general way.
TEST(Record, RecordsWithOtherMembersAreReadTheGeneralWay) {
  Outer out;
  EXPECT_FALSE(record::read_plain(R"({"label": "a", "colors": {}})", out));
  EXPECT_FALSE(record::read_plain(R"({"label": "a", "ratio": 1})", out));
  EXPECT_TRUE(record::read_plain(R"({"label": "a", "items": [{"name": "n"}], "dir": null})", out));
  EXPECT_EQ(out.items.size(), 1U);
}

}  // namespace
}  // namespace qm
