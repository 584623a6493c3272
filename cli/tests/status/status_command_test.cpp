// Tests of `status` in its text and JSON forms against the service double:
// the flag table, the payload's members and its golden file, the problem
// flag, and the text report in the connection states a user meets.
#include "cli/commands/status/status_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands/status/status_collectors.hpp"
#include "cli/commands/status/status_payload.hpp"
#include "cli/tests/command_line.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::ToolResult;

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison and not as an error of its own.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(QM_CLI_GOLDEN_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, because an empty
// string matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The variables every status test pins, so that the machine's own tools,
// tray feed and runtimes never reach the report.
void pin_environment(qm::testing::Sandbox& sandbox) {
  for (const char* name :
       {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
        "OPENCLAW_CONFIG_PATH", "QM_ENV_STAGING_URL", "QM_ENV_PRODUCTION_URL", "QM_MCP_URL", "QUILLMESH_MCP_URL",
        "QM_TRAY_OS", "QM_TRAY_ARCH", "QM_WORKSPACE_DISCOVERY_JSON", "QM_DEVKIT_BUILD_SHA"}) {
    sandbox.set_env(name, std::nullopt);
  }
  // The search path holds nothing but the sandbox's own `bin`, so a tool installed on the machine
  // is not found and the "CLI" and runtime results stay the same everywhere.
  sandbox.set_env("PATH", sandbox.path("bin"));
  // A file URL to a directory the tests do not create: looking up the tray feed needs no network
  // and finds no release.
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("no-feed") + "/");
  sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("unknown"));
  sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("launchers"));
}

