/*
 * Pins how one header of a TOML MCP entry is set, replaced, cleared and read in its inline, dotted
 * and sub-table forms. The planning tests write a file into the sandbox, call the planner and
 * compare the planned text, so a stray change to spacing, comments or line ends fails them.
 * Changes gather in the fixture's plan, and a later call on the same path starts from the planned
 * text, not from the disk. Codex entries use http_headers and Grok entries use headers. The read
 * tests pass text straight to read_toml_entry_headers and touch no files.
 */
#include "core/clients/toml_headers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

constexpr std::string_view kHeader = "[mcp_servers.quill-mesh]";

// Keeps the path of the last edit, so that after() and direct calls of the planner work on the
// same file.
class TomlHeaderPlan : public qm::testing::SandboxTest {
 protected:
  // Writes `text` as the config file and plans one header edit.
  ClientConfigResult<void> edit(ClientKind kind, const std::string& text, std::string_view name,
                                std::optional<std::string_view> value, bool secret = false) {
    // This write changes the disk alone. Once the plan holds a change for the path, the planner
    // goes on from the planned text, so a test that wants its new text to be read must reset the
    // plan first, unless it is still empty.
    path = sandbox.write("home/.codex/config.toml", text);
    return plan_toml_entry_header(plan, kind, path, kHeader, name, value, secret);
  }
  // The planned content of the file (the disk content when nothing is planned).
  std::string after() {
    auto text = current_or_planned_text(plan.changes, path);
    // The outer test covers a failed read and the inner one a file that does not exist; both come
    // out as "<absent>".
    return text && *text ? **text : "<absent>";
  }
  ConfigPlan plan;
  std::string path;
};

TEST_F(TomlHeaderPlan, CodexWritesAFirstHeaderAsAnInlineTablePrivately) {
  const std::string text =
      "model = \"o3\"\n\n[mcp_servers.quill-mesh]\nurl = \"https://q.example/mcp\"\n\n[other]\nx = 1\n";
  ASSERT_TRUE(edit(ClientKind::Codex, text, "Authorization", "Bearer t0k", true));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "write secret-bearing configuration");
  EXPECT_TRUE(plan.changes[0].is_private);
  // The entry's table reaches up to [other], blank line included, so the new line lands after that
  // blank line and directly before the next header.
  EXPECT_EQ(after(),
            "model = \"o3\"\n\n[mcp_servers.quill-mesh]\nurl = \"https://q.example/mcp\"\n\n"
            "http_headers = { \"Authorization\" = \"Bearer t0k\" }\n[other]\nx = 1\n");
}

TEST_F(TomlHeaderPlan, CodexInsertsInsideTheManagedBlockWithCrlf) {
  const std::string text =
      "# mine\r\n# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"u\"\nenabled = true\n"
      "# <<< quill-mesh devkit (managed) <<<\n";
  ASSERT_TRUE(edit(ClientKind::Codex, text, "X-Quillmesh-Workspace", "acme"));
  EXPECT_EQ(plan.changes[0].label, "set workspace header");
  EXPECT_FALSE(plan.changes[0].is_private);
  // The new line goes in before the closing marker and so stays part of the managed block. It ends
  // in LF although the first line of the file ends in CRLF.
  EXPECT_EQ(after(),
            "# mine\r\n# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"u\"\nenabled = true\n"
            "http_headers = { \"X-Quillmesh-Workspace\" = \"acme\" }\n# <<< quill-mesh devkit (managed) <<<\n");
}

TEST_F(TomlHeaderPlan, AnAuthorizationSetIsSecretEvenUnflagged) {
  // The secret argument keeps its default of false here, so it is the Authorization name that
  // makes the change private.
  ASSERT_TRUE(edit(ClientKind::Codex, "[mcp_servers.quill-mesh]\nurl = \"u\"\n", "Authorization", "Bearer x"));
  EXPECT_EQ(plan.changes[0].label, "write secret-bearing configuration");
  EXPECT_TRUE(plan.changes[0].is_private);
}

