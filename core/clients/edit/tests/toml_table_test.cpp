/*
 * Checks the line-based TOML editing helpers, which work on the text itself so that comments,
 * spacing and line endings outside an edit stay as they were. The scanner decides which lines
 * begin a statement and which lie inside a multi-line string or array. Finding a table, reading a
 * key and setting a key line all have to respect that, or a value that looks like a header or key
 * would be taken for one. The tests go from splitting lines and stripping comments to finding a
 * table's span, parsing headers and strings, and replacing, removing or adding a key line.
 */
#include "core/clients/edit/toml_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view kHeader = "[mcp_servers.quill-mesh]";

std::string span_text(std::string_view text, std::optional<TableSpan> span) {
  if (!span) return "<none>";
  return std::string(text.substr(span->start, span->end - span->start));
}

TEST(TomlLines, KeepEveryEnding) {
  EXPECT_TRUE(split_lines_keep_endings("").empty());
  EXPECT_EQ(split_lines_keep_endings("a\r\nb\n\nc"), (std::vector<std::string_view>{"a\r\n", "b\n", "\n", "c"}));
  // One CRLF pair anywhere decides for "\r\n", even when the first line ends in a plain line feed.
  // A lone carriage return does not count.
  EXPECT_EQ(toml_newline("a\nb\r\n"), "\r\n");
  EXPECT_EQ(toml_newline("a\rb\n"), "\n");
}

// The cut falls right at the hash, so the space before it stays in the result. A backslash hides a
// quote in a basic string but is an ordinary character in a literal one, so 'a\' is already closed
// and the hash after it starts a comment.
TEST(TomlComment, IgnoresHashesInsideStrings) {
  EXPECT_EQ(strip_toml_comment("url = \"http://h/#x\" # c"), "url = \"http://h/#x\" ");
  EXPECT_EQ(strip_toml_comment("k = 'a#b' #c"), "k = 'a#b' ");
  EXPECT_EQ(strip_toml_comment("k = \"a\\\"#b\" # c"), "k = \"a\\\"#b\" ");
  EXPECT_EQ(strip_toml_comment("k = 'a\\' # c"), "k = 'a\\' ");
  EXPECT_EQ(strip_toml_comment("k = 1"), "k = 1");
  EXPECT_EQ(strip_toml_comment("# all"), "");
}

