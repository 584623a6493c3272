// `setup apply` as the built program against the service double on loopback,
// in a sandbox home with all six coding tools and realistic files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/tests/signin_fixture.hpp"
#include "core/auth/issued_bearers.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/release/checksum.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using qm::testing::DoubleRequest;

const std::string kProgram = QM_CLI_PROGRAM;
constexpr const char* kSixTools = "claude,codex,grok,opencode,hermes,openclaw";

class E2eSetupApply : public qm::testing::SandboxTest {
 protected:
  E2eSetupApply() {
    qm::testing::use_default_tool_homes(sandbox);
    for (const char* name :
         {"QM_SETUP_TEST_FAIL_COMMIT_PATH", "SHELL", "QM_LOCAL_BIN", "APPIMAGE", "QM_TRAY_OPT_DIR"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system"));
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    for (const char* program : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
      const std::string path = sandbox.write(std::string("bin/") + program, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/local/bin:/usr/bin:/bin");
    // The tools' own files as users keep them: comments, CRLF line ends,
    // block scalars and entries of other servers.
    sandbox.write("home/.claude.json",
                  "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"linear-docs\": {\"type\": "
                  "\"http\", \"url\": \"https://docs.example/mcp\"}\n  }\n}\n");
    sandbox.write("home/.claude/CLAUDE.md", "# Notes\r\nKeep answers short.\r\n");
    sandbox.write("home/.codex/config.toml",
                  "# Codex settings\r\nmodel = \"o4\"\r\n\r\n[profiles.fast]\r\nmodel = \"o4-mini\" # quick\r\n");
    sandbox.write("home/.grok/config.toml", "# grok\n[ui]\ntheme = \"dark\"\n");
    sandbox.write("home/.config/opencode/opencode.json", "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");
    sandbox.write("home/.hermes/config.yaml",
                  "# Hermes\nmodel:\n  default: local\nnotes: |\n  first line\n  second line\n");
    sandbox.write("home/.openclaw/openclaw.json", "{\n  \"agents\": {}\n}\n");
  }

  qm::testing::RunResult cli(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    qm::testing::RunSpec spec;
    spec.argv = {kProgram};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::move(env);
    spec.deadline = std::chrono::milliseconds(120000);
    return qm::testing::run(spec);
  }

  void login() {
    const auto r = cli({"login", "--server", service->mcp_url()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  qm::testing::RunResult apply(std::vector<std::string> extra = {},
                               std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"setup", "apply", "--clients", kSixTools, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args, std::move(env));
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

// The entry of each tool, read back with Python's parsers.
struct ToolEntry {
  const char* key;
  const char* format;
  const char* path;
  std::vector<const char*> entry;
};
const ToolEntry kEntries[] = {
    {"claude", "json", "/.claude.json", {"mcpServers", "quill-mesh"}},
    {"codex", "toml", "/.codex/config.toml", {"mcp_servers", "quill-mesh"}},
    {"grok", "toml", "/.grok/config.toml", {"mcp_servers", "quill-mesh"}},
    {"opencode", "json", "/.config/opencode/opencode.json", {"mcp", "quill-mesh"}},
    {"hermes", "yaml", "/.hermes/config.yaml", {"mcp_servers", "quill-mesh"}},
    {"openclaw", "json", "/.openclaw/openclaw.json", {"mcp", "servers", "quill-mesh"}},
};

TEST_F(E2eSetupApply, SixToolsConnectInOneTransaction) {
  login();
  const auto r = apply();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["rolled_back"], false);
  ASSERT_EQ(doc["results"].size(), 6u);
  for (const auto& result : doc["results"]) {
    EXPECT_EQ(result["state"], "configured") << result.dump();
    EXPECT_EQ(result["changed"], true) << result.dump();
    // OpenClaw's entry carries no bearer, so it gets no harness grant.
    if (result["tool"] == "openclaw") {
      EXPECT_FALSE(result.contains("credential")) << result.dump();
    } else {
      EXPECT_EQ(result["credential"], "provisioned") << result.dump();
    }
  }
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 5u);
  EXPECT_EQ(doc["completion"]["no_tools"], false);

  for (const ToolEntry& tool : kEntries) {
    SCOPED_TRACE(tool.key);
    nlohmann::json entry = qm::testing::read_with_independent_parser(tool.format, sandbox.home() + tool.path);
    for (const char* key : tool.entry) entry = entry.is_object() && entry.contains(key) ? entry[key] : nullptr;
    ASSERT_TRUE(entry.is_object());
    EXPECT_NE(entry.dump().find(service->mcp_url()), std::string::npos) << entry.dump();
  }
  // What the users kept stays.
  EXPECT_EQ(qm::testing::read_with_independent_parser("yaml", sandbox.home() + "/.hermes/config.yaml")["notes"],
            "first line\nsecond line\n");
  EXPECT_EQ(qm::testing::read_with_independent_parser(
                "toml", sandbox.home() + "/.codex/config.toml")["profiles"]["fast"]["model"],
            "o4-mini");
  EXPECT_TRUE(
      qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json")["mcpServers"].contains(
          "linear-docs"));

  const auto record = nlohmann::json::parse(sandbox.read("state/setup.json"));
  EXPECT_EQ(record["clients"], "claude,codex,grok,opencode,hermes,openclaw");
  const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
  EXPECT_EQ(manifest["clients"], "claude,codex,grok,opencode,hermes,openclaw");

  // A second run with the same clients changes nothing and asks the service nothing.
  const std::string setup_json = sandbox.read("state/setup.json");
  const auto before = qm::testing::list_tree(sandbox.root());
  service->clear_log();
  const auto again = apply();
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 0u);
  EXPECT_EQ(sandbox.read("state/setup.json"), setup_json);
  EXPECT_FALSE(nlohmann::json::parse(again.out)["completion"]["completed_at"].get<std::string>().empty());
}

// Codex and Hermes keep the user's own entries, with the user's own
// credentials: setup apply connects the four other tools and gives these two
// nothing, no grant at the service, no `.env` key, no `[features]` flag, no
// guidance, hooks, prompts or skills, and no mode change.
TEST_F(E2eSetupApply, ToolsKeepingTheUsersOwnEntriesGetNothingOfTheConnection) {
  const std::string codex =
      "# Codex settings\nmodel = \"o4\"\n\n[mcp_servers.quill-mesh]\nurl = \"https://mesh.internal.example/mcp\"\n"
      "http_headers = { \"Authorization\" = \"Bearer mine\" }\n";
  const std::string hermes =
      "# Hermes\nmcp_servers:\n  quill-mesh:\n    url: \"https://mesh.internal.example/mcp\"\n    headers:\n"
      "      Authorization: \"Bearer ${MY_QM_TOKEN}\"\n";
  const std::string env = "MY_QM_TOKEN=my-own-hermes-secret\n";
  sandbox.write("home/.codex/config.toml", codex);
  sandbox.write("home/.hermes/config.yaml", hermes);
  sandbox.write("home/.hermes/.env", env);
  for (const char* file : {"home/.codex/config.toml", "home/.hermes/config.yaml", "home/.hermes/.env"}) {
    ASSERT_EQ(::chmod(sandbox.path(file).c_str(), 0644), 0);
  }
  login();
  const auto r = apply();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 3u);
  for (const auto& request : service->requests()) {
    if (request.method != "POST" || request.path != "/api/session/harness-grants") continue;
    EXPECT_EQ(request.body.find("codex"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("hermes"), std::string::npos) << request.body;
  }
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& result : doc["results"]) {
    if (result["tool"] != "codex" && result["tool"] != "hermes") continue;
    EXPECT_FALSE(result.contains("credential")) << result.dump();
  }
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), codex);
  EXPECT_EQ(sandbox.read("home/.hermes/config.yaml"), hermes);
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), env);
  for (const char* file : {"home/.codex/config.toml", "home/.hermes/config.yaml", "home/.hermes/.env"}) {
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.path(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
  }
  for (const char* path : {"home/.codex/AGENTS.md", "home/.codex/hooks.json", "home/.codex/prompts", "home/.agents",
                           "home/.hermes/SOUL.md", "home/.hermes/skills"}) {
    EXPECT_FALSE(fs::exists(sandbox.path(path))) << path;
  }
  // The four others are set up as usual.
  EXPECT_EQ(qm::testing::read_with_independent_parser(
                "yaml", sandbox.home() + "/.hermes/config.yaml")["mcp_servers"]["quill-mesh"]["url"],
            "https://mesh.internal.example/mcp");
  EXPECT_EQ(qm::testing::read_with_independent_parser(
                "json", sandbox.home() + "/.claude.json")["mcpServers"]["quill-mesh"]["url"],
            service->mcp_url());
  EXPECT_TRUE(fs::exists(sandbox.path("home/.grok/AGENTS.md")));
}

