#include "core/clients/edit/format_verify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
