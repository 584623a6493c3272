/*
 * Checks editing JSON text in place, where everything outside the edited member keeps its exact
 * bytes. A path is first located as a half-open span of an object, and that span is then handed to
 * the calls that scan, find, set or remove members. Spans are plain offsets, so an edit that
 * changes the length of the text makes earlier ones stale and the object must be located again.
 * The remaining tests hold the quick scanners to the strict reader's answers: same ends, same
 * duplicate rule, same absence and same errors.
 */
#include "core/clients/edit/json_editor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qm {
namespace {

using Path = std::vector<std::string>;

// An empty path selects the root object itself. The function returns a value, so it cannot use a
// fatal assertion; on failure it records the error and hands back a default span to let the caller
// go on.
JsonSpan root_of(std::string_view text) {
  auto span = locate_json_object(text, Path{});
  EXPECT_TRUE(span.has_value()) << span.error();
  return span.value_or(JsonSpan{});
}

// Byte preservation: each edit changes exactly the bytes it owns.
TEST(JsonEditor, EditTable) {
  struct Case {
    const char* name;
    std::string text;
    Path path;
    const char* member;
    std::optional<std::string> value;  // absent: remove
    std::string expected;
  };
  // A new member goes directly after the last value, ahead of white space and of a trailing comma,
  // so {"a":1,} plus b gives {"a":1,"b":2,}. An empty object has no last value, and there the
  // member goes right before the closing brace. Removing a first member takes the text up to the
  // next key; removing a last one takes the comma before it; removing the only one leaves the
  // surrounding white space.
  const std::vector<Case> cases = {
      {"remove first of compact", R"({"a":1,"b":2})", {}, "a", std::nullopt, R"({"b":2})"},
      {"remove last of compact", R"({"a":1,"b":2})", {}, "b", std::nullopt, R"({"a":1})"},
      {"set keeps spacing", R"({ "a" : 1 , "b" : 2 })", {}, "a", "3", R"({ "a" : 3 , "b" : 2 })"},
      {"append to pretty", "{\n  \"a\": 1\n}\n", {}, "b", "\"x\"", "{\n  \"a\": 1,\"b\":\"x\"\n}\n"},
      {"append to pretty CRLF", "{\r\n  \"a\": 1\r\n}\r\n", {}, "b", "2", "{\r\n  \"a\": 1,\"b\":2\r\n}\r\n"},
      {"set into empty", "{}", {}, "a", "1", R"({"a":1})"},
      {"set into empty two lines", "{\n}", {}, "a", "1", "{\n\"a\":1}"},
      {"duplicate: set acts on the last", R"({"a":1,"a":2})", {}, "a", "9", R"({"a":1,"a":9})"},
      {"duplicate: remove acts on the last", R"({"a":1,"a":2})", {}, "a", std::nullopt, R"({"a":1})"},
      {"escaped key matches", R"({"\u0061":1})", {}, "a", "2", R"({"\u0061":2})"},
      {"trailing comma", R"({"a":1,})", {}, "b", "2", R"({"a":1,"b":2,})"},
      {"remove only member pretty", "{\n  \"a\": 1\n}", {}, "a", std::nullopt, "{\n  \n}"},
      {"remove last pretty", "{\n  \"a\": 1,\n  \"b\": 2\n}", {}, "b", std::nullopt, "{\n  \"a\": 1\n}"},
      {"remove first pretty", "{\n  \"a\": 1,\n  \"b\": 2\n}", {}, "a", std::nullopt, "{\n  \"b\": 2\n}"},
      {"nested set",
       R"({"x":{"y":{"z":[1,{"}":"]"}]}},"w":0})",
       {"x", "y"},
       "q",
       "true",
       R"({"x":{"y":{"z":[1,{"}":"]"}],"q":true}},"w":0})"},
      {"string values with delimiters",
       R"({"s":"}]\"\\","t":{}})",
       {"t"},
       "k",
       "null",
       R"({"s":"}]\"\\","t":{"k":null}})"},
      {"form feed is white space", "{\f\"a\"\f:\f1\f}", {}, "a", "2", "{\f\"a\"\f:\f2\f}"},
      {"remove missing", R"({"a":1})", {}, "zz", std::nullopt, R"({"a":1})"},
      {"non-ascii kept", "{\"ключ\":\"значение\",\"n\":1.50}", {}, "n", "2", "{\"ключ\":\"значение\",\"n\":2}"},
  };
  for (const auto& c : cases) {
    // The edit works on a copy because c.text is needed afterwards to tell whether anything should
    // have changed.
    std::string text = c.text;
    auto span = locate_json_object(text, c.path);
    ASSERT_TRUE(span.has_value()) << c.name << ": " << span.error();
    if (c.value) {
      auto set = set_json_member(text, *span, c.member, *c.value);
      ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error();
    } else {
      auto removed = remove_json_member(text, *span, c.member);
      ASSERT_TRUE(removed.has_value()) << c.name << ": " << removed.error();
      // Removal succeeds either way and returns whether a member was there. For "remove missing"
      // the text and the expected text are equal, so the result has to be false.
      EXPECT_EQ(*removed, c.text != c.expected) << c.name;
    }
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// Each removal takes the last remaining "a": first the one with 2, then the one with 1, and the
// third call finds none and returns false.
TEST(JsonEditor, DuplicateKeysRemoveTwice) {
  std::string text = R"({"a":1,"b":0,"a":2})";
  const JsonSpan root = root_of(text);
  auto found = find_json_member(text, root, "a");
  // Two levels are checked: the outer one says the scan succeeded, the inner one that the member
  // exists.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(text.substr((*found)->value_start, (*found)->value_end - (*found)->value_start), "2");
  // The root is located afresh for every call, since each removal shortens the text: from 19 bytes
  // to 13, then to 7. The span taken at the top would reach past the end.
  EXPECT_EQ(remove_json_member(text, root_of(text), "a"), true);
  EXPECT_EQ(remove_json_member(text, root_of(text), "a"), true);
  EXPECT_EQ(remove_json_member(text, root_of(text), "a"), false);
  EXPECT_EQ(text, R"({"b":0})");
}

TEST(JsonEditor, MemberSpans) {
  const std::string text = "{ \"a\" :\t[1, \"]\"] , \"b\":\"x\\\"}\" }";
  auto members = scan_json_members(text, root_of(text));
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "a");
  // key_start is the offset of the opening quotation mark, after the brace and one space, while
  // key holds the name without its quotation marks.
  EXPECT_EQ((*members)[0].key_start, 2u);
  // The value's end is exclusive and leaves out the white space before the comma. The bracket
  // inside the string must not close the array.
  EXPECT_EQ(text.substr((*members)[0].value_start, (*members)[0].value_end - (*members)[0].value_start), "[1, \"]\"]");
  EXPECT_EQ(text.substr((*members)[1].value_start, (*members)[1].value_end - (*members)[1].value_start), "\"x\\\"}\"");
}

