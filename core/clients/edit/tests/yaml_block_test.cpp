/*
 * Checks the helpers that edit a restricted form of YAML by byte offsets, without rebuilding the
 * document. The shape check refuses what the line-based code does not handle. The entry parser
 * then splits a block mapping into ranges, and each lookup takes the range found by the one before
 * to go a level deeper. A setter returns a text edit, which apply_text_edit turns into new text.
 * Problems come back as messages, and the tests compare their exact wording.
 */
#include "core/clients/edit/yaml_block.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct ShapeCase {
  const char* name;
  std::string input;
  const char* message;  // null: accepted
};

// One leading "---" is already refused, with the same message as a second document. UTF-8 errors
// count bytes from 0: in "a: \xff" the bad byte has index 3. The byte order mark stands in a
// literal of its own because a hex escape would otherwise swallow the "a" after it.
TEST(YamlShape, AcceptsTheSubsetAndNamesTheFirstProblem) {
  const ShapeCase cases[] = {
      {"empty", "", nullptr},
      {"comments only", "# a\n\n  # b\n", nullptr},
      {"crlf", "a: 1\r\nb:\r\n  c: 2\r\n", nullptr},
      {"tab after text", "a: x\ty\n", nullptr},
      {"bad utf8", "a: \xff\n", "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"cut utf8", "a: \xc3", "not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
      {"bom",
       "\xEF\xBB\xBF"
       "a: 1\n",
       "the file starts with a byte order mark"},
      {"lone cr", "a: 1\rb: 2\n", "the file uses a carriage return that is not part of CRLF"},
      {"cr at end", "a: 1\r", "the file uses a carriage return that is not part of CRLF"},
      {"tab indent", "a:\n\tb: 1\n", "a tab is used for indentation"},
      {"space then tab", "a:\n  \tb: 1\n", "a tab is used for indentation"},
      {"leading document marker", "---\na: 1\n", "the file holds more than one YAML document"},
      {"document end", "a: 1\n...\n", "the file holds more than one YAML document"},
      {"marker with content", "a: 1\n--- b\n", "the file holds more than one YAML document"},
      {"marker with trailing space", "a: 1\n---  \r\n", "the file holds more than one YAML document"},
      {"directive", "%YAML 1.2\na: 1\n", "the file holds a YAML directive"},
      {"anchor value", "a: &x 1\n", "the file holds an anchor, an alias, or a tag"},
      {"alias value", "a: *x\n", "the file holds an anchor, an alias, or a tag"},
      {"tag value", "a: !!str 1\n", "the file holds an anchor, an alias, or a tag"},
      {"tag key", "!k a: 1\n", "the file holds an anchor, an alias, or a tag"},
      {"anchored item", "a:\n  - &x 1\n", "the file holds an anchor, an alias, or a tag"},
      {"anchor in comment is fine", "a: 1 # &x\n", nullptr},
      {"indented root", "  a: 1\n", "the root mapping does not start at column 0"},
      {"flow root", "{a: 1}\n", "the root is a flow collection"},
      {"flow list root after comment", "# c\n[1, 2]\n", "the root is a flow collection"},
  };
  for (const ShapeCase& c : cases) {
    const auto result = validate_yaml_shape(c.input);
    if (c.message == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      // An accepted text comes back unchanged, CRLF endings included, so offsets found later still
      // fit the caller's bytes.
      EXPECT_EQ(*result, c.input) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.message) << c.name;
    }
  }
}