// The header is matched by its decoded path, not by its text, so quoted names and inner spaces
// still match, while "quill-mesh.x" in quotes is one different name. The span includes the
// header's indentation and runs up to the next header of any kind, a sub-table included, so empty
// lines before that header belong to it. In the literal string case five apostrophes in a row
// close the string, the first two being content.
TEST(TomlTableSpan, MatchesTheTableHoweverItsHeaderIsSpelled) {
  struct Case {
    const char* name;
    std::string text;
    const char* span;
  };
  const Case cases[] = {
      {"at the end without a final line feed", "a = 1\n\n[mcp_servers.quill-mesh]\nurl = \"x\"",
       "[mcp_servers.quill-mesh]\nurl = \"x\""},
      {"spaces and tabs around", "  \t[mcp_servers.quill-mesh] \t\r\nurl = 1\r\n[next]\r\n",
       "  \t[mcp_servers.quill-mesh] \t\r\nurl = 1\r\n"},
      {"followed by a comment", "[mcp_servers.quill-mesh] # mine\nurl = 1\n",
       "[mcp_servers.quill-mesh] # mine\nurl = 1\n"},
      {"space inside brackets", "[ mcp_servers.quill-mesh ]\nurl = 1\n", "[ mcp_servers.quill-mesh ]\nurl = 1\n"},
      {"quoted name", "[mcp_servers.\"quill-mesh\"]\nurl = 1\n", "[mcp_servers.\"quill-mesh\"]\nurl = 1\n"},
      {"literal quoted name", "[mcp_servers . 'quill-mesh']\n", "[mcp_servers . 'quill-mesh']\n"},
      {"another table", "[mcp_servers.\"quill-mesh.x\"]\n", "<none>"},
      {"ends before a sub-table", "[mcp_servers.quill-mesh]\nurl = 1\n\n[mcp_servers.quill-mesh.headers]\nA = \"b\"\n",
       "[mcp_servers.quill-mesh]\nurl = 1\n\n"},
      {"ends before an array of tables", "[mcp_servers.quill-mesh]\nurl = 1\n[[hooks]]\n",
       "[mcp_servers.quill-mesh]\nurl = 1\n"},
      {"ends before a header with a comment", "[mcp_servers.quill-mesh]\nurl = 1\n[features] # flags\nx = 1\n",
       "[mcp_servers.quill-mesh]\nurl = 1\n"},
      {"first copy only", "[mcp_servers.quill-mesh]\na = 1\n[mcp_servers.quill-mesh]\nb = 2\n",
       "[mcp_servers.quill-mesh]\na = 1\n"},
      // Lines inside multi-line arrays and strings are values, never headers.
      {"array line", "[mcp_servers.quill-mesh]\nargs = [\n  [\"a\"], # [x]\n]\nurl = 1\n[n]\n",
       "[mcp_servers.quill-mesh]\nargs = [\n  [\"a\"], # [x]\n]\nurl = 1\n"},
      {"basic string line", "[mcp_servers.quill-mesh]\ns = \"\"\"\n[other]\n\\\"\"\"\"\"\nurl = 1\n[n]\n",
       "[mcp_servers.quill-mesh]\ns = \"\"\"\n[other]\n\\\"\"\"\"\"\nurl = 1\n"},
      {"literal string line", "[mcp_servers.quill-mesh]\ns = '''\n[other]\n'''''\nurl = 1\n[n]\n",
       "[mcp_servers.quill-mesh]\ns = '''\n[other]\n'''''\nurl = 1\n"},
      {"header only inside a string", "notes = \"\"\"\n[mcp_servers.quill-mesh]\nurl = 1\n\"\"\"\n", "<none>"},
      {"missing", "[mcp_servers.other]\n", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(span_text(c.text, find_toml_table_span(c.text, kHeader)), c.span) << c.name;
}

// continued means that a line begins inside a value opened earlier, and continues means that the
// value is still open at the line's end. So each line's continues equals the next line's
// continued, as the two arrays below show.
TEST(TomlScanner, KnowsWhereStringsAndArraysSpanLines) {
  const std::string text =
      "a = \"\"\"x # not a comment\n"  // 0: opens a multi-line basic string
      "[t] = '''\n"                    // 1: inside it
      "\\\"\"\"\"\" # c\n"             // 2: an escaped quote, then the close after two quotes of content
      "b = ['''\n"                     // 3: an array holding a multi-line literal string
      "]''', 'x'\n"                    // 4: the string closes; the array goes on
      "] # end\n"                      // 5
      "[t] # c\n"                      // 6: a header
      "k = \"a#b\" # c\n";             // 7
  const auto lines = scan_toml_lines(text);
  // An assertion, because the checks below index the lines up to 7.
  ASSERT_EQ(lines.size(), 8u);
  const bool continued[] = {false, true, true, false, true, true, false, false};
  const bool continues[] = {true, true, false, true, true, false, false, false};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].continued, continued[i]) << i;
    EXPECT_EQ(lines[i].continues, continues[i]) << i;
  }
  // code() leaves out the line ending and a real comment, but this hash is inside the string and
  // stays.
  EXPECT_EQ(lines[0].code(), "a = \"\"\"x # not a comment");
  EXPECT_EQ(lines[2].code(), "\\\"\"\"\"\" ");
  EXPECT_EQ(lines[5].code(), "] ");
  EXPECT_EQ(toml_statement_last_line(lines, 0), 2u);
  EXPECT_EQ(toml_statement_last_line(lines, 3), 5u);
  EXPECT_TRUE(is_toml_header_line(lines[6]));
  // The line begins with "[t]" but is string content, so it is neither a header nor, below, a line
  // with a key.
  EXPECT_FALSE(is_toml_header_line(lines[1]));
  EXPECT_EQ(toml_line_key(lines[7]), (std::vector<std::string>{"k"}));
  EXPECT_EQ(toml_line_value(lines[7]), "\"a#b\"");
  EXPECT_EQ(toml_line_key(lines[1]), std::nullopt);
  const auto dotted = scan_toml_lines(" \"a.b\" . c = 1\n");
  EXPECT_EQ(toml_line_key(dotted[0]), (std::vector<std::string>{"a.b", "c"}));
  // A part is quoted only where a bare key could not hold it: the space in "a b" needs quotes, the
  // hyphen in quill-mesh does not.
  EXPECT_EQ(format_toml_table_header({"mcp_servers", "quill-mesh", "a b"}), "[mcp_servers.quill-mesh.\"a b\"]");
}