TEST(JsonEditor, ScannerMessages) {
  EXPECT_EQ(scan_json_value("abc", 3).error(), "missing JSON value");
  // The last quotation mark is escaped, so it does not close the string and the text runs out.
  EXPECT_EQ(scan_json_value("\"abc\\\"", 0).error(), "unterminated JSON string");
  EXPECT_EQ(scan_json_value("[1,2", 0).error(), "unterminated JSON value");
  EXPECT_EQ(scan_json_value("[1}", 0).error(), "mismatched JSON delimiter");
  EXPECT_EQ(scan_json_value("\"a\\\\\"x", 0).value(), 5u);  // an escaped reverse solidus escapes nothing else
  // A number ends at the first delimiter: the comma sits at offset 6, which is also the exclusive
  // end.
  EXPECT_EQ(scan_json_value("12.5e3,", 0).value(), 6u);

  // Returns the first error of the two steps, locating the root and then scanning its members, or
  // "ok" if both succeed.
  const auto members_error = [](std::string_view text) {
    auto span = locate_json_object(text, Path{});
    if (!span) return span.error();
    auto members = scan_json_members(text, *span);
    return members ? std::string("ok") : members.error();
  };
  // One trailing comma is accepted, as the edit table shows. Here the second comma stands where a
  // key would have to start.
  EXPECT_EQ(members_error(R"({"a":1,,})"), "object key is not a string");
  EXPECT_EQ(members_error(R"({a:1})"), "object key is not a string");
  EXPECT_EQ(members_error(R"({"a" 1})"), "object key has no value");
  EXPECT_EQ(members_error(R"({"a":1 "b":2})"), "invalid object delimiter");
  // Line and column count from 1: the brace is column 1, the quotation mark 2 and the reverse
  // solidus 3.
  EXPECT_EQ(members_error(R"({"\x":1})"), "invalid escape at line 1 column 3");
  for (const char* text : {"", "  \n", "[1]", "\"s\""}) {
    EXPECT_EQ(locate_json_object(text, Path{}).error(), "root is not an object") << text;
  }
  const std::string text = R"({"arr":[],"str":"x","obj":{}})";
  // A component that exists but is no object gets the same message as one that is missing.
  EXPECT_EQ(locate_json_object(text, Path{"arr"}).error(), "MCP entry path component 'arr' does not exist");
  // Each component is looked up only inside the object found before it: "str" is a member of the
  // root, not of "obj".
  EXPECT_EQ(locate_json_object(text, Path{"obj", "str"}).error(), "MCP entry path component 'str' does not exist");
  EXPECT_EQ(locate_json_object(text, Path{"missing"}).error(), "MCP entry path component 'missing' does not exist");
  // The span includes both braces: the opening one is at 26, the closing one at 27, and 28 is the
  // exclusive end.
  EXPECT_EQ(locate_json_object(text, Path{"obj"}).value(), (JsonSpan{26, 28}));
}

