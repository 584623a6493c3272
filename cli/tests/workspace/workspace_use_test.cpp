// Tests of `workspace use` and `workspace clear` against the service double's
// workspace-info tool, over a home holding Claude Code, Codex and Hermes
// configurations; edited files are read back with Python's parsers.
#include "cli/commands/workspace/workspace_use.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/independent_parser.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::ToolResult;

// Ids and slugs differ throughout, so a test can tell which of the two ended up in a file.
constexpr std::string_view kTwo =
    R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"},{"id":"ws-2","slug":"team-b","name":"Team B"}]})";
constexpr std::string_view kOne = R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}]})";

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> tree_bytes(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    // Binary mode keeps CRLF line ends as they are on any platform. A file that cannot be opened
    // still gets an entry, with no bytes, because the loop and the close both check for null.
    std::FILE* file = std::fopen(item.path().c_str(), "rb");
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (std::size_t n; file != nullptr && (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
      bytes.append(buffer.data(), n);
    }
    if (file != nullptr) std::fclose(file);
    // Keyed by path, so comparing two maps reveals files that were added or removed as well as
    // changed ones. Empty directories do not appear in it.
    files[item.path().string()] = std::move(bytes);
  }
  return files;
}

// The `quill-mesh` entry of a TOML or YAML file as JSON, parsed by Python.
nlohmann::json python_entry(const std::string& path, std::string_view format) {
  const nlohmann::json doc = qm::testing::read_with_independent_parser(format, path);
  // Looked up by JSON pointer so that a file without the section gives null instead of an
  // exception.
  const nlohmann::json::json_pointer entry("/mcp_servers/quill-mesh");
  return doc.contains(entry) ? doc.at(entry) : nlohmann::json(nullptr);
}

// A home with three clients in three formats, all pointing at the service double. The files hold
// content that a careless rewrite would lose, so the tests can check that an edit touches only the
// workspace header.
class WorkspaceUse : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    // The fail-surface variable forces a failure and QM_DRY_RUN turns writing off, so a leftover
    // value of either would change the result of an ordinary run.
    for (const char* name :
         {"QM_WORKSPACE_DISCOVERY_JSON", "QM_WORKSPACE_FAIL_SURFACE", "QM_DRY_RUN", "CODEX_HOME", "HERMES_HOME"}) {
      sandbox.set_env(name, std::nullopt);
    }
    serve(kTwo);
    const std::string url = service->mcp_url();
    json::Object manifest{{"url", url}, {"auth", "token-env:QM_TEST_BEARER"}, {"clients", "claude,codex,hermes"}};
    sandbox.write("state/manifest.json", json::write_compact(manifest));
    sandbox.write("home/.claude.json",
                  "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"quill-mesh\": {\n"
                  "      \"type\": \"http\",\n      \"url\": \"" +
                      url + "\"\n    }\n  }\n}\n");
    // CRLF line ends, a leading comment and a multi-line string inside the very table to be
    // edited. The string has lines that are neither keys nor headers, which an edit working line
    // by line must not mistake for table content.
    sandbox.write("home/.codex/config.toml",
                  "# my codex settings\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.quill-mesh]\r\nurl = \"" + url +
                      "\"\r\nnote = \"\"\"\r\nkept\r\nas is\"\"\"\r\n");
    // The block scalar comes before the section, and "timeout" follows "url" within the entry, so
    // the new header has to go in without breaking the indentation or dropping the sibling key.
    sandbox.write("home/.hermes/config.yaml",
                  "# hermes\nmodel: x\nprompt: |\n  line one\n  line two\nmcp_servers:\n"
                  "  quill-mesh:\n    url: \"" +
                      url + "\"\n    timeout: 30\n");
  }
  void serve(std::string_view listing) {
    service->add_tool(
        "quillmesh_get_workspace_info",
        [text = std::string(listing)](const json::Value&, const DoubleRequest&) { return ToolResult::text(text); });
  }
  CommandOutput run(std::vector<std::string_view> args) { return run_command_line(args); }
  // Reads the file afresh on each call, so an assertion made after a second command sees the new
  // content.
  nlohmann::json claude_entry() {
    return nlohmann::json::parse(sandbox.read("home/.claude.json"))["mcpServers"]["quill-mesh"];
  }
  nlohmann::json manifest() { return nlohmann::json::parse(sandbox.read("state/manifest.json")); }
};

