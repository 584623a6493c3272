// The client file map under the environment variables that move the tools'
// directories, and the client selection helpers.
#include "core/clients/surfaces/client_file_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Checks where each tool's files are placed, how environment variables move them, and how tools
// are parsed from a list or detected on disk. Most tests set variables or write files in the
// sandbox, build a new map with client_file_map(), and compare its paths or the verdicts drawn
// from them. Ownership verdicts rest on several files at once: the tool's configuration,
// state/manifest.json and, in one test, state/client-choice.json, so these must be written before
// the call under test. The list helpers need no files and are tested without the fixture.
class ClientFileMapTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Values inherited from the shell that runs the tests would move the expected paths, so each
    // variable is unset first. The environment table also calls this between its cases.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // Callers keep the map alive for as long as they use the returned reference. The key must be one
  // of the map's names, because the lookup result is dereferenced right after the check.
  const ClientFiles& client(const std::vector<ClientFiles>& map, std::string_view key) {
    const ClientFiles* found = find_client(map, key);
    EXPECT_NE(found, nullptr) << key;
    return *found;
  }
};

TEST_F(ClientFileMapTest, DefaultMapFollowsTheHomeDirectory) {
  const std::string& h = sandbox.home();
  const auto map = client_file_map();
  // The size has to be asserted before the loop: `keys` is indexed by the map's length, so a
  // seventh tool would read past its end.
  ASSERT_EQ(map.size(), 6u);
  const std::vector<std::string> keys = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  // The order matters as well as the names, since the canonical list, detection and the installer
  // summary all report tools in this order.
  for (std::size_t i = 0; i < map.size(); ++i) EXPECT_EQ(map[i].name, keys[i]);

  const auto& claude = client(map, "claude");
  EXPECT_EQ(claude.kind, ClientKind::ClaudeCode);
  EXPECT_EQ(claude.config_path, h + "/.claude.json");
  EXPECT_EQ(claude.guidance_path, h + "/.claude/CLAUDE.md");
  EXPECT_EQ(claude.skill_dir, h + "/.claude/skills/quillmesh");
  // The picker is a variant: Claude takes a skill directory, while Codex and opencode take a
  // single command file. Comparing whole variants checks the kind as well as the path.
  EXPECT_EQ(claude.session_workspace,
            SessionWorkspacePicker(PickerSkillDirectory{h + "/.claude/skills/quillmesh-session-workspace"}));
  EXPECT_EQ(claude.hooks, (HookTarget{h + "/.claude/settings.json", "claude-code"}));

  const auto& codex = client(map, "codex");
  EXPECT_EQ(codex.config_path, h + "/.codex/config.toml");
  // Codex reads its skills from .agents and not from .codex, which is why CODEX_HOME leaves this
  // path alone in the environment test.
  EXPECT_EQ(codex.skill_dir, h + "/.agents/skills/quillmesh");
  EXPECT_EQ(codex.session_workspace,
            SessionWorkspacePicker(PickerCommandFile{h + "/.codex/prompts/quillmesh-session-workspace.md"}));
  EXPECT_EQ(codex.hooks, (HookTarget{h + "/.codex/hooks.json", "codex"}));

  EXPECT_EQ(client(map, "grok").config_path, h + "/.grok/config.toml");
  // Hooks are optional, and Grok has none; code that walks the map must test the field before
  // using it.
  EXPECT_FALSE(client(map, "grok").hooks);
  EXPECT_EQ(client(map, "opencode").config_path, h + "/.config/opencode/opencode.json");
  EXPECT_EQ(client(map, "opencode").session_workspace,
            SessionWorkspacePicker(PickerCommandFile{h + "/.config/opencode/commands/quillmesh-session-workspace.md"}));
  EXPECT_EQ(client(map, "hermes").guidance_path, h + "/.hermes/SOUL.md");
  EXPECT_EQ(client(map, "hermes").kind, ClientKind::Hermes);
  EXPECT_EQ(client(map, "openclaw").config_path, h + "/.openclaw/openclaw.json");
  EXPECT_EQ(client(map, "openclaw").guidance_path, h + "/.openclaw/workspace/AGENTS.md");
}