// A session with under 60 s left is refreshed, not refused.
TEST_F(E2eSetupApply, SessionWithinTheRefreshMarginIsRefreshed) {
  login();
  const std::string session_path = "state/envs/legacy/oauth.json";
  auto session = nlohmann::json::parse(sandbox.read(session_path));
  const std::string before = session["access_token"];
  session["expires_at"] = static_cast<double>(std::time(nullptr)) + 30;
  sandbox.write(session_path, session.dump());
  const std::size_t issued = service->tokens_issued();
  const auto r = cli({"setup", "apply", "--clients", "claude", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(service->tokens_issued(), issued + 1);
  EXPECT_NE(nlohmann::json::parse(sandbox.read(session_path))["access_token"], before);
}

// An entry the user removed by hand comes back with a credential of its own:
// the tool stays selected, yet the bearer it had existed only in that entry.
TEST_F(E2eSetupApply, ReAddedEntryIsProvisionedAgain) {
  login();
  ASSERT_EQ(apply().exit_code, 0);
  nlohmann::json claude = nlohmann::json::parse(sandbox.read("home/.claude.json"));
  claude["mcpServers"].erase("quill-mesh");
  sandbox.write("home/.claude.json", claude.dump(2));
  std::string codex = sandbox.read("home/.codex/config.toml");
  const auto table = codex.find("[mcp_servers.quill-mesh");
  ASSERT_NE(table, std::string::npos);
  sandbox.write("home/.codex/config.toml", codex.substr(0, table));

  service->clear_log();
  const auto r = apply();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 2u);
  std::map<std::string, std::string> credentials;
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& result : doc["results"]) {
    credentials[result["tool"]] = result.value("credential", "");
  }
  EXPECT_EQ(credentials["claude"], "provisioned");
  EXPECT_EQ(credentials["codex"], "provisioned");
  const auto claude_entry =
      qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json")["mcpServers"]["quill-mesh"];
  ASSERT_TRUE(claude_entry["headers"].contains("Authorization")) << claude_entry.dump();
  EXPECT_TRUE(claude_entry["headers"]["Authorization"].get<std::string>().starts_with("Bearer "));
  EXPECT_TRUE(claude_entry["headers"].contains("X-Quillmesh-Workspace"));
  const auto codex_entry = qm::testing::read_with_independent_parser(
      "toml", sandbox.home() + "/.codex/config.toml")["mcp_servers"]["quill-mesh"];
  ASSERT_TRUE(codex_entry.contains("http_headers")) << codex_entry.dump();
  EXPECT_TRUE(codex_entry["http_headers"].contains("Authorization")) << codex_entry.dump();

  // The tools whose entries stayed keep theirs, and a run after that asks nothing.
  service->clear_log();
  ASSERT_EQ(apply().exit_code, 0);
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 0u);
}