TEST(TomlTableHeader, ParsesPathsAndRefusesOtherLines) {
  using Path = std::vector<std::string>;
  EXPECT_EQ(parse_toml_table_header("[mcp_servers.quill-mesh]"), (Path{"mcp_servers", "quill-mesh"}));
  EXPECT_EQ(parse_toml_table_header("  [ mcp_servers . quill-mesh . headers ]  # c"),
            (Path{"mcp_servers", "quill-mesh", "headers"}));
  EXPECT_EQ(parse_toml_table_header("[mcp_servers.\"a.b\".'c d']"), (Path{"mcp_servers", "a.b", "c d"}));
  EXPECT_EQ(parse_toml_table_header("[\"\\u0061\"]"), (Path{"a"}));
  for (const char* bad :
       {"[[mcp_servers.x]]", "[mcp_servers.]", "[a..b]", "[a b]", "[]", "[\"open]", "a = 1", "[a] x", "[a.\"\\q\"]"})
    EXPECT_EQ(parse_toml_table_header(bad), std::nullopt) << bad;
}

// Literal strings keep their backslashes and basic strings decode them. parse_toml_key takes a
// single key, so the dotted "a.b" gives nothing.
TEST(TomlKeysAndStrings, DecodeLiteralAndBasicStrings) {
  EXPECT_EQ(parse_toml_key("quill-mesh_2"), "quill-mesh_2");
  EXPECT_EQ(parse_toml_key("'lit\\n'"), "lit\\n");
  EXPECT_EQ(parse_toml_key("\"X-Quillmesh-Workspace\""), "X-Quillmesh-Workspace");
  EXPECT_EQ(parse_toml_key(""), std::nullopt);
  EXPECT_EQ(parse_toml_key("a.b"), std::nullopt);
  EXPECT_EQ(parse_toml_key("\"bad\\q\""), std::nullopt);
  EXPECT_EQ(parse_toml_string("\"a\\tb\\u00e9\""), "a\tb\xc3\xa9");
  EXPECT_EQ(parse_toml_string("''"), "");
  EXPECT_EQ(parse_toml_string("bare"), std::unexpected(std::string("header key is not a string")));
  const auto bad = parse_toml_string("\"a\\qb\"");
  ASSERT_FALSE(bad);
  // Columns count from 1 and include the opening quote: the quote is 1, a is 2, the backslash 3
  // and the unknown q 4.
  EXPECT_EQ(bad.error(), "invalid escape at line 1 column 4");
  EXPECT_EQ(toml_quote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u0001\"");
}

