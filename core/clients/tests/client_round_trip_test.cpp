// The product's MCP entry through a whole connect and disconnect, for every
// client kind, with each edited file read back by an independent parser
// (Python's tomllib, PyYAML and json).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/mcp_entry.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

constexpr std::string_view kUrl = "https://quillmesh.example/mcp";
constexpr const char* kPython = "/usr/bin/python3";

std::string oracle_format(ClientKind kind) {
  if (is_toml_client(kind)) return "toml";
  if (is_yaml_client(kind)) return "yaml";
  return "json";
}

// The document at `path` as the independent parser reads it.
nlohmann::json read_back(ClientKind kind, const std::string& path) {
  return testing::read_with_independent_parser(oracle_format(kind), path);
}

struct RoundTrip {
  const char* name;
  ClientKind kind;
  const char* file;
  std::string fixture;
  bool setup_mode;
  // JSON pointer of the entry in the parsed document.
  const char* entry;
  // Where the headers lie under the entry.
  const char* headers;
  // Members the connect adds besides the entry (removed before the rest is compared).
  std::vector<std::string> added;
  // The bytes after the disconnect; the fixture when empty.
  std::string after_removal;
};

const std::string kClaude = R"({
  "numStartups": 42,
  "theme": "dark",
  "projects": {
    "/home/u/src/app": {
      "allowedTools": [],
      "mcpServers": {}
    }
  },
  "mcpServers": {
    "github": {
      "type": "stdio",
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-github"]
    }
  },
  "tipsHistory": {"x": 1.50}
}
)";

const std::string kOpenCode = R"({
  "$schema": "https://opencode.ai/config.json",
  "theme": "opencode",
  "mcp": {
    "local": {"type": "local", "command": ["bun", "x", "my-mcp"], "enabled": true}
  }
}
)";

const std::string kOpenClaw =
    "{\r\n"
    "    \"gateway\": { \"port\": 18789 },\r\n"
    "    \"mcp\": {\r\n"
    "        \"servers\": {\r\n"
    "            \"docs\": { \"transport\": \"stdio\", \"command\": \"docs-mcp\" }\r\n"
    "        }\r\n"
    "    }\r\n"
    "}\r\n";

const std::string kCodex =
    "# Codex configuration\n"
    "model = \"gpt-5-codex\"\n"
    "approval_policy = \"on-request\"   # ask before running\n"
    "\n"
    "[mcp_servers.github]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"@modelcontextprotocol/server-github\"]\n"
    "env = { GITHUB_TOKEN = \"ghp_example\" }\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\"\n";

const std::string kCodexFeatures =
    "model = \"gpt-5-codex\"\n"
    "[features]\n"
    "web_search_request = true\n"
    "[mcp_servers.local]\n"
    "   command = \"my-mcp\"   # odd indentation\n";

const std::string kGrok =
    "# Grok CLI settings\r\n"
    "default_model = \"grok-4\"\r\n"
    "[mcp_servers.filesystem]\r\n"
    "command = \"mcp-fs\"\r\n"
    "    args = [ \"/home/u/src\" ]   # odd indentation\r\n";

const std::string kHermes =
    "# Hermes agent settings\n"
    "model:\n"
    "  default: \"anthropic/claude-sonnet-4\"\n"
    "  provider: openrouter\n"
    "terminal:\n"
    "   backend: local     # three-space indent\n"
    "mcp_servers:\n"
    "    github:\n"
    "        command: npx\n"
    "        args:\n"
    "          - -y\n"
    "          - \"@modelcontextprotocol/server-github\"\n"
    "    # a disabled one: old-server\n"
    "toolsets:\n"
    "  - web\n";

const std::string kHermesCrlf = "model:\r\n  default: x\r\nmcp_servers: {}\r\n";