// The skip over a container reads long runs of ordinary bytes in blocks:
// every delimiter, quotation mark and escape counts wherever it falls in a
// block, and so does the end of the text.
TEST(JsonEditor, ContainerSkipAtEveryOffset) {
  // Delimiters and escapes inside strings, an escaped reverse solidus before
  // a closing quotation mark, nested containers, and a 0x02 byte (which the
  // block compare first takes for a quotation mark).
  const std::string inner = R"(  "a\"]}{[\\", {"k": [1, "}\\\"{", "\u005c"]}, )"
                            "\x02"
                            R"( "[", "]{"  ,{})";
  // Each round moves every byte of inner one place further from the container's start. The same
  // content is put between braces too, although it has no keys there: the skip matches delimiters
  // and strings and does not check the grammar.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string spaces(pad, ' ');
    for (const char* open_close : {"[]", "{}"}) {
      const std::string text = spaces + open_close[0] + spaces + inner + spaces + open_close[1];
      // The text that follows holds another quotation mark and brace, which must not move the end
      // even if they are read in the same block. The next check has the text stop right at the
      // closing delimiter.
      EXPECT_EQ(scan_json_value(text + ",\"x\"}", pad).value(), text.size()) << pad << open_close;
      EXPECT_EQ(scan_json_value(text, pad).value(), text.size()) << pad << open_close;
    }
    const std::string body = "[" + spaces + inner;
    // inner is balanced, so only the outer bracket is still open when the text ends.
    EXPECT_EQ(scan_json_value(body, 0).error(), "unterminated JSON value") << pad;
    EXPECT_EQ(scan_json_value(body + ", \"open" + spaces, 0).error(), "unterminated JSON string") << pad;
    // The text ends in an escaped quotation mark, which must not count as the closing one wherever
    // the pair falls.
    EXPECT_EQ(scan_json_value(body + ", \"esc" + spaces + "\\\"", 0).error(), "unterminated JSON string") << pad;
    // The brace meets an open bracket and is reported at once; the correct bracket after it does
    // not help.
    EXPECT_EQ(scan_json_value(body + spaces + "}]", 0).error(), "mismatched JSON delimiter") << pad;
  }
}

