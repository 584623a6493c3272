/*
 * Checks how MCP server entries are added, updated, removed and read back in the TOML, YAML and
 * JSON configuration files of several clients. A typical test writes a client file into a sandbox,
 * asks for an upsert or a removal, and compares the text the resulting plan would leave with the
 * exact text expected. Planning does not touch the disk, so tests that need the new file contents
 * commit the plan first. The fixture shares one plan and one path between its helpers: the path
 * has to be set before an upsert, and the plan has to be emptied between independent cases.
 */
#include "core/clients/mcp_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clients/edit/config_commit.hpp"
#include "core/clients/toml_headers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// The value of a successful result; a failure is reported and gives `T{}`.
template <typename T>
T ok(ClientConfigResult<T> result) {
  // A non-fatal expectation is needed here because GoogleTest's ASSERT macros only compile in
  // functions returning void. The ternary keeps `error()` from being asked of a successful result.
  EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().to_string());
  // For an optional `T` the fallback is an empty optional, which can equal what a caller expects
  // for an absent value. The expectation above still fails the test in that case.
  return result ? std::move(*result) : T{};
}

// The expected texts below spell this URL out as a literal, so a change here has to be repeated in
// them.
constexpr std::string_view kUrl = "https://quillmesh.example/mcp";
// Both markers carry their own newline, so an expected block is built by plain concatenation of
// whole lines. Dropping the newline would join a marker to the TOML line next to it.
constexpr std::string_view kBlockStart = "# >>> quill-mesh devkit (managed) >>>\n";
constexpr std::string_view kBlockEnd = "# <<< quill-mesh devkit (managed) <<<\n";

// GoogleTest builds a new fixture for each test, so the plan and path start empty there. Nothing
// resets them between the cases of a loop inside one test.
class McpEntryPlan : public qm::testing::SandboxTest {
 protected:
  // Besides creating the file, this points `path` at it, and `upsert` and `planned` then work on
  // that file. Companion files such as guidance or `.env` are written through `sandbox.write`
  // directly, which leaves `path` on the configuration.
  std::string write(std::string_view relative, const std::string& text) {
    path = sandbox.write(relative, text);
    return path;
  }
  // The lookup gives a result holding an optional text, hence the double dereference. A failed
  // lookup and an absent file both read as "<absent>". Text equal to the input does not show
  // whether a change was planned, so tests that care also check `plan.empty()`.
  std::string planned() {
    auto text = current_or_planned_text(plan.changes, path);
    return text && *text ? **text : "<absent>";
  }
  // Labels come out in plan order, so a comparison also fixes how many changes were planned and in
  // what sequence.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& change : plan.changes) out.push_back(change.label);
    return out;
  }
  // Returns the result instead of asserting on it, so that refusals can be examined by the caller.
  // Changes collect in the shared plan.
  ClientConfigResult<void> upsert(ClientKind kind, bool setup_mode, std::string_view name = kProductMcpEntryName) {
    return plan_mcp_entry_upsert(plan, kind, path, name, kUrl, setup_mode);
  }
  ConfigPlan plan;
  std::string path;
};

TEST_F(McpEntryPlan, NamesAndUrlsAreCheckedBeforeAnyFileIsRead) {
  // The file is never created. Getting the name or URL error, and not one about the file, shows
  // that the checks come first.
  path = sandbox.path("home/.claude.json");
  // The cases cover a name one character over the limit, an empty one, two bad first characters,
  // and two characters that matter in a TOML header: `[mcp_servers.a.b]` would name a nested
  // table, and a bare key cannot hold a space.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("-x"), std::string("_x"),
                                 std::string("a.b"), std::string("a b")}) {
    const auto result = plan_mcp_entry_upsert(plan, ClientKind::Codex, path, bad, kUrl, false);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().to_string(), "invalid MCP server name") << bad;
  }
  // The other side of the length limit: 64 characters pass where 65 failed above.
  EXPECT_TRUE(is_valid_mcp_server_name(std::string(64, 'a')));
  // One client for each file format: JSON, TOML and YAML. The URL is checked the same way
  // whichever format it would be written in.
  for (const ClientKind kind : {ClientKind::ClaudeCode, ClientKind::Codex, ClientKind::Hermes}) {
    // A quote, a backslash or a line break could end or alter the double-quoted string the URL is
    // written into. All four share one reason text.
    for (const char* url : {"https://h/\"x", "https://h/\\x", "https://h/\nx", "https://h/\rx"}) {
      const auto result = plan_mcp_entry_upsert(plan, kind, path, "quill-mesh", url, true);
      ASSERT_FALSE(result) << url;
      EXPECT_EQ(result.error().reason, "MCP URL contains a control character");
    }
  }
  EXPECT_TRUE(plan.empty());
}

