// The doctor's sections on sandboxed homes: each coding tool's configuration
// with fake tool programs, the environment and workspace drift, session
// capture, wake runtimes and the desktop application's update summary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/commands/doctor/doctor.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

class DoctorSections : public testing::SandboxTest {
 protected:
  DoctorSections() {
    testing::use_default_tool_homes(sandbox);
    sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/bin:/bin");
    fs::create_directories(sandbox.path("bin"));
    // The user's environment whose origin the tools' entries below are on,
    // and the recorded choice of every tool, which make them Quillmesh's.
    write_state("envs/qm/manifest.json", R"({"url":"https://qm.example/mcp"})");
    write_state("client-choice.json", R"({"schema":1,"clients":"claude,codex,grok,opencode,hermes,openclaw"})");
  }

  // An executable `bin/<name>` running the shell `body`.
  void tool(const std::string& name, const std::string& body) {
    const auto path = sandbox.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  std::string write_state(const std::string& relative, std::string_view content) {
    return sandbox.write(sandbox.state_dir().substr(sandbox.root().size() + 1) + "/" + relative, content);
  }

  static ClientFiles client(std::string_view key) {
    const auto map = client_file_map();
    const auto* found = find_client(map, key);
    EXPECT_NE(found, nullptr) << key;
    return found != nullptr ? *found : ClientFiles{};
  }

  // Writes `content` at an absolute path inside the sandbox.
  void write_at(const std::string& path, std::string_view content) {
    sandbox.write(path.substr(sandbox.root().size() + 1), content);
  }

  static std::string section(const ClientFiles& files) {
    DoctorReport report;
    collect_client_mcp_status(report, files);
    return report.text;
  }

  static bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }
};

TEST_F(DoctorSections, ClaudeWithoutConfigurationAsksItsOwnProgram) {
  tool("claude", R"([ "$1 $2 $3" = "mcp get quill-mesh" ] && exit 0; exit 1)");
  const auto claude = client("claude");
  ASSERT_FALSE(fs::exists(claude.config_path));
  const auto text = section(claude);
  EXPECT_EQ(text.substr(0, text.find("  harness credential")),
            "Claude Code:\n"
            "  ok   claude CLI detected\n"
            "  FAIL QM skill missing under " +
                claude.skill_dir +
                "\n     -> re-run install.sh\n"
                "  FAIL managed QM block missing in " +
                claude.guidance_path +
                "\n     -> re-run install.sh\n"
                "  FAIL client configuration state: missing (QM MCP not found for Claude Code)\n"
                "     -> run: claude mcp add --transport http --scope user quill-mesh <url>  (or re-run install.sh)\n"
                "  client-scoped Quillmesh entry detected via claude mcp get probe; run: quillmesh login to configure "
                "the root entry\n")
      << text;
  EXPECT_TRUE(text.ends_with("  ok   no default Linear/GitHub MCP for Claude Code\n")) << text;

  // The same program answering with another status finds nothing.
  tool("claude", "exit 1");
  EXPECT_FALSE(has(section(claude), "client-scoped")) << section(claude);
}

TEST_F(DoctorSections, ProbesRunWithADeadlineAndATimedOutProbeFindsNothing) {
  tool("claude", "exit 0");
  tool("grok", "exit 0");
  struct Case {
    std::string key;
    bool timed_out;
    std::string out;
    bool found;
  };
  const Case cases[] = {
      {"claude", false, "", true},
      {"claude", true, "", false},
      {"grok", false, "quill-mesh  http  https://qm.example/mcp\n", true},
      {"grok", false, "other-server http\n", false},
      {"grok", true, "quill-mesh\n", false},
  };
  for (const auto& c : cases) {
    testing::FakeProcessRunner runner;
    runner.on_run = [&](const ProcessSpec&) {
      ProcessResult result;
      result.exit_code = c.timed_out ? -1 : 0;
      result.term_signal = c.timed_out ? 9 : 0;
      result.timed_out = c.timed_out;
      result.out = c.out;
      return std::optional<ProcessResult>(result);
    };
    const ScopedProcessRunner scope(runner);
    const auto text = section(client(c.key));
    EXPECT_EQ(has(text, "client-scoped Quillmesh entry detected via"), c.found) << c.key << "\n" << text;
    const auto runs = runner.runs();
    ASSERT_EQ(runs.size(), 1U) << c.key;
    EXPECT_EQ(runs[0].program, sandbox.path("bin/" + c.key));
    const std::vector<std::string> args = c.key == "claude" ? std::vector<std::string>{"mcp", "get", "quill-mesh"}
                                                            : std::vector<std::string>{"mcp", "list"};
    EXPECT_EQ(runs[0].args, args);
    EXPECT_EQ(runs[0].timeout, kDoctorProbeDeadline);
  }
}

TEST_F(DoctorSections, AProbeThatNeverExitsEndsAtItsDeadline) {
  // Exits with 0 only after far longer than the deadline.
  tool("claude", "exec sleep 600");
  DoctorReport report;
  collect_client_mcp_status(report, client("claude"), std::chrono::milliseconds(200));
  EXPECT_TRUE(has(report.text, "  FAIL client configuration state: missing (QM MCP not found for Claude Code)\n"))
      << report.text;
  EXPECT_FALSE(has(report.text, "client-scoped")) << report.text;
  EXPECT_TRUE(report.text.ends_with("  ok   no default Linear/GitHub MCP for Claude Code\n")) << report.text;
}

TEST_F(DoctorSections, NoProbeWhenTheConfigurationCannotBeReadOrTheToolIsMissing) {
  const auto claude = client("claude");
  testing::FakeProcessRunner runner;
  const ScopedProcessRunner scope(runner);
  // No program: nothing to ask.
  EXPECT_TRUE(
      has(section(claude), "  warn claude CLI not detected (NOTE: install Claude Code to use the staged config)"));
  tool("claude", "exit 0");
  // A configuration path that cannot be read as a file.
  fs::create_directories(claude.config_path);
  const auto text = section(claude);
  EXPECT_TRUE(has(text, "  FAIL client configuration state: missing (QM MCP not found for Claude Code)\n")) << text;
  EXPECT_TRUE(runner.runs().empty());
}

TEST_F(DoctorSections, OpenCodeWithoutEntryEndsAfterTheMissingLine) {
  const auto opencode = client("opencode");
  write_at(opencode.config_path, R"({"mcp":{}})");
  const auto text = section(opencode);
  EXPECT_TRUE(text.starts_with("opencode:\n  warn opencode CLI not detected (NOTE: install opencode to use")) << text;
  EXPECT_TRUE(
      text.ends_with("  FAIL client configuration state: missing (QM MCP not found for opencode)\n"
                     "     -> re-run install.sh (or add quill-mesh under \"mcp\" in " +
                     opencode.config_path + ")\n"))
      << text;
}

TEST_F(DoctorSections, CodexTables) {
  const auto codex = client("codex");
  struct Case {
    std::string config;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::string path = codex.config_path;
  const Case cases[] = {
      // Two product tables: Codex refuses the file.
      {"[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n\n  [mcp_servers.quill-mesh]  \n"
       "url = \"https://qm.example/mcp\"\n",
       {"  FAIL duplicate [mcp_servers.quill-mesh] tables in " + path +
        " (2 found — Codex rejects this config)\n     -> run 'quillmesh login --install-clients codex' to repair\n"},
       {"single [mcp_servers", "resolve to the same"}},
      // A stale table on the same host, one URL with the path and one without.
      {"[features]\nrmcp_client = true\n[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n"
       "[mcp_servers.qm-old]\nurl = 'https://qm.example'\n[mcp_servers.other]\nurl = \"https://elsewhere.example\"\n",
       {"  ok   client configuration state: configured (QM MCP entry exists in " + path +
            "; workspace selector checked separately)\n",
        "  ok   single [mcp_servers.quill-mesh] table in " + path + "\n",
        "  warn 2 Codex MCP tables resolve to the same QM host (https://qm.example): quill-mesh qm-old — keep only "
        "the canonical [mcp_servers.quill-mesh] and remove the stale/duplicate: qm-old\n"},
       {"FAIL client configuration", "FAIL duplicate"}},
      // No product table at all.
      {"[mcp_servers.other]\nurl = \"https://elsewhere.example\"\n",
       {"  FAIL client configuration state: missing (QM MCP not found in " + path + ")\n     -> re-run install.sh\n",
        "  ok   single [mcp_servers.quill-mesh] table in " + path + "\n"},
       {"resolve to the same"}},
      // A header table that does not parse.
      {"[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\nhttp_headers = { Authorization = \n",
       {"  FAIL client configuration state: stale (invalid config in " + path +
        ")\n     -> re-run install.sh to repair the client config\n"},
       {}},
  };
  for (const auto& c : cases) {
    write_at(path, c.config);
    const auto text = section(codex);
    for (const auto& line : c.lines) EXPECT_TRUE(has(text, line)) << c.config << "\n---\n" << text;
    for (const auto& line : c.absent) EXPECT_FALSE(has(text, line)) << c.config << "\n---\n" << text;
  }
}

TEST_F(DoctorSections, BearerReadableByOthersFollowsTheModeBits) {
  testing::record_issued_bearer("claude", "qm_abcdefgh");
  const auto claude = client("claude");
  write_at(claude.config_path, R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://qm.example/mcp",)"
                               R"("headers":{"Authorization":"Bearer qm_abcdefgh"}}}})");
  const std::string warn = "  warn harness bearer is readable by other users in " + claude.config_path + "\n";
  for (const auto& [mode, expected] : {std::pair{0644, true}, {0640, true}, {0604, true}, {0600, false}}) {
    ::chmod(claude.config_path.c_str(), static_cast<mode_t>(mode));
    EXPECT_EQ(has(section(claude), warn), expected) << std::oct << mode;
  }
  write_at(claude.config_path, R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp",)"
                               R"("headers":{"Authorization":"Basic qm_abcdefgh"}}}})");
  ::chmod(claude.config_path.c_str(), 0644);
  EXPECT_FALSE(has(section(claude), warn));
}

TEST_F(DoctorSections, ClientConfigurationSelection) {
  const auto codex = client("codex");
  write_at(codex.config_path, "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n");
  DoctorReport none;
  doctor_client_configuration_checks(none, {});
  EXPECT_EQ(none.text,
            "  no client is selected; client configuration state: unselected\n"
            "  Codex client configuration state: unselected\n");

  DoctorReport selected;
  doctor_client_configuration_checks(selected, {"grok", "codex"});
  // Map order, whatever the selection's order.
  const auto codex_at = selected.text.find("Codex:\n");
  const auto grok_at = selected.text.find("Grok Build:\n");
  ASSERT_NE(codex_at, std::string::npos) << selected.text;
  ASSERT_NE(grok_at, std::string::npos) << selected.text;
  EXPECT_LT(codex_at, grok_at);
  EXPECT_TRUE(has(selected.text,
                  "  FAIL client configuration state: missing (QM MCP not found for Grok Build)\n"
                  "     -> run: grok mcp add --transport http quill-mesh <url>  (or re-run install.sh)\n"))
      << selected.text;
}

TEST_F(DoctorSections, EnvironmentDrift) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
    std::uint32_t failures;
  };
  const std::string state = sandbox.state_dir();
  const Case cases[] = {
      {"nothing", {}, "  environment profile not selected (run: quillmesh login or quillmesh env use <profile>)\n", 0},
      {"legacy",
       {{"manifest.json", R"({"url":"https://qm.example/mcp"})"}},
       "  legacy singleton state detected; the next 'quillmesh env <command>' or 'quillmesh login' migrates it into "
       "an environment profile\n",
       0},
      {"unknown profile",
       {{"active", "nowhere\n"}},
       "  FAIL active environment profile 'nowhere' has no resolvable URL\n     -> sign in to its server with: "
       "quillmesh login --server https://<host>/mcp (or add 'nowhere' to environments.json)\n",
       1},
      // Its manifest cut: named, with the sign-in to the server its session names.
      {"cut profile manifest",
       {{"active", "team\n"},
        {"envs/team/manifest.json", R"({"url":"https://te)"},
        {"envs/team/oauth.json", R"({"url":"https://team.example/mcp"})"}},
       "  FAIL the environment manifest " + state +
           "/envs/team/manifest.json is damaged (not a JSON object)\n     -> run 'quillmesh login --server "
           "https://team.example/mcp' to write it again\n",
       1},
  };
  for (const auto& c : cases) {
    fs::remove_all(state);
    fs::create_directories(state);
    for (const auto& [name, content] : c.files) write_state(name, content);
    DoctorReport report;
    doctor_environment_drift_checks(report, 1'000);
    EXPECT_EQ(report.text, c.expected) << c.name;
    EXPECT_EQ(report.failures, c.failures) << c.name;
  }

  // A pointer that is not a name: the reader's own error, then the failure.
  write_state("active", "../up\n");
  DoctorReport corrupt;
  doctor_environment_drift_checks(corrupt, 1'000);
  EXPECT_TRUE(corrupt.text.starts_with("error: ")) << corrupt.text;
  EXPECT_TRUE(
      corrupt.text.ends_with("  FAIL environment profile state is corrupt\n     -> repair or remove the "
                             "invalid active pointer, then run: quillmesh env list\n"))
      << corrupt.text;
  EXPECT_FALSE(has(corrupt.text, "OAuth"));
}

// A manifest or session of a schema this version does not know is a failed
// check that names the file and the schema.
TEST_F(DoctorSections, RecordsOfAnUnknownSchemaAreNamed) {
  sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("https://qm.example/mcp"));
  write_state("active", "production\n");
  for (const char* schema : {"99", "1.0", "\"1\""}) {
    write_state("manifest.json", std::string(R"({"schema":)") + schema + R"(,"url":"https://qm.example/mcp"})");
    write_state("envs/production/oauth.json", R"({"schema":1,"access_token":"x"})");
    DoctorReport report;
    doctor_environment_drift_checks(report, 1'000);
    EXPECT_TRUE(has(report.text, "  FAIL " + sandbox.state_dir() + "/manifest.json uses schema " + schema +
                                     ", which this version of quillmesh does not know\n"))
        << report.text;
    EXPECT_FALSE(has(report.text, "oauth.json uses schema")) << report.text;
    EXPECT_GE(report.failures, 1U);
  }
  write_state("manifest.json", R"({"schema":1,"url":"https://qm.example/mcp"})");
  write_state("envs/production/oauth.json", R"({"schema":99,"access_token":"x"})");
  DoctorReport session;
  doctor_environment_drift_checks(session, 1'000);
  EXPECT_TRUE(has(session.text, "/envs/production/oauth.json uses schema 99, which this version")) << session.text;
  EXPECT_FALSE(has(session.text, "manifest.json uses schema")) << session.text;
}

TEST_F(DoctorSections, ActiveProfileSessionAndLegacyAuthRecord) {
  sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("https://qm.example/mcp"));
  write_state("active", "production\n");
  write_state("manifest.json", R"({"url":"https://qm.example/mcp"})");
  write_state("oauth.json", R"({"access_token":"x"})");
  DoctorReport report;
  doctor_environment_drift_checks(report, 1'000);
  EXPECT_EQ(report.text,
            "  OAuth origin absent\n"
            "  OAuth session absent\n"
            "  ok   environment profiles are aligned\n"
            "  legacy auth record ignored: " +
                sandbox.state_dir() +
                "/oauth.json (no origin recorded); the active profile's session is used instead. Remove it once you "
                "no longer need it.\n")
      << report.text;
  EXPECT_EQ(report.failures, 0U);

  // The manifest names another service than the active profile.
  write_state("manifest.json", R"({"url":"https://other.example/mcp"})");
  DoctorReport mixed;
  doctor_environment_drift_checks(mixed, 1'000);
  EXPECT_TRUE(has(mixed.text,
                  "  FAIL mixed Quillmesh environments detected\n     -> run: quillmesh status --json "
                  "--env; then quillmesh env use <profile>\n"))
      << mixed.text;
  EXPECT_EQ(mixed.failures, 1U);
}

TEST_F(DoctorSections, WorkspaceDriftNeedsAConnection) {
  DoctorReport report;
  doctor_workspace_drift_checks(report, {"codex"}, true);
  EXPECT_EQ(report.text, "");
}

TEST_F(DoctorSections, WorkspaceSelectors) {
  sandbox.set_env(
      "QM_WORKSPACE_DISCOVERY_JSON",
      R"({"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"},{"id":"ws_2","slug":"beta","name":"B"}]})");
  const auto run = [&](std::string_view manifest, const std::vector<std::string>& clients) {
    write_state("manifest.json", manifest);
    DoctorReport report;
    doctor_workspace_drift_checks(report, clients, true);
    return report;
  };
  EXPECT_EQ(run(R"({"url":"https://qm.example/mcp","workspace":"acme"})", {}).text,
            "  ok   workspace selector is aligned (acme)\n");
  const auto unknown = run(R"({"url":"https://qm.example/mcp","workspace":"gone"})", {});
  EXPECT_TRUE(unknown.text.starts_with("  FAIL ")) << unknown.text;
  EXPECT_TRUE(has(unknown.text, "\n     -> ")) << unknown.text;
  EXPECT_EQ(unknown.failures, 1U);

  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", R"({"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"}]})");
  EXPECT_EQ(run(R"({"url":"https://qm.example/mcp"})", {}).text, "  ok   workspace selector uses the server default\n");

  // Two tools whose headers name another workspace share one remediation.
  write_at(
      client("claude").config_path,
      R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp","headers":{"X-Quillmesh-Workspace":"beta"}}}})");
  write_at(client("codex").config_path,
           "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\nhttp_headers = { \"X-Quillmesh-Workspace\" "
           "= \"beta\" }\n");
  const auto mismatched = run(R"({"url":"https://qm.example/mcp","workspace":"acme"})", {"claude", "codex"});
  EXPECT_TRUE(mismatched.text.starts_with("  FAIL workspace client selectors do not match the CLI manifest\n     -> "))
      << mismatched.text;
  std::size_t arrows = 0;
  for (auto at = mismatched.text.find("     -> "); at != std::string::npos;
       at = mismatched.text.find("     -> ", at + 1)) {
    ++arrows;
  }
  EXPECT_EQ(arrows, 1U) << mismatched.text;
  EXPECT_TRUE(has(mismatched.text, "\n  claude:quill-mesh")) << mismatched.text;
  EXPECT_TRUE(has(mismatched.text, "\n  codex:quill-mesh")) << mismatched.text;
  EXPECT_EQ(mismatched.failures, 1U);

  // A session that cannot be used: the selector is not verified, nothing fails.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", std::nullopt);
  const auto unverified = run(R"({"url":"https://qm.example/mcp","workspace":"acme"})", {});
  EXPECT_EQ(unverified.text,
            "  workspace selector not verified (sign in to run: quillmesh status --json --workspace)\n");
  EXPECT_EQ(unverified.failures, 0U);

  // A session of another service.
  write_state("oauth.json", R"({"url":"https://other.example/mcp","access_token":"t","expires_at":9999999999})");
  const auto elsewhere = run(R"({"url":"https://qm.example/mcp","workspace":"acme"})", {});
  EXPECT_EQ(elsewhere.text,
            "  workspace selector not verified (OAuth session belongs to a different environment; run 'quillmesh env "
            "use <name>'.)\n");
  EXPECT_EQ(elsewhere.failures, 0U);
}

TEST_F(DoctorSections, SessionCapture) {
  write_state("client-choice.json", R"({"schema":1,"clients":""})");
  DoctorReport none;
  doctor_session_capture_checks(none);
  EXPECT_EQ(none.text, "  no wired harness has a session-capture hook runtime\n");

  // Claude Code and Codex set up: chosen, with their entries on the origin of
  // the user's environment.
  write_state("client-choice.json", R"({"schema":1,"clients":"claude,codex"})");
  write_at(client("claude").config_path, R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp"}}})");
  write_at(client("codex").config_path, "[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n");
  const std::string claude_hooks = sandbox.home() + "/.claude/settings.json";
  const std::string codex_hooks = sandbox.home() + "/.codex/hooks.json";
  write_at(claude_hooks, R"({"hooks":[]})");
  write_state("room-sessions.json", "not json");
  DoctorReport broken;
  doctor_session_capture_checks(broken);
  EXPECT_TRUE(broken.text.starts_with("  FAIL claude-code hook file cannot be read as configuration: ")) << broken.text;
  EXPECT_TRUE(has(broken.text, " (" + claude_hooks +
                                   ")\n     -> repair the harness configuration file, then run: quillmesh agent hooks "
                                   "install\n"))
      << broken.text;
  EXPECT_TRUE(has(broken.text, "  FAIL codex session-capture hook missing in " + codex_hooks +
                                   "\n     -> the automatic repair could not write this file; check its permissions, "
                                   "then run: quillmesh agent hooks install\n"))
      << broken.text;
  EXPECT_TRUE(broken.text.ends_with("  0 room-to-session binding(s) recorded on this machine\n")) << broken.text;
  EXPECT_EQ(broken.failures, 2U);

  // Only PostToolUse is not enough for Claude Code.
  write_at(claude_hooks, R"({"hooks":{"PostToolUse":[{"matcher":".*quillmesh_.*","hooks":[{"type":"command",)"
                         R"("command":"quillmesh agent hook-event --runtime claude-code"}]}]}})");
  DoctorReport partial;
  doctor_session_capture_checks(partial);
  EXPECT_TRUE(partial.text.starts_with("  FAIL claude-code session-capture hook missing in " + claude_hooks))
      << partial.text;
}

TEST_F(DoctorSections, WakeRuntimes) {
  tool("claude", "exit 0");
  DoctorReport unregistered;
  doctor_wake_runtime_checks(unregistered);
  EXPECT_EQ(unregistered.text,
            "  warn runtime 'claude-code' is installed but has no registry entry; the tray refuses fresh wake launches "
            "for it until one exists: start the tray, run: quillmesh agent runtime enable claude-code "
            "--working-directory '" +
                sandbox.path("bin") +
                "', or join a room from a session on this machine\n"
                "  no registered wake runtimes\n");
  EXPECT_EQ(unregistered.failures, 0U);

  write_state("runtimes.json", R"({"schema":1,"runtimes":[
    {"runtime_label":"claude-code","launch_command_template":"claude -p","working_directory":null,"enabled":true},
    {"runtime_label":"co\tdex","launch_command_template":"codex exec","working_directory":null,"enabled":false},
    {"runtime_label":"grok","launch_command_template":"grok-cli run","working_directory":null,"enabled":true},
    {"runtime_label":"hermes","launch_command_template":"'unclosed","working_directory":null,"enabled":true}]})");
  DoctorReport registered;
  doctor_wake_runtime_checks(registered);
  EXPECT_EQ(registered.text,
            "  ok   runtime 'claude-code' launch program available\n"
            "  runtime 'co dex' disabled\n"
            "  FAIL runtime 'grok' program 'grok-cli' is unavailable\n"
            "     -> make the program available at its configured path or on PATH, update the runtime command, or "
            "disable the runtime entry\n"
            "  FAIL runtime 'hermes' launch command is invalid\n"
            "     -> update the runtime command or disable the runtime entry\n");
  EXPECT_EQ(registered.failures, 2U);

  write_state("runtimes.json", "{ broken");
  DoctorReport unreadable;
  doctor_wake_runtime_checks(unreadable);
  EXPECT_EQ(unreadable.text,
            "  FAIL the wake runtime registry cannot be read\n     -> repair or remove the runtime registry, then "
            "configure the wake runtimes again\n");
}

TEST_F(DoctorSections, DesktopApplicationUpdates) {
  struct Case {
    std::optional<std::string> status;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "  warn application update status is unavailable; run: quillmesh update status --json\n"},
      {"[1]", "  warn application update status is unavailable; run: quillmesh update status --json\n"},
      {R"({"installation_owner":"standalone","update_mechanism":"self","installed_version":"0.5.92",
           "latest_version":"0.5.93","health":"ok","application_updates_consent_source":"user","channel":"stable",
           "application_updates_enabled":true,"last_apply":{"status":"applied","at":"2026-01-01T00:00:00Z"},
           "last_package_handoff":{"status":"handed_off"},"diagnostic":"token Bearer qm_pat_0123456789abcdef0123"})",
       "  owner standalone; mechanism self; automatic apply enabled (user)\n"
       "  installed 0.5.92; latest 0.5.93; channel stable; health ok\n"
       "  last application apply: applied at 2026-01-01T00:00:00Z\n"
       "  last verified restart: none recorded\n"
       "  last package handoff: handed_off at unknown\n"
       "  warn application update diagnostic: token Bearer [redacted]\n"},
      {R"({"application_updates_enabled":false,"channel":7,"diagnostic":""})",
       "  owner unknown; mechanism unknown; automatic apply disabled (unknown)\n"
       "  installed none; latest not checked; channel unknown; health unknown\n"
       "  last application apply: none recorded\n"
       "  last verified restart: none recorded\n"
       "  last package handoff: none recorded\n"},
      // Empty texts, as a machine without a tray reports them, show no empty value.
      {R"({"installed_version":"","latest_version":"","channel":"","installation_owner":""})",
       "  owner unknown; mechanism unknown; automatic apply unknown (unknown)\n"
       "  installed none; latest not checked; channel unknown; health unknown\n"
       "  last application apply: none recorded\n"
       "  last verified restart: none recorded\n"
       "  last package handoff: none recorded\n"},
  };
  for (const auto& c : cases) {
    DoctorReport report;
    doctor_desktop_update_checks(report, c.status);
    EXPECT_EQ(report.text, c.expected) << c.status.value_or("<none>");
    EXPECT_EQ(report.failures, 0U);
  }
}

}  // namespace
}  // namespace qm::cli
