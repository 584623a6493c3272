/*
 * Pins the planned text when one header or the auth mode of an MCP entry in a YAML file is
 * changed. The tests write a config file into the sandbox, plan one or more edits into the
 * fixture's plan and compare the result with the expected lines. Later edits build on the planned
 * text, and an edit that brings the text back to what is on disk takes the change out of the plan
 * again. Refusals must name their reason and leave the plan empty.
 */
#include "core/clients/yaml_entry_edits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// The helpers share path: write sets it, and after reads the planned text for it, or the disk when
// nothing is planned.
class YamlEntryEdit : public qm::testing::SandboxTest {
 protected:
  std::string write(const std::string& text) {
    path = sandbox.write("home/.hermes/config.yaml", text);
    return path;
  }
  std::string after() {
    auto text = current_or_planned_text(plan.changes, path);
    return text && *text ? **text : "<absent>";
  }
  ConfigPlan plan;
  std::string path;
};

// The quill-mesh entry is the last one under mcp_servers and is followed by a blank line, a
// comment and another top-level key, so an insertion in the wrong place shows up in the
// comparison.
const std::string kHermes =
    "# Hermes settings\n"
    "model:\n"
    "  default: claude-sonnet\n"
    "mcp_servers:\n"
    "  github:\n"
    "    command: npx  # local server\n"
    "  quill-mesh:\n"
    "    url: \"https://q.example/mcp\"\n"
    "    auth: oauth\n"
    "\n"
    "# tools below\n"
    "toolsets: [web]\n";

TEST_F(YamlEntryEdit, SetsAFirstHeaderAsANewHeadersBlock) {
  write(kHermes);
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "X-Quillmesh-Workspace", "acme", false));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "set workspace header");
  EXPECT_FALSE(plan.changes[0].is_private);
  // The new block goes directly after auth, the entry's last line, and before the blank line. It
  // takes the indent of the entry's other keys, and the header sits two spaces deeper.
  EXPECT_EQ(
      after(),
      "# Hermes settings\nmodel:\n  default: claude-sonnet\nmcp_servers:\n  github:\n    command: npx  # local server\n"
      "  quill-mesh:\n    url: \"https://q.example/mcp\"\n    auth: oauth\n    headers:\n"
      "      X-Quillmesh-Workspace: \"acme\"\n\n# tools below\ntoolsets: [web]\n");

  // A second header joins the block; clearing one of two keeps the other.
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "Authorization", "Bearer \"q\"", true));
  // The change already planned for the file turns private and gets another label when the secret
  // header joins it.
  EXPECT_EQ(plan.changes[0].label, "write secret-bearing configuration");
  EXPECT_TRUE(plan.changes[0].is_private);
  // Values are written in double quotes, so the quotes inside this one are escaped with a
  // backslash.
  EXPECT_NE(
      after().find("    headers:\n      X-Quillmesh-Workspace: \"acme\"\n      Authorization: \"Bearer \\\"q\\\"\"\n"),
      std::string::npos);
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "X-Quillmesh-Workspace", std::nullopt, false));
  EXPECT_NE(after().find("    headers:\n      Authorization: \"Bearer \\\"q\\\"\"\n\n# tools below"),
            std::string::npos);
  // Clearing the last header removes the `headers` key with it: the file is back.
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "Authorization", std::nullopt, true));
  EXPECT_TRUE(plan.empty());
}

TEST_F(YamlEntryEdit, EntryAtTheEndWithoutFinalNewlineGetsOneFirst) {
  write("mcp_servers:\n    quill-mesh:\n        url: u");
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "X-A", "1", false));
  // The entry's keys are indented by eight spaces and the new header by ten: the added level is
  // two spaces deep, not four as elsewhere in this file.
  EXPECT_EQ(after(), "mcp_servers:\n    quill-mesh:\n        url: u\n        headers:\n          X-A: \"1\"\n");
}

TEST_F(YamlEntryEdit, ReplacingAHeaderKeepsItsCrlfAndIndent) {
  write(
      "mcp_servers:\r\n  quill-mesh:\r\n    url: u\r\n    headers:\r\n       Authorization: \"old\"\r\n       X-B: "
      "'b'\r\n");
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "Authorization", "new", true));
  // The header lines keep their seven-space indent and their CRLF, and the neighbour keeps its
  // single quotes.
  EXPECT_EQ(after(),
            "mcp_servers:\r\n  quill-mesh:\r\n    url: u\r\n    headers:\r\n       Authorization: \"new\"\r\n"
            "       X-B: 'b'\r\n");
  // Setting the same value again leaves the change as it is.
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "Authorization", "new", true));
  EXPECT_EQ(plan.changes.size(), 1u);
}

