// Workspace header convergence and bearer edits of the product's MCP entry,
// on fixtures of each tool's configuration.
#include "core/clients/surfaces/bearer_edits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clients/edit/config_commit.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/mcp_entry.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Entries are matched to this server by origin, not by full URL: in the tests below an entry at
// /other on the same host counts as connected, too.
constexpr std::string_view kUrl = "https://qm.example/mcp";
// sha256("tok-123") starts with this.
std::string fingerprint_of(std::string_view token) { return bearer_fingerprint(token); }

// The entries of the fixtures are Quillmesh's: every tool counts as chosen
// (an entry without a credential is Quillmesh's only so), and the bearers
// they carry are recorded as issued where a test needs it.
class BearerEditsTest : public qm::testing::SandboxTest {
 protected:
  // Members are built in the order they are declared, so this list must stay above the object that
  // is constructed from it.
  const std::vector<std::string> m_tools{"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  const ToolsChosenByCommand m_chosen{m_tools};
  void SetUp() override {
    // These variables can move the tools' configuration elsewhere. The fixtures are written to the
    // default places under the sandbox home, so a value left over from outside would make the code
    // look past them.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // The lookup is dereferenced unchecked, so the key must be one the client map knows.
  ClientFiles files(std::string_view key) { return *find_client(client_file_map(), key); }
  // Writes the planned changes to disk, as planning alone leaves the files as they are. A failed
  // ASSERT here ends only this helper, and the calling test runs on with the failure recorded.
  void commit(const ConfigPlan& plan) {
    auto done = commit_planned_file_changes(plan.changes);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Uses EXPECT because ASSERT can't stand in a function that returns a value. The struct starts
  // zeroed, so a failed stat gives mode 0, which no caller expects.
  mode_t mode_of(std::string_view relative) {
    struct stat st {};
    EXPECT_EQ(::stat(sandbox.path(relative).c_str(), &st), 0) << relative;
    return st.st_mode & 0777;
  }
};

// Sixteen hex digits are the first eight bytes of the digest. A match needs exactly that form:
// fifteen digits, seventeen digits and upper case are all refused, so a shortened print can't
// match by its prefix.
TEST(BearerFingerprint, IsSixteenLowerHexDigitsAndMatchesOnlyThatLength) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(bearer_fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_TRUE(bearer_fingerprint_matches("abc", "ba7816bf8f01cfea"));
  EXPECT_FALSE(bearer_fingerprint_matches("abc", "ba7816bf8f01cfe"));
  EXPECT_FALSE(bearer_fingerprint_matches("abc", "ba7816bf8f01cfea4"));
  EXPECT_FALSE(bearer_fingerprint_matches("abc", "BA7816BF8F01CFEA"));
  EXPECT_FALSE(bearer_fingerprint_matches("abd", "ba7816bf8f01cfea"));
}

// The prefix is "Bearer" with its space, matched by case, and the rest is trimmed. So "bearer tok"
// and a bare "Bearer" come back whole as tokens, while "Bearer " has nothing left after the prefix
// and gives no token. Trimming before the prefix check would turn that last case into the token
// "Bearer".
TEST(ResolveBearerToken, DropsThePrefixAndResolvesTheEnvReference) {
  EXPECT_EQ(resolve_bearer_token("Bearer  tok ", std::nullopt), "tok");
  EXPECT_EQ(resolve_bearer_token("bearer tok", std::nullopt), "bearer tok");
  EXPECT_EQ(resolve_bearer_token("Bearer ", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_bearer_token("Bearer", std::nullopt), "Bearer");
  EXPECT_EQ(resolve_bearer_token("   ", std::nullopt), std::nullopt);
  // Hermes's configuration holds a reference instead of a token, so its value comes from the
  // second argument, and without one there is no token.
  EXPECT_EQ(resolve_bearer_token(kHermesBearerReference, std::string_view("env")), "env");
  EXPECT_EQ(resolve_bearer_token(kHermesBearerReference, std::nullopt), std::nullopt);
}

// A change is made private by an Authorization value anywhere in its text,
// in any case and at any offset of a large file; near misses are not.
TEST(KeepBearerFilesPrivate, FindsTheHeaderNameAtEveryOffsetInAnyCase) {
  // Runs a plan with a single change through the call and gives back the privacy flag it ends up
  // with. The path is only a name, as nothing is committed.
  const auto private_after = [](const std::string& after) {
    ConfigPlan plan;
    plan.changes.push_back(PlannedFileChange{"/x.json", "label", std::nullopt, after, false, ChangeAction::create});
    keep_bearer_files_private(plan);
    return plan.changes[0].is_private;
  };
  for (const char* name : {"authorization", "AUTHORIZATION", "AuThOrIzAtIoN"}) {
    for (std::size_t at = 0; at < 40; ++at) {
      // The name has 13 letters. A size of at + 13 ends the text right after it, at + 14 leaves
      // one character behind it, and 70 leaves a longer tail: at the last offset, 39, the name
      // ends at 52. The three sizes cover a search that works in blocks as well as its handling of
      // the rest.
      for (std::size_t size : {at + 13, at + 14, std::size_t{70}}) {
        std::string text(std::max(size, at + 13), 'x');
        text.replace(at, 13, name);
        EXPECT_TRUE(private_after(text)) << name << " at " << at << " of " << text.size();
      }
    }
  }
  for (std::size_t at = 0; at < 40; ++at) {
    // The misses are a name cut short, one with a doubled letter, and three with one wrong
    // character: a digit, '@', which stands just before 'A' in ASCII, and a byte above 0x7f. A
    // loose case fold or a comparison of only part of a byte would let some of them through.
    for (const char* miss : {"authorizatio", "auuthorization", "authorizat1on", "@uthorization", "aUthoriza\xc9ion"}) {
      // The filler is the name's first letter, so the search meets a possible start at nearly
      // every position and must reject each one.
      std::string text(70, 'a');
      text.replace(at, std::string_view(miss).size(), miss);
      EXPECT_FALSE(private_after(text)) << miss << " at " << at;
    }
  }
  // Here the text ends one letter before the name would be complete, so a match would need a
  // character past the end.
  EXPECT_FALSE(private_after(std::string(70, 'a') + "authorizatio"));
  EXPECT_FALSE(private_after(""));
}

TEST_F(BearerEditsTest, HermesEnvBearerReadsTheFirstKeyLine) {
  const std::string config = sandbox.path("home/.hermes/config.yaml");
  // Without an .env file the read succeeds and reports no key. Only a failed read is an error.
  EXPECT_EQ(*read_hermes_env_bearer(config), std::nullopt);
  // The key must start its line, so neither "export" nor a leading space is accepted. The first of
  // two lines wins, with blanks and the carriage return trimmed from its value. A key with nothing
  // after the '=' gives an empty string, which is not the same as no key.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"export MCP_QUILL_MESH_API_KEY=a\n", std::nullopt},
      {"X=1\r\nMCP_QUILL_MESH_API_KEY=  first \r\nMCP_QUILL_MESH_API_KEY=second\n", "first"},
      {" MCP_QUILL_MESH_API_KEY=a", std::nullopt},
      {"MCP_QUILL_MESH_API_KEY=", ""},
  };
  for (const auto& [text, token] : cases) {
    sandbox.write("home/.hermes/.env", text);
    auto read = read_hermes_env_bearer(config);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, token) << text;
  }
}

TEST_F(BearerEditsTest, ConfigParseCheckReportsPositionsAndEncodings) {
  // The value after "a" is absent, so the parser stops on the second line. Only the line is
  // compared, as the column depends on how the parser counts.
  sandbox.write("home/.claude.json", "{\n  \"a\": ,\n}");
  auto json = check_client_config_parses(ClientKind::ClaudeCode, sandbox.path("home/.claude.json"));
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().reason.find("at line 2 column"), std::string::npos) << json.error().reason;
  sandbox.write("home/.codex/config.toml", "a = \"\xff\"\n");
  auto utf8 = check_client_config_parses(ClientKind::Codex, sandbox.path("home/.codex/config.toml"));
  ASSERT_FALSE(utf8);
  // The text a = " takes up bytes 0 to 4, which puts the bad byte at index 5.
  EXPECT_EQ(utf8.error().reason, "invalid utf-8 sequence of 1 bytes from index 5");
  sandbox.write("home/.codex/config.toml", "[a\n");
  EXPECT_FALSE(check_client_config_parses(ClientKind::Codex, sandbox.path("home/.codex/config.toml")));
  // A file that doesn't exist is reported with the kind Io, so a caller can tell it from a file
  // that exists but doesn't parse.
  auto missing = check_client_config_parses(ClientKind::Grok, sandbox.path("home/.grok/config.toml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientConfigError::Kind::Io);
}

// The check reads a tool's JSON as the editors do: an escaped lone surrogate,
// which Node writes for a string cut inside a pair, is no reason to refuse the
// file, while a raw invalid byte still is.
TEST_F(BearerEditsTest, ConfigParseCheckAcceptsWhatTheEditorsAccept) {
  const std::string claude = sandbox.path("home/.claude.json");
  // The doubled backslash puts the six characters of the escape into the file, which are plain
  // ASCII. The raw byte in the second text breaks the encoding itself.
  sandbox.write("home/.claude.json", "{\n  \"history\": [{\"display\": \"cut \\ud83d\"}],\n  \"mcpServers\": {}\n}\n");
  EXPECT_TRUE(check_client_config_parses(ClientKind::ClaudeCode, claude));
  sandbox.write("home/.claude.json", "{\"display\": \"bad \xff\"}");
  EXPECT_FALSE(check_client_config_parses(ClientKind::ClaudeCode, claude));
}

// One call has to reach entries under any name on the origin, entries inside projects, and tools
// that weren't selected, and must pass over a selected tool without a file.
TEST_F(BearerEditsTest, WorkspaceHeaderConvergesEveryConnectedEntry) {
  // Claude: the product's entry, a second entry on the same origin and a
  // per-project entry; another origin stays untouched.
  sandbox.write("home/.claude.json", R"({
  "mcpServers": {
    "quill-mesh": {"type": "http", "url": "https://qm.example/mcp"},
    "mirror": {"type": "http", "url": "https://qm.example/other"},
    "elsewhere": {"type": "http", "url": "https://other.example/mcp"}
  },
  "projects": {"/w": {"mcpServers": {"qm-proj": {"type": "http", "url": "https://qm.example/mcp"}}}}
}
)");
  // OpenCode is not selected but has a connected entry: it follows the header.
  sandbox.write("home/.config/opencode/opencode.json",
                R"({"mcp": {"quill-mesh": {"type": "remote", "url": "https://qm.example/mcp"}}})");
  // Grok is selected and has no file: skipped, nothing created.
  ConfigPlan plan;
  auto targets = apply_workspace_header(plan, std::vector<std::string>{"claude", "grok"}, kUrl, "ws-1");
  ASSERT_TRUE(targets) << targets.error();
  std::vector<std::string> names;
  for (const auto& t : *targets) names.push_back(t.client.name + ":" + t.entry.name);
  // The order is fixed as well: within Claude's file the global entries come before the project's,
  // and the unselected tool comes last. Grok has no target, and neither has the entry on the other
  // origin.
  EXPECT_EQ(names,
            (std::vector<std::string>{"claude:quill-mesh", "claude:mirror", "claude:qm-proj", "opencode:quill-mesh"}));
  commit(plan);
  const std::string claude = sandbox.read("home/.claude.json");
  std::size_t count = 0;
  // Stepping one character past each hit keeps the loop from finding the same one again. Three
  // hits stand for quill-mesh, mirror and qm-proj.
  for (std::size_t at = 0; (at = claude.find("ws-1", at)) != std::string::npos; ++at) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << claude;
  // The edit would put the headers right behind the URL, so this text would appear if the foreign
  // entry had been given one.
  EXPECT_EQ(claude.find("https://other.example/mcp\", \"headers"), std::string::npos);
  EXPECT_NE(sandbox.read("home/.config/opencode/opencode.json").find("ws-1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.grok/config.toml")));

  // Clearing removes the header everywhere again.
  ConfigPlan clear;
  // A null workspace means removal, where a string means setting the header.
  ASSERT_TRUE(apply_workspace_header(clear, std::vector<std::string>{"claude"}, kUrl, std::nullopt));
  commit(clear);
  EXPECT_EQ(sandbox.read("home/.claude.json").find("X-Quillmesh-Workspace"), std::string::npos);
}

// The file exists but has no entry for this server, so a selected tool gets a new one, whereas a
// selected tool without a file is skipped in the test above.
TEST_F(BearerEditsTest, WorkspaceHeaderUpsertsASelectedClientWithoutAnEntry) {
  sandbox.write("home/.codex/config.toml",
                "# mine\nmodel = \"o3\"\n\n[mcp_servers.linear]\nurl = \"https://l.example\"\n");
  ConfigPlan plan;
  auto targets = apply_workspace_header(plan, std::vector<std::string>{"codex"}, kUrl, "ws-2");
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].entry.name, "quill-mesh");
  commit(plan);
  const std::string text = sandbox.read("home/.codex/config.toml");
  // The whole original text must come first, byte for byte. Parsing the file and writing it out
  // anew could lose the comment or the blank lines.
  EXPECT_TRUE(text.starts_with("# mine\nmodel = \"o3\"\n\n[mcp_servers.linear]\nurl = \"https://l.example\"\n"))
      << text;
  EXPECT_NE(text.find("[mcp_servers.quill-mesh]"), std::string::npos);
  EXPECT_NE(text.find("X-Quillmesh-Workspace"), std::string::npos);
}