// A hash starts a comment at the start of the line or after white space, so "b#c" is a value. A
// quotation mark opens a string only where a scalar or key begins: the apostrophe in "it's" must
// not hide the comment after it.
TEST(YamlComment, QuotesHideTheHashAndASpaceMustPrecedeIt) {
  EXPECT_EQ(strip_yaml_comment("a: 1 # c"), "a: 1 ");
  EXPECT_EQ(strip_yaml_comment("# whole"), "");
  EXPECT_EQ(strip_yaml_comment("a: b#c"), "a: b#c");
  EXPECT_EQ(strip_yaml_comment("a: \"x # y\" # z"), "a: \"x # y\" ");
  EXPECT_EQ(strip_yaml_comment("'k # x': v # c"), "'k # x': v ");
  // A quotation mark inside a plain scalar is an ordinary character.
  EXPECT_EQ(strip_yaml_comment("note: it's # x"), "note: it's ");
  EXPECT_EQ(strip_yaml_comment("note: say \"hi # x"), "note: say \"hi ");
  EXPECT_EQ(strip_yaml_comment("- 'a # b' # c"), "- 'a # b' ");
  EXPECT_EQ(strip_yaml_comment("k: [ 'x # y', \"z\" ] # c"), "k: [ 'x # y', \"z\" ] ");
  EXPECT_EQ(strip_yaml_comment("k: 'it''s # x' # c"), "k: 'it''s # x' ");
  EXPECT_EQ(strip_yaml_comment("k: \"a\\\" # b\" # c"), "k: \"a\\\" # b\" ");
}

// A plain key ends at a colon followed by a space or the end of the line, which keeps the colons
// in a URL or in "a:b" from splitting. The rest is returned with its leading space.
TEST(YamlKeySplit, FindsTheColonThatEndsTheKey) {
  auto url = split_mapping_key("    url: http://127.0.0.1:8080/mcp");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->key, "url");
  EXPECT_EQ(url->rest, " http://127.0.0.1:8080/mcp");
  auto ab = split_mapping_key("a:b: c");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->key, "a:b");
  EXPECT_FALSE(split_mapping_key("a:b"));
  EXPECT_FALSE(split_mapping_key("   "));
  // After a closing quote the colon needs no space behind it, so the rest is "1". It must follow
  // the quote directly, though: the spaced form below is refused, while a plain key may have
  // blanks before its colon.
  auto quoted = split_mapping_key("  \"x: y\":1");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->key, "x: y");
  EXPECT_EQ(quoted->rest, "1");
  EXPECT_FALSE(split_mapping_key("'a' : 1"));
  auto empty = split_mapping_key(": v");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->key, "");
  auto spaced = split_mapping_key("key   :");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->key, "key");
}

// The three numbers are the start of the key's line, the end of that line and the end of the entry
// with its children. mcp_servers ends at 49, after its last content line, so the empty line and
// the comment up to 66 belong to no entry and a line appended at 49 lands before them.
TEST(YamlBlockEntries, RangesExcludeTrailingBlankAndCommentLines) {
  const std::string text =
      "model: gpt\n"       // 0..11
      "mcp_servers:\n"     // 11..24
      "  other:\n"         // 24..33
      "    url: x  # c\n"  // 33..49
      "\n"                 // 49..50
      "  # about tools\n"  // 50..66
      "tools: [a]\n";      // 66..77
  auto entries = parse_yaml_block_entries(text, 0, text.size(), 0);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (YamlBlockEntry{"model", "gpt", 0, 11, 11}));
  EXPECT_EQ((*entries)[1], (YamlBlockEntry{"mcp_servers", "", 11, 24, 49}));
  EXPECT_EQ((*entries)[2], (YamlBlockEntry{"tools", "[a]", 66, 77, 77}));
  // The range and indent select the children of mcp_servers. Offsets in the result still count
  // from the start of the whole text, so they can be used directly for the next lookup.
  auto nested = parse_yaml_block_entries(text, 24, 49, 2);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ((*nested)[0], (YamlBlockEntry{"other", "", 24, 33, 49}));
  // Takes no indent, unlike the parser above, and works out that of the nested block itself.
  auto url = find_yaml_nested_key(text, 33, 49, "url");
  // There are two layers to check: the outer one fails when the block cannot be parsed, the inner
  // one is empty when the key is absent.
  ASSERT_TRUE(url && *url);
  EXPECT_EQ((*url)->value, "x");
}