// One row sets some variables and checks a single path of a single tool. Rows with two variables
// test which of them wins.
struct EnvCase {
  const char* name;
  Env env;
  const char* key;
  // Which path to check: 'c' config, 'g' guidance, 's' skills, 'p' picker, 'h' hooks.
  char field;
  std::string expected;  // "~" stands for the home directory
};

// The tools treat their variables differently, and the table pins each rule. HERMES_HOME is
// trimmed, so "  /h \t" gives /h/config.yaml, but CODEX_HOME is taken as it stands, so " /x "
// gives " /x /config.toml". OPENCODE_CONFIG_DIR loses its trailing slashes: "/o///" becomes /o,
// and "/" becomes empty and falls through to XDG_CONFIG_HOME.
TEST_F(ClientFileMapTest, EnvironmentVariablesMoveTheToolDirectories) {
  const std::vector<EnvCase> cases = {
      {"codex home as it stands", {{"CODEX_HOME", "/x"}}, "codex", 'c', "/x/config.toml"},
      {"codex guidance", {{"CODEX_HOME", "/x"}}, "codex", 'g', "/x/AGENTS.md"},
      {"codex picker", {{"CODEX_HOME", "/x"}}, "codex", 'p', "/x/prompts/quillmesh-session-workspace.md"},
      {"codex hooks", {{"CODEX_HOME", "/x"}}, "codex", 'h', "/x/hooks.json"},
      {"codex skills stay home", {{"CODEX_HOME", "/x"}}, "codex", 's', "~/.agents/skills/quillmesh"},
      {"codex home untrimmed", {{"CODEX_HOME", " /x "}}, "codex", 'c', " /x /config.toml"},
      {"codex home empty", {{"CODEX_HOME", ""}}, "codex", 'c', "~/.codex/config.toml"},
      {"hermes trimmed", {{"HERMES_HOME", "  /h \t"}}, "hermes", 'c', "/h/config.yaml"},
      {"hermes blank", {{"HERMES_HOME", "   "}}, "hermes", 'c', "~/.hermes/config.yaml"},
      {"hermes not utf-8", {{"HERMES_HOME", "/h\xff"}}, "hermes", 'c', "~/.hermes/config.yaml"},
      {"opencode trailing slashes", {{"OPENCODE_CONFIG_DIR", "/o///"}}, "opencode", 'c', "/o/opencode.json"},
      {"opencode root alone is empty",
       {{"OPENCODE_CONFIG_DIR", "/"}, {"XDG_CONFIG_HOME", "/cfg/"}},
       "opencode",
       'c',
       "/cfg/opencode/opencode.json"},
      {"opencode leading space kept", {{"OPENCODE_CONFIG_DIR", " /o"}}, "opencode", 'g', " /o/AGENTS.md"},
      {"opencode xdg", {{"XDG_CONFIG_HOME", "/u/.cfg/"}}, "opencode", 's', "/u/.cfg/opencode/skills/quillmesh"},
      {"opencode empty falls to xdg",
       {{"OPENCODE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/c"}},
       "opencode",
       'p',
       "/c/opencode/commands/quillmesh-session-workspace.md"},
      {"openclaw config path wins",
       {{"OPENCLAW_CONFIG_PATH", " /etc/claw.json "}, {"OPENCLAW_STATE_DIR", "/srv/claw"}},
       "openclaw",
       'c',
       "/etc/claw.json"},
      {"openclaw skills follow state",
       {{"OPENCLAW_CONFIG_PATH", "/etc/claw.json"}, {"OPENCLAW_STATE_DIR", "/srv/claw"}},
       "openclaw",
       's',
       "/srv/claw/skills/quillmesh"},
      {"openclaw picker follows state",
       {{"OPENCLAW_CONFIG_PATH", "/etc/claw.json"}, {"OPENCLAW_STATE_DIR", "/srv/claw"}},
       "openclaw",
       'p',
       "/srv/claw/skills/quillmesh-session-workspace"},
      {"openclaw blank config path",
       {{"OPENCLAW_CONFIG_PATH", "  "}, {"OPENCLAW_STATE_DIR", "/srv/claw"}},
       "openclaw",
       'c',
       "/srv/claw/openclaw.json"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row set. Without it, the OPENCODE_CONFIG_DIR of the "leading space
    // kept" row would still win over XDG_CONFIG_HOME in the row after it.
    SetUp();
    for (const auto& [name, value] : c.env) sandbox.set_env(name, value);
    // The map is built after the variables are set, because its paths are fixed once it is
    // returned.
    const auto map = client_file_map();
    const ClientFiles& files = client(map, c.key);
    std::string actual;
    switch (c.field) {
      case 'c':
        actual = files.config_path;
        break;
      case 'g':
        actual = files.guidance_path;
        break;
      case 's':
        actual = files.skill_dir;
        break;
      case 'h':
        // The placeholder matches no expected path, so a tool without hooks fails the comparison
        // instead of reading an empty optional.
        actual = files.hooks ? files.hooks->path : "<none>";
        break;
      default:
        // Handles 'p', the one field letter in the table without a case of its own.
        std::visit(
            [&](const auto& p) {
              // The check at compile time lets the lambda accept a variant alternative that has no
              // `path`. For such a picker `actual` stays empty and the comparison below fails.
              if constexpr (requires { p.path; }) actual = p.path;
            },
            files.session_workspace);
    }
    std::string expected = c.expected;
    // Only a leading "~" is replaced: "~/.codex/config.toml" becomes the sandbox home followed by
    // "/.codex/config.toml". Other expected values, even those starting with a space, are compared
    // unchanged.
    if (expected.starts_with("~")) expected = sandbox.home() + expected.substr(1);
    EXPECT_EQ(actual, expected);
  }
}

// The workspace is read from the file OPENCLAW_CONFIG_PATH names, yet its default stays under the
// home's .openclaw and does not move next to that file.
TEST_F(ClientFileMapTest, OpenClawWorkspaceComesFromItsConfiguration) {
  const std::string config = sandbox.path("claw/openclaw.json");
  sandbox.set_env("OPENCLAW_CONFIG_PATH", config);
  // A leading "~/" stands for the home, but what follows may itself be absolute: "~//srv/ws"
  // leaves "/srv/ws", which replaces the home. A bare "~" and "~user/ws" are not expanded. A blank
  // or non-string value, a wrong shape, broken JSON and text after the closing brace all give the
  // default directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agents":{"defaults":{"workspace":"~/ws"}}})", sandbox.home() + "/ws"},
      {R"({"agents":{"defaults":{"workspace":"  ~/ws  "}}})", sandbox.home() + "/ws"},
      {R"({"agents":{"defaults":{"workspace":"~//srv/ws"}}})", "/srv/ws"},
      {R"({"agents":{"defaults":{"workspace":"~"}}})", "~"},
      {R"({"agents":{"defaults":{"workspace":"~user/ws"}}})", "~user/ws"},
      {R"({"agents":{"defaults":{"workspace":"/abs/ws"}}})", "/abs/ws"},
      {R"({"agents":{"defaults":{"workspace":"   "}}})", sandbox.home() + "/.openclaw/workspace"},
      {R"({"agents":{"defaults":{"workspace":7}}})", sandbox.home() + "/.openclaw/workspace"},
      {R"({"agents":[]})", sandbox.home() + "/.openclaw/workspace"},
      {"{ not json", sandbox.home() + "/.openclaw/workspace"},
      {R"({"agents":{"defaults":{"workspace":"/a"}}} trailing)", sandbox.home() + "/.openclaw/workspace"},
  };
  for (const auto& [text, dir] : cases) {
    SCOPED_TRACE(text);
    // Each round overwrites the same file, so the workspace must be read anew on each call for the
    // rows to pass.
    sandbox.write("claw/openclaw.json", text);
    EXPECT_EQ(openclaw_workspace_dir(), dir);
    // The guidance file follows the workspace, so both must agree for every row. The temporary map
    // lives until the comparison is done, which keeps the reference into it valid.
    EXPECT_EQ(client(client_file_map(), "openclaw").guidance_path, dir + "/AGENTS.md");
  }
}

TEST_F(ClientFileMapTest, WithoutAnyHomeEveryPathIsRelativeToDot) {
  // A HOME of blanks only counts as no home at all, not as a directory named with spaces.
  sandbox.set_env("HOME", "  ");
  // The account database may still name a home; only check the rule when it does not.
  const auto map = client_file_map();
  // The first entry is Claude's, and "/.claude.json" is 13 characters long, so cutting 13 from the
  // end leaves the home the map used: "./.claude.json" gives ".".
  const std::string home = map.front().config_path.substr(0, map.front().config_path.size() - 13);
  if (home == ".") {
    EXPECT_EQ(map.front().config_path, "./.claude.json");
    EXPECT_EQ(client(map, "hermes").config_path, "./.hermes/config.yaml");
  } else {
    // Here the home came from elsewhere than HOME, so its value depends on the machine; all that
    // can be checked is that it is absolute.
    EXPECT_TRUE(home.starts_with("/")) << home;
  }
}

// Empty pieces are skipped, so "" and "," are valid lists of no tools. A repeated key keeps its
// first place, and "all" adds just the tools not yet named: "codex,all" starts with codex and
// continues with the other five in map order.
TEST(ParseClientList, AcceptsKnownKeysInFirstMentionOrder) {
  const std::vector<std::string> all = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {",", {}},
      {"claude,,codex,", {"claude", "codex"}},
      {"codex,claude,codex", {"codex", "claude"}},
      {"all", all},
      {"both", all},
      {"codex,all", {"codex", "claude", "grok", "opencode", "hermes", "openclaw"}},
  };
  for (const auto& [text, keys] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_client_list(text);
    // The result holds either keys or an error, so it must be checked before it is dereferenced
    // below.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, keys);
  }
}