class ClientRoundTrip : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    // The environment whose origin makes the entries Quillmesh's, with the
    // workspace it selected and the bearer it recorded for the tools.
    // The recorded choice names every tool, as the commands that write the
    // entries record it.
    sandbox.write("state/manifest.json", R"({"url":"https://quillmesh.example/mcp","workspace":"acme"})");
    sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude,codex,grok,opencode,hermes,openclaw"})");
    sandbox.write("state/envs/legacy/oauth.json",
                  R"({"family_id":"fam","harness_grants":{"codex":{"grant_id":"g","expires_at":"2099-01-01T00:00:00Z",)"
                  R"("token_fingerprint":"1ec1c26b50d5d3c5"}}})");
  }

  // Connects the file `path`: the entry, then the workspace and bearer headers.
  void connect(ClientKind kind, const std::string& path, bool setup_mode) {
    ConfigPlan plan;
    ASSERT_TRUE(plan_mcp_entry_upsert(plan, kind, path, kProductMcpEntryName, kUrl, setup_mode));
    auto workspace = plan_connected_entry_headers(plan, kind, path, kUrl, "X-Quillmesh-Workspace", "acme", false);
    ASSERT_TRUE(workspace) << workspace.error().to_string();
    auto bearer = plan_connected_entry_headers(plan, kind, path, kUrl, "Authorization", "Bearer s3cret", true);
    ASSERT_TRUE(bearer) << bearer.error().to_string();
    ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  }

  void disconnect(ClientKind kind, const std::string& path) {
    ConfigPlan plan;
    const ClientFiles files{path, sandbox.path("home/AGENTS.md"), sandbox.path("home/skills"), kind};
    auto removal = plan_mcp_entry_removal(plan, files, {});
    ASSERT_TRUE(removal) << removal.error().to_string();
    ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  }
};

TEST_F(ClientRoundTrip, EveryClientKeepsEverythingOutsideTheEntry) {
  const RoundTrip cases[] = {
      {"claude",
       ClientKind::ClaudeCode,
       "home/.claude.json",
       kClaude,
       true,
       "/mcpServers/quill-mesh",
       "headers",
       {},
       ""},
      {"opencode",
       ClientKind::OpenCode,
       "home/.config/opencode/opencode.json",
       kOpenCode,
       true,
       "/mcp/quill-mesh",
       "headers",
       {},
       ""},
      {"openclaw crlf",
       ClientKind::OpenClaw,
       "home/.openclaw/openclaw.json",
       kOpenClaw,
       true,
       "/mcp/servers/quill-mesh",
       "headers",
       {},
       ""},
      {"codex setup",
       ClientKind::Codex,
       "home/.codex/config.toml",
       kCodex,
       true,
       "/mcp_servers/quill-mesh",
       "http_headers",
       {"/features"},
       ""},
      {"codex setup with features",
       ClientKind::Codex,
       "home/.codex/config.toml",
       kCodexFeatures,
       true,
       "/mcp_servers/quill-mesh",
       "http_headers",
       // The flag setup added to the user's [features] goes with the entry.
       {"/features/experimental_use_rmcp_client"}},
      {"grok setup crlf",
       ClientKind::Grok,
       "home/.grok/config.toml",
       kGrok,
       true,
       "/mcp_servers/quill-mesh",
       "headers",
       {},
       ""},
      {"hermes",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       kHermes,
       false,
       "/mcp_servers/quill-mesh",
       "headers",
       {},
       ""},
      {"hermes crlf empty mapping",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       kHermesCrlf,
       false,
       "/mcp_servers/quill-mesh",
       "headers",
       {},
       ""},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write(c.file, c.fixture);
    const nlohmann::json original = read_back(c.kind, path);
    connect(c.kind, path, c.setup_mode);
    if (HasFatalFailure()) return;

    nlohmann::json edited = read_back(c.kind, path);
    const nlohmann::json::json_pointer entry(c.entry);
    ASSERT_TRUE(edited.contains(entry)) << edited.dump();
    EXPECT_EQ(edited[entry]["url"], kUrl);
    EXPECT_EQ(edited[entry][c.headers]["X-Quillmesh-Workspace"], "acme");
    EXPECT_EQ(edited[entry][c.headers]["Authorization"], "Bearer s3cret");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a bearer credential is written privately";

    // Nothing outside the entry changed.
    edited.at(entry.parent_pointer()).erase(entry.back());
    for (const std::string& added : c.added) {
      const nlohmann::json::json_pointer p(added);
      edited.at(p.parent_pointer()).erase(p.back());
    }
    if (is_yaml_client(c.kind) && edited["mcp_servers"].empty()) edited["mcp_servers"] = original["mcp_servers"];
    EXPECT_EQ(edited, original);

    disconnect(c.kind, path);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sandbox.read(c.file), c.after_removal.empty() ? c.fixture : c.after_removal);
  }
}