// Outside setup the product's entry is added in the same managed form setup
// writes (with Codex's remote-MCP flag), never as a bare table.
TEST_F(McpEntryPlan, TomlWithoutSetupModeAddsTheEntryInTheManagedForm) {
  const std::string table = "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\nenabled = true\n";
  const std::string block = std::string(kBlockStart) + table + std::string(kBlockEnd);
  // For Codex the flag's table comes first inside the block, with a blank line before the server
  // table. The Grok block has no `[features]` part.
  const std::string codex_block =
      std::string(kBlockStart) + "[features]\nexperimental_use_rmcp_client = true\n\n" + table + std::string(kBlockEnd);
  struct Case {
    const char* name;
    ClientKind kind;
    std::string before;
    std::string after;
  };
  // Text without a final newline gets one before the block; otherwise the start marker would land
  // on the `model` line and become part of its comment.
  const Case cases[] = {
      {"empty file", ClientKind::Grok, "", block},
      {"one line without newline", ClientKind::Codex, "model = \"o3\"", "model = \"o3\"\n" + codex_block},
  };
  for (const Case& c : cases) {
    // Without this reset the change planned for the previous case, which has the same path, would
    // still be in the plan when the next case is computed.
    plan = {};
    write("home/.codex/config.toml", c.before);
    // The Grok case uses the Codex path too: the client kind decides the form of the block, not
    // the file name.
    ASSERT_TRUE(upsert(c.kind, false)) << c.name;
    EXPECT_EQ(planned(), c.after) << c.name;
  }
  // A missing file is created with the block alone.
  plan = {};
  // Only the path is set here, so no file exists when the edit is planned.
  path = sandbox.path("home/.grok/config.toml");
  ASSERT_TRUE(upsert(ClientKind::Grok, false));
  EXPECT_EQ(planned(), block);
}

TEST_F(McpEntryPlan, TomlUpdateChangesOnlyTheUrlLine) {
  // The existing table is edited where it stands and gets no managed block. The whole URL line is
  // replaced, so its trailing comment goes, while the comment line below it and the user's
  // `enabled = false` stay.
  write("home/.codex/config.toml",
        "[mcp_servers.quill-mesh]\nurl = \"http://old\"  # was local\n# keep me\nenabled = false\n\n[x]\n");
  ASSERT_TRUE(upsert(ClientKind::Codex, false));
  EXPECT_EQ(planned(),
            "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n# keep me\nenabled = false\n\n[x]\n");
  EXPECT_EQ(labels(), std::vector<std::string>{"update MCP URL"});

  // A table without a URL gets the line after its last key. Here that has to be before the end
  // marker, so that the new line still belongs to the managed block.
  plan = {};
  write("home/.codex/config.toml", std::string("a = 1\n\n") + std::string(kBlockStart) +
                                       "[mcp_servers.quill-mesh]\nenabled = true\n" + std::string(kBlockEnd));
  ASSERT_TRUE(upsert(ClientKind::Codex, false));
  EXPECT_EQ(planned(), std::string("a = 1\n\n") + std::string(kBlockStart) +
                           "[mcp_servers.quill-mesh]\nenabled = true\nurl = \"https://quillmesh.example/mcp\"\n" +
                           std::string(kBlockEnd));
}