TEST(StatusFlags, ValidationTable) {
  qm::testing::Sandbox sandbox;
  pin_environment(sandbox);
  struct Case {
    std::vector<std::string_view> words;
    int exit_code;
    const char* stdout_text;  // exact, or nullptr for a document
    const char* stderr_text;
  };
  // With `--json` anywhere on the line, a flag error is a JSON document on standard output and
  // standard error stays empty; without it the error is plain text on standard error. `--env` and
  // `--workspace` exclude each other, and the second one is reported as unknown, as is a repeated
  // `--env`. A repeated `--json` is accepted, and the order of `--json` and a projection does not
  // matter.
  const Case cases[] = {
      {{"--verbose"}, 2, "", "error: unknown flag for status: --verbose\n"},
      {{"--verbose", "--json"},
       2,
       "{\n  \"error\": \"error: unknown flag for status: --verbose\",\n  \"exit_code\": 2\n}\n",
       ""},
      {{"--json", "--env", "--workspace"},
       2,
       "{\n  \"error\": \"error: unknown flag for status: --workspace\",\n  \"exit_code\": 2\n}\n",
       ""},
      {{"--json", "--env", "--env"},
       2,
       "{\n  \"error\": \"error: unknown flag for status: --env\",\n  \"exit_code\": 2\n}\n",
       ""},
      {{"--workspace"}, 2, "", "error: status projections require --json\n"},
      {{"--env"}, 2, "", "error: status projections require --json\n"},
      {{"--env", "--json"}, 0, nullptr, ""},
      {{"--json", "--env"}, 0, nullptr, ""},
      {{"--json", "--json"}, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    const CommandOutput out = cmd_status(c.words, false);
    const std::string line = c.words.empty() ? "" : std::string(c.words[0]);
    EXPECT_EQ(out.exit_code, c.exit_code) << line << out.stderr_text;
    EXPECT_EQ(out.stderr_text, c.stderr_text) << line;
    if (c.stdout_text != nullptr) {
      EXPECT_EQ(out.stdout_text, c.stdout_text) << line;
    } else {
      // The document's content depends on the environment, so only its form is checked here: valid
      // JSON that ends in exactly one newline.
      EXPECT_TRUE(nlohmann::json::accept(out.stdout_text)) << out.stdout_text;
      EXPECT_TRUE(out.stdout_text.ends_with("}\n") && !out.stdout_text.ends_with("\n\n"));
    }
  }
  // The projection and the full payload differ in their first member.
  EXPECT_TRUE(cmd_status({"--env", "--json"}, false).stdout_text.starts_with("{\n  \"active\""));
  EXPECT_TRUE(cmd_status({"--json", "--json"}, false).stdout_text.starts_with("{\n  \"schema\": 1"));
}

TEST(StatusPieces, AdviceAndWords) {
  qm::testing::Sandbox sandbox;
  sandbox.write("tools/bin/codex", "#!/bin/sh\n");
  // The directory comes from the executable's path only when that file exists. A bare name, an
  // empty path and a path to a missing file fall back to the state directory passed as the second
  // argument.
  const std::pair<std::string, std::string> directories[] = {
      {sandbox.path("tools/bin/codex"), sandbox.path("tools/bin")},
      {"codex", "/state"},
      {"", "/state"},
      {sandbox.path("gone/bin/codex"), "/state"},
  };
  for (const auto& [executable, expected] : directories) {
    EXPECT_EQ(runtime_enable_directory(DetectedRuntime{"codex", "", executable, false}, "/state"), expected)
        << executable;
  }
  CredentialFailure wrong{SessionCredentialState::wrong_env("staging"), {}};
  EXPECT_EQ(workspace_unverified_remediation(wrong),
            "OAuth session belongs to a different environment; run 'quillmesh env use staging'.");
  // When the session's environment is not known, the advice keeps the literal placeholder `<name>`
  // instead of naming one.
  wrong.state = SessionCredentialState::wrong_env(std::nullopt);
  EXPECT_EQ(workspace_unverified_remediation(wrong),
            "OAuth session belongs to a different environment; run 'quillmesh env use <name>'.");
  EXPECT_EQ(
      workspace_unverified_remediation(CredentialFailure{SessionCredentialState::of(CredentialState::signed_out), {}}),
      "sign in to run 'quillmesh status --json --workspace'");
  // No recorded failure at all leads to the same advice as a signed-out session.
  EXPECT_EQ(workspace_unverified_remediation(std::nullopt), "sign in to run 'quillmesh status --json --workspace'");
  EXPECT_EQ(fallback_outcome_word("legacy_fallback"), "accepted");
  EXPECT_EQ(fallback_outcome_word("hard_failure"), "rejected");
  EXPECT_EQ(fallback_outcome_word(""), "not_attempted");
}

// Pins the whole payload of a state directory with nothing in it: first the order of its members,
// then its text against the golden file.
TEST(StatusPayload, NeverConnectedMatchesTheGoldenFile) {
  qm::testing::Sandbox sandbox;
  pin_environment(sandbox);
  const CommandOutput out = run_command_line({"status", "--json"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, "");
  const auto doc = nlohmann::ordered_json::parse(out.stdout_text);
  std::size_t i = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_EQ(it.key(), kStatusPayloadKeys[i++]);
  // The loop above checks only the members that are present, so a payload that ended early would
  // pass it. The count catches that, and has to change together with the key table when a member
  // is added.
  EXPECT_EQ(i, 18u);
  // The members that other documents own (with golden files of their own)
  // and the build's version are masked.
  auto masked = nlohmann::ordered_json::parse(replace_all(out.stdout_text, sandbox.root(), "<sandbox>"));
  for (const char* key : {"bridge_version", "telemetry", "protocol_diagnostic", "tray_status"}) {
    masked[key] = std::string("<") + key + ">";
  }
  // The ordered JSON type keeps the members as they were printed, so their order is part of the
  // comparison. The golden file must be stored in this form: two-space indent and one final
  // newline.
  const std::string normalized = masked.dump(2) + "\n";
  EXPECT_EQ(normalized, read_golden("status_payload_never_connected.json"));
}

// A client name in the manifest that is not known stops the command with exit code 2. Unlike the
// flag errors in the validation table, this one stays plain text on standard error even with
// `--json`, and standard output is empty.
TEST(StatusPayload, RejectedClientSelectionIsPlainText) {
  qm::testing::Sandbox sandbox;
  pin_environment(sandbox);
  sandbox.write("state/manifest.json", R"({"url":"https://x.example/mcp","clients":"claude,cursor"})");
  const CommandOutput out = run_command_line({"status", "--json"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "error: unknown client 'cursor' (use claude,codex,grok,opencode,hermes,openclaw)\n");
}

// Gives each test a running service double with a workspace tool, and helpers that write the
// connection manifest and hub skill records. A test sets the files and `workspace_reply` first,
// then runs the command and reads its output and `workspace_calls`.
class StatusCommand : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    // The base set-up comes first because the tool is added to the service it provides. Pinning
    // follows it, so the pinned values win over any the base set for the same variables.
    ConnectedSandbox::SetUp();
    pin_environment(sandbox);
    // The handler reads `workspace_reply` when it is called, so a test can change the answer
    // between two calls without adding the tool again.
    service->add_tool("quillmesh_get_workspace_info", [this](const json::Value&, const DoubleRequest&) {
      ++workspace_calls;
      return ToolResult::text(workspace_reply);
    });
  }
  // Each call writes the whole file afresh, so members from an earlier call do not linger. `extra`
  // can replace `url` and `auth` but not remove them; tests that need a manifest without one of
  // them write the file themselves.
  void manifest(const nlohmann::json& extra) const {
    nlohmann::json m = {{"url", service->mcp_url()}, {"auth", "token-env:QM_TEST_BEARER"}};
    m.update(extra);
    sandbox.write("state/manifest.json", m.dump());
  }
  // `intact` decides which file the record lists: SKILL.md, which is written here, or missing.md,
  // which is not, so that the skill reads as broken. An empty `version` leaves the member out,
  // which the report shows as "unknown".
  void provenance(const std::string& name, const std::string& version, bool intact) const {
    sandbox.write("home/kept/SKILL.md", "x");
    nlohmann::json record = {{"root", sandbox.path("home/kept")}, {"files", intact ? "SKILL.md" : "missing.md"}};
    if (!version.empty()) record["version"] = version;
    sandbox.write("state/skills/" + name, record.dump());
  }
  std::string workspace_reply =
      R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}],"workspace":{"id":"ws-1","slug":"team-a"}})";
  // Lets a test prove that the service was not asked, which the command's output alone would not
  // show.
  int workspace_calls = 0;
};