TEST_F(BearerEditsTest, WorkspaceHeaderRefusesASelectedEntryOfAnotherOrigin) {
  sandbox.write("home/.grok/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://old.example/mcp\"\n");
  // At a server none of the user's environments is on, the entry is the
  // user's own: it is left as it is and reported, and the edit goes on.
  ConfigPlan own;
  std::vector<std::string> kept;
  // Tools left alone are named through the last argument. The result is still a success, with an
  // empty plan.
  auto left = apply_workspace_header(own, std::vector<std::string>{"grok"}, kUrl, "ws", &kept);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(own.empty());
  EXPECT_EQ(kept, std::vector<std::string>{"grok"});
  // On the origin of another environment of the user's it is Quillmesh's.
  sandbox.write("state/envs/old/manifest.json", R"({"url":"https://old.example/mcp"})");
  ConfigPlan plan;
  auto refused = apply_workspace_header(plan, std::vector<std::string>{"grok"}, kUrl, "ws");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "grok has an quill-mesh MCP entry for a different origin; run 'quillmesh env use <profile>' to change "
            "origins first");
  ConfigPlan skipped;
  // Nobody selected Grok this time, so its entry on the other origin is no reason to refuse, and
  // nothing is planned.
  auto ok = apply_workspace_header(skipped, std::vector<std::string>{}, kUrl, "ws");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->empty());
  EXPECT_TRUE(skipped.empty());
}

