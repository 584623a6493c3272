#include "core/clients/edit/format_verify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

std::string refusal_reason(const std::optional<std::string>& before, const std::string& after) {
  const auto refused = toml_edit_refusal("/h/config.toml", before, after);
  return refused ? refused->reason : std::string("<accepted>");
}

TEST(TomlEditRefusal, PositionsAreTheUsersWhereTheEditKeptTheText) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    std::string reason;
  };
  const Case cases[] = {
      // A fault in the lines the edit kept, after an inserted line: the
      // user's own line number.
      {"kept line after an insertion", "a = 1\n[t]\nb = 2\n", "a = 1\nt.b = 0\n[t]\nb = 2\n",
       "the planned edit would corrupt the configuration (line 2, column 1: Error while parsing table header: "
       "cannot redefine existing table 't'); no file was changed"},
      // A fault in the added text, with the user's line that defines the table.
      {"added table", "[t]\nx = 1\n", "[t]\nx = 1\n\n[t]\ny = 2\n",
       "the planned edit would corrupt the configuration (line 1 of the file already defines [t], which the edit "
       "would define again: Error while parsing table header: cannot redefine existing table 't'); no file was "
       "changed"},
      {"added header of a table that dotted keys define", "model = 1\ns.k = 1\n", "model = 1\ns.k = 1\n[s]\nk = 2\n",
       "the planned edit would corrupt the configuration (line 2 of the file already defines [s], which the edit "
       "would define again: Error while parsing table header: cannot redefine existing table 's'); no file was "
       "changed"},
      // The entry spelled as an inline table of its parent: the user's line,
      // never the planned text's line past the end of the two-line file.
      {"added table of an entry that an inline table defines", "[mcp_servers]\nq = { url = \"u\" }\n",
       "[mcp_servers]\nq = { url = \"u\" }\n\n# >>> managed\n[mcp_servers.q]\nurl = \"v\"\nenabled = true\n",
       "the planned edit would corrupt the configuration (line 2 of the file already defines [mcp_servers.q], which "
       "the edit would define again: Error while parsing table header: cannot redefine existing table "
       "'mcp_servers.q'); no file was changed"},
      // A fault in added text that no line of the user's defines: where in the
      // file the added text goes.
      {"added broken value", "[a]\nx = 1\n", "[a]\nx = 1\ny = \n",
       "the planned edit would corrupt the configuration (in the text the edit writes after line 2 of the file: "
       "Error while parsing key-value pair: expected value, saw '\\n'); no file was changed"},
      // A file that was broken already is refused with its own fault.
      {"broken before", "a = 1\nb = \n", "x = 0\na = 1\nb = \n",
       "the file does not parse as TOML (line 2, column 5: Error while parsing key-value pair: expected value, "
       "saw '\\n'); no file was changed"},
      {"new file", std::nullopt, "a = \n",
       "the planned edit would corrupt the configuration (line 1, column 5: Error while parsing key-value pair: "
       "expected value, saw '\\n'); no file was changed"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_reason(c.before, c.after), c.reason) << c.name;
}

// A table header whose key starts with a byte no key can start with never
// reaches the parser, whose own check of that byte is an assertion: the
// text is refused with its position, or with an earlier fault of the text
// before it, as the parser reports that.
TEST(TomlDocumentFailure, HeadersThatNoKeyCanStartAreRefusedWithoutTheParser) {
  struct Case {
    const char* text;
    std::size_t line;
    std::size_t column;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"[[[", 1, 3, "expected bare key starting character or string delimiter, saw '['"},
      {"a = 1\n[!]\n", 2, 2, "expected bare key starting character or string delimiter, saw '!'"},
      {"[ =x]\n", 1, 3, "expected bare key starting character or string delimiter, saw '='"},
      {"[mcp]\nx = 1\n[\n", 3, 2, "expected bare key starting character or string delimiter, saw byte 0x0A"},
      {"[\r\n", 1, 2, "expected bare key starting character or string delimiter, saw byte 0x0D"},
      {"\xEF\xBB\xBF[.a]\n", 1, 3, "expected bare key starting character or string delimiter, saw '.'"},
      {"[\xC3\xA9]\n", 1, 2, "expected bare key starting character or string delimiter, saw byte 0xC3"},
      // The text before the header fails first: the parser's own words.
      {"a = \n[!]\n", 1, 5, "Error while parsing key-value pair: expected value"},
  };
  for (const Case& c : cases) {
    const auto failure = toml_document_failure(c.text);
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->line, c.line) << c.text;
    EXPECT_EQ(failure->column, c.column) << c.text;
    EXPECT_TRUE(failure->message.starts_with(c.message)) << c.text << ": " << failure->message;
    EXPECT_TRUE(toml_parse_failure(c.text)) << c.text;
    EXPECT_FALSE(toml_document_value(c.text, std::vector<std::string>{"a"})) << c.text;
  }
  // Headers that are keys, and brackets that are no header, pass.
  for (const char* text : {"[a]\n[[b]]\n[ \"c d\" ]\n['e']\n[f . g]\n", "x = [\n  [+1, 2],\n  [{a = 1}],\n]\n",
                           "s = \"\"\"\n[!]\n\"\"\"\n"}) {
    EXPECT_FALSE(toml_document_failure(text)) << text;
  }
}