// Every refusal and failure: the outcome envelope, its exit code, and the
// files left as they were.
// The id that apply reports, hashed while apply takes its lock, is the
// plan's own, also for a tool file of megabytes, whose two texts are hashed
// on two threads; with that id given, apply goes ahead.
TEST_F(E2eSetupApply, ReportedPlanIdIsThePlansOwnForALargeFile) {
  login();
  ASSERT_EQ(apply().exit_code, 0);
  nlohmann::json claude = nlohmann::json::parse(sandbox.read("home/.claude.json"));
  claude["mcpServers"].erase("quill-mesh");
  for (int i = 0; i < 400; ++i) {
    claude["projects"]["/home/dev/src/project-" + std::to_string(i)]["history"] =
        nlohmann::json::array({{{"display", std::string(3000, 'a' + i % 26)}}});
  }
  for (const bool given : {false, true}) {
    sandbox.write("home/.claude.json", claude.dump(2));
    ASSERT_GT(sandbox.read("home/.claude.json").size(), 1u << 20);
    const auto plan = cli({"setup", "plan", "--clients", kSixTools, "--json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
    const std::string id = nlohmann::json::parse(plan.out)["plan_id"].get<std::string>();
    const auto r = given ? apply({"--plan", id}) : apply();
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(nlohmann::json::parse(r.out)["plan_id"].get<std::string>(), id) << (given ? "with --plan" : "without");
    EXPECT_TRUE(
        qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json")["mcpServers"].contains(
            "quill-mesh"));
  }
}

TEST_F(E2eSetupApply, RefusalsAndFailuresKeepTheMachineAsItWas) {
  const auto unauthenticated = cli({"setup", "apply", "--clients", "claude", "--json"});
  EXPECT_EQ(unauthenticated.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(unauthenticated.out)["error"]["code"], "not_authenticated");
  login();
  const auto before = qm::testing::list_tree(sandbox.root());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int exit_code;
    std::string code;
    bool rolled_back_member;
  };
  const std::vector<Case> cases = {
      {{"setup", "apply", "--clients", "claude,nope", "--json"}, {}, 2, "invalid_clients", false},
      {{"setup", "apply", "--clients", "claude", "--plan", std::string(64, '0'), "--json"}, {}, 2, "stale_plan", false},
      {{"setup", "apply", "--clients", kSixTools, "--json"},
       {{"QM_SETUP_TEST_FAIL_COMMIT_PATH", sandbox.home() + "/.codex/config.toml"}},
       1,
       "apply_failed",
       true},
      {{"setup", "apply", "--clients", kSixTools, "--json"},
       {{"QM_SETUP_TEST_FAIL_COMMIT_PATH", sandbox.home() + "/.config/opencode/opencode.json"}},
       1,
       "apply_failed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = cli(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["error"]["code"], c.code) << r.out;
    EXPECT_EQ(doc["error"]["exit_code"], c.exit_code);
    EXPECT_TRUE(doc["error"]["message"].is_string());
    if (c.rolled_back_member) {
      EXPECT_EQ(doc["rolled_back"], true);
      EXPECT_EQ(doc["migration"]["performed"], false);
    }
    EXPECT_EQ(r.out.find("qm_at_"), std::string::npos) << "a token in the output";
    EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
  }
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 0u);
}