TEST_F(ClientRoundTrip, FilesCreatedFromNothingParseAndEmptyAgain) {
  struct Case {
    ClientKind kind;
    const char* file;
    const char* entry;
    const char* headers;
    const char* left;  // the parsed document after the disconnect
  };
  const Case cases[] = {
      {ClientKind::ClaudeCode, "new/.claude.json", "/mcpServers/quill-mesh", "headers", R"({"mcpServers": {}})"},
      {ClientKind::OpenCode, "new/opencode.json", "/mcp/quill-mesh", "headers",
       R"({"$schema": "https://opencode.ai/config.json", "mcp": {}})"},
      {ClientKind::OpenClaw, "new/openclaw.json", "/mcp/servers/quill-mesh", "headers", R"({"mcp": {"servers": {}}})"},
      {ClientKind::Codex, "new/codex/config.toml", "/mcp_servers/quill-mesh", "http_headers", "{}"},
      {ClientKind::Grok, "new/grok/config.toml", "/mcp_servers/quill-mesh", "headers", "{}"},
      {ClientKind::Hermes, "new/hermes/config.yaml", "/mcp_servers/quill-mesh", "headers", R"({"mcp_servers": {}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = sandbox.path(c.file);
    connect(c.kind, path, true);
    if (HasFatalFailure()) return;
    const nlohmann::json edited = read_back(c.kind, path);
    const nlohmann::json::json_pointer entry(c.entry);
    ASSERT_TRUE(edited.contains(entry)) << edited.dump();
    EXPECT_EQ(edited[entry]["url"], kUrl);
    EXPECT_EQ(edited[entry][c.headers]["Authorization"], "Bearer s3cret");
    disconnect(c.kind, path);
    if (HasFatalFailure()) return;
    if (is_toml_client(c.kind)) {
      EXPECT_EQ(sandbox.read(c.file), "") << "the managed block was all there was";
    }
    const nlohmann::json left = read_back(c.kind, path);
    EXPECT_EQ(left.is_null() ? nlohmann::json::object() : left, nlohmann::json::parse(c.left));
  }
}

// Whether the lines of `original` (with their endings) appear in `edited` in
// the same order: the edit only inserted lines of its own.
bool only_lines_inserted(std::string_view original, std::string_view edited) {
  std::size_t at = 0;
  std::size_t pos = 0;
  while (pos < original.size()) {
    const std::size_t lf = original.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? original.size() : lf + 1;
    const std::string_view line = original.substr(pos, end - pos);
    for (;;) {
      if (at >= edited.size()) return false;
      const std::size_t elf = edited.find('\n', at);
      const std::size_t eend = elf == std::string_view::npos ? edited.size() : elf + 1;
      const std::string_view candidate = edited.substr(at, eend - at);
      at = eend;
      // The last line of the original may lack its ending in the middle of the edited text.
      if (candidate == line || (end == original.size() && lf == std::string_view::npos &&
                                candidate.substr(0, candidate.find_first_of("\r\n")) == line))
        break;
    }
    pos = end;
  }
  return true;
}

// Files that real users have, edited by a whole connect, a connect again and
// a disconnect: every reproduction of a lost or changed byte is here, plus a
// small corpus of realistic files.
struct Reproduction {
  const char* name;
  ClientKind kind;
  const char* file;
  std::string fixture;
  bool setup_mode;
  // The members the connect adds besides the entry.
  std::vector<std::string> added;
  // The bytes after the disconnect when they are not the fixture's.
  std::optional<std::string> after_removal;
  // The connect rewrites a line of the user's (`mcp_servers: {}`).
  bool rewrites_a_line = false;
};

// Every writer puts the entry in the same managed form, and the disconnect
// takes it away wherever it stands: the fixture comes back.
bool removal_gives_back_the_fixture(const Reproduction&) { return true; }

TEST_F(ClientRoundTrip, ReproductionsAndCorpusKeepEveryByteOutsideTheEntry) {
  const std::string crlf_codex =
      "# Codex settings, edited on Windows\r\n"
      "model = \"o3\"\r\n"
      "\r\n"
      "developer_instructions = '''\r\n"
      "Keep answers short.\r\n"
      "  [mcp_servers.quill-mesh]\r\n"
      "url = \"https://quillmesh.example/mcp\"\r\n"
      "'''\r\n"
      "notify = [\r\n"
      "  \"notify-send\", # the desktop one\r\n"
      "  \"Codex\",\r\n"
      "]\r\n"
      "\r\n"
      "[profiles.work]\r\n"
      "model = \"o4\"   # faster\r\n"
      "experimental_use_rmcp_client = true\r\n"
      "\r\n";
  const std::string hermes_corpus =
      "# Hermes agent settings\r\n"
      "model:\r\n"
      "  default: 'it''s a model' # quoted\r\n"
      "personality: >-\r\n"
      "  Be kind,\r\n"
      "\r\n"
      "  # and this is text, not a comment\r\n"
      "  be brief.\r\n"
      "mcp_servers:\r\n"
      "  tools:\r\n"
      "    command: sh\r\n"
      "    script: |2\r\n"
      "        indented more\r\n"
      "      # keep this line\r\n"
      "    note: |+\r\n"
      "      text\r\n"
      "\r\n"
      "# a trailing comment\r\n";
  const Reproduction cases[] = {
      {"codex: white space lines in a multi-line string",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "model = \"o3\"\ndeveloper_instructions = \"\"\"\nBe brief.\n    \nUse tabs.\n\"\"\"\n",
       true,
       {"/features"},
       std::nullopt},
      {"codex: CRLF blank lines and trailing blank lines",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "model = \"o3\"\r\n\r\n[profiles.work]\r\nmodel = \"o4\"\r\n\r\n",
       true,
       {"/features"},
       std::nullopt},
      {"grok: a tab-only line in a string",
       ClientKind::Grok,
       "home/.grok/config.toml",
       "default_model = \"grok-4\"\nsystem = '''\nA\n\t\nB\n'''\n\n\n",
       true,
       {},
       std::nullopt},
      {"codex: a pasted entry inside a string is not an entry",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "notes = \"\"\"\nTo connect by hand, paste:\n[mcp_servers.quill-mesh]\nurl = "
       "\"https://old.example/mcp\"\n\"\"\"\n",
       false,
       {"/features"},
       std::nullopt},
      {"codex: a same-host entry inside a string gets no headers",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "notes = \"\"\"\n[mcp_servers.example]\nurl = \"https://quillmesh.example/other\"\n\"\"\"\n",
       false,
       {"/features"},
       std::nullopt},
      {"codex: the flag in another table does not count",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "[profiles.work]\nexperimental_use_rmcp_client = true\nx = \"\"\"\nexperimental_use_rmcp_client = "
       "true\n\"\"\"\n",
       true,
       {"/features"},
       std::nullopt},
      {"codex: a false flag is set, not added again",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "[features]\nexperimental_use_rmcp_client = false # off for now\nweb_search_request = true\n",
       true,
       {"/features/experimental_use_rmcp_client"},
       // Only the value changes, and the removal gives it back: the comment stays.
       std::nullopt,
       true},
      {"codex: a false flag on a CRLF line without spaces keeps its comment and ending",
       ClientKind::Codex,
       "home/.codex/config.toml",
       "model = \"o3\"\r\n[features]\r\nexperimental_use_rmcp_client=false\t# off for now\r\n",
       true,
       {"/features/experimental_use_rmcp_client"},
       std::nullopt,
       true},
      {"codex corpus: CRLF, comments, literal strings, arrays",
       ClientKind::Codex,
       "home/.codex/config.toml",
       crlf_codex,
       true,
       {"/features"},
       std::nullopt},
      {"hermes: a block scalar with a hash line",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "mcp_servers:\n  tools:\n    command: sh\n    script: |\n      echo hi\n      # keep this line\n",
       false,
       {},
       std::nullopt},
      {"hermes: a last scalar line of white space past the indentation",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "foo: |\n  x\n   ",
       false,
       {},
       // The entry went before the scalar, which has no final line feed.
       "mcp_servers: {}\nfoo: |\n  x\n   "},
      {"hermes: a white space line of a scalar before the next key",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "script: |\n  echo hi\n   \nmodel: x\n",
       false,
       {},
       "script: |\n  echo hi\n   \nmodel: x\nmcp_servers: {}\n"},
      {"hermes: white space lines of an indented scalar inside the servers",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "mcp_servers:\n  tools:\n    script: |2-\n         \n        a\n         \n    command: sh\n",
       false,
       {},
       std::nullopt},
      {"hermes: keep chomping keeps its trailing line",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "mcp_servers:\n  tools:\n    command: sh\n    note: |+\n      text\n\n",
       false,
       {},
       std::nullopt},
      {"hermes: a block scalar without a final line feed",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "model: x\npersonality: |\n  Be kind.",
       false,
       {},
       // The emptied `mcp_servers` stays as an empty mapping.
       "model: x\nmcp_servers: {}\npersonality: |\n  Be kind."},
      {"hermes: the comment of an empty mapping",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       "mcp_servers: {}  # none yet\n",
       false,
       {},
       std::nullopt,
       true},
      {"hermes corpus: CRLF, folded and literal scalars, comments",
       ClientKind::Hermes,
       "home/.hermes/config.yaml",
       hermes_corpus,
       false,
       {},
       std::nullopt},
      {"claude: an escaped lone surrogate",
       ClientKind::ClaudeCode,
       "home/.claude.json",
       "{\n  \"history\": [{\"display\": \"cut in a pair \\ud83d\"}, {\"display\": \"\\udc00 too\"}],\n"
       "  \"mcpServers\": {}\n}\n",
       true,
       {},
       std::nullopt,
       true},
  };
  for (const Reproduction& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write(c.file, c.fixture);
    const nlohmann::json original = read_back(c.kind, path);
    connect(c.kind, path, c.setup_mode);
    if (HasFatalFailure()) return;

    const std::string connected = sandbox.read(c.file);
    nlohmann::json edited = read_back(c.kind, path);
    const nlohmann::json::json_pointer entry("/mcp_servers/quill-mesh");
    const nlohmann::json::json_pointer json_entry("/mcpServers/quill-mesh");
    const auto& where = is_json_client(c.kind) ? json_entry : entry;
    ASSERT_TRUE(edited.contains(where)) << edited.dump();
    EXPECT_EQ(edited[where]["url"], kUrl);
    const char* headers = c.kind == ClientKind::Codex ? "http_headers" : "headers";
    EXPECT_EQ(edited[where][headers]["Authorization"], "Bearer s3cret");
    edited.at(where.parent_pointer()).erase(where.back());
    for (const std::string& added : c.added) {
      // A member the connect set rather than added gets its old value back.
      const nlohmann::json::json_pointer p(added);
      if (original.contains(p)) {
        EXPECT_NE(edited.at(p), original.at(p)) << added;
        edited.at(p) = original.at(p);
      } else {
        edited.at(p.parent_pointer()).erase(p.back());
      }
    }
    const nlohmann::json::json_pointer container = where.parent_pointer();
    if (edited.at(container).empty()) {
      if (original.contains(container)) {
        edited.at(container) = original.at(container);
      } else {
        edited.at(container.parent_pointer()).erase(container.back());
      }
    }
    EXPECT_EQ(edited, original) << "the independent parser reads the same document outside the entry";
    if (!c.rewrites_a_line) {
      EXPECT_TRUE(only_lines_inserted(c.fixture, connected)) << connected;
    }

    // Connecting again changes nothing.
    ConfigPlan again;
    ASSERT_TRUE(plan_mcp_entry_upsert(again, c.kind, path, kProductMcpEntryName, kUrl, c.setup_mode));
    ASSERT_TRUE(plan_connected_entry_headers(again, c.kind, path, kUrl, "X-Quillmesh-Workspace", "acme", false));
    ASSERT_TRUE(plan_connected_entry_headers(again, c.kind, path, kUrl, "Authorization", "Bearer s3cret", true));
    EXPECT_TRUE(again.empty()) << describe_planned_changes(again.changes).front();

    disconnect(c.kind, path);
    if (HasFatalFailure()) return;
    if (removal_gives_back_the_fixture(c)) {
      EXPECT_EQ(sandbox.read(c.file), c.after_removal.value_or(c.fixture));
    }
  }
}

// A false remote-MCP flag the user wrote is turned on only with a word: the
// plan's change names the key whose value it changes, also when the entry's
// bearer makes the same file's change a secret-bearing write, and the removal
// of the entry gives the user's value back.
TEST_F(ClientRoundTrip, TurningTheUsersFalseFlagOnIsNamedInThePlan) {
  const std::string user = "# mine\n[features]\nexperimental_use_rmcp_client = false\n\n[profiles.a]\nx = 1\n";
  const std::string path = sandbox.write("home/.codex/config.toml", user);
  ConfigPlan plan;
  ASSERT_TRUE(plan_mcp_entry_upsert(plan, ClientKind::Codex, path, kProductMcpEntryName, kUrl, true));
  ASSERT_TRUE(
      plan_connected_entry_headers(plan, ClientKind::Codex, path, kUrl, "Authorization", "Bearer s3cret", true));
  const auto lines = describe_planned_changes(plan.changes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("write secret-bearing configuration"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("turns the existing experimental_use_rmcp_client under [features] to true"),
            std::string::npos)
      << lines.front();
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));

  // Set up again: nothing to do, the kept value included.
  ConfigPlan again;
  ASSERT_TRUE(plan_mcp_entry_upsert(again, ClientKind::Codex, path, kProductMcpEntryName, kUrl, true));
  ASSERT_TRUE(
      plan_connected_entry_headers(again, ClientKind::Codex, path, kUrl, "Authorization", "Bearer s3cret", true));
  EXPECT_TRUE(again.empty()) << ::testing::PrintToString(describe_planned_changes(again.changes));

  disconnect(ClientKind::Codex, path);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), user);

  // Adding the flag where the user had none needs no such word.
  const std::string fresh = sandbox.write("home/.codex/other.toml", "[features]\nweb_search_request = true\n");
  ConfigPlan added;
  ASSERT_TRUE(plan_mcp_entry_upsert(added, ClientKind::Codex, fresh, kProductMcpEntryName, kUrl, true));
  for (const std::string& line : describe_planned_changes(added.changes)) {
    EXPECT_EQ(line.find("turns the existing"), std::string::npos) << line;
  }
}