TEST_F(TomlHeaderPlan, GrokCreatesASubTableAfterTheEntry) {
  const std::string text = "[mcp_servers.quill-mesh]\r\nurl = \"u\"\r\n[ui]\r\ntheme = \"dark\"\r\n";
  ASSERT_TRUE(edit(ClientKind::Grok, text, "X-Quillmesh-Workspace", "acme"));
  EXPECT_EQ(plan.changes[0].label, "set workspace header");
  // The file uses CRLF, so the added blank line, the table header and the pair all get CRLF. [ui]
  // follows at once, with no blank line added after the sub-table.
  EXPECT_EQ(after(),
            "[mcp_servers.quill-mesh]\r\nurl = \"u\"\r\n\r\n[mcp_servers.quill-mesh.headers]\r\n"
            "\"X-Quillmesh-Workspace\" = \"acme\"\r\n[ui]\r\ntheme = \"dark\"\r\n");
  // A second header goes into the new sub-table, after its last entry.
  ASSERT_TRUE(plan_toml_entry_header(plan, ClientKind::Grok, path, kHeader, "Authorization", "Bearer b", true));
  EXPECT_EQ(after(),
            "[mcp_servers.quill-mesh]\r\nurl = \"u\"\r\n\r\n[mcp_servers.quill-mesh.headers]\r\n"
            "\"X-Quillmesh-Workspace\" = \"acme\"\r\n\"Authorization\" = \"Bearer b\"\r\n[ui]\r\ntheme = \"dark\"\r\n");
  // The change that was first planned as a workspace header is private once the secret header
  // joins it.
  EXPECT_TRUE(plan.changes[0].is_private);
}

TEST_F(TomlHeaderPlan, GrokWithoutFinalNewlineGetsOneEmptyLine) {
  ASSERT_TRUE(edit(ClientKind::Grok, "[mcp_servers.quill-mesh]\nurl = \"u\"", "X-A", "1"));
  // Two line feeds come before the sub-table: one ends the url line, the other makes the empty
  // line.
  EXPECT_EQ(after(), "[mcp_servers.quill-mesh]\nurl = \"u\"\n\n[mcp_servers.quill-mesh.headers]\n\"X-A\" = \"1\"\n");
}

TEST_F(TomlHeaderPlan, GrokAppendsToAnExistingInlineTable) {
  // An inline table that is already there decides the form, so Grok gets no sub-table. The tight
  // braces and the comment stay as they were.
  ASSERT_TRUE(edit(ClientKind::Grok, "[mcp_servers.quill-mesh]\nheaders = {\"A\" = \"1\"}  # keep\n", "B", "2"));
  EXPECT_EQ(after(), "[mcp_servers.quill-mesh]\nheaders = {\"A\" = \"1\", \"B\" = \"2\"}  # keep\n");
}

