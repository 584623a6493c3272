#include "core/setup/client_surfaces.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/agents/tool_environment.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ClientSurfacesTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"QM_CLAUDE_CLI", "QM_GROK_CLI", "CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR",
                             "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("PATH", sandbox.path("bin"));
  }

  ClientSurfaceInspection inspect(std::string_view key) {
    const auto map = client_file_map();
    return inspect_client_surfaces(*find_client(map, key), tool_environment(sandbox.home()));
  }
};

TEST_F(ClientSurfacesTest, CodexTableInsideOrOutsideTheManagedBlock) {
  const std::string inside =
      "model = \"o3\"\r\n\r\n# >>> quill-mesh devkit (managed) >>>\r\n[mcp_servers.quill-mesh]\r\n"
      "url = \"https://mesh.example/mcp\"\r\n# <<< quill-mesh devkit (managed) <<<\r\n";
  sandbox.write("home/.codex/config.toml", inside);
  ClientSurfaceInspection report = inspect("codex");
  EXPECT_FALSE(report.parse_error.has_value());
  EXPECT_EQ(report.mcp_entry_url, "https://mesh.example/mcp");
  EXPECT_FALSE(report.manual_mcp_table);

  // A table outside the block on no server of the user's environments is
  // the user's own entry, no surface of the product.
  sandbox.write("home/.codex/config.toml", "  [mcp_servers.quill-mesh]  \nurl = \"\"\n");
  report = inspect("codex");
  EXPECT_FALSE(report.manual_mcp_table);
  EXPECT_EQ(report.user_mcp_entry_url, "");
  EXPECT_FALSE(report.mcp_entry_url.has_value());  // an empty URL counts as none
  EXPECT_EQ(client_setup_state(report, "").kept_by_user, true);

  // On the origin of one of them, without a credential, it is the external
  // table, the product's, once the records name Codex; before, and with a
  // credential of the user's own, it is the user's.
  sandbox.write("state/manifest.json", R"({"url":"https://mesh.example/mcp"})");
  sandbox.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://mesh.example/mcp\"\n");
  report = inspect("codex");
  EXPECT_EQ(report.user_mcp_entry_url, "https://mesh.example/mcp");
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"codex"})");
  report = inspect("codex");
  EXPECT_TRUE(report.manual_mcp_table);
  EXPECT_FALSE(report.user_mcp_entry_url.has_value());
  EXPECT_EQ(report.mcp_entry_url, "https://mesh.example/mcp");
  sandbox.write("home/.codex/config.toml",
                "[mcp_servers.quill-mesh]\nurl = \"https://mesh.example/mcp\"\nhttp_headers = { Authorization = "
                "\"Bearer mine\" }\n");
  report = inspect("codex");
  EXPECT_FALSE(report.manual_mcp_table);
  EXPECT_EQ(report.user_mcp_entry_url, "https://mesh.example/mcp");
}

TEST_F(ClientSurfacesTest, HeaderShapedLinesInsideStringsAreNotATable) {
  // Never-set-up files whose strings quote the table's header.
  const char* const texts[] = {
      "model = \"o3\"\ndeveloper_instructions = \"\"\"\nAdd this:\n[mcp_servers.quill-mesh]\nurl = \"x\"\n\"\"\"\n",
      "notes = '''\r\n  [mcp_servers.quill-mesh]\r\n'''\r\n[other]\r\nk = 1\r\n",
      "list = [\n  \"\"\"\n[mcp_servers.quill-mesh]\n\"\"\",\n]\n",
  };
  for (const char* text : texts) {
    sandbox.write("home/.codex/config.toml", text);
    const ClientSurfaceInspection report = inspect("codex");
    EXPECT_FALSE(report.manual_mcp_table) << text;
    EXPECT_FALSE(report.parse_error.has_value()) << text;
    EXPECT_FALSE(has_product_surface(report)) << text;
  }
  // The same header as a real table, with a quoted key and a comment, is
  // found: the user's own entry (its URL is on no server of the user's).
  sandbox.write("home/.codex/config.toml", "x = \"\"\"\n\"\"\"\n[mcp_servers.\"quill-mesh\"]  # mine\nurl = \"\"\n");
  EXPECT_TRUE(inspect("codex").user_mcp_entry_url.has_value());
}

TEST_F(ClientSurfacesTest, MarkerAnywhereCountsAndDetectionIsReported) {
  sandbox.write("home/.claude/CLAUDE.md", "notes # >>> quill-mesh devkit (managed) >>> trailing\n");
  EXPECT_TRUE(inspect("claude").guidance_block);
  EXPECT_TRUE(inspect("claude").detection_evidence.empty());
  const std::string program = sandbox.write("bin/claude", "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  const ClientSurfaceInspection report = inspect("claude");
  EXPECT_EQ(report.detection_evidence, std::vector<std::string>{"path"});
  EXPECT_TRUE(report.cli_available);
}

TEST_F(ClientSurfacesTest, UnparsableConfigurationIsReportedOnOneLine) {
  sandbox.write("home/.claude.json", "{\n  \"a\": \n");
  const ClientSurfaceInspection report = inspect("claude");
  ASSERT_TRUE(report.parse_error.has_value());
  EXPECT_EQ(report.parse_error->first, sandbox.home() + "/.claude.json");
  EXPECT_EQ(report.parse_error->second.find('\n'), std::string::npos);
  EXPECT_EQ(client_setup_state(report, "").state, "conflict");

  // The strict reader refuses a byte order mark; the reason names it, not a position.
  sandbox.write("home/.claude.json", "\xEF\xBB\xBF{\"mcpServers\": {}}\n");
  const ClientSurfaceInspection marked = inspect("claude");
  ASSERT_TRUE(marked.parse_error.has_value());
  EXPECT_EQ(marked.parse_error->second,
            "invalid client config " + sandbox.home() + "/.claude.json: the file starts with a byte order mark");
}

TEST(JoinNonblankLines, TrimsAndJoins) {
  EXPECT_EQ(join_nonblank_lines("  first \r\n\n\t second\r\n  \n"), "first; second");
  EXPECT_EQ(join_nonblank_lines(""), "");
}

}  // namespace
}  // namespace qm