TEST_F(StatusCommand, PayloadClientsInFixedOrderWithHubSkillsAndExitCodeFromDrift) {
  // The clients are listed as codex, then claude, yet the payload must give claude first: its
  // order is fixed and does not follow the manifest.
  manifest({{"clients", "codex,claude"}, {"skill_version", "1.4.0"}});
  provenance("notes.claude.provenance", "1.2.0", true);
  // The skill's name is everything before ".claude.provenance", so an "@" in it must survive
  // beside the "@" that separates the version: "a@b" with version 3 is reported as
  // "installed@3:ok".
  provenance("a@b.claude.provenance", "3", true);
  provenance("plain.claude.provenance", "", false);
  const CommandOutput out = run_command_line({"status", "--json"});
  const auto doc = nlohmann::ordered_json::parse(out.stdout_text);
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["url"], service->mcp_url());
  EXPECT_EQ(doc["workspace"], "team-a");
  EXPECT_EQ(doc["auth"], "token-env:QM_TEST_BEARER");
  EXPECT_EQ(doc["skill_version"], "1.4.0");
  std::vector<std::string> clients;
  for (auto it = doc["clients"].begin(); it != doc["clients"].end(); ++it) clients.push_back(it.key());
  EXPECT_EQ(clients, (std::vector<std::string>{"claude", "codex"}));
  const auto& claude = doc["clients"]["claude"];
  std::size_t i = 0;
  for (auto it = claude.begin(); it != claude.end(); ++it) EXPECT_EQ(it.key(), kStatusClientKeys[i++]);
  EXPECT_EQ(i, std::size(kStatusClientKeys));
  EXPECT_EQ(
      claude["identity"].dump(),
      R"({"name":"claude","version":"","identity_source":"self_reported","identity_trust":"self_reported","authoritative":false})");
  EXPECT_EQ(claude["hub_skills"].dump(),
            R"({"a@b":"installed@3:ok","notes":"installed@1.2.0:ok","plain":"installed@unknown:broken"})");
  // The client's outcome is derived from the same document's protocol diagnostic, so the
  // expectation follows whichever branch that took rather than fixing one.
  EXPECT_EQ(claude["protocol"]["fallback"]["outcome"],
            doc["protocol_diagnostic"]["fallback"]["decision_table_branch"] == "legacy_fallback" ? "accepted"
                                                                                                 : "not_attempted");
  // The three records are all Claude's, and none of them may appear under another client. The
  // empty result is still an object, not null.
  EXPECT_EQ(doc["clients"]["codex"]["hub_skills"].dump(), "{}");
  // The listed tools have no MCP entry for the active URL: drift.
  EXPECT_EQ(doc["environment_status"]["drift"], true);
  // The connection works and the workspace is verified, so drift alone is enough to make the exit
  // code 1.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(doc["workspace_status"]["verified"], true);
  EXPECT_TRUE(doc["tray_status"].is_object());
  EXPECT_EQ(doc["state_dir"]["source"], "environment");
  // The pinned search path offers no runtime to discover, so the list is present but empty.
  EXPECT_EQ(doc["wake_runtimes"].dump(), R"({"unregistered_discovered":[]})");
}

