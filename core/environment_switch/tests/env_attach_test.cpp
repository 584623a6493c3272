// Tests of the readers, the client-list check and the record of `env attach`.
#include "core/environment_switch/env_attach.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/environments/dry_run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(AttachTomlReader, ScansOnlyTheNamedTable) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when no URL is found in the table.
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "[mcp_servers.s]\nurl = \"https://a/mcp\"\n", "https://a/mcp"},
      {"indented and spaced", "  [mcp_servers.s]  \r\n   url   =  \"https://b/mcp\"\r\n", "https://b/mcp"},
      {"first value wins", "[mcp_servers.s]\nurl = \"https://1\"\nurl = \"https://2\"\n", "https://1"},
      {"another table", "[mcp_servers.other]\nurl = \"https://x\"\n", ""},
      {"closed by a later table", "[mcp_servers.s]\n[features]\nurl = \"https://x\"\n", ""},
      {"a sub-table closes it", "[mcp_servers.s]\n[mcp_servers.s.http_headers]\nurl = \"https://x\"\n", ""},
      {"no quote is skipped", "[mcp_servers.s]\nurl = 3\nurl = \"https://c\"\n", "https://c"},
      {"no closing quote runs to the line end", "[mcp_servers.s]\nurl = \"https://d\n", "https://d"},
      {"url_x is another key", "[mcp_servers.s]\nurl_x = \"https://e\"\n", ""},
      {"escapes are not read", "[mcp_servers.s]\nurl = \"https://f\\\"g\"\n", "https://f\\"},
  };
  testing::Sandbox sandbox;
  for (const Case& c : cases) {
    const std::string path = sandbox.write("config.toml", c.text);
    EXPECT_EQ(read_toml_mcp_server_url(path, "s"), c.expected) << c.name;
  }
  // A missing file reads the same as a table without a URL, so a caller cannot tell the two apart
  // by the result.
  EXPECT_EQ(read_toml_mcp_server_url(sandbox.path("missing.toml"), "s"), "");
}

// The list is cut at commas and each piece must match exactly: `claude,` is `claude` plus an empty
// piece, which passes.
TEST(AttachClientList, AcceptsKeysGroupWordsAndEmptyPiecesOnly) {
  for (const char* ok : {"", "claude", "claude,", ",,", "grok,codex", "all", "both,hermes", "openclaw,opencode"}) {
    EXPECT_TRUE(is_client_list_text(ok)) << ok;
  }
  // Nothing is trimmed or case-folded, and a semicolon does not separate, so `codex;grok` is one
  // unknown piece.
  for (const char* bad : {"claude,vscode", " claude", "Claude", "claude ,codex", "codex;grok"}) {
    EXPECT_FALSE(is_client_list_text(bad)) << bad;
  }
}

TEST(AttachRecord, HasTheOneLineLayoutAndEscapesEveryValue) {
  EXPECT_EQ(attachment_record_text("staging-mcp", "staging", "https://s/mcp", "claude,codex"),
            "{ \"name\": \"staging-mcp\", \"profile\": \"staging\", \"url\": \"https://s/mcp\", \"clients\": "
            "\"claude,codex\" }\n");
  // An overridden URL may hold any byte: the record must stay one object of four members.
  const std::string hostile = "https://x/mcp\", \"name\": \"evil\\";
  const auto parsed = nlohmann::json::parse(attachment_record_text("a", "p", hostile, "claude"));
  // Parsing folds a repeated key into one member, the last one winning, so the count alone would
  // not reveal a second `name`; the check of its value below does.
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["url"], hostile);
  EXPECT_EQ(parsed["name"], "a");
}

TEST(AttachRecord, WritesUnderTheStateDirectoryAndRefusesBadNames) {
  testing::Sandbox sandbox;
  // A value inherited from the caller's environment would turn the first write into a dry run.
  sandbox.set_env("QM_DRY_RUN", std::nullopt);
  ASSERT_TRUE(write_attachment_record("s1", "staging", "https://s/mcp", "claude"));
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/attachments/s1.json"))["profile"], "staging");
  for (const std::string& bad :
       {std::string(), std::string("../x"), std::string("a.b"), std::string("-a"), std::string(65, 'a')}) {
    EXPECT_FALSE(write_attachment_record(bad, "staging", "https://s/mcp", "claude")) << bad;
  }
  sandbox.set_env("QM_DRY_RUN", "1");
  // A dry run reports success without leaving a record, so a true result does not prove that the
  // file exists.
  EXPECT_TRUE(write_attachment_record("s2", "staging", "https://s/mcp", "claude"));
  EXPECT_EQ(sandbox.read("state/attachments/s2.json"), "");
}

}  // namespace
}  // namespace qm
