// Tests of `env attach` over a home with Claude Code JSON, Codex TOML and
// Hermes YAML configurations; edited files are read back with Python's parsers.
#include "cli/commands/env/env_attach.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

// SetUp hands both URLs to the program through QM_ENV_STAGING_URL and QM_ENV_PRODUCTION_URL. The
// production URL is also spelled out inside the configuration texts and manifests below, so
// changing it here means changing it there too.
constexpr std::string_view kStaging = "https://staging.example/mcp";
constexpr std::string_view kProd = "https://prod.example/mcp";

// The awkward features are deliberate test input: CRLF line ends, a leading comment and a
// multi-line string. TOML drops the line break right after the opening quotes, so the note reads
// back as "kept\nas is", and an edit that mangled the string or its line ends would show there.
const char* const kCodex =
    "# my codex settings\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.quill-mesh]\r\nurl = \"https://prod.example/mcp\"\r\n"
    "note = \"\"\"\r\nkept\r\nas is\"\"\"\r\n";
// The block scalar keeps its line breaks and reads back as "line one\nline two\n". The timeout
// sits under the existing server, so it would be lost if adding a second server rewrote the first.
const char* const kHermes =
    "# hermes\nmodel: x\nprompt: |\n  line one\n  line two\nmcp_servers:\n  quill-mesh:\n"
    "    url: \"https://prod.example/mcp\"\n    timeout: 30\n";

class EnvAttach : public testing::SandboxTest {
 protected:
  // Production is the active environment, with the live manifest and its saved profile both at the
  // production URL. Staging is known only through its variable and has no profile directory, which
  // is enough for an attach.
  void SetUp() override {
    testing::use_default_tool_homes(sandbox);
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string(kProd));
    sandbox.set_env("QM_ENV_STAGING_URL", std::string(kStaging));
    // A QM_DRY_RUN or QM_QUIET taken over from the shell that runs the tests would change what is
    // written or printed.
    for (const char* name : {"QM_DRY_RUN", "QM_QUIET"}) sandbox.set_env(name, std::nullopt);
    sandbox.write("home/.claude.json",
                  "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"quill-mesh\": {\"type\": \"http\", \"url\": "
                  "\"https://prod.example/mcp\"}\n  }\n}\n");
    sandbox.write("home/.codex/config.toml", kCodex);
    sandbox.write("home/.hermes/config.yaml", kHermes);
    sandbox.write("state/manifest.json", "{\n  \"url\": \"https://prod.example/mcp\"\n}\n");
    sandbox.write("state/active", "production\n");
    sandbox.write("state/envs/production/manifest.json", "{\n  \"url\": \"https://prod.example/mcp\"\n}\n");
  }
  // The arguments are views, so the strings behind them must live until the call returns. Literals
  // do; a built string such as long_name below has to be a named variable.
  static CommandOutput run(std::vector<std::string_view> args) { return run_command_line({"env", "attach"}, args); }
  // Reading through a parser the program does not use keeps a mistake shared by its writer and
  // reader from going unnoticed.
  nlohmann::json parsed(std::string_view format, std::string_view relative) {
    return qm::testing::read_with_independent_parser(format, sandbox.path(relative));
  }
};