TEST_F(StatusCommand, WorkspaceInfoFollowsTheSlugRule) {
  manifest({{"workspace", "chosen"}});
  // A workspace already chosen in the manifest is returned as it is, and the count shows that the
  // service was not asked.
  EXPECT_EQ(workspace_info_for_status(false), "chosen");
  EXPECT_EQ(workspace_calls, 0);
  // A reported slug is taken only if it fits the rule: a leading hyphen, a capital letter or too
  // great a length makes the result empty. A slug that is not a string and a reply that is not
  // JSON do the same, without an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"workspace":{"slug":"team-a2"}})", "team-a2"},
      {R"({"workspace":{"slug":"-team"}})", ""},
      {R"({"workspace":{"slug":"Team"}})", ""},
      {R"({"workspace":{"slug":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})", ""},
      {R"({"workspace":{"slug":7}})", ""},
      {"not json", ""},
  };
  for (const auto& [reply, expected] : cases) {
    // A slug the service reports becomes the manifest's selector, so every
    // case starts without one.
    manifest(nlohmann::json::object());
    workspace_reply = reply;
    EXPECT_EQ(workspace_info_for_status(false), expected) << reply;
  }
  // Six cases, six calls: a refused answer is not asked for again.
  EXPECT_EQ(workspace_calls, 6);
  // Without a URL there is no service to ask, so the result is empty and the count stays at six.
  sandbox.write("state/manifest.json", R"({"auth":"token-env:QM_TEST_BEARER"})");
  EXPECT_EQ(workspace_info_for_status(false), "");
  EXPECT_EQ(workspace_calls, 6);
}

