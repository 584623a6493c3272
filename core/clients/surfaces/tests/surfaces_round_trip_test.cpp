// A whole setup, sign-in bearer and workspace change for all six tools on
// realistic files (comments, other servers, CRLF line ends), each result read
// back by an independent parser (Python's tomllib, PyYAML and json): the
// product's entry is there and everything else the user had is unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/process/process.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "testing/independent_parser.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Runs a whole setup over one realistic config file per tool and compares what an outside parser
// reads before and after. The fixtures are written and parsed first, then the setup plan is
// committed, then the bearer edits are planned on top of the files setup left, and finally each
// file is parsed again. The results of the first parse are matched to the tools by position, so
// tools() must give the same order on each call.
constexpr std::string_view kUrl = "https://qm.example/mcp";

// Reads the file with a parser that shares no code with the editors, so a mistake made alike by
// the product's reader and writer still shows up here.
nlohmann::json read_back(const char* format, const std::string& path) {
  return testing::read_with_independent_parser(format, path);
}

// One row per tool: where its config lies, which parser reads it, what the user had in it, and
// where to look afterwards.
struct Tool {
  const char* key;
  const char* file;
  const char* format;
  std::string fixture;
  // JSON pointer of the product's entry and of a user's entry that must stay.
  const char* entry;
  // The server entry the fixture already holds. It sits in the same container as the product's
  // entry, where a careless edit would be most likely to damage it.
  const char* other;
};

// The fixtures hold what tends to break text edits: CRLF line ends, a TOML multi-line string with
// a line that looks like a table header, a YAML block text, and comments behind values.
std::vector<Tool> tools() {
  return {
      {"claude", "home/.claude.json", "json",
       "{\r\n  \"numStartups\": 12,\r\n  \"mcpServers\": {\r\n    \"github\": {\"type\": \"http\", \"url\": "
       "\"https://api.github.example/mcp\", \"headers\": {\"Authorization\": \"Bearer gh\"}}\r\n  },\r\n  "
       "\"projects\": "
       "{\"/w\": {\"allowedTools\": [], \"history\": [{\"display\": \"multi\\nline\"}]}}\r\n}\r\n",
       "/mcpServers/quill-mesh", "/mcpServers/github"},
      {"codex", "home/.codex/config.toml", "toml",
       "# Codex settings\r\nmodel = \"o3\"\r\nnotes = \"\"\"\r\nmulti-line\r\n[not_a_table]\r\n\"\"\"\r\n\r\n"
       "[mcp_servers.linear] # the tracker\r\ncommand = \"npx\"\r\nargs = [\"-y\", \"linear-mcp\"]\r\n",
       "/mcp_servers/quill-mesh", "/mcp_servers/linear"},
      {"grok", "home/.grok/config.toml", "toml",
       "# Grok\nmodel = \"grok-4\"\n\n[mcp_servers.docs]\nurl = \"https://docs.example/mcp\"\n",
       "/mcp_servers/quill-mesh", "/mcp_servers/docs"},
      {"opencode", "home/.config/opencode/opencode.json", "json",
       "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"local\": {\"type\": \"local\", "
       "\"command\": [\"x\"]}\n  }\n}\n",
       "/mcp/quill-mesh", "/mcp/local"},
      {"hermes", "home/.hermes/config.yaml", "yaml",
       "# Hermes\r\nmodel: hermes-4\r\nprompt: |\r\n  line one\r\n  line two\r\nmcp_servers:\r\n  files:\r\n    "
       "command: "
       "files-mcp  # local\r\n",
       "/mcp_servers/quill-mesh", "/mcp_servers/files"},
      {"openclaw", "home/.openclaw/openclaw.json", "json",
       "{\n  \"agents\": {\"defaults\": {\"model\": \"x\"}},\n  \"mcp\": {\"servers\": {\"search\": {\"url\": "
       "\"https://s.example\"}}}\n}\n",
       "/mcp/servers/quill-mesh", "/mcp/servers/search"},
  };
}

class SurfacesRoundTrip : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // With these unset every tool uses its default folder under the sandbox home, which the file
    // column of tools() takes for granted.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
};