TEST_F(EnvAttach, AddsTheEntryToEveryToolAndRecordsIt) {
  // With every client key recorded as chosen, the attach below needs no --clients list and still
  // reaches all six tools.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>(std::begin(kClientKeys), std::end(kClientKeys))));
  // Taken after the choice is recorded, so whatever that call writes already counts as the earlier
  // state.
  const auto before_state = testing::list_tree(sandbox.state_dir());
  const CommandOutput out = run({"staging", "--as", "staging-mcp"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "  ok   attached 'staging' as MCP server 'staging-mcp' for claude,codex,grok,opencode,hermes,openclaw.\n");

  const nlohmann::json claude = parsed("json", "home/.claude.json");
  EXPECT_EQ(claude["mcpServers"]["staging-mcp"]["url"], kStaging);
  // The existing server and the unrelated keys are checked next to the new entry in each of the
  // three formats, because an edit has to merge and not replace.
  EXPECT_EQ(claude["mcpServers"]["quill-mesh"]["url"], kProd);
  EXPECT_EQ(claude["theme"], "dark");
  const nlohmann::json codex = parsed("toml", "home/.codex/config.toml");
  EXPECT_EQ(codex["mcp_servers"]["staging-mcp"]["url"], kStaging);
  EXPECT_EQ(codex["mcp_servers"]["quill-mesh"]["note"], "kept\nas is");
  EXPECT_EQ(codex["model"], "o3");
  const nlohmann::json hermes = parsed("yaml", "home/.hermes/config.yaml");
  EXPECT_EQ(hermes["mcp_servers"]["staging-mcp"]["url"], kStaging);
  EXPECT_EQ(hermes["mcp_servers"]["quill-mesh"]["timeout"], 30);
  EXPECT_EQ(hermes["prompt"], "line one\nline two\n");
  // Tools without a configuration get one; Grok only its own entry.
  const nlohmann::json grok = parsed("toml", "home/.grok/config.toml");
  EXPECT_EQ(grok["mcp_servers"]["staging-mcp"]["url"], kStaging);
  EXPECT_FALSE(grok.contains("features")) << grok.dump();
  EXPECT_EQ(parsed("json", "home/.config/opencode/opencode.json")["mcp"]["staging-mcp"]["url"], kStaging);

  // The record is compared as exact text, spacing and final newline included. Its clients are one
  // comma-joined string, not an array.
  EXPECT_EQ(sandbox.read("state/attachments/staging-mcp.json"),
            "{ \"name\": \"staging-mcp\", \"profile\": \"staging\", \"url\": \"https://staging.example/mcp\", "
            "\"clients\": \"claude,codex,grok,opencode,hermes,openclaw\" }\n");
  // The listing is a map keyed by path, with the directory and the file as separate keys. Both
  // have to be erased before the rest can equal the earlier listing.
  auto after_state = testing::list_tree(sandbox.state_dir());
  after_state.erase("attachments");
  after_state.erase("attachments/staging-mcp.json");
  EXPECT_EQ(after_state, before_state);  // the pointer and the manifests are untouched

  // Again: nothing in the tools changes, the record is rewritten.
  const auto tools = testing::list_tree(sandbox.home());
  ::unlink(sandbox.path("state/attachments/staging-mcp.json").c_str());
  // The record was deleted just before, so a non-empty one afterwards can only come from this
  // second run. The run needs no --force, because an entry of that name at the same URL is no
  // conflict.
  ASSERT_EQ(run({"staging", "--as", "staging-mcp"}).exit_code, 0);
  EXPECT_EQ(testing::list_tree(sandbox.home()), tools);
  EXPECT_NE(sandbox.read("state/attachments/staging-mcp.json"), "");
}

TEST_F(EnvAttach, RefusesAConflictingEntryBeforeAnyWriteUnlessForced) {
  // The conflict sits in Codex, the second tool of the list used below. A program that checked
  // each tool just before writing it would have changed Claude Code by then, and the comparison of
  // the whole tree would catch that.
  sandbox.write("home/.codex/config.toml",
                std::string(kCodex) + "\r\n[mcp_servers.s2]\r\nurl = \"https://self/mcp\"\r\n");
  const auto before = testing::list_tree(sandbox.root());
  // A dry run has to give the same refusal and exit code as the real one, or its plan would
  // promise something the real run then declines.
  for (const bool dry : {false, true}) {
    // The two calls in this test also cover the spellings of the options: --as=s2 and a separate
    // --as s2, --install-clients with a separate value and --clients= with a joined one, --dry-run
    // last and --force ahead of the profile name.
    std::vector<std::string_view> args = {"staging", "--as=s2", "--install-clients", "claude,codex"};
    if (dry) args.push_back("--dry-run");
    const CommandOutput out = run(args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text,
              "error: refusing to replace existing MCP server 's2' (https://self/mcp); re-run with --force to "
              "confirm.\n");
    EXPECT_EQ(testing::list_tree(sandbox.root()), before);
  }
  const CommandOutput forced = run({"--force", "staging", "--as", "s2", "--clients=claude,codex"});
  ASSERT_EQ(forced.exit_code, 0) << forced.stderr_text;
  EXPECT_EQ(parsed("toml", "home/.codex/config.toml")["mcp_servers"]["s2"]["url"], kStaging);
  // Only the tools on the list are touched, so no directory appears for Grok.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.grok")));
}

TEST_F(EnvAttach, RejectsBadWordsWithUsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // One letter too many: 65 allowed characters are refused with the same message as a forbidden
  // character. The string stands outside the table because the table's arguments only view it.
  const std::string long_name(65, 'a');
  // Each row fails for one reason. "quill-mesh" has valid characters but is reserved, "bad/name"
  // fails the check of the name's form, while "nowhere" passes it and fails the lookup. In
  // "claude,vscode" one unknown piece rejects the whole list, although the other is known.
  const Case cases[] = {
      {{"staging", "--as", "quill-mesh"}, "env attach requires a distinct server name; use 'env use' for quill-mesh"},
      {{"staging", "--as", "../x"},
       "invalid MCP server name: ../x (use letters, digits, hyphens, or underscores; dots and path forms are not "
       "allowed)"},
      {{"staging", "--as", "a.b"},
       "invalid MCP server name: a.b (use letters, digits, hyphens, or underscores; dots and path forms are not "
       "allowed)"},
      {{"staging", "--as", long_name},
       "invalid MCP server name: " + long_name +
           " (use letters, digits, hyphens, or underscores; dots and path forms are not allowed)"},
      {{"staging", "--as"}, "env attach needs --as <server-name>"},
      {{"--as", "x"}, "env attach needs a profile name"},
      {{"staging", "prod", "--as", "x"}, "env attach accepts one profile name"},
      {{"staging", "--as", "x", "--yes"}, "unknown flag for env attach: --yes"},
      {{"bad/name", "--as", "x"}, "invalid environment name: bad/name"},
      {{"nowhere", "--as", "x"}, "unknown environment 'nowhere'"},
      {{"staging", "--as", "x", "--install-clients", "claude,vscode"},
       "unknown client (use claude,codex,grok,opencode,hermes,openclaw)"},
  };
  // One listing serves the whole table, so a write into the tool homes by any row shows up after
  // the loop. The state directory is not part of this comparison.
  const auto before = testing::list_tree(sandbox.home());
  for (const Case& c : cases) {
    const CommandOutput out = run(c.args);
    // The expected error is added to the failure message to tell which row went wrong.
    EXPECT_EQ(out.exit_code, 2) << c.error;
    EXPECT_EQ(out.stderr_text, "error: " + c.error + "\n");
  }
  EXPECT_EQ(testing::list_tree(sandbox.home()), before);
  // An empty piece is fine.
  EXPECT_EQ(run({"staging", "--as", "x", "--install-clients", "grok,codex,"}).exit_code, 0);
  // A tool left off the list gets no configuration file.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.config/opencode/opencode.json")));
}

// `all` stands for the installed tools: OpenCode by its program, Claude Code,
// Codex and Hermes as the chosen tools set up for Quillmesh; Grok and OpenClaw are
// named as left out and nothing is made for them.
TEST_F(EnvAttach, AllStandsForTheInstalledToolsAndNamesTheOthers) {
  // An executable file of the right name is what makes OpenCode count as installed here; it has no
  // configuration in this home beforehand.
  const std::string program = sandbox.write("bin/opencode", "#!/bin/sh\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  // PATH is replaced, not extended, so a coding tool installed on the machine that runs the tests
  // cannot be found and change the list.
  sandbox.set_env("PATH", sandbox.path("bin"));
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "codex", "hermes"}));
  // The notice repeats the flag as it was typed, hence both spellings. The second pass attaches
  // 'y' again at the same URL and succeeds like the first.
  for (const char* flag : {"--clients", "--install-clients"}) {
    const CommandOutput out = run({"staging", "--as", "y", flag, "all"});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    // OpenCode is found by its program and the others by the recorded choice, yet the names come
    // out in one fixed order, with opencode between codex and hermes.
    EXPECT_EQ(out.stdout_text, std::string(flag) +
                                   " all left out Grok and OpenClaw: not installed on this machine\n"
                                   "  ok   attached 'staging' as MCP server 'y' for claude,codex,opencode,hermes.\n");
  }
  EXPECT_EQ(parsed("json", "home/.config/opencode/opencode.json")["mcp"]["y"]["url"], kStaging);
  EXPECT_EQ(parsed("toml", "home/.codex/config.toml")["mcp_servers"]["y"]["url"], kStaging);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.grok")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.openclaw")));
  // The record stores the tools that `all` resolved to, not the word itself.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/attachments/y.json"))["clients"], "claude,codex,opencode,hermes");

  // With no tool installed at all, `all` attaches nowhere and says so.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{}));
  ::unlink(program.c_str());
  // The configuration files of Claude Code, Codex and Hermes, with their Quillmesh entries, are
  // still in the home at this point. A file alone therefore does not make a tool count as
  // installed.
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput none = run({"staging", "--as", "z", "--clients", "all"});
  // Comparing a whole CommandOutput checks standard output, standard error and the exit code
  // together, in that order.
  EXPECT_EQ(none, (CommandOutput{"",
                                 "error: --clients all names no coding tool installed on this machine; nothing was "
                                 "attached\n",
                                 2}));
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