TEST_F(StatusCommand, TextReportConnectedWithConsistentTool) {
  manifest({{"clients", "claude"}, {"workspace", "team-a"}});
  const std::string url = service->mcp_url();
  // The entry has the active URL and names the manifest's workspace in its header. Both must match
  // for the report below to say that there is no drift and that Claude's selector is "team-a
  // (configured)".
  const nlohmann::json entry = {{"url", url}, {"headers", {{"X-Quillmesh-Workspace", "team-a"}}}};
  sandbox.write("home/.claude.json", nlohmann::json{{"mcpServers", {{"quill-mesh", entry}}}}.dump());
  sandbox.write("home/.claude/CLAUDE.md",
                "# >>> quill-mesh devkit (managed) >>>\nMCP server configured (" + url + ")\n");
  provenance("notes.claude.provenance", "1.0.0", true);
  provenance("zeta.claude.provenance", "2.0.0", false);
  const CommandOutput out = run_command_line({"status"});
  EXPECT_EQ(out.stderr_text, "");
  const std::string& text = out.stdout_text;
  EXPECT_TRUE(text.starts_with("Quillmesh bridge status\n  ok   connected: " + url + "\n  workspace:     team-a\n" +
                               "  auth:          token-env:QM_TEST_BEARER\n  skill_version: unknown (bridge "))
      << text;
  // The sign-in comes from a token in the environment, so there is no OAuth session; "absent" does
  // not count as drift here.
  EXPECT_NE(text.find("\n  OAuth session: absent\n  drift:         none\n\nClient selectors:\n  cli_manifest: team-a "
                      "(configured)\n  claude: team-a (configured)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nTray:\n  state:         not installed\n"), std::string::npos);
  EXPECT_NE(text.find("\nProtocol:\n  state: healthy ("), std::string::npos) << text;
  // Each line reflects one thing the test did or left out: no program on the pinned path, no
  // installed skill file, guidance with the managed marker, and a matching entry. Hub skills
  // follow in order of name.
  EXPECT_NE(text.find("\nClients:\n  claude:\n    CLI:      no\n    skill:    no\n    guidance: yes\n"
                      "    MCP:      yes\n    hub skill: notes@1.0.0 (ok)\n    hub skill: zeta@2.0.0 (broken)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("  codex:"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(broken)\n"));
  // The broken hub skill is shown but does not affect the exit code, which stays 0 while there is
  // no drift and the tray is not broken.
  EXPECT_EQ(out.exit_code, 0) << text;
}