// The body of a block scalar is text, so a line with a hash belongs to the entry as long as it is
// indented enough. In the first case the lines take 5, 10, 1 and 9 bytes, so the entry ends at 25,
// where b starts. In the last case the hash line is indented less than the body and ends the
// scalar at 11.
TEST(YamlBlockEntries, BlockScalarsBelongToTheirEntry) {
  struct Case {
    const char* name;
    std::string text;
    // The end of the root entry `a`.
    std::size_t a_end;
  };
  const Case cases[] = {
      // "#" lines and empty lines inside the scalar are text of the scalar.
      {"literal with a hash line", "a: |\n  echo hi\n\n  # keep\nb: 1\n", 25},
      {"folded with indicators", "a: >2-\n   x\n  # y\nb: 1\n", 18},
      // Keep chomping holds its trailing empty lines; clip does not.
      {"keep", "a: |+\n  text\n\n\n# c\nb: 1\n", 15},
      {"clip", "a: |\n  text\n\n\nb: 1\n", 12},
      {"comment after the header", "a: | # note\n  t\n  # u\n", 22},
      {"nested in a sequence item", "a:\n  - |\n    x\n    # y\nb: 1\n", 23},
      {"a less indented hash line ends it", "a: |\n    x\n  # outside\nb: 1\n", 11},
  };
  for (const Case& c : cases) {
    auto entries = parse_yaml_block_entries(c.text, 0, c.text.size(), 0);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error();
    ASSERT_FALSE(entries->empty()) << c.name;
    EXPECT_EQ(entries->front().entry_end, c.a_end) << c.name;
  }
  // Inside a block scalar, lines that look like keys, anchors or tabs are text.
  EXPECT_TRUE(validate_yaml_shape("s: |\n  &a: *b\n  \tx\n  ---\n"));
  // Quoted scalars have to close on their own line, because the other helpers judge quotes line by
  // line.
  auto spans = validate_yaml_shape("k: \"a\n  b\"\n");
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), "a quoted scalar goes on past its line");
}

TEST(YamlBlockEntries, AppendPointNeverChangesABlockScalar) {
  // After a block scalar without a final line break the new lines go before
  // the block's last entry, since a break after it would join its value.
  const std::string open = "model: x\npersonality: |\n  Be kind.";
  // "model: x\n" is 9 bytes, so the point is the start of personality. The text before it already
  // ends its line, so no separator is needed.
  auto point = yaml_append_point(open, 0, open.size(), 0);
  ASSERT_TRUE(point) << point.error();
  EXPECT_EQ(point->at, 9u);
  EXPECT_EQ(point->separator, "");
  // With an ordinary value the end of the text is fine, but its last line is still open, so the
  // separator has to close it first.
  const std::string plain = "model: x";
  point = yaml_append_point(plain, 0, plain.size(), 0);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->at, plain.size());
  EXPECT_EQ(point->separator, "\n");
}

// The whole block is checked, and one bad line refuses all of it instead of returning the entries
// before it. Duplicates are compared after unquoting, so 'url' and "url" clash.
TEST(YamlBlockEntries, RefusalsNameTheLine) {
  struct Case {
    std::string text;
    std::size_t indent;
    const char* message;
  };
  const Case cases[] = {
      {"    b: 1\n   c: 2\n", 4, "line 2 is less indented than the block it is inside"},
      {"a: 1\n- b\n", 0, "a sequence item appears where a mapping key was expected"},
      {"a: 1\n-\n", 0, "a sequence item appears where a mapping key was expected"},
      {"a: 1\njust text\n", 0, "line 2 is not a mapping key"},
      {"<<: *base\n", 0, "the mapping uses a merge key"},
      {"url: a\nauth: oauth\nurl: b\n", 0, "the mapping declares the key on line 3 more than once"},
      {"'url': a\n\"url\": b\n", 0, "the mapping declares the key on line 2 more than once"},
  };
  for (const Case& c : cases) {
    auto entries = parse_yaml_block_entries(c.text, 0, c.text.size(), c.indent);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), c.message) << c.text;
  }
  // A nested key indented by three spaces under a parent whose first child used four.
  const std::string text = "mcp_servers:\n  s:\n    url: a\n   auth: b\n";
  // The first two lookups succeed: indented by three, auth is still deeper than s and so lies
  // within its entry.
  auto servers = find_yaml_block_key(text, 0, text.size(), 0, "mcp_servers");
  ASSERT_TRUE(servers && *servers);
  auto s = find_yaml_nested_key(text, (*servers)->key_line_end, (*servers)->entry_end, "s");
  ASSERT_TRUE(s && *s);
  auto url = find_yaml_nested_key(text, (*s)->key_line_end, (*s)->entry_end, "url");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "line 4 is less indented than the block it is inside");
}