// The active environment's tools are connected to it already: a second entry
// on the same server is refused, in a dry run too, before anything is written.
TEST_F(EnvAttach, TheActiveEnvironmentIsRefused) {
  const auto before = testing::list_tree(sandbox.root());
  // The element type is spelled out because a range-for cannot deduce a type from bare nested
  // brace lists.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"production", "--as", "qm2"},
        std::vector<std::string_view>{"production", "--as", "qm2", "--clients", "claude", "--dry-run"}}) {
    EXPECT_EQ(run(args), (CommandOutput{"",
                                        "error: 'production' is the active environment; its tools are already "
                                        "connected\n",
                                        2}));
  }
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

TEST_F(EnvAttach, DryRunPrintsThePlanAndWritesNothing) {
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput out = run({"staging", "--as", "s3", "--install-clients", "claude,codex,hermes", "--dry-run"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
  const std::string home = sandbox.home();
  // The wording differs by format: merge into for JSON, add to for TOML, update in for YAML.
  EXPECT_NE(out.stdout_text.find("  [dry-run] would merge s3 MCP into " + home + "/.claude.json\n"), std::string::npos)
      << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] would add s3 MCP to " + home + "/.codex/config.toml\n"),
            std::string::npos);
  EXPECT_NE(out.stdout_text.find("  [dry-run] would update s3 MCP in " + home + "/.hermes/config.yaml\n"),
            std::string::npos);
  // The summary has to be the last line and say "would attach", so that a dry run cannot be
  // mistaken for a finished one.
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   would attach 'staging' as MCP server 's3' for claude,codex,hermes.\n"));
  std::size_t lines = 0;
  // find stops on a match and ++at steps past it, so each newline counts once; without the step
  // the loop would find the same one forever.
  for (std::size_t at = 0; (at = out.stdout_text.find('\n', at)) != std::string::npos; ++at) ++lines;
  // Every line but the last is a dry-run line.
  std::size_t dry_lines = 0;
  for (std::size_t at = 0; (at = out.stdout_text.find("  [dry-run] ", at)) != std::string::npos; ++at) ++dry_lines;
  // With three plan lines, for example, dry_lines is 3 and lines is 4, the extra one being the
  // summary.
  EXPECT_EQ(dry_lines + 1, lines);
}