TEST_F(McpEntryPlan, CodexSetupModeMatrix) {
  const std::string table = "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\nenabled = true\n";
  const std::string block = [&] { return std::string(kBlockStart) + table + std::string(kBlockEnd); }();
  // Builds the block expected when the user already has a `[features]` table. TOML forbids
  // defining a table twice, so the flag goes into the user's table and the block only records the
  // earlier value, or "unset" if the key was missing. Removal depends on this record to restore
  // the file.
  const auto kept = [&](std::string_view value) {
    return std::string(kBlockStart) + "# experimental_use_rmcp_client was " + std::string(value) +
           " before Quillmesh turned it on\n" + table + std::string(kBlockEnd);
  };
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> labels;
  };
  // The flag is changed in place, so `false # not yet` becomes `true # not yet`. A flag that was
  // already on is not recorded, as there is nothing to give back. In the last case the user's own
  // server table keeps its different URL, and the block is rewritten with the flag alone, dropping
  // `old = 1`.
  const Case cases[] = {
      {"no features table",
       "model = \"o3\"\n",
       "model = \"o3\"\n\n" + std::string(kBlockStart) + "[features]\nexperimental_use_rmcp_client = true\n\n" + table +
           std::string(kBlockEnd),
       {"write managed guidance block"}},
      // The user's own [features] table: the block keeps what it held, and the
      // label says what changed in it.
      {"features without the flag",
       "[features]\nweb_search = true\n",
       "[features]\nexperimental_use_rmcp_client = true\nweb_search = true\n\n" + kept("unset"),
       {"write managed guidance block; adds experimental_use_rmcp_client = true under [features]"}},
      {"features header last without newline",
       "a = 1\n[features]",
       "a = 1\n[features]\nexperimental_use_rmcp_client = true\n\n" + kept("unset"),
       {"write managed guidance block; adds experimental_use_rmcp_client = true under [features]"}},
      {"flag set to false",
       "[features]\nexperimental_use_rmcp_client = false # not yet\n",
       "[features]\nexperimental_use_rmcp_client = true # not yet\n\n" + kept("false"),
       {"write managed guidance block; turns the existing experimental_use_rmcp_client under [features] to true"}},
      {"flag already on",
       "[features]\nexperimental_use_rmcp_client = true\n",
       "[features]\nexperimental_use_rmcp_client = true\n\n" + block,
       {"write managed guidance block"}},
      {"refresh of an old block",
       "a = 1\n\n" + std::string(kBlockStart) + "[features]\nexperimental_use_rmcp_client = true\n\n" +
           "[mcp_servers.quill-mesh]\nurl = \"http://old\"\nenabled = true\n" + std::string(kBlockEnd),
       "a = 1\n\n" + std::string(kBlockStart) + "[features]\nexperimental_use_rmcp_client = true\n\n" + table +
           std::string(kBlockEnd),
       {"write managed guidance block"}},
      {"external table, no flag",
       "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\n\n" + std::string(kBlockStart) + "old = 1\n" +
           std::string(kBlockEnd),
       "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\n\n" + std::string(kBlockStart) +
           "[features]\nexperimental_use_rmcp_client = true\n" + std::string(kBlockEnd),
       {"write managed guidance block"}},
  };
  for (const Case& c : cases) {
    plan = {};
    write("home/.codex/config.toml", c.before);
    ASSERT_TRUE(upsert(ClientKind::Codex, true)) << c.name;
    EXPECT_EQ(planned(), c.after) << c.name;
    EXPECT_EQ(labels(), c.labels) << c.name;
  }
  // Refreshing with the same URL plans nothing.
  plan = {};
  // This text has the flag on and a record saying "unset". A second run must not take the `true`
  // for the user's own value and overwrite the record, so an empty plan is the only right outcome.
  // The index relies on the order of the cases above.
  write("home/.codex/config.toml", cases[1].after);
  ASSERT_TRUE(upsert(ClientKind::Codex, true));
  EXPECT_TRUE(plan.empty());
}