// The switch writes the entry in the managed form as setup does, and the
// disconnect takes it (and the bearer in it) away: the user's file is as it was.
TEST_F(ClientRoundTrip, AnEnvironmentEntryOutsideSetupIsManagedAndRemovedWhole) {
  const std::string path = sandbox.write("home/.grok/config.toml", kGrok);
  connect(ClientKind::Grok, path, false);
  if (HasFatalFailure()) return;
  const std::string text = sandbox.read("home/.grok/config.toml");
  EXPECT_TRUE(text.starts_with(kGrok)) << "the user's lines keep their bytes";
  EXPECT_NE(text.find("# >>> quill-mesh devkit (managed) >>>\r\n[mcp_servers.quill-mesh]"), std::string::npos) << text;
  disconnect(ClientKind::Grok, path);
  if (HasFatalFailure()) return;
  const nlohmann::json left = read_back(ClientKind::Grok, path);
  EXPECT_FALSE(left.contains(nlohmann::json::json_pointer("/mcp_servers/quill-mesh"))) << left.dump();
  EXPECT_EQ(sandbox.read("home/.grok/config.toml"), kGrok);
}

// A `[mcp_servers.quill-mesh]` table outside the managed block is kept by
// setup with every line of it. One that carries the user's own credential
// (a token variable) is the user's wherever it points: nothing goes into it.
// One without any credential on the environment's origin, in a tool the
// records name, is Quillmesh's to connect: the disconnect takes only the
// headers the toolkit put into it, and every other line stays, the comment
// and the blank lines above the next table among them.
TEST_F(ClientRoundTrip, TheUsersOwnTableOutsideTheBlockKeepsEveryLineButOurHeaders) {
  const auto fixture = [](std::string_view url, std::string_view nl, bool token_variable) {
    return fmt::format(
        "model = \"o3\"{0}{0}[mcp_servers.quill-mesh]{0}url = \"{1}\"{0}{2}"
        "startup_timeout_sec = 20{0}{0}# my work profile, keep it below the servers{0}{0}[profiles.work]{0}"
        "model = \"gpt-5\"{0}",
        nl, url, token_variable ? fmt::format("bearer_token_env_var = \"MY_QM_TOKEN\"{}", nl) : std::string());
  };
  struct Case {
    const char* name;
    ClientKind kind;
    const char* file;
    std::string fixture;
    bool ours;  // the connect then writes its headers into the table
  };
  const Case cases[] = {
      {"codex, another server", ClientKind::Codex, "home/.codex/config.toml",
       fixture("https://my-own-quillmesh.example/mcp", "\n", true), false},
      {"grok, another server, crlf", ClientKind::Grok, "home/.grok/config.toml",
       fixture("https://my-own-quillmesh.example/mcp", "\r\n", true), false},
      {"codex, the environment's server, the user's token variable", ClientKind::Codex, "home/.codex/config.toml",
       fixture(kUrl, "\n", true), false},
      {"codex, the environment's server", ClientKind::Codex, "home/.codex/config.toml", fixture(kUrl, "\n", false),
       true},
      {"grok, the environment's server", ClientKind::Grok, "home/.grok/config.toml", fixture(kUrl, "\n", false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write(c.file, c.fixture);
    connect(c.kind, path, true);
    if (HasFatalFailure()) return;
    const nlohmann::json connected = read_back(c.kind, path);
    const nlohmann::json& entry = connected["mcp_servers"]["quill-mesh"];
    EXPECT_EQ(entry["startup_timeout_sec"], 20);
    const char* headers = c.kind == ClientKind::Codex ? "http_headers" : "headers";
    EXPECT_EQ(entry.contains(headers), c.ours) << connected.dump();

    disconnect(c.kind, path);
    if (HasFatalFailure()) return;
    const std::string after = sandbox.read(c.file);
    if (!c.ours) {
      EXPECT_EQ(after, c.fixture);
      continue;
    }
    EXPECT_TRUE(only_lines_inserted(c.fixture, after)) << after;
    const nlohmann::json left = read_back(c.kind, path);
    const nlohmann::json& kept = left["mcp_servers"]["quill-mesh"];
    EXPECT_EQ(kept["url"], kUrl);
    EXPECT_EQ(kept["startup_timeout_sec"], 20);
    const nlohmann::json ours = kept.contains(headers) ? kept[headers] : nlohmann::json::object();
    EXPECT_FALSE(ours.contains("X-Quillmesh-Workspace")) << ours.dump();
    EXPECT_FALSE(ours.contains("Authorization")) << ours.dump();
    EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
    EXPECT_EQ(left["profiles"]["work"]["model"], "gpt-5");
  }
}

}  // namespace
}  // namespace qm