// Returns the decoded text of a scalar on one line, without blanks or comment around it. nullopt
// means that the value is no such scalar or holds a bad escape. A quote that is never closed is
// returned as it stands, with its quotation mark.
TEST(YamlScalar, DecodesQuotedAndPlainScalarsOnly) {
  EXPECT_EQ(yaml_scalar_text(" \"a\\\"b\" "), "a\"b");
  EXPECT_EQ(yaml_scalar_text("\"x # y\" # c"), "x # y");
  EXPECT_EQ(yaml_scalar_text("\"a\\\\b\""), "a\\b");
  EXPECT_EQ(yaml_scalar_text("'it''s'"), "it's");
  EXPECT_EQ(yaml_scalar_text("plain text  "), "plain text");
  EXPECT_EQ(yaml_scalar_text("\"open"), "\"open");
  // Double-quoted scalars decode YAML's escapes; single-quoted ones their doubled apostrophes.
  EXPECT_EQ(yaml_scalar_text("\"a\\tb\\n\\x41\\u00e9\\U0001F600\\/\\ \\_\""),
            "a\tb\nA\xc3\xa9\xf0\x9f\x98\x80/ \xc2\xa0");
  EXPECT_EQ(yaml_scalar_text("\"\\ud83d\\ude00\""), "\xf0\x9f\x98\x80");
  EXPECT_EQ(yaml_scalar_text("\"bad \\q\""), std::nullopt);
  EXPECT_EQ(yaml_scalar_text("\"\\ud83d\""), std::nullopt);
  EXPECT_EQ(yaml_scalar_text("it's # a comment"), "it's");
  EXPECT_EQ(yaml_scalar_text("'a' # c"), "a");
  EXPECT_EQ(yaml_scalar_text("  # only a comment"), std::nullopt);
  // Aliases, anchors, tags, flow collections, block scalar headers and an empty value have no
  // plain text to return.
  for (const char* v : {"*alias", "&a x", "!tag x", "[1]", "{a: 1}", ">", "|-", ""})
    EXPECT_EQ(yaml_scalar_text(v), std::nullopt) << v;
  EXPECT_EQ(yaml_double_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Quoting and reading must be exact inverses. Backslashes next to quotation marks are the hard
  // case, since escaping them in the wrong order would change the text.
  for (const char* s : {"a\"b\\c", "\\\"", "http://h:1/p?q=\"x\"", "", "\\\\"})
    EXPECT_EQ(yaml_scalar_text(yaml_double_quote(s)), s) << s;
}

// Both edits below are computed from the same text and applied to it separately, so neither sees
// the other's result.
TEST(YamlSetScalar, ReplacesInPlaceOrAppendsBeforeTrailingComments) {
  const std::string text =
      "mcp_servers:\n"
      "  s:\n"
      "    url: old\r\n"
      "    auth: oauth\n"
      "  # trailing comment\n"
      "other: 1\n";
  // Goes down from the root to mcp_servers and then to s, so that start and end enclose just the
  // children of s. The indented comment is outside that range, which is why the appended line
  // comes before it.
  auto servers = find_yaml_block_key(text, 0, text.size(), 0, "mcp_servers");
  ASSERT_TRUE(servers && *servers);
  auto s = find_yaml_block_key(text, (*servers)->key_line_end, (*servers)->entry_end, 2, "s");
  ASSERT_TRUE(s && *s);
  const std::size_t start = (*s)->key_line_end;
  const std::size_t end = (*s)->entry_end;

  // Replaces the value and keeps the line's own "\r\n"; the other lines keep theirs.
  auto replace = set_yaml_scalar_line(text, start, end, 4, "url", "\"new\"");
  ASSERT_TRUE(replace) << replace.error();
  EXPECT_EQ(apply_text_edit(text, *replace),
            "mcp_servers:\n  s:\n    url: \"new\"\r\n    auth: oauth\n  # trailing comment\nother: 1\n");

  auto append = set_yaml_scalar_line(text, start, end, 4, "headers_mode", "x");
  ASSERT_TRUE(append);
  // The file holds a CRLF pair, so the inserted line uses it.
  EXPECT_EQ(
      apply_text_edit(text, *append),
      "mcp_servers:\n  s:\n    url: old\r\n    auth: oauth\n    headers_mode: x\r\n  # trailing comment\nother: 1\n");

  // Offset 3 is the byte after "a:\n". The last line is open, so the edit closes it before adding
  // the key and ends the new line as well.
  const std::string no_final_lf = "a:\n  b: 1";
  auto last = set_yaml_scalar_line(no_final_lf, 3, no_final_lf.size(), 2, "c", "2");
  ASSERT_TRUE(last);
  EXPECT_EQ(apply_text_edit(no_final_lf, *last), "a:\n  b: 1\n  c: 2\n");
}

// Overwriting the headers line alone would leave its nested lines orphaned under a scalar, and
// replacing a tagged value would lose the tag, so both edits are refused. The message names the
// key.
TEST(YamlSetScalar, RefusesNestedBlocksAndAnchoredValues) {
  const std::string text = "e:\n  headers:\n    A: b\n  tag: !x y\n";
  auto nested = set_yaml_scalar_line(text, 3, text.size(), 2, "headers", "v");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "the value of 'headers' is not a scalar");
  auto tagged = set_yaml_scalar_line(text, 3, text.size(), 2, "tag", "v");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error(), "the value of 'tag' carries an anchor, an alias, or a tag");
}