// Codex's remote-MCP flag goes back to the user's value on removal, however
// the value is written and wherever the user's own table stands; a
// `[features]` table setup added goes with the entry, and the user's own
// `[mcp_servers.quill-mesh]` outside the block stays.
TEST_F(McpEntryPlan, CodexFlagIsGivenBackWhereverTheEntryStands) {
  // The guidance file and the skills directory do not exist in this test. Removal has to accept
  // that and still plan the change to the configuration.
  const ClientFiles files{sandbox.path("home/.codex/config.toml"), sandbox.path("home/.codex/AGENTS.md"),
                          sandbox.path("home/.agents/skills/quillmesh"), ClientKind::Codex};
  struct Case {
    const char* name;
    std::string before;  // also the text after the removal
  };
  const std::string own_table = "[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\n";
  // The cases vary two things: whether the user has a `[features]` table and in what form, and
  // whether the server table is the user's own. An array over several lines is valid TOML even for
  // this key, and its line breaks have to come back as they were.
  const std::vector<Case> cases = {
      {"own table, user's false", "[features]\nexperimental_use_rmcp_client = false # mine\n\n" + own_table},
      {"own table, no [features]", "model = \"o3\"\n\n" + own_table},
      {"own table, [features] without the key", "[features]\nx = 1\n\n" + own_table},
      {"value over several lines", "[features]\nexperimental_use_rmcp_client = [\n false ]\nx = 1\n"},
      {"own table, value over several lines",
       "[features]\nexperimental_use_rmcp_client = [\n  false,\n]\n\n" + own_table},
      {"no [features], no table of the user's", "model = \"o3\"\n"},
  };
  for (const Case& c : cases) {
    plan = {};
    write("home/.codex/config.toml", c.before);
    ASSERT_TRUE(upsert(ClientKind::Codex, true)) << c.name;
    // The upsert is written to disk so that removal starts from what a connected client really
    // has. Emptying the plan afterwards makes the removal depend on that file alone.
    ASSERT_TRUE(commit_planned_file_changes(plan.changes)) << c.name;
    const std::string connected = sandbox.read("home/.codex/config.toml");
    // Proves that setup did turn the flag on. Without this check, an upsert that changed nothing
    // would also pass the comparison after the removal.
    EXPECT_NE(connected.find("experimental_use_rmcp_client = true"), std::string::npos) << c.name << connected;
    plan = {};
    ASSERT_TRUE(plan_mcp_entry_removal(plan, files, {})) << c.name << "\n" << connected;
    // The round trip has to be exact to the byte, including blank lines and trailing comments.
    EXPECT_EQ(planned(), c.before) << c.name << "\n" << connected;
  }
}

// A kept value that could not go back never keeps the entry in the file.
TEST_F(McpEntryPlan, AKeptValueThatCannotGoBackNeverBlocksTheRemoval) {
  const ClientFiles files{sandbox.path("home/.codex/config.toml"), sandbox.path("home/.codex/AGENTS.md"),
                          sandbox.path("home/.agents/skills/quillmesh"), ClientKind::Codex};
  // What an older version wrote for a value over several lines: its first line.
  write("home/.codex/config.toml",
        "[features]\nexperimental_use_rmcp_client = true\n\n" + std::string(kBlockStart) +
            "# experimental_use_rmcp_client was [ before Quillmesh turned it on\n[mcp_servers.quill-mesh]\nurl = "
            "\"https://quillmesh.example/mcp\"\nenabled = true\n\n[mcp_servers.quill-mesh.http_headers]\n"
            "Authorization = \"Bearer s3cret\"\n" +
            std::string(kBlockEnd));
  // The recorded value is a lone `[`, which is not a complete TOML value, so writing it back would
  // break the file. Removal still succeeds and takes the block with its authorization header away.
  ASSERT_TRUE(plan_mcp_entry_removal(plan, files, {}));
  // The flag stays on, since no earlier value can be restored, and the notice on the last planned
  // change tells the user so.
  EXPECT_EQ(planned(), "[features]\nexperimental_use_rmcp_client = true\n");
  EXPECT_NE(plan.changes.back().notice.find("leaves experimental_use_rmcp_client under [features] on"),
            std::string::npos);
}

TEST_F(McpEntryPlan, GrokSetupModeNeverWritesTheFeatureFlag) {
  // The user's `[features]` table is there to tempt the edit: it must come through untouched, and
  // the block must hold no record of a flag.
  write("home/.grok/config.toml", "[features]\nx = 1\n");
  ASSERT_TRUE(upsert(ClientKind::Grok, true));
  EXPECT_EQ(planned(), "[features]\nx = 1\n\n" + std::string(kBlockStart) +
                           "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\nenabled = true\n" +
                           std::string(kBlockEnd));
}