// Without a list the attachment goes to the tools the user chose, and with
// none chosen to no tool at all.
TEST_F(EnvAttach, WithoutAListTheChosenToolsOnly) {
  // No choice recorded yet (an older installation, whose manifest names the
  // tools it set up): the tools set up for Quillmesh are the chosen ones.
  sandbox.write("state/manifest.json", R"({"url":"https://prod.example/mcp","clients":"claude,codex,hermes"})");
  ASSERT_EQ(run({"staging", "--as", "s1"}).stdout_text,
            "  ok   attached 'staging' as MCP server 's1' for claude,codex,hermes.\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.grok")));
  // An empty choice is not the same as no choice. The manifest still names three tools, but once a
  // choice is on record it is no longer used as the fallback.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{}));
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput out = run({"staging", "--as", "s2"});
  EXPECT_EQ(out, (CommandOutput{"",
                                "error: no coding tool is chosen for Quillmesh; name the tools with --clients "
                                "claude,codex,grok,opencode,hermes,openclaw\n",
                                2}));
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

TEST_F(EnvAttach, FailureAtTheFourthClientRestoresTheFirstThree) {
  ASSERT_TRUE(record_client_choice(std::vector<std::string>(std::begin(kClientKeys), std::end(kClientKeys))));
  // The fixed order is claude, codex, grok, opencode, so this unreadable file is met after three
  // tools have been handled.
  sandbox.write("home/.config/opencode/opencode.json", "{ not json\n");
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput out = run({"staging", "--as", "s4"});
  EXPECT_EQ(out.exit_code, 1);
  // Only the end is compared, which leaves room for a more specific message about the broken file
  // before it.
  EXPECT_TRUE(out.stderr_text.ends_with(
      "error: environment attachment did not complete; previous client configs were restored.\n"))
      << out.stderr_text;
  // Nothing about the first three tools may reach standard output, since their changes did not
  // last.
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);  // Grok's created directory is gone too
  for (const auto& item : std::filesystem::directory_iterator(sandbox.state_dir())) {
    // Names beginning with .tx. are snapshots in the state directory; none may outlast the
    // rollback.
    EXPECT_FALSE(item.path().filename().string().starts_with(".tx.")) << item.path();
  }
}