// The indents reported are those that new lines should use. They come from children already in the
// file, or from defaults when there are none: 2 for a server's name and 4 for its keys.
TEST(YamlLocate, FindsIndentsAndRefusesInlineValues) {
  auto empty = locate_yaml_mcp_entry_text("# nothing here\n", "quill-mesh");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->servers_entry);
  EXPECT_EQ(empty->servers_indent, 2u);
  EXPECT_EQ(empty->entry_indent, 4u);

  // An empty flow mapping for mcp_servers is let through and its value reported, so that a caller
  // can tell it from a missing key. A list in the same place is refused.
  auto braces = locate_yaml_mcp_entry_text("model: x\nmcp_servers: {}\n", "quill-mesh");
  ASSERT_TRUE(braces);
  ASSERT_TRUE(braces->servers_entry);
  EXPECT_EQ(braces->servers_entry->value, "{}");
  EXPECT_FALSE(braces->server_entry);
  EXPECT_EQ(braces->servers_indent, 2u);

  auto list = locate_yaml_mcp_entry_text("mcp_servers: []\n", "quill-mesh");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "the value on line 1 is not a block mapping");

  auto four = locate_yaml_mcp_entry_text(
      "mcp_servers:\n    other:\n        url: a\n    quill-mesh:\n          url: b\n", "quill-mesh");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->servers_indent, 4u);
  ASSERT_TRUE(four->server_entry);
  // The ten spaces are read from the server's own url line, not derived from the server indent of
  // 4 or from the other server's 8.
  EXPECT_EQ(four->entry_indent, 10u);

  auto absent = locate_yaml_mcp_entry_text("mcp_servers:\n    other:\n        url: a\n", "quill-mesh");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->server_entry);
  // For a server not yet present the indent is the server level plus two, 4 + 2, even though its
  // neighbour uses 8.
  EXPECT_EQ(absent->entry_indent, 6u);

  // The empty flow mapping accepted for mcp_servers itself is refused for the server's own entry.
  auto inline_entry = locate_yaml_mcp_entry_text("mcp_servers:\n  quill-mesh: {}\n", "quill-mesh");
  ASSERT_FALSE(inline_entry);
  EXPECT_EQ(inline_entry.error(), "the value on line 2 is not a block mapping");

  // The shape check applies here too, so a document marker stops the search before any key is
  // looked up.
  auto doc = locate_yaml_mcp_entry_text("---\nmcp_servers: {}\n", "quill-mesh");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "the file holds more than one YAML document");
}

}  // namespace
}  // namespace qm