TEST_F(McpEntryPlan, SetupModeRefusalNamesTheRealFile) {
  // A no-break space before "[features]" is not TOML white space: the file
  // does not parse, and the edit is refused as such.
  write("home/.codex/config.toml", "\xc2\xa0[features]\nx = 1\n");
  const auto result = upsert(ClientKind::Codex, true);
  ASSERT_FALSE(result);
  // Only the start of the message is compared, because the rest comes from the parser. It has to
  // carry the full path of the client file.
  EXPECT_TRUE(result.error().to_string().starts_with("invalid client config " + path +
                                                     ": the file does not parse as TOML (line 1"))
      << result.error().to_string();
  EXPECT_TRUE(plan.empty());
  // The byte 0xFF cannot occur in UTF-8. The characters `a = "` fill indexes 0 to 4, so the bad
  // byte is at index 5, and the failure is reported as an encoding error before any TOML error.
  write("home/.codex/config.toml", "a = \"\xff\"\n");
  const auto bad = upsert(ClientKind::Codex, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "invalid utf-8 sequence of 1 bytes from index 5");
}

TEST_F(McpEntryPlan, TomlEditThatBreaksTheFileIsRefused) {
  // Headers spelled in another way name the same table: its URL is updated
  // in place, and nothing else of the line changes.
  for (const char* header : {"[mcp_servers.quill-mesh] # mine", "[ mcp_servers.quill-mesh ]",
                             "[mcp_servers.\"quill-mesh\"]", "[mcp_servers.'quill-mesh']\t"}) {
    plan = {};
    // Each header keeps its exact spelling, including the inner spaces, the quotes and the
    // trailing tab. The comment after the old URL goes with the replaced line.
    write("home/.codex/config.toml", std::string(header) + "\nurl = \"u\" # old\n");
    ASSERT_TRUE(upsert(ClientKind::Codex, false)) << header;
    EXPECT_EQ(planned(), std::string(header) + "\nurl = \"https://quillmesh.example/mcp\"\n") << header;
  }
  // A dotted-key definition of the table cannot be edited by line; the added
  // table would define it twice, and the re-parse refuses that.
  // The refusal names the user's line that defines the table, never a line of
  // the planned text past the end of the file.
  plan = {};
  write("home/.codex/config.toml", "[mcp_servers]\nquill-mesh.url = \"u\"\n");
  const auto result = upsert(ClientKind::Codex, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason,
            "the planned edit would corrupt the configuration (line 2 of the file already defines "
            "[mcp_servers.quill-mesh], which the edit would define again: Error while parsing table header: cannot "
            "redefine existing table 'mcp_servers.quill-mesh'); no file was changed");
  plan = {};
  write("home/.codex/config.toml",
        "model = \"o3\"\nmcp_servers.quill-mesh.url = \"https://old.example/mcp\"\n"
        "mcp_servers.quill-mesh.timeout = 30\n");
  const auto dotted = upsert(ClientKind::Codex, true);
  ASSERT_FALSE(dotted);
  const std::string reason = dotted.error().reason;
  EXPECT_TRUE(
      reason.starts_with("the planned edit would corrupt the configuration (line 2 of the file already "
                         "defines [mcp_servers.quill-mesh], which the edit would define again: "))
      << reason;
  EXPECT_TRUE(reason.ends_with("); no file was changed")) << reason;
  // A file that did not parse before is named as such.
  write("home/.codex/config.toml", "a = \n");
  const auto broken = upsert(ClientKind::Codex, true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().reason.starts_with("the file does not parse as TOML (line 1")) << broken.error().reason;
  // Covers the last two refusals, as the plan was emptied before them: a refused edit leaves no
  // partial change behind.
  EXPECT_TRUE(plan.empty());
}