TEST_F(YamlEntryEdit, RefusalsLeaveThePlanEmpty) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view header;
    std::optional<std::string_view> value;
    const char* reason;
  };
  // The line feed case holds text shaped like a second header line, and the bytes C2 85 are the
  // UTF-8 form of U+0085. A missing entry is an error even when clearing. The line numbers in the
  // reasons count from 1 at the top of the file: both inline values stand on the third line.
  const Case cases[] = {
      {"tab", kHermes, "X-A", "a\tb", "header value holds a control character"},
      {"line feed", kHermes, "X-A", "a\nX-B: c", "header value holds a control character"},
      {"C1 control", kHermes, "X-A", "a\xc2\x85", "header value holds a control character"},
      {"no entry", "mcp_servers:\n  other:\n    url: u\n", "X-A", "v", "Quillmesh MCP entry does not exist"},
      {"no servers", "model: x\n", "X-A", std::nullopt, "Quillmesh MCP entry does not exist"},
      {"inline entry", "model: x\nmcp_servers:\n  quill-mesh: {}\n", "X-A", "v",
       "the value on line 3 is not a block mapping"},
      {"nested header", "mcp_servers:\n  quill-mesh:\n    headers:\n      X-A:\n        deep: 1\n", "X-A", "v",
       "the value of 'X-A' is not a scalar"},
      {"inline headers", "mcp_servers:\n  quill-mesh:\n    headers: {X-A: b}\n", "X-A", std::nullopt,
       "the value on line 3 is not a block mapping"},
      {"shape", "mcp_servers:\n  quill-mesh:\n    url: &u x\n", "X-A", "v",
       "the file holds an anchor, an alias, or a tag"},
  };
  for (const Case& c : cases) {
    plan = {};
    write(c.text);
    const auto result = plan_yaml_entry_header(plan, path, "quill-mesh", c.header, c.value, false);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), "invalid client config " + path + ": " + c.reason) << c.name;
    EXPECT_TRUE(plan.empty()) << c.name;
  }
  plan = {};
  // Nothing is written to this path, so there is no text on disk or in the plan to start from.
  path = sandbox.path("home/.hermes/none.yaml");
  const auto missing = plan_yaml_entry_header(plan, path, "quill-mesh", "X-A", "v", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "file does not exist");
}

TEST_F(YamlEntryEdit, ClearingAbsentHeadersPlansNothing) {
  write(kHermes);
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "Authorization", std::nullopt, true));
  write("mcp_servers:\n  quill-mesh:\n    headers:\n      X-B: b\n");
  // Header names are matched by exact case: x-b does not find X-B, so the header stays and nothing
  // is planned.
  ASSERT_TRUE(plan_yaml_entry_header(plan, path, "quill-mesh", "x-b", std::nullopt, false));
  EXPECT_TRUE(plan.empty());
}

TEST_F(YamlEntryEdit, AuthModeSwitchesBetweenOauthAndBearer) {
  write(kHermes);
  ASSERT_TRUE(plan_mcp_auth_mode(plan, path, "quill-mesh", false));
  EXPECT_TRUE(plan.empty()) << "auth is already oauth";
  ASSERT_TRUE(plan_mcp_auth_mode(plan, path, "quill-mesh", true));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "remove MCP auth for bearer mode");
  EXPECT_FALSE(plan.changes[0].is_private);
  // The auth line goes together with its line feed, so the url line is followed directly by the
  // blank line that was there before.
  EXPECT_NE(after().find("    url: \"https://q.example/mcp\"\n\n# tools below"), std::string::npos);
  ASSERT_TRUE(plan_mcp_auth_mode(plan, path, "quill-mesh", true));  // no auth left: nothing more
  ASSERT_TRUE(plan_mcp_auth_mode(plan, path, "quill-mesh", false));
  // The auth line comes back in the same place and spelling, so the planned text equals the disk
  // again and the change is dropped.
  EXPECT_TRUE(plan.empty()) << "back to the original text";

  // The plan is empty at this point, so the next call reads this new file.
  write("mcp_servers:\n  quill-mesh:\n    auth: bearer # by hand\n    url: u\n");
  ASSERT_TRUE(plan_mcp_auth_mode(plan, path, "quill-mesh", false));
  EXPECT_EQ(plan.changes[0].label, "set MCP auth to oauth");
  // The line is rewritten as a whole: the comment after bearer goes, while its place before url is
  // kept.
  EXPECT_EQ(after(), "mcp_servers:\n  quill-mesh:\n    auth: oauth\n    url: u\n");

  plan = {};
  write("mcp_servers:\n  quill-mesh:\n    auth:\n      kind: oauth\n");
  // A mapping under auth is refused even though bearer mode would just remove the key.
  const auto nested = plan_mcp_auth_mode(plan, path, "quill-mesh", true);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().reason, "the value of 'auth' is not a scalar");
}

TEST_F(YamlEntryEdit, AnEditThatYamlRefusesIsNotPlanned) {
  // A header name that makes the new line a second mapping on one line passes
  // the line scanner but not the YAML parser.
  write("mcp_servers:\n  quill-mesh:\n    url: u\n");
  const auto result = plan_yaml_entry_header(plan, path, "quill-mesh", "X: [", "v", false);
  ASSERT_FALSE(result);
  // The text inside the parentheses is not compared, so its wording may change without breaking
  // this test.
  EXPECT_TRUE(result.error().reason.starts_with("the planned edit would corrupt the configuration ("))
      << result.error().reason;
  EXPECT_TRUE(plan.empty());
}

}  // namespace
}  // namespace qm
