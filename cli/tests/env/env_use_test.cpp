// Tests of `env use` over a home with Claude Code JSON, Codex TOML and Hermes
// YAML configurations that carry the production harness bearer: the moves
// production -> staging -> custom, the custom-URL guard, staging refusals,
// rollbacks after failures and signals, and what a run after a SIGKILL finds.
#include "cli/commands/env/env_use.hpp"
#include "cli/tests/command_line.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/run.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;
using testing::ToolResult;

// These URLs also appear literally in the configuration texts and in the registry of SetUp.
// kOldBearer is the credential that must be gone from every tool's files once production is left.
constexpr std::string_view kProd = "https://prod.example/mcp";
constexpr std::string_view kCustom = "https://custom.example/mcp";
constexpr std::string_view kOldBearer = "prod-harness-secret";

// Whole seconds since the epoch, as a number that fits expires_at. The sessions below end 3600
// seconds later, so they cannot run out during a test.
double now_seconds() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Staging is the local service double, so each test can decide what the eligibility check answers.
// Production and the team profile are fixed example URLs that only have to appear correctly in the
// files.
class EnvUse : public testing::ConnectedSandbox {
 protected:
  // The base set-up has to run first, because the staging URL is taken from the service it
  // provides.
  void SetUp() override {
    ConnectedSandbox::SetUp();
    testing::use_default_tool_homes(sandbox);
    staging = service->mcp_url();
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string(kProd));
    sandbox.set_env("QM_ENV_STAGING_URL", staging);
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("no-tray"));
    // Values taken over from the surrounding shell could silence a run, replace the workspace list
    // or stop the switch halfway.
    for (const char* name : {"QM_DRY_RUN", "QM_QUIET", "QM_WORKSPACE_DISCOVERY_JSON", "QM_ENV_TEST_KILL_AFTER"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // The same bearer is stored in a different way for each tool: a JSON header for Claude Code,
    // an inline table for Codex and an environment file for Hermes. Removing it therefore takes
    // three different edits.
    const std::string bearer(kOldBearer);
    sandbox.write("home/.claude.json",
                  "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"quill-mesh\": {\n      \"type\": \"http\",\n"
                  "      \"url\": \"https://prod.example/mcp\",\n      \"headers\": {\"Authorization\": \"Bearer " +
                      bearer + "\"}\n    }\n  }\n}\n");
    sandbox.write("home/.codex/config.toml",
                  "# my codex settings\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.quill-mesh]\r\nurl = "
                  "\"https://prod.example/mcp\"\r\nhttp_headers = { \"Authorization\" = \"Bearer " +
                      bearer + "\" }\r\nnote = \"\"\"\r\nkept\r\nas is\"\"\"\r\n");
    // Hermes keeps only a reference to a variable here, and the value stands in the .env file
    // beside it. Cleaning this file alone would leave the secret on disk.
    sandbox.write("home/.hermes/config.yaml",
                  "# hermes\nmodel: x\nprompt: |\n  line one\n  line two\nmcp_servers:\n  quill-mesh:\n"
                  "    url: \"https://prod.example/mcp\"\n    headers:\n      Authorization: \"Bearer "
                  "${MCP_QUILL_MESH_API_KEY}\"\n    timeout: 30\n");
    sandbox.write("home/.hermes/.env", "OTHER=1\nMCP_QUILL_MESH_API_KEY=" + bearer + "\n");
    // The production session that issued the bearer, and its grant records.
    sandbox.write("state/envs/production/oauth.json", nlohmann::json{{"url", kProd},
                                                                     {"client_id", "c0"},
                                                                     {"access_token", "prod-session"},
                                                                     {"refresh_token", "r"},
                                                                     {"expires_at", now_seconds() + 3600}}
                                                          .dump());
    // Each tool's bearer is recorded together with the path of the session that issued it, which
    // ties it to the production environment.
    for (const char* tool : {"claude", "codex", "hermes"}) {
      qm::testing::record_issued_bearer(tool, kOldBearer, sandbox.path("state/envs/production/oauth.json"));
    }
    // The same text becomes the live manifest and production's saved profile, so the two start out
    // equal, as expect_everything_on later demands of any active environment.
    const std::string manifest = R"({"url":"https://prod.example/mcp","clients":"claude,codex,hermes"})";
    sandbox.write("state/manifest.json", manifest);
    sandbox.write("state/active", "production\n");
    sandbox.write("state/envs/production/manifest.json", manifest);
    // Only the team profile needs the registry; production and staging take their URLs from the
    // variables set above.
    sandbox.write("state/environments.json", R"({"environments": {"team": {"mcpUrl": "https://custom.example/mcp"}}})");
    // A staging session the service declares eligible.
    sandbox.write("state/envs/staging/manifest.json", nlohmann::json{{"url", staging}}.dump());
    sandbox.write("state/envs/staging/oauth.json", nlohmann::json{{"url", staging},
                                                                  {"client_id", "c1"},
                                                                  {"access_token", token},
                                                                  {"refresh_token", "r"},
                                                                  {"expires_at", now_seconds() + 3600}}
                                                       .dump());
    eligibility(200, R"({"eligible":true})");
  }
  // The handler runs after this function has returned, so it copies the status and the body
  // instead of referring to them. A later call takes the place of the earlier answer, which the
  // refusal tests depend on.
  void eligibility(int status, std::string body) {
    service->route("GET", "/api/environments/eligibility",
                   [=](const DoubleRequest&) { return DoubleResponse{.status = status, .body = body}; });
  }
  static CommandOutput run(std::vector<std::string_view> args) { return run_command_line({"env", "use"}, args); }
  nlohmann::json parsed(std::string_view format, std::string_view relative) {
    // As in the attach tests, the files are read by a parser that shares no code with the
    // program's own writer.
    return qm::testing::read_with_independent_parser(format, sandbox.path(relative));
  }
  // Parsing throws when the file is absent or is not JSON, so a test that expects a record fails
  // rather than comparing against nothing.
  nlohmann::json switch_record() { return nlohmann::json::parse(sandbox.read("state/tray/environment-switch.json")); }
  // Every tool's entry, the manifest and the pointer name `url` and `name`.
  void expect_everything_on(std::string_view name, std::string_view url) {
    // A switch has several results that must agree: the pointer, the live manifest, the saved
    // profile and the entry of each tool. Checking them together catches a switch that moved only
    // some of them.
    EXPECT_EQ(sandbox.read("state/active"), std::string(name) + "\n");
    const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
    EXPECT_EQ(manifest["url"], url);
    EXPECT_EQ(manifest["environment"], name);
    // The two manifests are compared as parsed values, so formatting does not matter but any
    // differing key does.
    EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/envs/" + std::string(name) + "/manifest.json")), manifest);
    EXPECT_EQ(parsed("json", "home/.claude.json")["mcpServers"]["quill-mesh"]["url"], url);
    EXPECT_EQ(parsed("toml", "home/.codex/config.toml")["mcp_servers"]["quill-mesh"]["url"], url);
    EXPECT_EQ(parsed("yaml", "home/.hermes/config.yaml")["mcp_servers"]["quill-mesh"]["url"], url);
  }
  // Snapshots lie directly in the state directory under names beginning with .tx., so looking one
  // level deep is enough.
  void expect_no_snapshot_left() {
    for (const auto& item : std::filesystem::directory_iterator(sandbox.state_dir())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".tx.")) << item.path();
    }
  }
  // A member and not a constant, because the URL is known only once the service double is there.
  std::string staging;
};