TEST_F(WorkspaceUse, SelectsByIdAndWritesTheSlugEverywhere) {
  // The argument is the id "ws-2", but the slug "team-b" is what goes into the manifest and the
  // client headers. The id is kept only in the manifest's "workspace_id".
  const CommandOutput out = run({"workspace", "use", "ws-2"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "WORKSPACE SELECTED\nEnvironment: legacy\nWorkspace: Team B \u2014 team-b (ws-2)\nMCP requests from "
            "Claude Code, Codex and Hermes are now scoped to this workspace.\nRestart or reconnect running agent "
            "sessions before "
            "continuing.\n");
  EXPECT_EQ(manifest()["workspace"], "team-b");
  EXPECT_EQ(manifest()["workspace_id"], "ws-2");
  EXPECT_EQ(claude_entry()["headers"]["X-Quillmesh-Workspace"], "team-b");
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("home/.claude.json"))["theme"], "dark");
  const nlohmann::json codex = python_entry(sandbox.path("home/.codex/config.toml"), "toml");
  EXPECT_EQ(codex["http_headers"]["X-Quillmesh-Workspace"], "team-b") << codex.dump();
  EXPECT_EQ(codex["note"], "kept\nas is");  // TOML reads a CRLF in a multi-line string as LF
  const nlohmann::json hermes = python_entry(sandbox.path("home/.hermes/config.yaml"), "yaml");
  EXPECT_EQ(hermes["headers"]["X-Quillmesh-Workspace"], "team-b") << hermes.dump();
  EXPECT_EQ(hermes["timeout"], 30);
  // The active profile got the same manifest.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/envs/legacy/manifest.json"))["workspace"], "team-b");
  // No snapshot directory is left behind.
  for (const auto& item : std::filesystem::directory_iterator(sandbox.state_dir())) {
    // Snapshot directories start with ".tx." and have to be gone once the change has succeeded.
    EXPECT_FALSE(item.path().filename().string().starts_with(".tx.")) << item.path();
  }

  // A clear needs exactly one workspace.
  CommandOutput cleared = run({"workspace", "clear"});
  EXPECT_EQ(cleared.exit_code, 2);
  EXPECT_EQ(cleared.stderr_text,
            "error: cannot clear an ambiguous workspace selector: the active environment has 2 accessible "
            "workspaces.\n         Choose one explicitly with: quillmesh workspace use <slug-or-id>\n");
  // The refused clear must leave the earlier selection in force. With two workspaces, dropping the
  // selector would leave it open which one applies.
  EXPECT_EQ(manifest()["workspace"], "team-b");

  // From now on one workspace is accessible, so the same clear command that was just refused can
  // go ahead.
  serve(kOne);
  cleared = run({"workspace", "clear"});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.stderr_text;
  EXPECT_EQ(cleared.stdout_text, "  ok   workspace selector cleared; the server default is now active (team-a).\n");
  // After a clear the selector stays in the manifest as an empty string, while "workspace_id" is
  // removed altogether.
  EXPECT_EQ(manifest()["workspace"], "");
  EXPECT_FALSE(manifest().contains("workspace_id"));
  // Passes whether the whole "headers" object is gone or only this header in it. The first test
  // guards the lookup in the second.
  EXPECT_FALSE(claude_entry().contains("headers") && claude_entry()["headers"].contains("X-Quillmesh-Workspace"));
  EXPECT_EQ(python_entry(sandbox.path("home/.codex/config.toml"), "toml").dump().find("X-Quillmesh-Workspace"),
            std::string::npos);
  EXPECT_EQ(python_entry(sandbox.path("home/.hermes/config.yaml"), "yaml").dump().find("X-Quillmesh-Workspace"),
            std::string::npos);
}