TEST_F(TomlHeaderPlan, InlineEditsChangeOnlyTheirCharacters) {
  struct Case {
    const char* name;
    const char* line;
    const char* header;
    std::optional<std::string_view> value;
    const char* expected;  // the http_headers line afterwards; "" when it is removed
  };
  // In the blank case the new pair brings one space on each side and the two spaces already there
  // remain, which gives three before the closing brace. When one of two entries is cleared,
  // exactly one comma goes with it.
  const Case cases[] = {
      {"replace", "http_headers = { \"A\" = \"1\",  \"B\"='2' }", "B", "3",
       "http_headers = { \"A\" = \"1\",  \"B\"=\"3\" }"},
      {"add to empty", "http_headers = {}", "A", "1", "http_headers = { \"A\" = \"1\" }"},
      {"add to blank", "http_headers = {  }", "A", "1", "http_headers = { \"A\" = \"1\"   }"},
      {"clear first of two", "http_headers = { \"A\" = \"1\", \"B\" = \"2\" }", "A", std::nullopt,
       "http_headers = { \"B\" = \"2\" }"},
      {"clear last of two", "http_headers = { \"A\" = \"1\", \"B\" = \"2\" }", "B", std::nullopt,
       "http_headers = { \"A\" = \"1\" }"},
      {"clear only", "http_headers = { \"A\" = \"1\" }", "A", std::nullopt, ""},
      {"other case is another header", "http_headers = { \"a\" = \"1\" }", "A", "2",
       "http_headers = { \"a\" = \"1\", \"A\" = \"2\" }"},
      {"escaped value", "http_headers = { \"A\" = \"1\" }", "A", "q\"\\", "http_headers = { \"A\" = \"q\\\"\\\\\" }"},
      // A bare name is a key as a quoted one is: read, replaced and cleared in place.
      {"replace a bare name", "http_headers = { Authorization = \"Bearer a\", X-Mine = \"1\" }", "Authorization",
       "Bearer b", "http_headers = { Authorization = \"Bearer b\", X-Mine = \"1\" }"},
      {"clear a bare name", "http_headers = { A = \"1\", B = \"2\" }", "A", std::nullopt,
       "http_headers = { B = \"2\" }"},
      {"add beside a bare name", "http_headers = { A = \"1\" }", "B", "2",
       "http_headers = { A = \"1\", \"B\" = \"2\" }"},
  };
  for (const Case& c : cases) {
    // Without the reset the planner would go on from the text planned by the previous case instead
    // of the file written for this one.
    plan = {};
    const std::string text = std::string("[mcp_servers.quill-mesh]\nurl = \"u\"\n") + c.line + "\nenabled = true\n";
    ASSERT_TRUE(edit(ClientKind::Codex, text, c.header, c.value)) << c.name;
    // An empty expectation means that the line is gone together with its line feed, so no empty
    // line may remain.
    const std::string expected_line = *c.expected ? std::string(c.expected) + "\n" : "";
    EXPECT_EQ(after(), "[mcp_servers.quill-mesh]\nurl = \"u\"\n" + expected_line + "enabled = true\n") << c.name;
  }
}

TEST_F(TomlHeaderPlan, SubTableValueIsReplacedAndItsCommentKept) {
  const std::string text =
      "[mcp_servers.quill-mesh]\nurl = \"u\"\n\n[mcp_servers.quill-mesh.headers]\nAuthorization = \"old\"   # token\n"
      "'X-Quillmesh-Workspace' = \"w\"\n\n[next]\n";
  // Just the text between the equals sign and the comment is replaced: the bare name and the three
  // spaces before the comment stay.
  ASSERT_TRUE(edit(ClientKind::Grok, text, "Authorization", "new", true));
  EXPECT_EQ(
      after(),
      "[mcp_servers.quill-mesh]\nurl = \"u\"\n\n[mcp_servers.quill-mesh.headers]\nAuthorization = \"new\"   # token\n"
      "'X-Quillmesh-Workspace' = \"w\"\n\n[next]\n");
  // The name is passed without quotes and still finds the line that spells it in single quotes,
  // because names are compared after decoding.
  ASSERT_TRUE(
      plan_toml_entry_header(plan, ClientKind::Grok, path, kHeader, "X-Quillmesh-Workspace", std::nullopt, false));
  EXPECT_EQ(
      after(),
      "[mcp_servers.quill-mesh]\nurl = \"u\"\n\n[mcp_servers.quill-mesh.headers]\nAuthorization = \"new\"   # token\n"
      "\n[next]\n");
  // A new sub-table entry lands after the last entry; the blank line stays after it.
  ASSERT_TRUE(plan_toml_entry_header(plan, ClientKind::Grok, path, kHeader, "X-B", "b", false));
  EXPECT_EQ(
      after(),
      "[mcp_servers.quill-mesh]\nurl = \"u\"\n\n[mcp_servers.quill-mesh.headers]\nAuthorization = \"new\"   # token\n"
      "\"X-B\" = \"b\"\n\n[next]\n");
}