// Pieces are matched exactly, without trimming or folding case, so " codex" and "Codex" are both
// unknown. The message quotes the piece with its space, and parsing reports the first bad piece:
// "cursor" and not the later "nope".
TEST(ParseClientList, NamesTheFirstUnknownPiece) {
  for (const auto& [text, piece] : std::vector<std::pair<std::string, std::string>>{
           {"claude, codex", " codex"}, {"Codex", "Codex"}, {"claude,cursor,nope", "cursor"}}) {
    auto parsed = parse_client_list(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "unknown client '" + piece + "' (use claude,codex,grok,opencode,hermes,openclaw)");
  }
}

// Unlike parse_client_list, this drops unknown keys without an error, and it sorts into map order
// instead of keeping the order of mention. "openclaw", "cursor", "claude", "openclaw" thus becomes
// "claude,openclaw".
TEST(CanonicalClientList, KeepsKnownKeysOnceInCanonicalOrder) {
  EXPECT_EQ(canonical_client_list(std::vector<std::string>{"openclaw", "cursor", "claude", "openclaw"}),
            "claude,openclaw");
  EXPECT_EQ(canonical_client_list(std::vector<std::string>{"nope"}), "");
}

TEST_F(ClientFileMapTest, DetectsRecordedClientsAndProductTraces) {
  // The sandbox holds no tool files yet, so this fixes the starting point: no record and no trace
  // means no tool.
  EXPECT_TRUE(detect_configured_clients("").empty());
  // A valid recorded list counts by itself, without any file on disk, and the answer comes back in
  // map order whatever the order of the text.
  EXPECT_EQ(detect_configured_clients("hermes,codex"), (std::vector<std::string>{"codex", "hermes"}));
  // A recorded text that is not a client list is ignored; traces still count.
  // The name in a comment, an entry of the user's own at a server none of
  // the user's environments is on, or one on Quillmesh's own origin with the
  // user's own bearer or with no credential that a record names, is no trace
  // of Quillmesh's; a table carrying a bearer Quillmesh issued is.
  sandbox.write("home/.codex/config.toml", "# quill-mesh was here\n[other]\nx = 1\n");
  // This entry does not count, because its server is not on the manifest's origin. Claude is
  // detected below through its guidance file alone.
  sandbox.write("home/.claude.json",
                R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://mine.example/mcp"}}})");
  sandbox.write("home/.grok/config.toml",
                "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n\n[mcp_servers.quill-mesh.headers]\n"
                "Authorization = \"Bearer qmh_grok\"\n");
  // Records the same bearer that the Grok table carries. That record is what tells the entry from
  // OpenClaw's below, which sits on the same origin with a bearer of the user's own.
  qm::testing::record_issued_bearer("grok", "qmh_grok");
  sandbox.write("home/.openclaw/openclaw.json",
                R"({"mcp":{"servers":{"quill-mesh":{"url":"https://qm.example/mcp","headers":)"
                R"({"Authorization":"Bearer my-own"}}}}})");
  // The manifest gives the origin but names no tools, so opencode's entry without a credential has
  // no record to claim it and stays the user's.
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp"})");
  // The block's closing line is left out, and Claude is still detected: the opening marker is
  // enough.
  sandbox.write("home/.claude/CLAUDE.md", "intro\n# >>> quill-mesh devkit (managed) >>>\nx\n");
  ::mkdir(sandbox.path("home/.hermes").c_str(), 0700);
  ::mkdir(sandbox.path("home/.hermes/skills").c_str(), 0700);
  ::mkdir(sandbox.path("home/.hermes/skills/quillmesh").c_str(), 0700);
  sandbox.write("home/.config/opencode/opencode.json",
                R"({"mcp":{"quill-mesh":{"type":"remote","url":"https://qm.example/mcp"}}})");
  // An empty skill folder (as a removal leaves it) is no trace; a file in it is.
  EXPECT_EQ(detect_configured_clients("claude, nope"), (std::vector<std::string>{"claude", "grok"}));
  // One file turns the skill folder made above from no trace into a trace, which adds hermes to
  // the result.
  sandbox.write("home/.hermes/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n");
  EXPECT_EQ(detect_configured_clients("claude, nope"), (std::vector<std::string>{"claude", "grok", "hermes"}));
}

// The configuration is scanned first and parsed only where its text holds
// the entry's name or an escape that could spell it; each verdict is the full
// read's: an entry on the origin of one of the user's environments. The name
// in a value, a comment or a file that does not parse is no entry.
TEST_F(ClientFileMapTest, ProductEntryFoundFromTheTextAsTheFullReadFindsIt) {
  // The manifest names the tools, so that their entries without a
  // credential on its origin are Quillmesh's.
  sandbox.write("state/manifest.json", R"({"url":"https://a/mcp","clients":"claude,codex,hermes"})");
  // Each case writes `text` to `file`, which must be the place where the map looks for that tool's
  // configuration.
  struct Case {
    const char* name;
    const char* client;
    const char* file;
    std::string text;
    bool configured;
  };
  // `head`, spaces, `middle` and `tail`, with `at` bytes of `tail` before
  // the end of the scan's first block (64 KiB).
  const auto across_blocks = [](std::string_view head, std::string_view middle, std::size_t at, std::string_view tail) {
    // Pads with spaces until exactly `at` bytes of `tail` fit in the first 65536. For the split
    // name, `head` is 8 bytes, `middle` is empty and `at` is 4, so 65524 spaces are added; the
    // first block ends in "quil" and the next begins with "l-mesh". The three lengths together
    // must not exceed 65536, or the unsigned subtraction wraps around.
    std::string out(head);
    out.append(65536 - at - out.size() - middle.size(), ' ');
    return out + std::string(middle) + std::string(tail);
  };
  // The cases come in near pairs that differ in one point, such as a name as key or as value, or
  // an origin of Quillmesh's or the user's. In the last case the escape is a space, so the text
  // must be parsed, but the key reads "quill mesh" and is no match.
  const Case cases[] = {
      {"JSON entry", "claude", "home/.claude.json", R"({"mcpServers":{"quill-mesh":{"url":"https://a/mcp"}}})", true},
      {"JSON name in a value only", "claude", "home/.claude.json", R"({"history":["ask quill-mesh"]})", false},
      {"JSON without the name", "claude", "home/.claude.json",
       R"({"mcpServers":{"other":{"url":"https://a/mcp"}},"note":"a\nb \"c\" \u00e9 \\ d"})", false},
      {"JSON name spelled with an escape", "claude", "home/.claude.json",
       R"({"mcpServers":{"quill\u002dmesh":{"url":"https://a/mcp"}}})", true},
      {"JSON escaped name without a URL", "claude", "home/.claude.json",
       R"({"mcpServers":{"\u0071uill-mesh":{"url":""}}})", false},
      {"broken JSON with the name", "claude", "home/.claude.json", R"({"mcpServers": {"quill-mesh")", false},
      {"broken JSON without it", "claude", "home/.claude.json", R"({"mcpServers": )", false},
      {"broken JSON with an escaped name", "claude", "home/.claude.json", R"({"mcpServers": {"quill\u002dmesh")",
       false},
      {"TOML entry", "codex", "home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://a/mcp\"\n", true},
      {"TOML entry of the user's own", "codex", "home/.codex/config.toml",
       "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\n", false},
      {"JSON entry of the user's own", "claude", "home/.claude.json",
       R"({"mcpServers":{"quill-mesh":{"url":"https://mine.example/mcp"}}})", false},
      {"JSON entry with the user's own bearer", "claude", "home/.claude.json",
       R"({"mcpServers":{"quill-mesh":{"url":"https://a/mcp","headers":{"Authorization":"Bearer mine"}}}})", false},
      {"TOML without the name", "codex", "home/.codex/config.toml",
       "[mcp_servers.other]\nurl = \"https://a/mcp\"\nnote = \"tab\\there\"\n", false},
      {"TOML name spelled with an escape", "codex", "home/.codex/config.toml",
       "[mcp_servers.\"quill\\u002Dmesh\"]\nurl = \"https://a/mcp\"\n", true},
      {"YAML entry", "hermes", "home/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    url: https://a/mcp\n",
       true},
      {"YAML without the name", "hermes", "home/.hermes/config.yaml",
       "mcp_servers:\n  other:\n    url: \"https://a/mcp\\t\\x41\"\n", false},
      {"YAML name spelled with an escape", "hermes", "home/.hermes/config.yaml",
       "mcp_servers:\n  \"quill\\x2dmesh\":\n    url: https://a/mcp\n", true},
      // The entry reader does not take a long escape in a header as the name,
      // and neither does the look at the text.
      {"TOML name spelled with a long escape", "codex", "home/.codex/config.toml",
       "[mcp_servers.\"\\U00000071uill-mesh\"]\nurl = \"https://a/mcp\"\n", false},
      {"name across a block boundary", "claude", "home/.claude.json",
       across_blocks(R"({"pad":")", "", 4, R"(quill-mesh"})"), false},
      {"escape across a block boundary", "claude", "home/.claude.json",
       across_blocks(R"({"pad":")", R"(","mcpServers":{"quill)", 3, R"(\u002dmesh":{"url":"https://a/mcp"}}})"), true},
      {"no name over two blocks", "claude", "home/.claude.json",
       across_blocks(R"({"pad":")", R"(","mcpServers":{"quill)", 3, R"(\u0020mesh":{"url":"https://a/mcp"}}})"), false},
  };
  for (const Case& c : cases) {
    sandbox.write(c.file, c.text);
    const std::vector<ClientFiles> map = client_file_map();
    const ClientFiles& files = client(map, c.client);
    // The empty list means that the tool is not passed in as recorded, so the verdict has to come
    // from the files. The manifest written at the top is still in force.
    EXPECT_EQ(client_configured(files, {}), c.configured) << c.name;
    const std::vector<HttpOrigin> origins = quillmesh_origins();
    // Runs the full ownership read on the same file and holds it to the same expected value. If
    // the quick look at the text ever skipped a file it should parse, the two checks would
    // disagree.
    const bool full_read =
        product_entry_ownership(files.kind, files.config_path, origins).owner == EntryOwner::quillmesh;
    EXPECT_EQ(full_read, c.configured) << c.name;
    ::unlink(sandbox.path(c.file).c_str());
  }
}

// A FIFO in place of a configuration is neither read nor waited on: the
// look for product traces before every command must not hang on it.
TEST_F(ClientFileMapTest, AFifoInPlaceOfTheConfigurationIsNoTrace) {
  // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing does
  // so here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(sandbox.path("home/.claude.json").c_str(), 0600), 0);
  const std::vector<ClientFiles> map = client_file_map();
  EXPECT_FALSE(client_configured(client(map, "claude"), {}));
}

TEST_F(ClientFileMapTest, ManifestClientsAndEntryTargets) {
  auto none = read_manifest_clients();
  // A missing manifest is a success with no tools, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  sandbox.write("state/manifest.json", R"({"url":"https://a.example/mcp","clients":"codex,claude"})");
  auto recorded = read_manifest_clients();
  ASSERT_TRUE(recorded) << recorded.error();
  // The manifest's own order is kept, codex before claude; it is not put into map order.
  EXPECT_EQ(*recorded, (std::vector<std::string>{"codex", "claude"}));
  sandbox.write("state/manifest.json", R"({"clients":7})");
  // A `clients` value of the wrong type also reads as an empty list.
  EXPECT_TRUE(read_manifest_clients()->empty());

  // Claude is chosen: its entry without a credential is Quillmesh's.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  const auto map = client_file_map();
  const ClientFiles& claude = client(map, "claude");
  auto missing = mcp_entry_targets(claude, "https://a.example/mcp");
  ASSERT_TRUE(missing);
  // A configuration file that does not exist gives no targets and no error, unlike the broken file
  // at the end of this test.
  EXPECT_TRUE(missing->empty());
  sandbox.write("home/.claude.json", R"({"mcpServers":{
    "quill-mesh":{"type":"http","url":"https://a.example/mcp"},
    "other":{"type":"http","url":"https://b.example/mcp"},
    "second":{"type":"http","url":"https://A.example:443/x"}}})");
  auto targets = mcp_entry_targets(claude, "https://a.example/mcp");
  ASSERT_TRUE(targets);
  // The count is asserted first because the lines below index both elements.
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].entry.name, "quill-mesh");
  EXPECT_EQ((*targets)[1].entry.name, "second");
  EXPECT_EQ((*targets)[1].client.name, "claude");
  sandbox.write("home/.claude.json", "{ broken");
  // A file that exists but does not parse is an error, so a caller can tell it from one that holds
  // no matching entry.
  EXPECT_FALSE(mcp_entry_targets(claude, "https://a.example/mcp"));
}

}  // namespace
}  // namespace qm