TEST(TomlSetKeyLine, ReplacesRemovesOrAddsOneLine) {
  // The key is written without spaces, followed by a comment and repeated further down. Replacing
  // or removing takes the whole first line with its comment and leaves the second url line as it
  // is.
  const std::string table = "[mcp_servers.quill-mesh]\nurl=\"old\" # c\nenabled = true\nurl = \"dup\"\n";
  EXPECT_EQ(set_toml_key_line(table, "url", "url = \"new\"", "\n"),
            "[mcp_servers.quill-mesh]\nurl = \"new\"\nenabled = true\nurl = \"dup\"\n");
  EXPECT_EQ(set_toml_key_line(table, "url", std::nullopt, "\n"),
            "[mcp_servers.quill-mesh]\nenabled = true\nurl = \"dup\"\n");
  // A longer key that starts with the wanted one does not match.
  EXPECT_EQ(set_toml_key_line("[t]\nurl_2 = 1", "url", "url = 2", "\r\n"), "[t]\nurl_2 = 1\r\nurl = 2\r\n");
  EXPECT_EQ(set_toml_key_line("", "url", "url = 2", "\n"), "url = 2\n");
  EXPECT_EQ(set_toml_key_line("[t]\n", "url", std::nullopt, "\n"), "[t]\n");
  // A replaced line keeps its own ending.
  EXPECT_EQ(set_toml_key_line("[t]\r\n  url = 1\r\nx = 2\n", "url", "url = 3", "\r\n"), "[t]\r\nurl = 3\r\nx = 2\n");
  // A multi-line value goes whole; a key line inside a string is not a key.
  EXPECT_EQ(set_toml_key_line("[t]\nurl = \"\"\"\nx\n\"\"\"\nk = 1\n", "url", "url = 2", "\n"),
            "[t]\nurl = 2\nk = 1\n");
  // The url line is content of the literal string, so the key counts as absent and a new line is
  // added after the string.
  EXPECT_EQ(set_toml_key_line("[t]\ns = '''\nurl = 1\n'''\n", "url", "url = 2", "\n"),
            "[t]\ns = '''\nurl = 1\n'''\nurl = 2\n");
  EXPECT_EQ(set_toml_key_line("[t]\n\"url\" = 1\n", "url", "url = 2", "\n"), "[t]\nurl = 2\n");
}

// The managed end marker bounds the table for this function. An added line must land before it to
// stay inside the managed block, where a later refresh or removal of that block will include it.
TEST(TomlSetKeyLine, InsertsBeforeTheManagedEndMarker) {
  const std::string crlf =
      "[mcp_servers.quill-mesh]\r\nenabled = true\r\n# <<< quill-mesh devkit (managed) <<<\r\n# user text\r\n";
  EXPECT_EQ(set_toml_key_line(crlf, "url", "url = \"u\"", "\r\n"),
            "[mcp_servers.quill-mesh]\r\nenabled = true\r\nurl = \"u\"\r\n# <<< quill-mesh devkit (managed) <<<\r\n"
            "# user text\r\n");
  // The marker without a line ending: the new line takes the file's ending.
  EXPECT_EQ(set_toml_key_line("[t]\n# <<< quill-mesh devkit (managed) <<<", "url", "url = 1", "\n"),
            "[t]\nurl = 1\n# <<< quill-mesh devkit (managed) <<<");
  // The search ends at the marker: a key line after it is not touched.
  EXPECT_EQ(set_toml_key_line("[t]\n# <<< quill-mesh devkit (managed) <<<\nurl = 1\n", "url", std::nullopt, "\n"),
            "[t]\n# <<< quill-mesh devkit (managed) <<<\nurl = 1\n");
}

TEST(TomlBlankLineAndMarker, RecogniseTheirLines) {
  // One line ending closes a line but does not make a blank one; two in a row are needed, as
  // "\n\n" or "\r\n\r\n".
  EXPECT_FALSE(ends_with_blank_line("\n"));
  EXPECT_TRUE(ends_with_blank_line("\n\n"));
  EXPECT_TRUE(ends_with_blank_line("a\r\n\r\n"));
  EXPECT_FALSE(ends_with_blank_line("a\r\n"));
  const std::string text = "[t]\nx = 1\n# <<< quill-mesh devkit (managed) <<<\r\n";
  // The second argument is the offset of the text within a larger one and is added to the result.
  // "[t]\n" is 4 bytes and "x = 1\n" is 6, so the marker line starts at 100 + 10.
  EXPECT_EQ(find_block_end_marker_line(text, 100), 100u + 10u);
  EXPECT_EQ(find_block_end_marker_line("x\n", 0), std::nullopt);
  // A marker line inside a multi-line string is text.
  EXPECT_EQ(find_block_end_marker_line("s = \"\"\"\n# <<< quill-mesh devkit (managed) <<<\n\"\"\"\n", 0), std::nullopt);
}

}  // namespace
}  // namespace qm