TEST_F(WorkspaceUse, DryRunWritesNothing) {
  // Taken over the whole sandbox root, so it also catches a migration of the legacy connection or
  // a snapshot written during a dry run.
  const auto before = tree_bytes(sandbox.root());
  CommandOutput out = run({"workspace", "use", "team-a", "--dry-run"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] "), std::string::npos);
  EXPECT_NE(out.stdout_text.find(".claude.json"), std::string::npos) << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with(
      "  [dry-run] would record \"workspace\" in manifest.json\n  ok   dry-run complete; workspace selector was not "
      "changed.\n"))
      << out.stdout_text;
  EXPECT_EQ(tree_bytes(sandbox.root()), before);

  // The environment variable has to work like the flag: the clear below is given without
  // `--dry-run` and must still write nothing.
  sandbox.set_env("QM_DRY_RUN", "1");
  serve(kOne);
  out = run({"workspace", "clear"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(tree_bytes(sandbox.root()), before);
  // Counts directory entries because the byte comparison cannot see an empty directory, such as
  // one created for an environment or a snapshot.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(sandbox.state_dir()), std::filesystem::directory_iterator()),
      1);  // still only the manifest
}

TEST_F(WorkspaceUse, FailureMidwayRestoresEveryFile) {
  // Migrate first, so that the comparison covers only the change itself.
  ASSERT_EQ(run({"workspace", "use", "team-a"}).exit_code, 0);
  // One reference serves both rounds. That works because a failed change restores everything, so
  // the second client starts from the same files as the first.
  const auto before = tree_bytes(sandbox.root());
  for (const char* client : {"codex", "hermes"}) {
    SCOPED_TRACE(client);
    // Names the client whose update is made to fail, which leaves the change incomplete and sets
    // off the restore.
    sandbox.set_env("QM_WORKSPACE_FAIL_SURFACE", client);
    const CommandOutput out = run({"workspace", "use", "team-b"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.stdout_text.empty());
    EXPECT_NE(out.stderr_text.find("error: workspace selector update did not complete; restoring every previous "
                                   "surface.\nerror: "),
              std::string::npos)
        << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find("rollback failed"), std::string::npos);
    // Covers the client files, the manifest, the profile copy and any leftover snapshot in one
    // comparison.
    EXPECT_EQ(tree_bytes(sandbox.root()), before);
  }
  // A client without a changed entry is no failure point.
  sandbox.set_env("QM_WORKSPACE_FAIL_SURFACE", "grok");
  // The manifest's client list does not include grok, so the forced failure is never reached and
  // the change goes through.
  EXPECT_EQ(run({"workspace", "use", "team-b"}).exit_code, 0);
  EXPECT_EQ(manifest()["workspace"], "team-b");
}

TEST_F(WorkspaceUse, SessionChangedAfterDiscoveryWritesNothing) {
  ASSERT_EQ(run({"workspace", "use", "team-a"}).exit_code, 0);
  // Stands for the fingerprint taken at discovery. It has to be read before the manifest is
  // replaced below, or there would be no difference to detect.
  const SessionFingerprint fingerprint = session_fingerprint();
  // Another process signs in between the discovery and the lock.
  json::Object changed{{"url", service->mcp_url()},
                       {"auth", "token-env:QM_TEST_BEARER"},
                       {"clients", "claude,codex,hermes"},
                       {"workspace", "team-a"},
                       {"login", "new"}};
  // The URL, the credential source and the selector are the same as before, so the fingerprint has
  // to cover more of the manifest than these.
  sandbox.write("state/manifest.json", json::write_compact(changed));
  // Taken after the other process's write, since that write is what must survive.
  const auto before = tree_bytes(sandbox.root());
  // Called directly with the old fingerprint. A full `workspace use` would run its own discovery
  // against the new manifest and find nothing changed.
  const CommandOutput out = apply_workspace_selection(
      WorkspaceSelectionChange{.selector = "team-b",
                               .dry_run = false,
                               .entry = WorkspaceEntry{.id = "ws-2", .slug = "team-b", .name = "Team B"},
                               .clear_label = std::nullopt,
                               .before_fingerprint = fingerprint,
                               .operation = "use",
                               .notice = "note\n"});
  // The notice passed in is printed ahead of the error, so earlier messages are not lost when the
  // change is refused.
  EXPECT_EQ(out, (CommandOutput{"",
                                "note\nerror: the active CLI session changed while workspace selection waited; no "
                                "local configuration changed. Run 'quillmesh workspace use' again.\n",
                                2}));
  EXPECT_EQ(tree_bytes(sandbox.root()), before);
}

TEST_F(WorkspaceUse, ArgumentErrorsStopBeforeDiscovery) {
  // One character longer than 128. It is a named local because the argument lists hold only views,
  // which must stay valid while the loop runs.
  const std::string long_selector(129, 'a');
  // An empty selector gets the same answer as a missing one, while "a/b" and the overlong one are
  // quoted back as invalid. `clear` takes no selector, so "team-a" is reported there as an unknown
  // flag.
  const struct {
    std::vector<std::string_view> args;
    std::string stderr_text;
  } cases[] = {
      {{"workspace", "use", "--all"}, "error: unknown flag for workspace use: --all\n"},
      {{"workspace", "use", "a", "b"}, "error: workspace use accepts one slug or id\n"},
      {{"workspace", "use"}, "error: workspace use needs a workspace slug or id\n"},
      {{"workspace", "use", ""}, "error: workspace use needs a workspace slug or id\n"},
      {{"workspace", "use", "a/b"}, "error: invalid workspace slug or id: a/b\n"},
      {{"workspace", "use", long_selector}, "error: invalid workspace slug or id: " + long_selector + "\n"},
      {{"workspace", "clear", "team-a"}, "error: unknown flag for workspace clear: team-a\n"},
  };
  const auto before = tree_bytes(sandbox.root());
  for (const auto& c : cases) {
    // Compares stdout, stderr and exit code at once, so stray output on either stream fails the
    // case too.
    EXPECT_EQ(run(c.args), (CommandOutput{"", c.stderr_text, 2}));
  }
  // The discovery tool is reached through POST /mcp, so an empty list shows that these errors were
  // found before the service was asked.
  EXPECT_TRUE(service->requests_to("POST", "/mcp").empty());
  EXPECT_EQ(tree_bytes(sandbox.root()), before);

  // An empty argument counts as none; not accessible: exit 2, nothing changed.
  const CommandOutput out = run({"workspace", "use", "", "team-z"});
  EXPECT_EQ(out.exit_code, 2);
  // Only the end is compared, which leaves room for notices printed before the error.
  EXPECT_TRUE(
      out.stderr_text.ends_with("error: workspace 'team-z' is not accessible in the active environment; no "
                                "local configuration changed.\n"))
      << out.stderr_text;
  // The default value makes an absent selector and an empty one count the same; either way, team-z
  // was not recorded.
  EXPECT_EQ(manifest().value("workspace", ""), "");
}

}  // namespace
}  // namespace qm::cli