// The user's own Codex entry in any TOML spelling (a bare header name in
// an inline table, dotted keys, an inline table of `[mcp_servers]`) is read
// as the user's: setup keeps it byte for byte, says so, and sets up the
// other tool.
TEST_F(E2eSetupApply, TheUsersEntryInAnyTomlSpellingIsKeptAndTheOthersAreSetUp) {
  login();
  const std::string texts[] = {
      "[mcp_servers.quill-mesh]\nurl = \"https://old.example/mcp\"\nhttp_headers = { Authorization = \"Bearer mine\" "
      "}\n",
      "model = \"o4\"\nmcp_servers.quill-mesh.url = \"https://old.example/mcp\"\n",
      "[mcp_servers]\nquill-mesh = { url = \"https://old.example/mcp\" }\n",
      "mcp_servers = { quill-mesh = { url = \"https://old.example/mcp\" } }\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    sandbox.write("home/.codex/config.toml", text);
    const nlohmann::json before =
        qm::testing::read_with_independent_parser("toml", sandbox.home() + "/.codex/config.toml");
    const auto r = cli({"setup", "apply", "--clients", "claude,codex"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(
        (r.out + r.err).find("codex keeps its manually configured Quillmesh MCP entry (at https://old.example/mcp)"),
        std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(sandbox.read("home/.codex/config.toml"), text);
    EXPECT_EQ(qm::testing::read_with_independent_parser("toml", sandbox.home() + "/.codex/config.toml"), before);
    const nlohmann::json claude = qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json");
    EXPECT_EQ(claude["mcpServers"]["quill-mesh"]["url"], service->mcp_url());
  }
}

// A SIGTERM during the transaction: the guard puts every surface back and
// revokes the grants the run had created. The record of issued bearers
// alone keeps them (a file the rollback could not put back may hold one),
// and the next setup leaves in it only what the tools' files hold.
TEST_F(E2eSetupApply, SignalDuringTheTransactionPutsEverythingBack) {
  login();
  const std::string record = sandbox.state_dir() + "/issued-bearers.json";
  const auto recorded_tools = [&] {
    std::multiset<std::string> tools;
    if (!fs::exists(record)) return tools;
    for (const auto& bearer : nlohmann::json::parse(sandbox.read("state/issued-bearers.json"))["bearers"])
      tools.insert(bearer.value("harness", ""));
    return tools;
  };
  for (const std::string step : {"setup-commit", "setup-credentials"}) {
    SCOPED_TRACE(step);
    auto before = qm::testing::list_tree(sandbox.root());
    const std::multiset<std::string> tools_before = recorded_tools();
    service->clear_log();
    const auto r = apply({}, {{"QM_ENV_TEST_INTERRUPT_AFTER", step}});
    EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
    auto after = qm::testing::list_tree(sandbox.root());
    std::multiset<std::string> issued = recorded_tools();
    for (const std::string& tool : tools_before) issued.erase(issued.find(tool));
    EXPECT_EQ(issued, step == "setup-credentials"
                          ? (std::multiset<std::string>{"claude", "codex", "grok", "hermes", "opencode"})
                          : std::multiset<std::string>{});
    before.erase("state/issued-bearers.json");
    after.erase("state/issued-bearers.json");
    EXPECT_EQ(after, before);
    std::size_t revoked = 0;
    for (const ToolEntry& tool : kEntries) {
      revoked += service->count("DELETE", std::string("/api/session/harness-grants/") + tool.key);
    }
    EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), step == "setup-credentials" ? 5u : 0u);
    EXPECT_EQ(revoked, service->count("POST", "/api/session/harness-grants"));
  }
  ASSERT_EQ(apply().exit_code, 0);
  // Read with a pattern of its own: every bearer of ours in a tool's file.
  std::set<std::string> held;
  const std::regex bearer("(?:Bearer |MCP_QUILL_MESH_API_KEY=)(qmh_[A-Za-z0-9_-]+)");
  for (const char* file : {"/.claude.json", "/.codex/config.toml", "/.grok/config.toml",
                           "/.config/opencode/opencode.json", "/.hermes/config.yaml", "/.hermes/.env"}) {
    const std::string text = *read_file(sandbox.home() + file);
    for (std::sregex_iterator it(text.begin(), text.end(), bearer), end; it != end; ++it)
      held.insert(sha256_hex((*it)[1].str()).substr(0, 16));
  }
  EXPECT_EQ(held.size(), 5U);
  EXPECT_EQ(issued_bearer_fingerprints(), held);
}

// The entry repairs the agent hooks of the tools that setup recorded, before
// the command runs and without a word on either output.
TEST_F(E2eSetupApply, MissingAgentHooksAreRestoredSilentlyBeforeACommand) {
  login();
  ASSERT_EQ(cli({"setup", "apply", "--clients", "claude", "--json"}).exit_code, 0);
  const std::string settings = sandbox.home() + "/.claude/settings.json";
  auto hooked = qm::testing::read_with_independent_parser("json", settings);
  ASSERT_TRUE(hooked.contains("hooks")) << hooked.dump();

  sandbox.write("home/.claude/settings.json", "{}\n");
  const auto plain = cli({"workspace"}, {{"QM_DRY_RUN", "1"}});
  EXPECT_EQ(sandbox.read("home/.claude/settings.json"), "{}\n") << "a dry run repairs nothing";
  // A read writes nothing into a tool's file.
  const auto status = cli({"setup", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(sandbox.read("home/.claude/settings.json"), "{}\n") << "setup status repairs nothing";
  const auto other = cli({"workspace"});
  EXPECT_EQ(other.err, plain.err) << "the repair adds nothing to the output";
  EXPECT_EQ(other.out, plain.out) << "the repair adds nothing to the output";
  auto repaired = qm::testing::read_with_independent_parser("json", settings);
  EXPECT_EQ(repaired["hooks"], hooked["hooks"]);
  // Codex was not selected, so its hooks file is left alone.
  EXPECT_FALSE(fs::exists(sandbox.home() + "/.codex/hooks.json"));
}

// A standalone owner record whose program is not the one running, with no
// installed owner to take over: the migration is pending but blocked, so the
// plan lists it and an accepting apply refuses it before changing anything.
TEST_F(E2eSetupApply, BlockedOwnerMigrationIsPendingAndRefused) {
  login();
  const std::string exe = sandbox.write("state/cli/bin/quillmesh", "#!/bin/sh\nexit 0\n");
  ::chmod(exe.c_str(), 0755);
  const nlohmann::json record = {{"schema", 1},
                                 {"owner", "standalone"},
                                 {"channel", "stable"},
                                 {"version", "0.0.1"},
                                 {"build_sha", "abc"},
                                 {"executable_path", exe},
                                 {"install_root", sandbox.state_dir() + "/cli"},
                                 {"last_successful_update", nullptr}};
  sandbox.write("state/installation.json", record.dump(2) + "\n");

  const auto status = cli({"setup", "status"});
  EXPECT_NE(status.out.find("migration pending: true"), std::string::npos) << status.out;
  const auto plan = cli({"setup", "plan", "--clients", "none", "--json"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
  auto plan_doc = nlohmann::json::parse(plan.out, nullptr, false);
  bool migration_row = false;
  for (const auto& change : plan_doc["changes"]) {
    if (change["scope"] == "migration") {
      migration_row = true;
      EXPECT_EQ(change["path"], sandbox.state_dir() + "/installation.json");
    }
  }
  EXPECT_TRUE(migration_row) << plan.out;

  const auto before = qm::testing::list_tree(sandbox.root());
  const auto r = cli({"setup", "apply", "--clients", "none", "--accept-owner-migration", "--plan",
                      plan_doc["plan_id"].get<std::string>(), "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(doc["error"]["code"], "migration_owner_unproven") << r.out;
  EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
}

// A build identifier that is not valid Unicode counts as empty; it never
// turns a finished setup into a failure.
TEST_F(E2eSetupApply, BuildIdentifierThatIsNotUnicodeIsRecordedEmpty) {
  login();
  const auto r = cli({"setup", "apply", "--clients", "claude", "--json"}, {{"QM_DEVKIT_BUILD_SHA",
                                                                            "ab\xff"
                                                                            "cd"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false)["ok"], true);
  auto record = nlohmann::json::parse(sandbox.read("state/setup.json"), nullptr, false);
  EXPECT_EQ(record["build_sha"], "");
  EXPECT_EQ(record["clients"], "claude");
}

}  // namespace
}  // namespace qm