TEST_F(BearerEditsTest, HeaderEditOfABearerFileKeepsItPrivate) {
  // Recording the token as issued makes the entry with this bearer count as Quillmesh's, so that
  // the header edit applies to it.
  qm::testing::record_issued_bearer("claude", "t");
  sandbox.write(
      "home/.claude.json",
      R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://qm.example/mcp","headers":{"Authorization":"Bearer t"}}}})");
  ::chmod(sandbox.path("home/.claude.json").c_str(), 0644);
  ConfigPlan plan;
  ASSERT_TRUE(plan_workspace_header_edits(plan, std::vector<std::string>{"claude"}, kUrl, "ws"));
  ASSERT_EQ(plan.changes.size(), 1u);
  // The header edit adds no credential, but the new text still carries the old one. The flag
  // therefore depends on the full text and not on what was changed, and the commit narrows the
  // mode from 0644 to 0600.
  EXPECT_TRUE(plan.changes[0].is_private);
  commit(plan);
  EXPECT_EQ(mode_of("home/.claude.json"), 0600u);
}

// One tool for the round trip below: its key in the client map, its configuration path relative to
// the sandbox, and the text the file starts with.
struct BearerCase {
  const char* key;
  const char* file;
  std::string fixture;
};

// Every fixture is connected to the test server and holds no credential. Hermes starts with "auth:
// oauth", which setting a bearer has to take out and stripping it has to put back.
std::vector<BearerCase> bearer_cases() {
  return {
      {"claude", "home/.claude.json",
       R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://qm.example/mcp"}}})"},
      {"codex", "home/.codex/config.toml",
       "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\nenabled = true\n"},
      {"grok", "home/.grok/config.toml",
       "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\nenabled = true\n"},
      {"opencode", "home/.config/opencode/opencode.json",
       R"({"mcp":{"quill-mesh":{"type":"remote","url":"https://qm.example/mcp"}}})"},
      {"hermes", "home/.hermes/config.yaml",
       "mcp_servers:\n  quill-mesh:\n    url: https://qm.example/mcp\n    auth: oauth\n"},
      {"openclaw", "home/.openclaw/openclaw.json",
       R"({"mcp":{"servers":{"quill-mesh":{"transport":"streamable-http","url":"https://qm.example/mcp"}}}})"},
  };
}

// Takes each tool through setting its bearer, two strips that must not match and one that must.
// Each commit is read back, so every later step works on the file the one before it left.
TEST_F(BearerEditsTest, SetStripAndClearPerClient) {
  for (const BearerCase& c : bearer_cases()) {
    SCOPED_TRACE(c.key);
    // The grant is recorded before its bearer is written, as a sign-in does.
    qm::testing::record_issued_bearer(c.key, "tok-123");
    sandbox.write(c.file, c.fixture);
    // The content of .env is compared exactly further down, so each round has to start without the
    // file.
    std::filesystem::remove(sandbox.path("home/.hermes/.env"));
    const ClientFiles client = files(c.key);
    ConfigPlan set;
    auto entries = plan_client_credential_edits(set, client, kUrl, std::string_view("ws"), BearerSet{"tok-123"});
    ASSERT_TRUE(entries) << entries.error();
    // The result is an optional list inside an expected: an error, no value for a tool that isn't
    // set up for this server, or the connected entries.
    ASSERT_TRUE(*entries);
    EXPECT_EQ((*entries)->size(), 1u);
    commit(set);
    const std::string text = sandbox.read(c.file);
    // Setting writes no Authorization header for OpenClaw, so there is nothing to strip and the
    // round ends here.
    if (std::string_view(c.key) == "openclaw") {
      EXPECT_EQ(text.find("Authorization"), std::string::npos);
      continue;
    }
    // Hermes's configuration gets only the reference, and the token itself goes to .env. The
    // secret must not show up in the configuration, and the OAuth mode gives way to the header.
    if (std::string_view(c.key) == "hermes") {
      EXPECT_NE(text.find("Bearer ${MCP_QUILL_MESH_API_KEY}"), std::string::npos) << text;
      EXPECT_EQ(text.find("auth: oauth"), std::string::npos) << text;
      EXPECT_EQ(text.find("tok-123"), std::string::npos);
      EXPECT_EQ(sandbox.read("home/.hermes/.env"), "MCP_QUILL_MESH_API_KEY=tok-123\n");
      EXPECT_EQ(mode_of("home/.hermes/.env"), 0600u);
    } else {
      // The other tools carry the token in the configuration file itself, so that file has to
      // become private to its owner.
      EXPECT_NE(text.find("Bearer tok-123"), std::string::npos) << text;
      EXPECT_EQ(mode_of(c.file), 0600u);
    }
    EXPECT_NE(text.find("X-Quillmesh-Workspace"), std::string::npos);

    // Another credential's fingerprint leaves the bearer alone.
    ConfigPlan other;
    // The strip compares fingerprints, so a caller can remove one credential without holding its
    // token. No match is a success with a count of 0 and an empty plan.
    auto none = strip_matching_client_bearer(other, client, kUrl, fingerprint_of("tok-999"));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(other.empty());
    // A fingerprint one digit short never matches.
    ConfigPlan short_print;
    EXPECT_EQ(*strip_matching_client_bearer(short_print, client, kUrl, fingerprint_of("tok-123").substr(0, 15)), 0u);

    ConfigPlan strip;
    auto stripped = strip_matching_client_bearer(strip, client, kUrl, fingerprint_of("tok-123"));
    ASSERT_TRUE(stripped) << stripped.error();
    EXPECT_EQ(*stripped, 1u);
    commit(strip);
    const std::string after = sandbox.read(c.file);
    // Only the credential goes. The workspace header was written by the same edit but has a
    // separate life, so it has to outlast the strip.
    EXPECT_EQ(after.find("Authorization"), std::string::npos) << after;
    EXPECT_NE(after.find("X-Quillmesh-Workspace"), std::string::npos);
    // Without the bearer Hermes falls back to OAuth, and the key leaves .env too, or the token
    // would stay on disk with nothing that refers to it.
    if (std::string_view(c.key) == "hermes") {
      EXPECT_NE(after.find("auth: oauth"), std::string::npos) << after;
      EXPECT_EQ(sandbox.read("home/.hermes/.env").find("MCP_QUILL_MESH_API_KEY"), std::string::npos);
    }
  }
}

// A tool whose `quill-mesh` entry is the user's own, even on the server's
// origin, gets no bearer of Quillmesh's: no header, no auth mode, no key in
// Hermes's `.env`; a clear leaves the entry as the user wrote it.
TEST_F(BearerEditsTest, TheUsersOwnEntryGetsNoBearerOfQuillmeshs) {
  // The reference names a variable of the user's and not the one Quillmesh writes, which marks the
  // header as the user's own.
  const std::string hermes =
      "mcp_servers:\n  quill-mesh:\n    url: https://qm.example/mcp\n    headers:\n"
      "      Authorization: \"Bearer ${MY_QM_TOKEN}\"\n";
  // No grant was recorded for this token, and that is what keeps the entry the user's, although
  // its name and URL are the ones Quillmesh would use.
  const std::string claude =
      R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp","headers":{"Authorization":"Bearer mine"}}}})";
  sandbox.write("home/.hermes/config.yaml", hermes);
  sandbox.write("home/.hermes/.env", "MY_QM_TOKEN=mine\n");
  sandbox.write("home/.claude.json", claude);
  for (const char* key : {"hermes", "claude"}) {
    SCOPED_TRACE(key);
    for (const BearerAction& action : {BearerAction(BearerSet{"tok"}), BearerAction(BearerClear{})}) {
      ConfigPlan plan;
      auto planned = plan_client_credential_edits(plan, files(key), kUrl, std::string_view("ws"), action);
      ASSERT_TRUE(planned) << planned.error();
      EXPECT_FALSE(*planned) << "the user's entry is no entry connected for Quillmesh";
      // The first call stops at the search for connected entries. This one goes to the bearer edit
      // directly, which has to respect the user's entry by itself.
      ConfigPlan direct;
      ASSERT_TRUE(plan_harness_bearer_edits(direct, files(key), kUrl, action));
      for (const PlannedFileChange& change : direct.changes) {
        EXPECT_NE(change.path, sandbox.path("home/.hermes/config.yaml"));
        EXPECT_NE(change.path, sandbox.path("home/.claude.json"));
        // Only a set is held to this. A clear may still plan a change of .env, for instance to
        // drop Quillmesh's key, but neither action may touch the two configuration files.
        if (std::holds_alternative<BearerSet>(action)) EXPECT_NE(change.path, sandbox.path("home/.hermes/.env"));
      }
    }
  }
  // Nothing was committed, so these comparisons show that planning by itself writes to none of the
  // files.
  EXPECT_EQ(sandbox.read("home/.hermes/config.yaml"), hermes);
  EXPECT_EQ(sandbox.read("home/.claude.json"), claude);
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "MY_QM_TOKEN=mine\n");
}

TEST_F(BearerEditsTest, OpenClawClearStillRemovesAHeader) {
  sandbox.write(
      "home/.openclaw/openclaw.json",
      R"({"mcp":{"servers":{"quill-mesh":{"transport":"streamable-http","url":"https://qm.example/mcp","headers":{"Authorization":"Bearer x"}}}}})");
  ConfigPlan set;
  // Setting a bearer plans nothing for OpenClaw, even with a header already in the entry: it is
  // neither replaced nor removed.
  ASSERT_TRUE(plan_harness_bearer_edits(set, files("openclaw"), kUrl, BearerSet{"t"}));
  EXPECT_TRUE(set.empty());
  // A bearer that is not one Quillmesh recorded is the user's: a clear keeps it.
  ConfigPlan users;
  ASSERT_TRUE(plan_harness_bearer_edits(users, files("openclaw"), kUrl, BearerClear{}));
  EXPECT_TRUE(users.empty());
  // The header hasn't changed, but now a grant for this tool records the fingerprint of its token.
  // The record lies in the folder of another environment and still makes the bearer Quillmesh's,
  // so the next clear takes it out.
  sandbox.write(
      "state/envs/legacy/oauth.json",
      R"({"family_id":"fam","harness_grants":{"openclaw":{"grant_id":"g","expires_at":"2099-01-01T00:00:00Z",)"
      R"("token_fingerprint":"2d711642b726b044"}}})");
  ConfigPlan clear;
  ASSERT_TRUE(plan_harness_bearer_edits(clear, files("openclaw"), kUrl, BearerClear{}));
  commit(clear);
  EXPECT_EQ(sandbox.read("home/.openclaw/openclaw.json").find("Authorization"), std::string::npos);
  ConfigPlan keep;
  // Keep is the third action beside set and clear, and it plans no change.
  ASSERT_TRUE(plan_harness_bearer_edits(keep, files("claude"), kUrl, BearerKeep{}));
  EXPECT_TRUE(keep.empty());
}

TEST_F(BearerEditsTest, CredentialEditsSkipClientsNotSetUpForTheServer) {
  ConfigPlan plan;
  // Without a configuration file the tool isn't set up, which is a success without a value and not
  // an error.
  auto missing = plan_client_credential_edits(plan, files("claude"), kUrl, std::nullopt, BearerSet{"t"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The file parses and has an entry, but on another origin, so the tool still doesn't count as
  // set up for this server.
  sandbox.write("home/.claude.json", R"({"mcpServers":{"x":{"type":"http","url":"https://else.example/mcp"}}})");
  auto other = plan_client_credential_edits(plan, files("claude"), kUrl, std::nullopt, BearerSet{"t"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A file that can't be parsed is an error: treating it as not set up would hide that its entries
  // are unknown.
  sandbox.write("home/.claude.json", "{ nope");
  EXPECT_FALSE(plan_client_credential_edits(plan, files("claude"), kUrl, std::nullopt, BearerSet{"t"}));
}

TEST_F(BearerEditsTest, BearerHeaderEditRefusesEntriesOfAnotherClient) {
  ConfigPlan plan;
  // The key path would fit Claude's JSON file, but the entry is marked as OpenCode's. The kind has
  // to be compared too, or the edit could change an equally named entry in the wrong tool's file.
  ConnectedMcpEntry foreign{JsonKeyPath{{"mcpServers", "quill-mesh"}}, "quill-mesh", "global", ClientKind::OpenCode};
  auto refused = plan_bearer_header_edit(plan, files("claude"), foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MCP entry does not belong to this client");
  // Now the kind is right and the location is wrong: a TOML table header can't address anything in
  // a JSON file.
  ConnectedMcpEntry wrong_format{TomlTableHeader{"[mcp_servers.quill-mesh]"}, "quill-mesh", "global",
                                 ClientKind::ClaudeCode};
  auto format = plan_bearer_header_edit(plan, files("claude"), wrong_format);
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error(), "MCP entry does not belong to this client format");
}

TEST_F(BearerEditsTest, StaleBearersAreStrippedOnlyFromNewlyConnectedEntries) {
  // Claude's entry pointed at the old server with a bearer; the switch moves
  // it to the new one, so that bearer must go. Codex was already on the new
  // server with its own bearer: it stays.
  sandbox.write("state/envs/old/manifest.json", R"({"url":"https://old.example/mcp"})");
  // The old token is recorded in the old environment's own file. Together with the manifest above,
  // that makes Claude's entry Quillmesh's, so the switch may move it and drop its bearer.
  qm::testing::record_issued_bearer("claude", "old", sandbox.path("state/envs/old/oauth.json"));
  qm::testing::record_issued_bearer("codex", "keep");
  sandbox.write(
      "home/.claude.json",
      R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://old.example/mcp","headers":{"Authorization":"Bearer old"}}}})");
  sandbox.write("home/.codex/config.toml",
                "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\nhttp_headers = { \"Authorization\" = "
                "\"Bearer keep\" }\n");
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: https://old.example/mcp\n    headers:\n      Authorization: "
                "\"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
  sandbox.write("home/.hermes/.env", "OTHER=1\nMCP_QUILL_MESH_API_KEY=old\n");
  ConfigPlan plan;
  const std::vector<std::string> selected = {"claude", "hermes"};
  for (const auto& key : selected) {
    const ClientFiles client = files(key);
    // The entries are moved to the new server inside the plan first. The header step works on the
    // planned text, and with the old URL still in it that step would refuse the selected tools for
    // being on a different origin.
    ASSERT_TRUE(plan_mcp_entry_upsert(plan, client.kind, client.config_path, "quill-mesh", kUrl, false));
  }
  auto targets = apply_workspace_header(plan, selected, kUrl, std::nullopt);
  ASSERT_TRUE(targets) << targets.error();
  // Two of the targets were selected. Codex is the third, because its entry was already connected
  // to the new server.
  ASSERT_EQ(targets->size(), 3u);
  // The files on disk still point at the old server, as nothing is committed yet, so an entry that
  // has just moved can be told from one that was connected before.
  auto stripped = strip_stale_entry_bearers(plan, *targets, kUrl);
  ASSERT_TRUE(stripped) << stripped.error();
  commit(plan);
  EXPECT_EQ(sandbox.read("home/.claude.json").find("Bearer old"), std::string::npos);
  EXPECT_NE(sandbox.read("home/.codex/config.toml").find("Bearer keep"), std::string::npos);
  EXPECT_EQ(sandbox.read("home/.hermes/config.yaml").find("Authorization"), std::string::npos);
  // Only Hermes's key line goes, and the user's other variable stays as it was.
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "OTHER=1\n");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The bearer edit given the connected entries a caller found in the planned
// text plans exactly what it plans when it searches that text itself, for
// each file format, setting and clearing.
TEST_F(BearerEditsTest, KnownConnectedEntriesPlanWhatTheSearchPlans) {
  // The optional list of entries saves a second search and must not change the outcome. Both ways
  // are run from the same plan and compared change by change.
  struct Case {
    const char* key;
    const char* relative;
    const char* text;
  };
  // The fixtures mix entries that are on the origin with others that aren't. One Claude entry
  // spells the origin with upper-case letters and the default port 443, Codex has no entry under
  // the product's name, and one Hermes entry has a command and no URL.
  const std::vector<Case> cases = {
      {"claude", "home/.claude.json", R"({
  "mcpServers": {
    "quill-mesh": {"type": "http", "url": "https://qm.example/mcp"},
    "mirror": {"type": "http", "url": "https://QM.example:443/other"},
    "elsewhere": {"type": "http", "url": "https://other.example/mcp"}
  },
  "projects": {"/w": {"mcpServers": {"qm-proj": {"type": "http", "url": "https://qm.example/mcp"}}}}
}
)"},
      {"codex", "home/.codex/config.toml",
       "model = \"o3\"\n\n[mcp_servers.mirror]\nurl = \"https://qm.example/x\"\n\n[mcp_servers.linear]\nurl = "
       "\"https://l.example\"\n"},
      {"hermes", "home/.hermes/config.yaml",
       "model: x\nmcp_servers:\n  quill-mesh:\n    url: https://qm.example/mcp\n  mirror:\n    url: "
       "https://qm.example/y\n  files:\n    command: files-mcp\n"},
  };
  for (const Case& c : cases) {
    sandbox.write(c.relative, c.text);
    const ClientFiles client = files(c.key);
    ConfigPlan base;
    auto targets = apply_workspace_header(base, std::vector<std::string>{c.key}, kUrl, "ws-1");
    ASSERT_TRUE(targets) << c.key << ": " << targets.error();
    // Points into base's list of changes, so base must not gain or lose a change while this is in
    // use. The runs below work on copies.
    const PlannedFileChange* planned = nullptr;
    for (const PlannedFileChange& change : base.changes) {
      if (change.path == client.config_path) planned = &change;
    }
    ASSERT_NE(planned, nullptr) << c.key;
    // The search reads the planned text and not the file on disk, because the header step may have
    // added an entry that exists only in the plan, as for Codex.
    auto entries =
        find_connected_mcp_entries(client.kind, planned->path, *planned->after, kUrl, planned->after_checked);
    ASSERT_TRUE(entries) << c.key;
    // With an empty list both ways could agree by planning nothing, and the comparison would be
    // worthless.
    EXPECT_FALSE(entries->empty()) << c.key;
    for (const BearerAction& action : {BearerAction(BearerSet{"tok-123"}), BearerAction(BearerClear{})}) {
      // Each action starts from fresh copies, so the clear doesn't see what the set planned before
      // it.
      ConfigPlan searched = base;
      ConfigPlan known = base;
      auto by_search = plan_harness_bearer_edits(searched, client, kUrl, action);
      ASSERT_TRUE(by_search) << c.key << ": " << by_search.error();
      // The entries are passed by pointer. Without that argument, as in the call above, the
      // function searches the text itself.
      auto by_known = plan_harness_bearer_edits(known, client, kUrl, action, &*entries);
      ASSERT_TRUE(by_known) << c.key << ": " << by_known.error();
      // This has to be an ASSERT, because the loop uses one index for both lists and would run
      // past the end of the shorter one.
      ASSERT_EQ(known.changes.size(), searched.changes.size()) << c.key;
      for (std::size_t i = 0; i < known.changes.size(); ++i) {
        const PlannedFileChange& a = known.changes[i];
        const PlannedFileChange& b = searched.changes[i];
        EXPECT_EQ(a.path, b.path) << c.key;
        EXPECT_EQ(a.after, b.after) << c.key << ": " << a.path;
        EXPECT_EQ(a.before, b.before) << c.key;
        EXPECT_EQ(a.is_private, b.is_private) << c.key;
        EXPECT_EQ(a.label, b.label) << c.key;
        EXPECT_EQ(a.after_checked, b.after_checked) << c.key;
      }
    }
  }
}

}  // namespace
}  // namespace qm