TEST_F(McpEntryPlan, HermesUpsertAddsOrUpdatesTheEntry) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    const char* label;
  };
  // The edit follows the style of the file. CRLF line ends are kept, and `{}` gives way to a
  // nested mapping while its comment stays. With siblings indented by four spaces the new key also
  // starts at four, and its fields at six. An existing entry gets the new URL in place and `auth`
  // after its last field, with its headers kept.
  const Case cases[] = {
      {"no key", "model: x",
       "model: x\nmcp_servers:\n  quill-mesh:\n    url: \"https://quillmesh.example/mcp\"\n    auth: oauth\n",
       "add MCP entry"},
      {"empty mapping", "model: x\r\nmcp_servers: {}  # none yet\r\nother: 1\r\n",
       "model: x\r\nmcp_servers:  # none yet\r\n  quill-mesh:\r\n    url: \"https://quillmesh.example/mcp\"\r\n"
       "    auth: oauth\r\nother: 1\r\n",
       "add MCP entry"},
      {"four-space entries", "mcp_servers:\n    github:\n        command: npx\n# end\n",
       "mcp_servers:\n    github:\n        command: npx\n    quill-mesh:\n      url: "
       "\"https://quillmesh.example/mcp\"\n"
       "      auth: oauth\n# end\n",
       "add MCP entry"},
      {"existing entry", "mcp_servers:\n  quill-mesh:\n    url: 'http://old'\n    headers:\n      A: b\n",
       "mcp_servers:\n  quill-mesh:\n    url: \"https://quillmesh.example/mcp\"\n    headers:\n      A: b\n"
       "    auth: oauth\n",
       "update MCP entry"},
  };
  for (const Case& c : cases) {
    plan = {};
    write("home/.hermes/config.yaml", c.before);
    ASSERT_TRUE(upsert(ClientKind::Hermes, false)) << c.name;
    EXPECT_EQ(planned(), c.after) << c.name;
    EXPECT_EQ(labels(), std::vector<std::string>{c.label}) << c.name;
  }
  plan = {};
  // The result of the update case is fed back in, which shows that a repeated upsert settles and
  // does not add `auth` a second time.
  write("home/.hermes/config.yaml", cases[3].after);
  ASSERT_TRUE(upsert(ClientKind::Hermes, false));
  EXPECT_TRUE(plan.empty()) << "url and auth already read so";
}