TEST_F(EnvUse, MovesProductionToStagingToCustomAndStripsTheOldBearers) {
  CommandOutput out = run({"staging"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // The warning goes to standard error, apart from the normal report, so it is still seen when
  // standard output is redirected.
  EXPECT_NE(out.stderr_text.find("  warn STAGING active: this machine now reads and writes staging data.\n"),
            std::string::npos);
  expect_everything_on("staging", staging);
  // No production credential is sent to staging.
  const nlohmann::json claude = parsed("json", "home/.claude.json");
  // The headers may be missing altogether or be present without Authorization; both are fine. The
  // contains check must come first, because indexing a const json object with a missing key is
  // undefined.
  EXPECT_FALSE(claude["mcpServers"]["quill-mesh"].contains("headers") &&
               claude["mcpServers"]["quill-mesh"]["headers"].contains("Authorization"))
      << claude.dump();
  EXPECT_EQ(claude["theme"], "dark");
  const nlohmann::json codex = parsed("toml", "home/.codex/config.toml");
  EXPECT_EQ(codex["model"], "o3");
  EXPECT_EQ(codex["mcp_servers"]["quill-mesh"]["note"], "kept\nas is");
  const nlohmann::json hermes = parsed("yaml", "home/.hermes/config.yaml");
  EXPECT_EQ(hermes["prompt"], "line one\nline two\n");
  EXPECT_EQ(hermes["mcp_servers"]["quill-mesh"]["timeout"], 30);
  // The raw text is searched, not the parsed value, so a bearer left in a comment or under an
  // unexpected key is found as well.
  for (const char* file : {"home/.claude.json", "home/.codex/config.toml", "home/.hermes/config.yaml",
                           "home/.hermes/.env", "state/manifest.json"}) {
    EXPECT_EQ(sandbox.read(file).find(kOldBearer), std::string::npos) << file;
  }
  // Just the Quillmesh line is removed from the environment file; the user's other variable stays.
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "OTHER=1\n");
  // The outgoing profile was saved, the session of the target kept.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/envs/production/manifest.json"))["url"], kProd);
  EXPECT_NE(sandbox.read("state/envs/staging/oauth.json"), "");
  EXPECT_EQ(switch_record()["status"], "switched");
  // The record keeps where the machine came from as well as the outcome.
  EXPECT_EQ(switch_record()["previous"], "production");
  expect_no_snapshot_left();

  // The second move starts from staging, so it checks that leaving an environment works from
  // somewhere other than the initial production set-up.
  out = run({"team"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // A custom profile is named, not called production.
  EXPECT_NE(out.stdout_text.find("  ok   'team' profile active.\n"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("production profile"), std::string::npos) << out.stdout_text;
  // The team profile has no session file. That only produces a hint, and the switch still succeeds
  // with exit code 0.
  EXPECT_NE(out.stdout_text.find("  no saved OAuth session for 'team'"), std::string::npos);
  expect_everything_on("team", kCustom);
  EXPECT_EQ(switch_record()["status"], "switched");
  expect_no_snapshot_left();
}

TEST_F(EnvUse, ReverifiesTheSavedWorkspaceInTheNewEnvironment) {
  // The profile stores the workspace by its id, "ws-2". The discovery list maps that id to the
  // slug "team-b", and the slug is what the headers of the tools must carry.
  sandbox.write("state/envs/team/manifest.json", R"({"url":"https://custom.example/mcp","workspace":"ws-2"})");
  // This variable supplies the workspace list, so the test needs no server behind the team's URL.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", R"({"workspaces":[{"id":"ws-2","slug":"team-b","name":"Team B"}]})");
  CommandOutput out = run({"team"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(parsed("json", "home/.claude.json")["mcpServers"]["quill-mesh"]["headers"]["X-Quillmesh-Workspace"],
            "team-b");
  EXPECT_EQ(
      parsed("toml", "home/.codex/config.toml")["mcp_servers"]["quill-mesh"]["http_headers"]["X-Quillmesh-Workspace"],
      "team-b");

  // Unknown there: the selector is cleared, the header removed, the switch succeeds.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON", R"({"workspaces":[{"id":"ws-9","slug":"other","name":"O"}]})");
  // This is written only now because the first switch saved the outgoing production profile over
  // whatever was there. Its workspace, "team-b", is not in the new list, which has only "ws-9"
  // with the slug "other".
  sandbox.write("state/envs/production/manifest.json",
                R"({"url":"https://prod.example/mcp","workspace":"team-b","clients":"claude,codex,hermes"})");
  // The way back needs no --force: the program wrote the team's URL itself.
  out = run({"production"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("  warn saved workspace is not accessible in the active environment; clearing the "
                                 "selector.\n"),
            std::string::npos);
  // The key stays in the manifest with an empty value, so clearing a selector is not the same as
  // removing the field.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/manifest.json"))["workspace"], "");
  // As above, a missing headers object and one without the workspace header both count as removed.
  EXPECT_FALSE(
      parsed("json", "home/.claude.json")["mcpServers"]["quill-mesh"].contains("headers") &&
      parsed("json", "home/.claude.json")["mcpServers"]["quill-mesh"]["headers"].contains("X-Quillmesh-Workspace"));
}

// Quillmesh's own entry (its managed block) at a URL it never wrote, as after
// a hand edit: the switch and its dry run refuse, the refusal puts every
// surface back, and a forced switch moves every tool, the pointer and both
// manifests.
TEST_F(EnvUse, QuillmeshsEntryAtACustomUrlIsRefusedAndRestoredUnlessForced) {
  // The marker lines are what make this entry Quillmesh's own. The next test uses a table of the
  // same name without them and gets the opposite treatment.
  const std::string block =
      "# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"https://self.example/mcp\"\n"
      "# <<< quill-mesh devkit (managed) <<<\n";
  sandbox.write("home/.codex/config.toml", block);
  const auto before = testing::list_tree(sandbox.root());
  const std::string refusal =
      "error: refusing to replace custom MCP URL (https://self.example/mcp); re-run with --force to confirm.\n";
  // The plan is refused with the same text and code as the real run, and it writes nothing at all,
  // not even the switch record.
  const CommandOutput planned = run({"staging", "--dry-run"});
  EXPECT_EQ(planned.exit_code, 2);
  EXPECT_EQ(planned.stderr_text, refusal);
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);

  const CommandOutput out = run({"staging"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, refusal);
  auto after = testing::list_tree(sandbox.root());
  // The record of the attempt is the one thing a refused real switch leaves behind. The directory
  // and the file are separate keys of the listing, so both are erased before comparing.
  after.erase("state/tray");
  after.erase("state/tray/environment-switch.json");
  EXPECT_EQ(after, before);
  EXPECT_EQ(switch_record()["status"], "rolled-back");
  // The record never holds a URL: a detail that names one is stored empty.
  EXPECT_EQ(switch_record()["detail"], "");
  expect_no_snapshot_left();

  // The flag is placed ahead of the profile name here and after it in the next test; both orders
  // work.
  const CommandOutput forced = run({"--force", "staging"});
  ASSERT_EQ(forced.exit_code, 0) << forced.stderr_text;
  expect_everything_on("staging", staging);
  EXPECT_EQ(switch_record()["status"], "switched");
  expect_no_snapshot_left();
}

// The user's own entry at a server no environment is on is left as it is by
// the switch, its dry run and a forced switch alike, and each says so; the
// other tools, the pointer and the manifests move.
TEST_F(EnvUse, TheUsersOwnEntryIsLeftAsItIsWithOrWithoutForce) {
  // With no marker lines around it, the table counts as the user's. It also names its own bearer
  // variable, which a rewrite would lose.
  const std::string own =
      "# mine\n[mcp_servers.quill-mesh]\nurl = \"https://self.example/mcp\"\nbearer_token_env_var = \"MINE\"\n";
  sandbox.write("home/.codex/config.toml", own);
  const std::string kept = "codex keeps its manually configured Quillmesh MCP entry (at https://self.example/mcp)";
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput planned = run({"staging", "--dry-run"});
  ASSERT_EQ(planned.exit_code, 0) << planned.stderr_text;
  EXPECT_NE(planned.stderr_text.find("  warn " + kept), std::string::npos) << planned.stderr_text;
  // A plan that mentioned the Codex directory would announce a change the real run does not make.
  EXPECT_EQ(planned.stdout_text.find(".codex"), std::string::npos) << planned.stdout_text;
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);

  // The arguments are views of literals and so stay valid in the table, while the name and the URL
  // are owned strings because the staging URL is known only at run time.
  struct Step {
    std::vector<std::string_view> args;
    std::string name;
    std::string url;
  };
  // The steps build on each other: first to staging without --force, then back to production with
  // it. Force overrides a refusal for Quillmesh's own entry, but it never claims the user's.
  for (const Step& step :
       {Step{{"staging"}, "staging", staging}, Step{{"production", "--force"}, "production", std::string(kProd)}}) {
    const CommandOutput out = run(step.args);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("  warn " + kept), std::string::npos) << out.stderr_text;
    EXPECT_NE(out.stdout_text.find("kept the manually configured quill-mesh MCP entry (at https://self.example/mcp)"),
              std::string::npos)
        << out.stdout_text;
    EXPECT_EQ(out.stderr_text.find("refusing"), std::string::npos) << out.stderr_text;
    EXPECT_EQ(sandbox.read("home/.codex/config.toml"), own);
    // Leaving the entry alone also means adding no instructions and no hooks beside it. A tool
    // that talks to another server gets no files of this one.
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.codex/AGENTS.md")));
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.codex/hooks.json")));
    EXPECT_EQ(sandbox.read("state/active"), step.name + "\n");
    const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
    EXPECT_EQ(manifest["url"], step.url);
    // Codex is skipped, but the live manifest and the saved profile must still match and name the
    // new environment.
    EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/envs/" + step.name + "/manifest.json")), manifest);
    EXPECT_EQ(parsed("json", "home/.claude.json")["mcpServers"]["quill-mesh"]["url"], step.url);
    EXPECT_EQ(parsed("yaml", "home/.hermes/config.yaml")["mcp_servers"]["quill-mesh"]["url"], step.url);
    EXPECT_EQ(switch_record()["status"], "switched");
  }
}

TEST_F(EnvUse, ConvergenceFailureRestoresEverySurface) {
  // The outgoing profile is saved first; then a directory where the target's
  // manifest belongs makes the preparation of the target fail.
  sandbox.write("state/envs/production/manifest.json", R"({"url":"https://prod.example/mcp","old":true})");
  std::filesystem::create_directories(sandbox.path("state/envs/team/manifest.json"));
  // The production manifest now holds "old" and so differs from the live one. Saving the outgoing
  // profile overwrites it, and equality with this listing proves that this early write is undone
  // too, not just the later ones.
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput out = run({"team"});
  EXPECT_EQ(out.exit_code, 1);
  // The general message comes first and the cause follows on a line of its own, which is left open
  // here because it depends on the failing file operation.
  EXPECT_TRUE(out.stderr_text.starts_with(
      "error: environment switch did not complete; restoring every previous surface.\nerror: "))
      << out.stderr_text;
  auto after = testing::list_tree(sandbox.root());
  after.erase("state/tray");
  after.erase("state/tray/environment-switch.json");
  EXPECT_EQ(after, before);
  EXPECT_EQ(switch_record()["status"], "rolled-back");
  // The detail is the first message without its "error: " prefix. It names no URL, so it is stored
  // in full, unlike the refusal in the test of the custom URL.
  EXPECT_EQ(switch_record()["detail"], "environment switch did not complete; restoring every previous surface.");
}

TEST_F(EnvUse, StagingRefusalsExitWithThree) {
  // The service's own message is shown as it is when there is one. The empty body further down has
  // none, and a standard sentence takes its place.
  eligibility(403, R"({"message":"this account may not use staging."})");
  CommandOutput out = run({"staging"});
  // Exit code 3 sets a staging refusal apart from bad arguments or a refused overwrite, which give
  // 2, and from a failed switch, which gives 1.
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stderr_text, "error: this account may not use staging.\n");
  eligibility(403, "");
  out = run({"staging"});
  EXPECT_EQ(out.stderr_text, "error: staging eligibility was denied.\n");
  ::unlink(sandbox.path("state/envs/staging/oauth.json").c_str());
  // Listed after the session file is deleted. With no session the question cannot be put to the
  // service, and a dry run must not sign in to find out, so it reports the answer as unknown and
  // leaves the tree alone.
  const auto without_session = testing::list_tree(sandbox.root());
  out = run({"staging", "--dry-run"});
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stderr_text, "error: staging eligibility is unknown until this machine has a staging session.\n");
  EXPECT_EQ(testing::list_tree(sandbox.root()), without_session);
}

TEST_F(EnvUse, StagingWithoutASessionSignsInThroughTheBrowserFirst) {
  ::unlink(sandbox.path("state/envs/staging/oauth.json").c_str());
  // The script stands in for the user's browser: it opens the address it is given and follows the
  // redirects, so the sign-in completes without a person. The limit of 20 seconds keeps a stuck
  // sign-in from hanging the request.
  const std::string script =
      sandbox.write("bin/browser", "#!/bin/sh\nexec curl -sS -L --max-time 20 -o /dev/null \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  sandbox.set_env("BROWSER", script);
  // The handler fills the list while the switch is running, possibly on a thread of the service,
  // so each access takes the lock. Both variables are captured by reference and must outlive the
  // last request.
  std::mutex mutex;
  std::vector<std::string> bearers;
  // This takes the place of the fixed answer from SetUp and notes which credential each question
  // carried.
  service->route("GET", "/api/environments/eligibility", [&](const DoubleRequest& request) {
    const std::lock_guard lock(mutex);
    bearers.push_back(request.header("Authorization").value_or(""));
    return DoubleResponse{.status = 200, .body = R"({"eligible":true})"};
  });
  const CommandOutput out = run({"staging"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  staging requires an origin-bound browser authorization before this machine can "
                                 "switch.\n"),
            std::string::npos);
  // The session file was deleted above, so its presence here shows that the sign-in saved a new
  // one, bound to the staging URL.
  const auto session = nlohmann::json::parse(sandbox.read("state/envs/staging/oauth.json"));
  EXPECT_EQ(session["url"], staging);
  // The eligibility of the new session's bearer was asked before the switch.
  const std::lock_guard lock(mutex);
  // Exactly one question is expected. Comparing its bearer with the stored access token shows that
  // it was asked with the new session and not with an earlier credential.
  ASSERT_EQ(bearers.size(), 1u);
  EXPECT_EQ(bearers[0], "Bearer " + session["access_token"].get<std::string>());
  expect_everything_on("staging", staging);
  // The hint for a profile without a session must not appear, since the sign-in has just made one.
  EXPECT_EQ(out.stdout_text.find("no saved OAuth session"), std::string::npos);
}

TEST_F(EnvUse, DryRunPlansWithoutWriting) {
  const auto before = testing::list_tree(sandbox.root());
  const CommandOutput out = run({"team", "--dry-run"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
  EXPECT_NE(out.stdout_text.find("  [dry-run] would activate environment 'team' (https://custom.example/mcp)\n"),
            std::string::npos)
      << out.stdout_text;
  // The closing line says "would become active", the conditional form of what the real run
  // reports.
  EXPECT_NE(out.stdout_text.find("  ok   'team' profile would become active.\n"), std::string::npos) << out.stdout_text;
}

TEST_F(EnvUse, RejectsBadWords) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  // --force takes no value, so --force=yes is unknown as a whole. A lone "-" is treated as a flag,
  // whereas ".." is taken as a name and then refused for its form, which keeps it from being used
  // as a path.
  const Case cases[] = {
      {{}, "env use needs a profile name"},
      {{"a", "b"}, "env use accepts one profile name"},
      {{"team", "--force=yes"}, "unknown flag for env use: --force=yes"},
      {{"-"}, "unknown flag for env use: -"},
      {{".."}, "invalid environment name: .."},
  };
  for (const Case& c : cases) {
    const CommandOutput out = run(c.args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, std::string("error: ") + c.error + "\n");
  }
  // The name is well formed but not registered, so the error gives the path of the registry to
  // edit.
  const CommandOutput unknown = run({"nowhere"});
  EXPECT_EQ(unknown.stderr_text,
            "error: unknown environment 'nowhere' (add it to " + sandbox.state_dir() + "/environments.json)\n");
}

// The built program: signals at each armed step, and SIGKILL followed by another run.
class E2eEnvUse : public EnvUse {
 protected:
  // A machine that setup configured has the agent hooks of its tools, so the
  // switch's silent hook repair finds nothing to add.
  void SetUp() override {
    EnvUse::SetUp();
    ensure_agent_hooks_current();
  }
  // A separate process is needed because the signals in these tests end the program, and they must
  // not end the test runner with it.
  qm::testing::RunResult run_program(std::vector<std::string> words,
                                     std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {QM_CLI_PROGRAM, "env", "use"};
    argv.insert(argv.end(), words.begin(), words.end());
    return qm::testing::run({.argv = argv, .env = std::move(env)});
  }
  // The tree without the switch-state record and the workspace identity
  // records, which are not among the surfaces a switch puts back.
  std::map<std::string, std::string> tree() {
    // The prefix test drops the directories themselves along with everything beneath them.
    auto listed = testing::list_tree(sandbox.root());
    std::erase_if(listed, [](const auto& item) {
      return item.first.starts_with("state/tray") || item.first.starts_with("state/workspaces");
    });
    return listed;
  }
};

TEST_F(E2eEnvUse, InterruptAtEachStepRollsBackWith143) {
  // One listing is used for every step. Each rollback must lead back to this same tree, or the
  // next step would start from a changed one and fail as well.
  const auto before = tree();
  // The stop points cover the switch from "armed" to "profile", so the rollback is tried with
  // different amounts of work already done.
  for (const char* step : {"armed", "migrated", "manifest", "clients", "profile"}) {
    const auto result = run_program({"staging"}, {{"QM_ENV_TEST_INTERRUPT_AFTER", step}});
    // 143 is 128 + 15, the code for SIGTERM, so a caller sees the interruption even though
    // everything was put back.
    EXPECT_EQ(result.exit_code, 143) << step << ": " << result.err;
    EXPECT_EQ(tree(), before) << step;
    EXPECT_EQ(switch_record()["status"], "rolled-back") << step;
    expect_no_snapshot_left();
  }
}

TEST_F(E2eEnvUse, ExternalSignalsDuringTheSwitchRollBack) {
  // The team profile keeps a workspace, so the switch asks the service for the
  // workspace list; the answer is held back until the signal has been sent.
  const std::string url = service->mcp_url();
  // The registry points "local" at the service double, so the question about workspaces arrives at
  // the tool handler registered below.
  sandbox.write("state/environments.json", R"({"environments": {"local": {"mcpUrl": ")" + url + R"("}}})");
  sandbox.write("state/envs/local/manifest.json",
                nlohmann::json{{"url", url}, {"auth", "token-env:QM_TEST_BEARER"}, {"workspace", "team-a"}}.dump());
  // Atomic because the loop sets it while the handler, which answers the program's request, may
  // read it on another thread.
  std::atomic<int> next_signal{0};
  // The program waits for this answer in the middle of its switch. Sending the signal before
  // returning makes the timing certain, with no sleeping or guessing.
  service->add_tool("quillmesh_get_workspace_info", [&](const json::Value&, const DoubleRequest&) {
    // The false argument makes the parser return a discarded value instead of throwing on a
    // missing or half-written record; is_object then fails and no signal is sent.
    const auto status = nlohmann::json::parse(sandbox.read("state/tray/environment-switch.json"), nullptr, false);
    if (status.is_object() && status.contains("cli_pid")) ::kill(status["cli_pid"].get<int>(), next_signal.load());
    return ToolResult::text(R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}]})");
  });
  const auto before = tree();
  // Each code is 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
  // 143, SIGHUP is 1 and gives 129.
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    // Set before the program starts, because the handler reads it while the program is running.
    next_signal = sig;
    const auto result = run_program({"local"});
    EXPECT_EQ(result.exit_code, code) << sig << ": " << result.err;
    EXPECT_EQ(tree(), before) << sig;
    EXPECT_EQ(switch_record()["status"], "rolled-back");
    expect_no_snapshot_left();
  }
}

TEST_F(E2eEnvUse, TheRunAfterASigkillCompletesTheSwitch) {
  for (const char* step : {"armed", "migrated", "manifest", "clients", "profile"}) {
    // SIGKILL cannot be caught, so no rollback takes place. The run is reported by its signal, not
    // by an exit code, and its record still says "in-progress".
    const auto killed = run_program({"staging"}, {{"QM_ENV_TEST_KILL_AFTER", step}});
    EXPECT_EQ(killed.term_signal, SIGKILL) << step;
    EXPECT_EQ(switch_record()["status"], "in-progress") << step;
    // Whatever was half done, running the switch again converges every surface.
    const auto again = run_program({"staging"});
    // The second run gets no help: the half-finished files and the stale record are left exactly
    // as the killed run left them.
    EXPECT_EQ(again.exit_code, 0) << step << ": " << again.err;
    expect_everything_on("staging", staging);
    EXPECT_EQ(switch_record()["status"], "switched");
    expect_no_snapshot_left();  // the dead run's snapshot was swept
    // And back, for the next step.
    const auto back = run_program({"production"});
    EXPECT_EQ(back.exit_code, 0) << step << ": " << back.err;
    // Going back restores the starting environment, so each stop point is tried on a move from
    // production to staging and not on one that is already complete.
    expect_everything_on("production", kProd);
  }
}

}  // namespace
}  // namespace qm::cli