// Every array and object of generated documents ends where the strict
// reader says it ends: strings full of delimiters, quotation marks and runs
// of reverse solidi, nesting, and long values that cross many blocks.
TEST(JsonEditor, ContainerSkipAgreesWithTheReadersSpans) {
  // The fixed seed gives the same documents on each run of a build, so a failure can be repeated.
  // The unsigned arithmetic wraps by definition, and the shift drops the low bits, which vary
  // least in this kind of generator. The result lies in 0 to bound - 1, so bound must not be zero.
  std::uint64_t seed = 7;
  const auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  // Each piece is complete in itself, with no escape or UTF-8 sequence cut in two, so any order of
  // pieces forms a valid string body. A new piece has to keep to this, or the strict reader will
  // reject the document.
  const std::vector<std::string> pieces = {"a", "\\\\", "\\\"",    "{",        "}", "[", "]",
                                           " ", "\\n",  "\\u00e9", "\xc3\xa9", ":", ","};
  const std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 5 only the three scalar kinds remain, which is what ends the recursion.
    const auto kind = next(depth > 5 ? 3 : 6);
    if (kind == 0) {
      std::string out = "\"";
      for (auto count = next(90); count > 0; --count) out += pieces[next(pieces.size())];
      return out + "\"";
    }
    if (kind == 1) return std::to_string(next(100000)) + ".5e-3";
    if (kind == 2) return next(2) == 0 ? "true" : "null";
    // Of the container kinds 3 to 5, only 4 is an object.
    const bool object = kind % 2 == 0;
    std::string out = object ? "{" : "[";
    for (auto count = next(8); count > 0; --count) {
      // A length of 1 means only the opening delimiter has been written, so the first element gets
      // no comma.
      if (out.size() > 1) out += next(2) == 0 ? "," : ",\n    ";
      // Up to seven members share five names, so objects with repeated keys occur as well.
      if (object) out += "\"k" + std::to_string(next(5)) + "\": ";
      out += value(depth + 1);
    }
    return out + (object ? "}" : "]");
  };
  const std::function<void(std::string_view, const json::Span&, int&)> check = [&](std::string_view text,
                                                                                   const json::Span& span, int& seen) {
    const char c = text[span.begin];
    if (c == '{' || c == '[') {
      ++seen;
      // A scan error becomes 0, which cannot be the end of a container, so it fails the comparison
      // instead of stopping the test.
      EXPECT_EQ(scan_json_value(text, span.begin).value_or(0), span.end) << text.substr(span.begin, 80);
    }
    for (const auto& child : span.children) check(text, child, seen);
  };
  int seen = 0;
  for (int doc = 0; doc < 300; ++doc) {
    const std::string text = "{\"root\": [" + value(0) + ", " + value(0) + "]}";
    json::Span spans;
    ASSERT_TRUE(json::parse(text, spans, kClientJsonParseOptions).has_value()) << text;
    check(text, spans, seen);
  }
  // Guards against a check that visits too little to prove anything. The fixed wrapper gives one
  // object and one array in each of 300 documents, 600 in all, so exceeding 1000 takes generated
  // containers too.
  EXPECT_GT(seen, 1000);
}