TEST_F(McpEntryPlan, RemovalTakesTheEntryAndItsCompanionsAway) {
  // Written through the sandbox and not the fixture's `write`, so that `path` ends up on the
  // configuration file written below.
  const std::string guidance =
      sandbox.write("home/.grok/AGENTS.md",
                    std::string("# mine\n\n") + std::string(kBlockStart) + "use quillmesh\n" + std::string(kBlockEnd));
  const std::string skills = sandbox.path("home/.grok/skills/quillmesh");
  sandbox.write("home/.grok/skills/quillmesh/SKILL.md", "skill");
  // The block holds a table for another server, while the product's name appears only outside it.
  // This separates the two rules: the block goes whatever is in it, and a table outside is judged
  // by itself.
  write("home/.grok/config.toml",
        "[profile]\nx = 1\n\n[mcp_servers.quill-mesh]\nurl = \"https://mine/mcp\"\n\n[mcp_servers.quill-mesh.headers]\n"
        "X-Quillmesh-Workspace = \"acme\"\nAuthorization = \"Bearer b\"\n\n[mcp_servers.mine]\nurl = \"y\"\n\n" +
            std::string(kBlockStart) + "[mcp_servers.other]\nurl = \"x\"\n" + std::string(kBlockEnd));
  const ClientFiles files{path, guidance, skills, ClientKind::Grok};
  // Names relative to the skills directory. Removal plans for the files listed here, and the later
  // calls pass an empty list.
  const std::vector<std::string> skill_files{"SKILL.md"};
  ASSERT_TRUE(plan_mcp_entry_removal(plan, files, skill_files));
  // The user's own table outside the block, at a server none of the user's
  // environments is on, stays with every line of it, its headers too: none
  // of them is Quillmesh's. The block goes with the table in it.
  EXPECT_EQ(
      planned(),
      "[profile]\nx = 1\n\n[mcp_servers.quill-mesh]\nurl = \"https://mine/mcp\"\n\n[mcp_servers.quill-mesh.headers]\n"
      "X-Quillmesh-Workspace = \"acme\"\nAuthorization = \"Bearer b\"\n\n[mcp_servers.mine]\nurl = \"y\"\n");
  // A fatal check, because the lines below index into the plan. The order is guidance,
  // configuration, then skill file.
  ASSERT_EQ(plan.changes.size(), 3u);
  EXPECT_EQ(plan.changes[0].path, guidance);
  // The managed block of the TOML file held an MCP entry, and its removal is
  // named so, not as the guidance block of AGENTS.md is.
  EXPECT_EQ(plan.changes[1].path, path);
  EXPECT_EQ(plan.changes[1].label, "remove Quillmesh MCP entry");
  EXPECT_EQ(plan.changes[0].label, "remove managed guidance block");
  EXPECT_EQ(plan.changes[2].action, ChangeAction::remove);
  ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  // The blank line that separated the block from the user's text is gone as well.
  EXPECT_EQ(sandbox.read("home/.grok/AGENTS.md"), "# mine\n");

  // Hermes: an entry without a credential on the origin of the user's
  // environment is Quillmesh's only while its records name Hermes; then the
  // only entry goes and the key reads as an empty mapping.
  const std::string hermes_text = "mcp_servers:   # servers\n  quill-mesh:\n    url: https://u.example/mcp\nmodel: x\n";
  // The recorded URL matches the origin of the entry, but no client is named. A matching origin
  // alone must not be enough to claim the entry.
  sandbox.write("state/manifest.json", R"({"url":"https://u.example/mcp"})");
  plan = {};
  write("home/.hermes/config.yaml", hermes_text);
  ASSERT_TRUE(plan_mcp_entry_removal(
      plan, ClientFiles{path, sandbox.path("home/.hermes/SOUL.md"), skills, ClientKind::Hermes}, {}));
  EXPECT_EQ(planned(), hermes_text) << "the user's own entry stays";
  // Only the record changes. The earlier removal was never committed, so the configuration on disk
  // is still the original text. This record also stays in place for the `.env` cases below.
  sandbox.write("state/manifest.json", R"({"url":"https://u.example/mcp","clients":"claude,hermes"})");
  plan = {};
  ASSERT_TRUE(plan_mcp_entry_removal(
      plan, ClientFiles{path, sandbox.path("home/.hermes/SOUL.md"), skills, ClientKind::Hermes}, {}));
  // The `{}` is needed because a YAML key with nothing after it reads as null, not as an empty
  // mapping. The comment and the spaces before it are kept.
  EXPECT_EQ(planned(), "mcp_servers: {}   # servers\nmodel: x\n");
  EXPECT_EQ(labels(), std::vector<std::string>{"remove MCP entry"});

  // Hermes keeps its bearer in the `.env` beside the configuration: the key
  // line goes with the last entry that refers to it, and nothing else of the
  // file; a file that held only the key goes whole.
  const std::string hermes_entry =
      "  quill-mesh:\n    url: https://u.example/mcp\n    headers:\n      Authorization: \"Bearer "
      "${MCP_QUILL_MESH_API_KEY}\"\n";
  struct EnvCase {
    const char* name;
    std::string config;
    std::string env;
    std::optional<std::string> env_after;  // absent: the file is removed
  };
  // The key line is tied to the references left in the configuration, not to the removal of an
  // entry. The `team` entry still uses it, so the file stays as it was. In the last case no entry
  // is left to remove, and the unused key is cleaned up all the same.
  const std::vector<EnvCase> env_cases = {
      {"other variables stay", "mcp_servers:\n" + hermes_entry,
       "OPENAI_API_KEY=sk-user\nMCP_QUILL_MESH_API_KEY=qmh_secret\n# note\n", "OPENAI_API_KEY=sk-user\n# note\n"},
      {"only the key", "mcp_servers:\n" + hermes_entry, "MCP_QUILL_MESH_API_KEY=qmh_secret\n", std::nullopt},
      {"an attached entry still refers to it",
       "mcp_servers:\n" + hermes_entry +
           "  team:\n    url: v\n    headers:\n      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n",
       "MCP_QUILL_MESH_API_KEY=qmh_secret\n", "MCP_QUILL_MESH_API_KEY=qmh_secret\n"},
      {"the entry was removed by hand", "mcp_servers:\n  other:\n    url: v\n", "MCP_QUILL_MESH_API_KEY=qmh_secret\n",
       std::nullopt},
  };
  for (const EnvCase& c : env_cases) {
    plan = {};
    path = sandbox.path("home/.hermes/config.yaml");
    write("home/.hermes/config.yaml", c.config);
    // `ClientFiles` has no member set to this path. Removal finds the file from its place beside
    // the configuration.
    const std::string env = sandbox.write("home/.hermes/.env", c.env);
    ASSERT_TRUE(plan_mcp_entry_removal(
        plan, ClientFiles{path, sandbox.path("home/.hermes/SOUL.md"), skills, ClientKind::Hermes}, {}))
        << c.name;
    // The outcome spans two files and may delete one, so it is checked on disk after the commit.
    ASSERT_TRUE(commit_planned_file_changes(plan.changes)) << c.name;
    EXPECT_EQ(std::filesystem::exists(env), c.env_after.has_value()) << c.name;
    if (c.env_after) {
      EXPECT_EQ(sandbox.read("home/.hermes/.env"), *c.env_after) << c.name;
    }
    // The colon and lower case limit the search to the entry's key. The variable name that the
    // `team` entry may still contain does not match.
    EXPECT_EQ(sandbox.read("home/.hermes/config.yaml").find("quill-mesh:"), std::string::npos) << c.name;
  }

  // Nothing to remove plans nothing.
  std::filesystem::remove(sandbox.path("home/.hermes/.env"));
  // The plan is emptied once for two removals: one with only a foreign entry, one whose
  // configuration file does not exist. The single check at the end covers both.
  plan = {};
  write("home/.hermes/config.yaml", "mcp_servers:\n  other:\n    url: u\n");
  ASSERT_TRUE(
      plan_mcp_entry_removal(plan, ClientFiles{path, sandbox.path("none/AGENTS.md"), skills, ClientKind::Hermes}, {}));
  path = sandbox.path("none/config.toml");
  ASSERT_TRUE(
      plan_mcp_entry_removal(plan, ClientFiles{path, sandbox.path("none/AGENTS.md"), skills, ClientKind::Codex}, {}));
  EXPECT_TRUE(plan.empty());
}

TEST_F(McpEntryPlan, ReadersFindEntriesAndHeadersOnDisk) {
  // `X-N` is a number and not a string. It reads as absent, just like a header of an unknown
  // server, and is not reported as an error.
  write("home/.claude.json",
        "{\"mcpServers\":{\"quill-mesh\":{\"type\":\"http\",\"url\":\"u\",\"headers\":{\"Authorization\":\"Bearer j\","
        "\"X-N\":1}}}}");
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::ClaudeCode, path, "quill-mesh", "Authorization")),
            std::optional<std::string>("Bearer j"));
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::ClaudeCode, path, "quill-mesh", "X-N")),
            std::optional<std::string>());
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::ClaudeCode, path, "other", "X-N")), std::optional<std::string>());
  write("home/.codex/config.toml",
        "[mcp_servers.quill-mesh]\nurl = \"u\"\n[mcp_servers.quill-mesh.http_headers]\nAuthorization = \"Bearer t\"\n"
        "N = 5\n");
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::Codex, path, "quill-mesh", "Authorization")),
            std::optional<std::string>("Bearer t"));
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::Codex, path, "quill-mesh", "N")), std::optional<std::string>());
  // The entry's text stops before the `http_headers` sub-table, although the header reader above
  // does look into that sub-table.
  const auto table = read_mcp_entry(ClientKind::Codex, path, "quill-mesh");
  ASSERT_TRUE(table && *table);
  EXPECT_EQ(std::get<TomlEntryTable>(**table).text, "[mcp_servers.quill-mesh]\nurl = \"u\"\n");
  write("home/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    headers:\n      X-Quillmesh-Workspace: 'acme'\n");
  // The value comes back without its YAML quotes, and the entry is readable even though it has no
  // URL.
  EXPECT_EQ(ok(read_mcp_entry_headers(ClientKind::Hermes, path, "quill-mesh", "X-Quillmesh-Workspace")),
            std::optional<std::string>("acme"));
  // A missing file is a success with no entry, while the malformed JSON below is an error. Callers
  // can therefore tell "not configured" from "cannot be read".
  const auto missing = read_mcp_entry(ClientKind::Hermes, sandbox.path("missing.yaml"), "quill-mesh");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write("home/.claude.json", "{\"mcpServers\": ");
  const auto broken = read_mcp_entry(ClientKind::ClaudeCode, path, "quill-mesh");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientConfigError::Kind::InvalidConfig);
  // The path differs by client: one nests its servers under two parent keys, while for the TOML
  // client the path is the bare name without `mcp_servers`.
  EXPECT_EQ(mcp_entry_key_path(ClientKind::OpenClaw, "n"), (std::vector<std::string>{"mcp", "servers", "n"}));
  EXPECT_EQ(mcp_entry_key_path(ClientKind::Grok, "n"), (std::vector<std::string>{"n"}));
}

}  // namespace
}  // namespace qm