TEST_F(TomlHeaderPlan, DottedKeysAreClearedButNotSet) {
  const std::string text = "[mcp_servers.quill-mesh]\nhttp_headers.A = \"1\"\nhttp_headers . \"B\" = \"2\"\n";
  // The spaces around the dot do not matter: the second line is read as header B and removed
  // whole, while A stays.
  ASSERT_TRUE(edit(ClientKind::Codex, text, "B", std::nullopt));
  EXPECT_EQ(after(), "[mcp_servers.quill-mesh]\nhttp_headers.A = \"1\"\n");
  // A is still a dotted key in the planned text, so setting it is refused even though it exists
  // and just its value would change.
  const auto set = plan_toml_entry_header(plan, ClientKind::Codex, path, kHeader, "A", "x", false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().reason, "http_headers uses dotted keys; edit the header by hand");
}

TEST_F(TomlHeaderPlan, RefusalsLeaveThePlanEmpty) {
  struct Case {
    const char* name;
    std::string text;
    ClientKind kind;
    std::optional<std::string_view> value;
    const char* reason;
  };
  // Clearing is refused like setting when the header table cannot be read in full: the dotted
  // inline name fails the call although the header to clear is A. The index 8 in the last case
  // counts from the start of its line, where the text up to and including the opening quote takes
  // bytes 0 to 7.
  const Case cases[] = {
      {"no table", "[mcp_servers.other]\nurl = \"u\"\n", ClientKind::Codex, "v", "Quillmesh MCP table does not exist"},
      {"inline and sub-table",
       "[mcp_servers.quill-mesh]\nhttp_headers = { \"A\" = \"1\" }\n[mcp_servers.quill-mesh.http_headers]\nB = \"2\"\n",
       ClientKind::Codex, std::nullopt, "http_headers is defined more than once for this MCP entry"},
      {"two sub-tables",
       "[mcp_servers.quill-mesh]\n[mcp_servers.quill-mesh.headers]\n[mcp_servers.quill-mesh.headers]\n",
       ClientKind::Grok, "v", "headers is defined more than once for this MCP entry"},
      {"inline and dotted", "[mcp_servers.quill-mesh]\nheaders = {}\nheaders.A = \"1\"\n", ClientKind::Grok, "v",
       "headers is defined more than once for this MCP entry"},
      {"dotted inline name", "[mcp_servers.quill-mesh]\nhttp_headers = { a.b = \"1\" }\n", ClientKind::Codex,
       std::nullopt, "http_headers has a header name this tool cannot read"},
      {"not an inline table", "[mcp_servers.quill-mesh]\nhttp_headers = \"x\"\n", ClientKind::Codex, "v",
       "http_headers is not an inline table"},
      {"open string", "[mcp_servers.quill-mesh]\nhttp_headers = { \"A = 1 }\n", ClientKind::Codex, "v",
       "unterminated string in http_headers"},
      {"entry without equals", "[mcp_servers.quill-mesh]\nhttp_headers = { \"A\" }\n", ClientKind::Codex, "v",
       "invalid http_headers entry"},
      {"unsupported value", "[mcp_servers.quill-mesh]\nhttp_headers = { \"A\" = [1] }\n", ClientKind::Codex, "v",
       "unsupported http_headers value"},
      {"sub-table line", "[mcp_servers.quill-mesh]\n[mcp_servers.quill-mesh.headers]\nnot a pair\n", ClientKind::Grok,
       "v", "headers has an entry this tool cannot edit"},
      {"bad utf-8", "[mcp_servers.quill-mesh]\nnote = \"\xff\"\n", ClientKind::Codex, "v",
       "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const Case& c : cases) {
    plan = {};
    const auto result = edit(c.kind, c.text, "A", c.value);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, ClientConfigError::Kind::InvalidConfig) << c.name;
    EXPECT_EQ(result.error().reason, c.reason) << c.name;
    // The plan was empty before the call, so anything in it now would have been added ahead of the
    // refusal.
    EXPECT_TRUE(plan.empty()) << c.name;
    // The readers refuse the same files with the same texts.
    if (std::string_view(c.name) != "no table") {
      // For a file without the entry the reader returns an empty optional and no error, which is
      // why the first case is kept out of this check.
      const auto read = read_toml_entry_headers(c.text, kHeader, c.kind);
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.reason) << c.name;
    }
  }
  plan = {};
  // The path is set directly because edit would create the file.
  path = sandbox.path("home/missing.toml");
  const auto missing = plan_toml_entry_header(plan, ClientKind::Codex, path, kHeader, "A", "v", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invalid client config " + path + ": file does not exist");
}