// The built program, interrupted by the test hook after its second client.
// A machine that setup configured has the agent hooks of its tools, so the
// entry's silent repair finds nothing to add before the attach.
class E2eEnvAttach : public EnvAttach {
 protected:
  // The base set-up comes first because the later calls work on its homes and state, and the
  // choice is recorded before the hooks are brought up to date.
  void SetUp() override {
    EnvAttach::SetUp();
    ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "codex", "hermes"}));
    ensure_agent_hooks_current();
  }
};

TEST_F(E2eEnvAttach, ASignalAfterAClientRestoresEverything) {
  // Created directories are removed one level deep, so OpenCode's parent is there already.
  std::filesystem::create_directories(sandbox.path("home/.config"));
  const auto before = testing::list_tree(sandbox.root());
  // This runs as a separate process because the signal ends it. Of the chosen claude, codex and
  // hermes, two are done when the hook fires and Hermes is still to come. Exit code 143 is 128 +
  // 15, the number of SIGTERM.
  const qm::testing::RunResult result =
      qm::testing::run({.argv = {QM_CLI_PROGRAM, "env", "attach", "staging", "--as", "s5"},
                        .env = {{"QM_ENV_TEST_INTERRUPT_AFTER", "codex"}}});
  EXPECT_EQ(result.exit_code, 143) << result.err;
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

}  // namespace
}  // namespace qm::cli