TEST_F(StatusCommand, TextReportNotConnectedWarnsOnStandardErrorOnly) {
  sandbox.write("state/manifest.json", "{ damaged");
  const CommandOutput out = run_command_line({"status"});
  // The damaged manifest is named, with the command that writes it again.
  EXPECT_EQ(out.stderr_text, "  warn not connected: the connection manifest " + sandbox.state_dir() +
                                 "/manifest.json is damaged (not a JSON object); run 'quillmesh login --server "
                                 "https://<host>/mcp' to write it again\n");
  // The session section follows the title directly: the connection lines are left out, and the
  // warning appears on standard error only.
  EXPECT_TRUE(out.stdout_text.starts_with("Quillmesh bridge status\n\nSession:\n"));
  EXPECT_NE(out.stdout_text.find("  unverified: workspace selector not verified\n"
                                 "  remediation: sign in to run 'quillmesh status --json --workspace'\n"),
            std::string::npos);
  // A damaged manifest selects every client.
  for (const char* key : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    EXPECT_NE(out.stdout_text.find(std::string("\n  ") + key + ":\n"), std::string::npos) << key;
  }
  // No URL can be read from the damaged manifest, so the service must not be called.
  EXPECT_EQ(workspace_calls, 0);
  // Being unconnected is reported as a warning, not as a problem, so the exit code is 0.
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(StatusCommand, ExpiredSessionIsDriftAndUnverifiedSelectors) {
  // Written by hand because the helper would add a token from the environment, and this test needs
  // the OAuth session to be the credential in use.
  sandbox.write("state/manifest.json", nlohmann::json{{"url", service->mcp_url()}, {"clients", ""}}.dump());
  // An expiry of 1 lies at the very start of the Unix epoch, so the session counts as expired
  // whatever the clock says.
  sandbox.write("state/oauth.json", nlohmann::json{{"url", service->mcp_url()}, {"expires_at", 1}}.dump());
  const CommandOutput out = run_command_line({"status"});
  EXPECT_NE(out.stdout_text.find("  OAuth session: expired\n  drift:         detected\n"), std::string::npos)
      << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("  unverified: workspace selector not verified\n"), std::string::npos)
      << out.stdout_text;
  // The empty selection shows no client, and no empty heading for them.
  EXPECT_EQ(out.stdout_text.find("Clients:"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.exit_code, 1);

  // The environment projection must agree with the text report on both the session's state and the
  // exit code.
  const CommandOutput env = run_command_line({"status", "--json", "--env"});
  EXPECT_EQ(env.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(env.stdout_text)["oauth_session"]["state"], "expired");
}

TEST_F(StatusCommand, BrokenTrayIsAProblemInBothForms) {
  // No clients are selected, so no tool without an entry can cause drift, and the exit code 1
  // below comes from the tray.
  manifest({{"clients", ""}, {"workspace", "team-a"}});
  const std::string root = sandbox.path("opt");
  // The record claims an installed file under `opt`, but nothing is created there. A record whose
  // file is gone makes the tray "broken", whereas no record at all gives "not installed".
  sandbox.write(
      "state/tray/install.provenance",
      nlohmann::json{{"os", "linux"}, {"root", root}, {"files", "bin/quillmesh-tray"}, {"version", "1.0.0"}}.dump());
  const CommandOutput text = run_command_line({"status"});
  EXPECT_NE(text.stdout_text.find("\nTray:\n  state:         broken\n"), std::string::npos) << text.stdout_text;
  EXPECT_EQ(text.exit_code, 1);
  const CommandOutput payload = run_command_line({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(payload.stdout_text)["tray_status"]["health"], "broken");
  EXPECT_EQ(payload.exit_code, 1);
}

// The built program answers the five status reads in text, JSON and through
// the serve channel, which runs the unattended reads without a refresh.
TEST_F(StatusCommand, E2eProgramAndServeChannel) {
  manifest({{"clients", "claude"}, {"workspace", "team-a"}});
  // Runs the built program in a process of its own, with `input` as its standard input if given.
  // The deadline keeps a program that hangs from blocking the test.
  const auto program = [](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    spec.deadline = std::chrono::milliseconds(60000);
    return testing::run(spec);
  };
  auto r = program({"status"});
  EXPECT_TRUE(r.out.starts_with("Quillmesh bridge status\n  ok   connected: ")) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 1);  // claude is listed but has no entry: drift
  r = program({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["workspace"], "team-a");
  EXPECT_EQ(r.exit_code, 1);

  // One request per line. The ids differ so that each reply can be matched to its request.
  const std::string input = R"({"schema":1,"id":"e","cmd":"env-status","attended":false})"
                            "\n"
                            R"({"schema":1,"id":"t","cmd":"tray-status","attended":false})"
                            "\n";
  r = program({"serve", "--stdio"}, input);
  // The channel itself ends with 0 even though one of its commands reports 1; a command's own
  // result is inside its reply.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Replies come one per line in the order of the requests, so the first newline separates the
  // two. Parsing the rest works with its final newline, which JSON treats as white space.
  const std::size_t newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.out;
  const auto env = nlohmann::json::parse(r.out.substr(0, newline));
  EXPECT_EQ(env["id"], "e");
  EXPECT_EQ(env["exit_code"], 1);
  // The reply carries the command's output as a string, so that string has to be parsed a second
  // time to reach the document. Claude's surface is empty because the tool has no entry, the same
  // drift that gives exit code 1.
  EXPECT_EQ(nlohmann::json::parse(env["stdout"].get<std::string>())["surfaces"]["claude"], "");
  const auto tray = nlohmann::json::parse(r.out.substr(newline + 1));
  EXPECT_EQ(tray["ok"], true);
  EXPECT_EQ(nlohmann::json::parse(tray["stdout"].get<std::string>())["installed"], false);
}

}  // namespace
}  // namespace qm::cli