TEST_F(TomlHeaderPlan, ClearingAHeaderThatIsNowherePlansNothing) {
  // No reset is needed between these calls: each leaves the plan empty, so the next one reads the
  // file that was just written.
  ASSERT_TRUE(edit(ClientKind::Codex, "[mcp_servers.quill-mesh]\nurl = \"u\"\n", "Authorization", std::nullopt));
  ASSERT_TRUE(edit(ClientKind::Grok, "[mcp_servers.quill-mesh]\nurl = \"u\"\n", "Authorization", std::nullopt));
  ASSERT_TRUE(
      edit(ClientKind::Codex, "[mcp_servers.quill-mesh]\nhttp_headers = { \"B\" = \"1\" }\n", "A", std::nullopt));
  EXPECT_TRUE(plan.empty());
}

TEST_F(TomlHeaderPlan, MultiLineValuesAreNeverReadAsTablesOrKeys) {
  // A line of a multi-line array that looks like a header, and lines of a
  // multi-line string that look like a header table or a header key, are
  // values: the new header goes after the whole statement.
  const std::string text =
      "[mcp_servers.quill-mesh]\nurl = \"u\"\nargs = [\n  [\"a\"]\n]\nnote = "
      "\"\"\"\n[mcp_servers.quill-mesh.http_headers]\n"
      "http_headers = { \"A\" = \"b\" }\n\"\"\"\n";
  ASSERT_TRUE(edit(ClientKind::Codex, text, "X-Quillmesh-Workspace", "w"));
  EXPECT_EQ(after(), text + "http_headers = { \"X-Quillmesh-Workspace\" = \"w\" }\n");
}

TEST(TomlHeaderRead, ReadsEachFormAndKeepsValueTypes) {
  // A is given twice. The later value wins but the entry keeps its first place, so three entries
  // remain with A in front.
  const auto inline_map = read_toml_entry_headers(
      "[mcp_servers.quill-mesh]\nhttp_headers = { \"A\" = \"1\", 'B' = 2, \"A\" = \"3\", \"C\" = true }\n", kHeader,
      ClientKind::Codex);
  ASSERT_TRUE(inline_map && *inline_map) << (inline_map ? "" : inline_map.error());
  const HeaderMap& m = **inline_map;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].first, "A");
  EXPECT_EQ(m.string_value("A"), "3");
  // B holds a number, so asking for its string gives nothing, while find still returns the number
  // with its text as written.
  EXPECT_EQ(m.string_value("B"), std::nullopt);
  EXPECT_EQ(std::get<json::Number>(*m.find("B")).text, "2");
  EXPECT_EQ(std::get<bool>(*m.find("C")), true);

  const auto sub = read_toml_entry_headers(
      "[mcp_servers.quill-mesh]\nurl = \"u\"\n[mcp_servers.quill-mesh.headers]\n# note\nA = \"1\"\n\"B\" = 'x' # c\n",
      kHeader, ClientKind::Grok);
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->string_value("B"), "x");
  // The Codex entry's `headers` sub-table is not its header table.
  const auto other = read_toml_entry_headers("[mcp_servers.quill-mesh]\n[mcp_servers.quill-mesh.headers]\nA = \"1\"\n",
                                             kHeader, ClientKind::Codex);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  const auto none = read_toml_entry_headers("[mcp_servers.quill-mesh]\nurl = \"u\"\n", kHeader, ClientKind::Grok);
  // The outer result succeeds and the inner one is empty: having no header table is not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A bare TOML key cannot hold a space, so the entry's own header fails to parse before the text
  // is searched.
  const auto bad = read_toml_entry_headers("x = 1\n", "[mcp_servers.quill mesh]", ClientKind::Grok);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Quillmesh MCP table header cannot be parsed");
}

}  // namespace
}  // namespace qm