TEST(JsonEditor, RenderingAndLiterals) {
  // The member values are JSON text already and are written as they stand; only the names get
  // quotation marks added.
  const std::vector<JsonMemberText> members = {{"transport", "\"streamable-http\""}, {"url", "\"https://x/mcp\""}};
  EXPECT_EQ(render_json_object(members).value(), R"({"transport":"streamable-http","url":"https://x/mcp"})");
  EXPECT_EQ(render_json_object({}).value(), "{}");
  EXPECT_EQ(json_string_literal("q\"b\\\b\f\n\r\t\x01\x1f/é").value(), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/é\"");
  // The byte 0xFF never occurs in UTF-8, so the result is an error, not a replacement character.
  EXPECT_FALSE(json_string_literal("\xff").has_value());
}

// A CR LF pair, a lone CR and a lone LF each count as one line break. An existing pair therefore
// does not grow when the target is CR LF, and the five breaks in mixed stay five.
TEST(JsonEditor, NormalizeNewlines) {
  const std::string mixed = "a\r\nb\rc\nd\r\n\r\n";
  EXPECT_EQ(normalize_newlines(mixed, "\n"), "a\nb\nc\nd\n\n");
  EXPECT_EQ(normalize_newlines(mixed, "\r\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
  EXPECT_EQ(normalize_newlines("\r", "\r\n"), "\r\n");
}

TEST(JsonEditor, ReaderErrorBecomesInvalidConfig) {
  auto parsed = json::parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(parsed.has_value());
  const ClientConfigError error = json_config_error("/h/.claude.json", "{\n  \"a\": tru\n}", parsed.error());
  EXPECT_EQ(error.kind, ClientConfigError::Kind::InvalidConfig);
  EXPECT_EQ(error.to_string(), "invalid client config /h/.claude.json: " + parsed.error().to_string());
  EXPECT_NE(error.reason.find(" at line 2 column "), std::string::npos) << error.reason;
  // With zeros for the position, the reason is the bare message without an "at line" part.
  EXPECT_EQ(json_config_error("/p", "", json::ParseError{"no position", 0, 0}).reason, "no position");
}

TEST(JsonEditor, LoneSurrogatesOfCodingToolFilesAreAcceptedAndKept) {
  // Node writes a string cut inside a surrogate pair as an escaped lone
  // surrogate; the coding tools read it, so the editor must too.
  const std::string text = R"({"history":["cut \ud83d", "\udc00 and \ud83d\u0041"],"mcpServers":{}})";
  EXPECT_FALSE(json::parse(text)) << "the product's own records stay strict";
  auto parsed = json::parse(text, kClientJsonParseOptions);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The parsed value holds U+FFFD in place of the lone surrogate, so writing that value back would
  // lose the user's text. This is why the edit below works on the bytes.
  EXPECT_EQ((*parsed->find("history")).as_array()[0].as_string(), "cut \xef\xbf\xbd");
  EXPECT_EQ((*parsed->find("history")).as_array()[1].as_string(),
            "\xef\xbf\xbd and \xef\xbf\xbd"
            "A");
  // A complete pair still decodes to its single character under the lenient options.
  EXPECT_EQ(json::parse_string_literal(R"("\ud83d\ude00")", kClientJsonParseOptions), "\xf0\x9f\x98\x80");
  std::string edited = text;
  auto servers = locate_json_object(edited, std::vector<std::string>{"mcpServers"});
  ASSERT_TRUE(servers);
  ASSERT_TRUE(set_json_member(edited, *servers, "quill-mesh", "{}"));
  EXPECT_EQ(edited, R"({"history":["cut \ud83d", "\udc00 and \ud83d\u0041"],"mcpServers":{"quill-mesh":{}}})");
}

// Reading one object of a file must give what the whole strict reader gives
// for that path: the same value, the same absence, the same error.
TEST(JsonEditor, ObjectReadAloneAgreesWithTheWholeReader) {
  // The reference answer, with three outcomes: an "error: " text, nothing if the root or a path
  // component is missing or no object, or the object as compact JSON. Compact JSON of an object
  // starts with a brace, so it cannot be mistaken for the error prefix.
  const auto walk = [](const std::string& text, const Path& path) -> std::optional<std::string> {
    auto root = json::parse(text, kClientJsonParseOptions);
    if (!root) return "error: " + root.error().to_string();
    const json::Value* node = &*root;
    if (!node->is_object()) return std::nullopt;
    for (const std::string& key : path) {
      node = node->find(key);
      if (node == nullptr || !node->is_object()) return std::nullopt;
    }
    return json::write_compact(*node);
  };
  struct Case {
    const char* text;
    Path path;
  };
  // If a name repeats, the last value decides even when it is no object: an mcpServers object
  // followed by an mcpServers array counts as absent. A fault after the wanted object, such as the
  // "tru" behind "projects", still fails the whole read.
  const Case cases[] = {
      {R"({"mcpServers":{"a":{"url":"u"}}})", {"mcpServers"}},
      {R"({"mcpServers":{"a":1},"x":[1,{"mcpServers":2}],"mcpServers":{"b":{"url":"v"}}})", {"mcpServers"}},
      {R"({"mcpServers":{"a":1},"mcpServers":[]})", {"mcpServers"}},
      {R"({"mcp":{"servers":"text"}})", {"mcp", "servers"}},
      {R"({"mcp":{}})", {"mcp", "servers"}},
      {R"([{"mcpServers":{}}])", {"mcpServers"}},
      {R"({"a":{"b":{"c":{"d":"\ud83d"}}}})", {"a", "b"}},
      {"  {\"k\\u0061y\": {\"z\": null}}  ", {"kay"}},
      {R"({"projects":{"/p":{"mcpServers":{}}}, "broken": tru})", {"projects"}},
      {"\xEF\xBB\xBF{}", {}},
      {R"({"a":{"a":1,"a":2}})", {"a"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> expected = walk(c.text, c.path);
    auto alone = read_json_object("/h/f.json", c.text, c.path);
    if (expected && expected->starts_with("error: ")) {
      ASSERT_FALSE(alone);
      EXPECT_EQ(
          alone.error().to_string(),
          json_config_error("/h/f.json", c.text, json::parse(c.text, kClientJsonParseOptions).error()).to_string());
      continue;
    }
    ASSERT_TRUE(alone) << alone.error().to_string();
    // Absence is a successful result with an empty optional, distinct from an error.
    ASSERT_EQ(alone->has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(json::write_compact(**alone), *expected);
    }
  }
}

// The one-walk readers find what the level-by-level ones find.
TEST(JsonEditor, OneWalkReadersAgreeWithTheLevelByLevelOnes) {
  const std::vector<std::string> texts = {
      R"({"mcpServers":{"a":{"url":"u"}},"projects":{"/p":{"mcpServers":{"x":1}}}})",
      // Repeated names: the first place, the last value, at every level.
      R"({"projects":{"/a":{"mcpServers":{"one":1},"mcpServers":{"two":2}},"/b":[],"/a":{"h":[{"mcpServers":{}}]}},)"
      R"("mcpServers":[],"mcpServers":{"z":{}}})",
      // Keys with escapes, values of every kind, white space everywhere.
      "\n { \"proj\\u0065cts\" : { \"/p\\\"q\" : { \"mcp\\u0053ervers\" : { } , \"n\" : -1.5e3 } ,"
      " \"/r\" : \"text with } and {\" , \"/s\" : { } } , \"t\" : true , \"mcpServers\" : null } \r\n\t",
      R"({"projects":{}})",
      R"({"projects":{"/a":{"mcpServers":{"x":1}}},"projects":{"/b":{}},"projects":{"/c":{"mcpServers":{}}}})",
      R"({"projects":{"/a":{"mcpServers":{"x":1}}},"projects":[]})",
      R"({"projects":"none","mcpServers":{"deep":{"mcpServers":{"x":1}}}})",
      R"({})",
      R"([{"projects":{}}])",
  };
  // The order matters: the second path must stay {"projects"}, because the test picks that result
  // by its index below. The empty path asks for the root.
  const std::vector<Path> paths = {{"mcpServers"}, {"projects"}, {}, {"mcpServers", "deep"}, {"absent"}};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The comparison covers only text that the strict reader accepts, so a mistake in a sample
    // shows up here and not as a disagreement between the walks.
    ASSERT_TRUE(json::validate(text, kClientJsonParseOptions));
    auto together = find_json_objects(text, paths);
    ASSERT_TRUE(together) << together.error();
    ASSERT_EQ(together->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto alone = find_json_object(text, paths[i]);
      ASSERT_TRUE(alone) << alone.error();
      EXPECT_EQ((*together)[i], *alone) << "path " << i;
    }
    const std::optional<JsonSpan>& projects = (*together)[1];
    // The walk that takes the projects in passing finds the same objects,
    // the same projects and the same members of them.
    auto passing = find_json_objects_with_members(text, paths, "projects", "mcpServers");
    ASSERT_TRUE(passing) << passing.error();
    EXPECT_EQ(passing->objects, *together);
    EXPECT_EQ(passing->outer, projects);
    // Without a projects object there is no span to scan, and the combined walk has to report no
    // members either.
    if (!projects) {
      EXPECT_TRUE(passing->outer_members.empty());
      continue;
    }
    auto kept = scan_json_members_kept(text, *projects);
    auto walked = scan_json_members_kept_with_inner(text, *projects, "mcpServers");
    ASSERT_TRUE(kept && walked);
    ASSERT_EQ(passing->outer_members.size(), walked->size());
    for (std::size_t i = 0; i < walked->size(); ++i) {
      EXPECT_EQ(passing->outer_members[i].member.key, (*walked)[i].member.key);
      EXPECT_EQ(passing->outer_members[i].member.value_start, (*walked)[i].member.value_start);
      EXPECT_EQ(passing->outer_members[i].member.value_end, (*walked)[i].member.value_end);
      EXPECT_EQ(passing->outer_members[i].inner, (*walked)[i].inner);
    }
    ASSERT_EQ(walked->size(), kept->size());
    for (std::size_t i = 0; i < kept->size(); ++i) {
      const JsonMember& expected = (*kept)[i];
      const JsonMemberWithInner& got = (*walked)[i];
      EXPECT_EQ(got.member.key, expected.key);
      EXPECT_EQ(got.member.key_start, expected.key_start);
      EXPECT_EQ(got.member.value_start, expected.value_start);
      EXPECT_EQ(got.member.value_end, expected.value_end);
      // Stays empty for a value that is no object, as the member lookup needs an object's span. It
      // also stays empty for "/a" in the second text: the last "/a" is the one kept, and its only
      // mcpServers lies deeper, inside an array.
      std::optional<JsonMemberSpan> inner;
      if (text[expected.value_start] == '{') {
        auto found = find_json_member(text, JsonSpan{expected.value_start, expected.value_end}, "mcpServers");
        ASSERT_TRUE(found) << found.error();
        inner = *found;
      }
      EXPECT_EQ(got.inner, inner) << expected.key;
    }
  }
}

// A repeated name keeps its first place but takes its last value, so the five members here reduce
// to b with {"y":2}, a with 4 and c with 3, in that order.
TEST(JsonEditor, KeptMembersFollowTheReadersDuplicateRule) {
  const std::string text = R"({"b":1,"a":{"x":1},"b":{"y":2},"c":3,"a":4})";
  auto root = locate_json_object(text, Path{});
  ASSERT_TRUE(root);
  auto kept = scan_json_members_kept(text, *root);
  ASSERT_TRUE(kept);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // The sizes must agree before the loop, which indexes kept by the position in the parsed object.
  ASSERT_EQ(kept->size(), parsed->as_object().size());
  std::size_t i = 0;
  for (const auto& [key, value] : parsed->as_object()) {
    EXPECT_EQ((*kept)[i].key, key);
    // The raw text can be compared with compact output only because the sample's values contain no
    // white space.
    EXPECT_EQ(text.substr((*kept)[i].value_start, (*kept)[i].value_end - (*kept)[i].value_start),
              json::write_compact(value));
    ++i;
  }
}

}  // namespace
}  // namespace qm