TEST_F(SurfacesRoundTrip, AllSixToolsParseAndKeepTheUsersContent) {
  std::vector<nlohmann::json> before;
  for (const Tool& tool : tools()) {
    sandbox.write(tool.file, tool.fixture);
    // Parsed before any edit, as this is the only record of the user's content in parsed form.
    before.push_back(read_back(tool.format, sandbox.path(tool.file)));
  }
  // Has to be in place before the setup is planned. Its URL is the one being set up, so team-a is
  // the workspace expected in every tool's headers.
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp","workspace":"team-a"})");
  const std::vector<std::string> all = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};

  ConfigPlan setup;
  auto planned = plan_client_setup_edits(setup, all, kUrl);
  ASSERT_TRUE(planned) << planned.error().to_string();
  ASSERT_TRUE(commit_planned_file_changes(setup.changes));
  // As setup does: the choice is recorded with the files, each grant before its bearer.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude,codex,grok,opencode,hermes,openclaw"})");

  ConfigPlan credentials;
  // The edits of all clients gather in one plan and are committed together after the loop.
  for (const ClientFiles& client : client_file_map()) {
    // Records the grant for this client before the edit that writes its bearer is planned, once
    // per client because the grant is kept by client name.
    qm::testing::record_issued_bearer(client.name, "qm_tok");
    auto edited =
        plan_client_credential_edits(credentials, client, kUrl, std::string_view("team-a"), BearerSet{"qm_tok"});
    ASSERT_TRUE(edited) << client.name << ": " << edited.error();
    // The call can succeed and still report false. Here each client must report true, or the
    // header checks below would have nothing to find.
    ASSERT_TRUE(*edited) << client.name;
  }
  ASSERT_TRUE(commit_planned_file_changes(credentials.changes));

  const auto list = tools();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Tool& tool = list[i];
    SCOPED_TRACE(tool.key);
    const nlohmann::json after = read_back(tool.format, sandbox.path(tool.file));
    // Fatal, because the lookup on the next line throws when there is no object to look into.
    ASSERT_FALSE(after.is_null());
    const auto entry = after.at(nlohmann::json::json_pointer(tool.entry));
    EXPECT_EQ(entry.at("url"), kUrl);
    // The tools do not agree on the name of the headers object: it is read from headers where that
    // exists and from http_headers otherwise. If neither is there the result is null, and value()
    // on it throws, which fails the test.
    const auto headers = entry.contains("headers") ? entry["headers"] : entry.value("http_headers", nlohmann::json());
    EXPECT_EQ(headers.value("X-Quillmesh-Workspace", ""), "team-a") << entry.dump();
    // Hermes's config holds only a reference to an environment variable; the token itself goes to
    // its .env file, checked at the end. For OpenClaw no Authorization value is checked here.
    if (std::string_view(tool.key) == "hermes") {
      EXPECT_EQ(headers.value("Authorization", ""), "Bearer ${MCP_QUILL_MESH_API_KEY}");
    } else if (std::string_view(tool.key) != "openclaw") {
      EXPECT_EQ(headers.value("Authorization", ""), "Bearer qm_tok");
    }
    // The user's own entry and every other top-level member are as they were.
    const auto other = nlohmann::json::json_pointer(tool.other);
    EXPECT_EQ(after.at(other), before[i].at(other));
    for (const auto& [key, value] : before[i].items()) {
      // The container of the servers has gained the product's entry, so it cannot equal its old
      // self. The user's entry inside it was compared just above.
      if (key == "mcpServers" || key == "mcp" || key == "mcp_servers") continue;
      // A member that has disappeared comes back as null and so differs from its old value,
      // instead of throwing.
      EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
    }
    const std::string text = sandbox.read(tool.file);
    // The format is a char pointer, so one side is made a string_view to compare the text and not
    // the addresses.
    if (tool.fixture.find("\r\n") != std::string::npos && tool.format != std::string_view("json")) {
      // Checks the first line with its line end. For Codex, find gives 17 for the line feed, so
      // the first 18 characters, "# Codex settings" with CR and LF, must still open the file.
      EXPECT_TRUE(text.starts_with(tool.fixture.substr(0, tool.fixture.find('\n') + 1))) << text;
    }
  }
  // The comment-bearing TOML keeps its comments and its multi-line string.
  const std::string codex = sandbox.read("home/.codex/config.toml");
  // Comments and line ends are invisible to the parsers, so they are checked in the raw text.
  EXPECT_NE(codex.find("[mcp_servers.linear] # the tracker\r\n"), std::string::npos);
  EXPECT_NE(codex.find("notes = \"\"\"\r\nmulti-line\r\n[not_a_table]\r\n\"\"\"\r\n"), std::string::npos);
  EXPECT_NE(sandbox.read("home/.hermes/config.yaml").find("command: files-mcp  # local"), std::string::npos);
  // The whole file is compared: one variable, one line, and the same name that the config's header
  // refers to.
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "MCP_QUILL_MESH_API_KEY=qm_tok\n");
}

}  // namespace
}  // namespace qm