// The entry is found in every spelling TOML allows, as a JSON value.
TEST(TomlDocumentValue, ReadsEverySpellingOfATable) {
  const std::vector<std::string> keys{"mcp_servers", "quill-mesh"};
  // Members come in key order.
  const std::string want = R"({"http_headers":{"Authorization":"Bearer x"},"url":"u"})";
  for (const char* text :
       {"[mcp_servers.quill-mesh]\nurl = \"u\"\nhttp_headers = { Authorization = \"Bearer x\" }\n",
        "mcp_servers.quill-mesh.url = \"u\"\nmcp_servers.quill-mesh.http_headers.Authorization = \"Bearer x\"\n",
        "[mcp_servers]\nquill-mesh = { url = \"u\", http_headers = { \"Authorization\" = \"Bearer x\" } }\n",
        "mcp_servers = { \"quill-mesh\" = { url = 'u', http_headers.Authorization = \"Bearer x\" } }\n"}) {
    const auto value = toml_document_value(text, keys);
    ASSERT_TRUE(value) << text << value.error();
    ASSERT_TRUE(*value) << text;
    const auto parsed = json::parse(want);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::write_compact(**value), json::write_compact(*parsed)) << text;
  }
  const auto absent = toml_document_value("[mcp_servers.other]\nurl = \"u\"\n", keys);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  const auto dates = toml_document_value("d = 1979-05-27\nt = 07:32:00\nn = 2\nf = 0.5\nb = true\n", {});
  ASSERT_TRUE(dates && *dates);
  EXPECT_EQ(json::write_compact(**dates), R"({"b":true,"d":"1979-05-27","f":"0.5","n":2,"t":"07:32:00"})");
}

// What plan_verified_yaml_edit makes of `after`: "<accepted>" and the number
// of planned changes, or the refusal's reason.
std::string yaml_edit_outcome(const std::optional<std::string>& before, const std::string& after) {
  ConfigPlan plan;
  auto planned = plan_verified_yaml_edit(plan, "/h/config.yaml", before, after, "add MCP entry", false);
  if (!planned) return planned.error().reason;
  return "<accepted> " + std::to_string(plan.changes.size());
}

// yaml-cpp's own verdicts, with its messages and positions: the optimised
// program's smoke run checks the same refusal text.
TEST(YamlEditRefusal, TheParserJudgesWhatTheBlockSubsetLetsThrough) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    std::string outcome;
  };
  const Case cases[] = {
      {"valid edit", "model: x\n", "model: x\nmcp_servers:\n  q:\n    url: https://h/mcp\n", "<accepted> 1"},
      {"new file", std::nullopt, "mcp_servers:\n  q:\n    url: https://h/mcp\n", "<accepted> 1"},
      {"no change to a broken file", "model: [unclosed\n", "model: [unclosed\n", "<accepted> 1"},
      {"broken before", "model: [unclosed\n", "model: [unclosed\nmcp_servers:\n  q:\n    url: https://h/mcp\n",
       "the file does not parse as YAML (line 2, column 1: end of sequence flow not found); no file was changed"},
      {"edit that breaks the file", "model: x\n", "model: x: y\n",
       "the planned edit would corrupt the configuration (in the text the edit writes at the start of the file: "
       "illegal map value); no file was changed"},
      {"edit that leaves an unclosed map", "model: x\n", "model: {a: 1\n",
       "the planned edit would corrupt the configuration (in the text the edit writes at the start of the file: end "
       "of map flow not found); no file was changed"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_edit_outcome(c.before, c.after), c.outcome) << c.name;
  EXPECT_EQ(yaml_parse_failure("a: [1, 2\n"), "line 2, column 1: end of sequence flow not found");
  EXPECT_EQ(yaml_parse_failure("a: [1, 2]\nb: {c: d}\n"), std::nullopt);
}

}  // namespace
}  // namespace qm
