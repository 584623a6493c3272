// The login and logout commands run as the built program against the service
// double on loopback, in a sandbox home with all six coding tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/commands/auth/login.hpp"
#include "cli/tests/signin_fixture.hpp"
#include "core/auth/issued_bearers.hpp"
#include "core/base/process/process.hpp"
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
using qm::testing::DoubleResponse;

const std::string kProgram = QM_CLI_PROGRAM;
constexpr const char* kWorkspaces = qm::testing::kAccountWorkspaces;
constexpr const char* kFamiliesCurrent = "/api/session/grant-families/current";

// The Authorization and workspace header of each tool's entry, read back with
// Python's parsers; Hermes's bearer is the `.env` line its header refers to.
struct EntryHeaders {
  std::string authorization;
  std::string workspace;
};

class LoginFixture : public qm::testing::SandboxTest {
 protected:
  LoginFixture() {
    qm::testing::use_default_tool_homes(sandbox);
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
  }

  qm::testing::RunResult cli(const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    return qm::testing::run_program(kProgram, args, std::move(env));
  }

  qm::testing::RunResult login(std::vector<std::string> extra = {"--install-clients", "all"}) {
    std::vector<std::string> args = {"login", "--server", service->mcp_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args);
  }

  std::string state(std::string_view relative) const { return sandbox.state_dir() + "/" + std::string(relative); }

  // The headers of every tool whose configuration file exists.
  std::map<std::string, EntryHeaders> entry_headers() const {
    struct Source {
      const char* key;
      const char* format;
      const char* path;
      std::vector<const char*> entry;  // the keys down to the entry
      const char* member;              // the entry's header table
    };
    const Source sources[] = {
        {"claude", "json", "/.claude.json", {"mcpServers", "quill-mesh"}, "headers"},
        {"codex", "toml", "/.codex/config.toml", {"mcp_servers", "quill-mesh"}, "http_headers"},
        {"grok", "toml", "/.grok/config.toml", {"mcp_servers", "quill-mesh"}, "headers"},
        {"opencode", "json", "/.config/opencode/opencode.json", {"mcp", "quill-mesh"}, "headers"},
        {"hermes", "yaml", "/.hermes/config.yaml", {"mcp_servers", "quill-mesh"}, "headers"},
        {"openclaw", "json", "/.openclaw/openclaw.json", {"mcp", "servers", "quill-mesh"}, "headers"},
    };
    std::map<std::string, EntryHeaders> out;
    for (const Source& source : sources) {
      const std::string path = sandbox.home() + source.path;
      if (!fs::exists(path)) continue;
      nlohmann::json entry = qm::testing::read_with_independent_parser(source.format, path);
      for (const char* key : source.entry) entry = entry.is_object() && entry.contains(key) ? entry[key] : nullptr;
      EntryHeaders& h = out[source.key];
      if (!entry.is_object() || !entry.contains(source.member)) continue;
      h.authorization = entry[source.member].value("Authorization", "");
      h.workspace = entry[source.member].value("X-Quillmesh-Workspace", "");
    }
    return out;
  }

  // The Hermes token of its `.env`, empty when none.
  std::string hermes_env_token() const {
    const std::string env = sandbox.read("home/.hermes/.env");
    const std::string key = "MCP_QUILL_MESH_API_KEY=";
    const auto at = env.find(key);
    if (at == std::string::npos) return {};
    const auto end = env.find('\n', at);
    return env.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }

  std::string session_value(std::string_view key) const {
    const auto session = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"), nullptr, false);
    return session.is_object() ? session.value(std::string(key), "") : "";
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

class E2eLogin : public LoginFixture {};

TEST_F(E2eLogin, SixToolsGetTheirOwnBearerAndLogoutLeavesNoLiveGrant) {
  const auto r = login();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Selected the first accessible workspace 'acme' by default."), std::string::npos);
  EXPECT_NE(r.out.find("Restart or reconnect running agent sessions before continuing."), std::string::npos);
  EXPECT_EQ(qm::testing::after_sign_in_notice(r.err), "");
  for (const char* name : {"Claude Code", "Codex", "Grok", "opencode", "Hermes"}) {
    EXPECT_NE(r.out.find(std::string("  ok ") + name + ": signed in (expires "), std::string::npos) << name;
  }

  const std::string session_token = session_value("access_token");
  auto headers = entry_headers();
  std::set<std::string> bearers;
  for (const char* key : {"claude", "codex", "grok", "opencode"}) {
    const EntryHeaders& h = headers[key];
    EXPECT_EQ(h.workspace, "acme") << key;
    ASSERT_TRUE(h.authorization.starts_with("Bearer ")) << key << ": " << h.authorization;
    const std::string token = h.authorization.substr(7);
    EXPECT_NE(token, session_token) << key;
    EXPECT_TRUE(service->is_valid_bearer(token)) << key;
    bearers.insert(token);
  }
  EXPECT_EQ(headers["hermes"].workspace, "acme");
  EXPECT_EQ(headers["hermes"].authorization, "Bearer ${MCP_QUILL_MESH_API_KEY}");
  ASSERT_FALSE(hermes_env_token().empty());
  bearers.insert(hermes_env_token());
  EXPECT_EQ(bearers.size(), 5U) << "each tool carries a credential of its own";
  EXPECT_EQ(headers["openclaw"].workspace, "acme");
  EXPECT_EQ(headers["openclaw"].authorization, "");
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 5U);
  const auto recorded = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
  EXPECT_EQ(recorded["harness_grants"].size(), 5U);

  const auto out = cli({"logout"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "signed out (legacy)\n");
  EXPECT_EQ(out.err, "");
  headers = entry_headers();
  for (const auto& [key, h] : headers) {
    EXPECT_EQ(h.authorization, "") << key;
    EXPECT_EQ(h.workspace, "acme") << key;
  }
  EXPECT_EQ(hermes_env_token(), "");
  EXPECT_FALSE(fs::exists(state("envs/legacy/oauth.json")));
  for (const std::string& token : bearers) EXPECT_FALSE(service->is_valid_bearer(token));
  EXPECT_FALSE(service->is_valid_bearer(session_token));
  EXPECT_EQ(cli({"logout"}).out, "not signed in\n");
}

TEST_F(E2eLogin, FailureAfterTheStoreRestoresSessionManifestsAndPointer) {
  ASSERT_EQ(login().exit_code, 0);
  // A revocation left owed by an earlier run: retried between the store and
  // the client setup. While it is answered, Codex rewrites its own file, so
  // the planned setup is stale and the login must roll back.
  const std::string family = session_value("family_id");
  sandbox.write("state/envs/legacy/pending-revoke-" + family + ".json", sandbox.read("state/envs/legacy/oauth.json"));
  const std::string codex = sandbox.home() + "/.codex/config.toml";
  // Setup has something to put right in Codex's entry, so the plan holds the file.
  std::string config = sandbox.read("home/.codex/config.toml");
  ASSERT_NE(config.find("enabled = true"), std::string::npos) << config;
  config.replace(config.find("enabled = true"), 14, "enabled = false");
  sandbox.write("home/.codex/config.toml", config);
  service->route("DELETE", kFamiliesCurrent, [&](const DoubleRequest&) {
    std::ofstream(codex, std::ios::app) << "# edited by codex\n";
    return DoubleResponse{204, {}, {}};
  });
  std::map<std::string, std::string> before;
  for (const char* file : {"manifest.json", "active", "envs/legacy/manifest.json", "envs/legacy/oauth.json"}) {
    before[file] = sandbox.read(std::string("state/") + file);
  }

  // A workspace named on the command line forces a new browser sign-in.
  const auto r = login({"--install-clients", "codex", "--workspace", "acme"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(qm::testing::after_sign_in_notice(r.err).starts_with("error: client setup failed: ")) << r.err;
  for (const auto& [file, content] : before) EXPECT_EQ(sandbox.read("state/" + file), content) << file;
  // The owed revocation was retried, and the session of the failed run was
  // given back with its own bearer.
  const auto deletes = service->requests_to("DELETE", kFamiliesCurrent);
  ASSERT_EQ(deletes.size(), 2U);
  EXPECT_NE(deletes[1].bearer(), deletes[0].bearer());
  EXPECT_NE(deletes[1].bearer().value_or(""), session_value("access_token"));
}

TEST_F(E2eLogin, SigtermAfterTheStoreRestoresEverything) {
  const auto before = qm::testing::list_tree(sandbox.root());
  const std::string ready = sandbox.path("ready");
  sandbox.set_env("QM_LOGIN_TEST_SIGNAL_READY_FILE", ready);
  const std::string server = service->mcp_url();
  qm::ProcessSpec spec;
  spec.program = kProgram;
  spec.args = {"login", "--server", server, "--install-clients", "all"};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  const std::optional<pid_t> started = qm::start_process(spec);
  ASSERT_TRUE(started);
  const pid_t pid = *started;
  const bool got_ready =
      qm::testing::wait_until([&] { return sandbox.read("ready") == "ready\n"; }, std::chrono::milliseconds(60000));
  EXPECT_TRUE(got_ready);
  // The session is stored by now.
  EXPECT_TRUE(fs::exists(state("envs/legacy/oauth.json")));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  ::unlink(ready.c_str());
  // What may stay behind: the session lock of the ended process (the next
  // holder takes it over as stale) and the empty state folders.
  auto after = qm::testing::list_tree(sandbox.root());
  std::erase_if(after, [](const auto& item) { return item.first.starts_with("state/.oauth-refresh.lock"); });
  EXPECT_EQ(after["state"], "448 dir");
  EXPECT_EQ(after["state/envs"], "493 dir");
  after.erase("state");
  after.erase("state/envs");
  EXPECT_EQ(after, before);
}

// A sign-in with every tool, stopped by a signal at each step that writes:
// every file of the home and the state directory is as before, byte for
// byte, and what the service issued to the run (the session, the tools'
// credentials) no longer works.
class E2eInterruptedLogin : public LoginFixture {
 protected:
  // Each tool holds the user's own configuration, and Claude Code a skill of
  // the user's.
  E2eInterruptedLogin() {
    sandbox.write("home/.claude.json",
                  "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"github\": {\"type\": \"http\", \"url\": "
                  "\"https://api.githubcopilot.com/mcp/\"}\n  }\n}\n");
    sandbox.write(
        "home/.claude/settings.json",
        "{\n  \"permissions\": {\"allow\": [\"Bash(git status)\"]},\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": "
        "[{\"type\": \"command\", \"command\": \"notify-send done\"}]}]\n  }\n}\n");
    sandbox.write("home/.claude/CLAUDE.md", "# My rules\n\nAlways run the tests.\n");
    sandbox.write("home/.claude/skills/release-notes/SKILL.md", "---\nname: release-notes\n---\nWrite notes.\n");
    sandbox.write("home/.codex/config.toml",
                  "model = \"o4-mini\"  # mine\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\nargs = [\"--port\", "
                  "\"7000\"]\n");
    ::chmod(sandbox.path("home/.codex/config.toml").c_str(), 0600);
    sandbox.write("home/.codex/AGENTS.md", "Use pnpm.\n");
    sandbox.write("home/.grok/config.toml", "[ui]\ntheme = \"light\"\n");
    sandbox.write("home/.config/opencode/opencode.json",
                  "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"anthropic/claude\"\n}\n");
    sandbox.write("home/.hermes/config.yaml",
                  "# my hermes\nmodel: local\nmcp_servers:\n  files:\n    command: files-mcp\n");
    sandbox.write("home/.hermes/.env", "OPENAI_API_KEY=sk-mine\n");
    ::chmod(sandbox.path("home/.hermes/.env").c_str(), 0600);
    sandbox.write("home/.openclaw/openclaw.json", "{\n  \"agents\": {\"defaults\": {\"model\": \"x\"}}\n}\n");
  }

  struct Stopped {
    int status = -1;
    std::vector<std::string> issued;  // the bearers the run held when it was stopped
    std::string family;
  };

  Stopped stop_login_at(std::string_view step, int signal_number, std::vector<std::string> extra = {}) {
    const std::string ready = sandbox.path("ready");
    sandbox.set_env("QM_LOGIN_TEST_SIGNAL_READY_FILE", ready);
    sandbox.set_env("QM_LOGIN_TEST_SIGNAL_STEP", std::string(step));
    qm::ProcessSpec spec;
    spec.program = kProgram;
    spec.args = {"login", "--server", service->mcp_url(), "--install-clients", "all"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stderr_file = sandbox.path("login-stderr");
    Stopped stopped;
    const std::optional<pid_t> started = qm::start_process(spec);
    if (!started) return stopped;
    // A run that ends before its step is not waited for: what it said is the failure's reason.
    bool ended = false;
    const bool got_ready = qm::testing::wait_until(
        [&] {
          if (sandbox.read("ready") == "ready\n") return true;
          ended = ::waitpid(*started, &stopped.status, WNOHANG) == *started;
          return ended;
        },
        std::chrono::milliseconds(60000));
    EXPECT_TRUE(got_ready && !ended) << step << (ended ? " (the run ended first)" : "") << ": "
                                     << sandbox.read("login-stderr");
    stopped.issued.push_back(session_value("access_token"));
    stopped.family = session_value("family_id");
    for (const auto& [key, h] : entry_headers()) {
      if (h.authorization.starts_with("Bearer qmh_")) stopped.issued.push_back(h.authorization.substr(7));
    }
    if (const std::string hermes = hermes_env_token(); !hermes.empty()) stopped.issued.push_back(hermes);
    if (!ended) {
      ::kill(*started, signal_number);
      ::waitpid(*started, &stopped.status, 0);
    }
    ::unlink(ready.c_str());
    ::unlink(sandbox.path("login-stderr").c_str());
    sandbox.set_env("QM_LOGIN_TEST_SIGNAL_READY_FILE", std::nullopt);
    sandbox.set_env("QM_LOGIN_TEST_SIGNAL_STEP", std::nullopt);
    return stopped;
  }

  // The tree without what a stopped run may leave: its session lock (the
  // next holder takes it over), the state folders themselves, the record of
  // the bearers Quillmesh issued (it only grows: a rollback keeps it, for a
  // tool's file another program changed meanwhile may hold one of them) and,
  // when asked, the retained revocation markers of the state directory.
  std::map<std::string, std::string> tree(bool without_markers = false) const {
    auto listed = qm::testing::list_tree(sandbox.root());
    std::erase_if(listed, [&](const auto& item) {
      return item.first == "state" || item.first == "state/envs" ||
             item.first.starts_with("state/.oauth-refresh.lock") || item.first == "state/issued-bearers.json" ||
             (without_markers && item.first.starts_with("state/pending-revoke-"));
    });
    return listed;
  }
};

TEST_F(E2eInterruptedLogin, EverySignalAtEveryStepPutsAllBackAndWithdrawsTheSession) {
  const auto before = tree();
  struct Case {
    const char* step;
    int signal_number;
    int exit_code;
  };
  const Case cases[] = {
      {"stored", SIGTERM, 143},      {"stored", SIGINT, 130},      {"stored", SIGHUP, 129},
      {"clients", SIGTERM, 143},     {"clients", SIGINT, 130},     {"clients", SIGHUP, 129},
      {"provisioned", SIGTERM, 143}, {"provisioned", SIGINT, 130}, {"provisioned", SIGHUP, 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.signal_number));
    const std::size_t grants_before = service->count("POST", "/api/session/harness-grants");
    const Stopped stopped = stop_login_at(c.step, c.signal_number);
    ASSERT_TRUE(WIFEXITED(stopped.status));
    EXPECT_EQ(WEXITSTATUS(stopped.status), c.exit_code);
    // Stopped after the tools got their credentials, the run holds five of
    // them besides its session.
    const std::size_t tools = std::string_view(c.step) == "provisioned" ? 5U : 0U;
    EXPECT_EQ(stopped.issued.size(), 1U + tools);
    EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), grants_before + tools);
    for (const std::string& token : stopped.issued) {
      EXPECT_FALSE(service->is_valid_bearer(token)) << token;
      // Each tool's bearer stays known as Quillmesh's after the rollback.
      if (token.starts_with("qmh_")) {
        EXPECT_TRUE(issued_bearer_fingerprints().contains(issued_bearer_fingerprint(token))) << token;
      }
    }
    EXPECT_EQ(tree(), before);
  }
}

// A signal while the workspaces are discovered, before anything is written:
// nothing changes, and the session just issued is given back.
TEST_F(E2eInterruptedLogin, SignalBeforeTheStoreGivesTheNewSessionBack) {
  const auto before = tree();
  std::mutex mutex;
  std::string bearer;
  std::atomic<bool> asked{false};
  std::atomic<bool> signalled{false};
  // The answer is held until the signal is sent, so that it comes while the
  // command waits for it however slowly this machine runs.
  service->add_tool("quillmesh_get_workspace_info", [&](const json::Value&, const DoubleRequest& request) {
    {
      std::lock_guard lock(mutex);
      bearer = request.bearer().value_or("");
    }
    asked = true;
    (void)qm::testing::wait_until([&] { return signalled.load(); });
    return qm::testing::ToolResult::text(kWorkspaces);
  });
  qm::ProcessSpec spec;
  spec.program = kProgram;
  spec.args = {"login", "--server", service->mcp_url(), "--install-clients", "all"};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  const std::optional<pid_t> started = qm::start_process(spec);
  ASSERT_TRUE(started);
  ASSERT_TRUE(qm::testing::wait_until([&] { return asked.load(); }, std::chrono::milliseconds(60000)));
  ::kill(*started, SIGHUP);
  signalled = true;
  int status = 0;
  ::waitpid(*started, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 129);
  EXPECT_EQ(tree(), before);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(bearer.starts_with("qma_")) << bearer;
  EXPECT_FALSE(service->is_valid_bearer(bearer));
}

// Stopped while replacing an earlier sign-in: the earlier session comes back
// and still works, so its family is retired only by a run that completes.
TEST_F(E2eInterruptedLogin, ReplacedSessionComesBackWorking) {
  ASSERT_EQ(login({}).exit_code, 0);
  const std::string previous = session_value("access_token");
  const auto before = tree();
  // A workspace named on the command line forces a new browser sign-in.
  const Stopped stopped = stop_login_at("provisioned", SIGTERM, {"--workspace", "beta"});
  ASSERT_TRUE(WIFEXITED(stopped.status));
  EXPECT_EQ(WEXITSTATUS(stopped.status), 143);
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(session_value("access_token"), previous);
  EXPECT_TRUE(service->is_valid_bearer(previous));
  for (const std::string& token : stopped.issued) {
    if (token != previous) {
      EXPECT_FALSE(service->is_valid_bearer(token)) << token;
    }
  }
  // A completed run retires it.
  ASSERT_EQ(login({"--workspace", "beta"}).exit_code, 0);
  EXPECT_FALSE(service->is_valid_bearer(previous));
}

// The sign-in that only connects tools with the session still valid is one
// transaction as well; the session it did not obtain stays.
TEST_F(E2eInterruptedLogin, InstallOnlyRunStoppedPutsTheToolsBack) {
  ASSERT_EQ(login({}).exit_code, 0);
  const std::string session = session_value("access_token");
  const auto before = tree();
  const Stopped stopped = stop_login_at("clients", SIGINT);
  ASSERT_TRUE(WIFEXITED(stopped.status));
  EXPECT_EQ(WEXITSTATUS(stopped.status), 130);
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(service->is_valid_bearer(session));
}

// When the service cannot take the session back, the run leaves it owed in a
// marker that `auth reconcile` later settles.
TEST_F(E2eInterruptedLogin, SessionTheServiceCannotTakeBackIsOwedUntilReconciled) {
  const auto before = tree();
  service->set_fault("DELETE", kFamiliesCurrent, qm::testing::Fault{.status = 503});
  const Stopped stopped = stop_login_at("clients", SIGTERM);
  ASSERT_TRUE(WIFEXITED(stopped.status));
  EXPECT_EQ(WEXITSTATUS(stopped.status), 143);
  EXPECT_EQ(tree(true), before);
  const std::string marker = "state/pending-revoke-" + stopped.family + ".json";
  ASSERT_TRUE(fs::exists(sandbox.path(marker)));
  EXPECT_EQ(fs::status(sandbox.path(marker)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(service->is_valid_bearer(stopped.issued.front()));

  service->clear_faults();
  const auto reconciled = cli({"auth", "reconcile"});
  EXPECT_EQ(reconciled.exit_code, 0) << reconciled.err;
  EXPECT_EQ(reconciled.out, "revoked: " + stopped.family + "\n");
  EXPECT_FALSE(fs::exists(sandbox.path(marker)));
  EXPECT_FALSE(service->is_valid_bearer(stopped.issued.front()));
  EXPECT_EQ(tree(), before);
}

// Switching away and back, as the real program: the way back needs no
// --force for the URLs the program wrote, and the tools get credentials of
// the environment they point at again (or the user is told what gives them).
class E2eSwitchBack : public LoginFixture {
 protected:
  std::vector<std::string> tool_bearers() {
    std::vector<std::string> tokens;
    for (const auto& [key, h] : entry_headers()) {
      if (h.authorization.starts_with("Bearer qmh_")) tokens.push_back(h.authorization.substr(7));
    }
    if (const std::string hermes = hermes_env_token(); !hermes.empty()) tokens.push_back(hermes);
    return tokens;
  }
};

TEST_F(E2eSwitchBack, TheToolsGetTheirCredentialsBackWithoutForce) {
  ASSERT_EQ(login().exit_code, 0);
  ASSERT_EQ(tool_bearers().size(), 5U);
  auto team = qm::testing::start_double_with_workspaces();
  sandbox.write("state/environments.json",
                nlohmann::json{{"environments", {{"team", {{"mcpUrl", team->mcp_url()}}}}}}.dump());

  auto away = cli({"env", "use", "team"});
  ASSERT_EQ(away.exit_code, 0) << away.err;
  EXPECT_NE(away.out.find("no saved OAuth session for 'team' \u2014 run 'quillmesh login' before using authenticated "
                          "CLI features.\n  the coding tools get their credentials for 'team' when you sign in.\n"),
            std::string::npos)
      << away.out;
  // No credential of one environment reaches another.
  EXPECT_TRUE(tool_bearers().empty());
  const auto at_team = nlohmann::json::parse(sandbox.read("home/.claude.json"));
  EXPECT_EQ(at_team["mcpServers"]["quill-mesh"]["url"], team->mcp_url());
  // What the line says gives the tools credentials of the team's service.
  const auto signed_in = cli({"login"});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  const std::vector<std::string> team_bearers = tool_bearers();
  EXPECT_EQ(team_bearers.size(), 5U);
  for (const std::string& token : team_bearers) EXPECT_TRUE(team->is_valid_bearer(token)) << token;

  // The service cannot issue credentials just now: the user is told what
  // gives them back.
  service->set_fault("POST", "/api/session/harness-grants", qm::testing::Fault{.status = 503});
  auto back = cli({"env", "use", "legacy"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.err.find("  warn the coding tools have no credential for 'legacy' yet; run 'quillmesh login "
                          "--install-clients claude,codex,grok,opencode,hermes,openclaw' to give them one.\n"),
            std::string::npos)
      << back.err;
  EXPECT_TRUE(tool_bearers().empty());

  service->clear_faults();
  ASSERT_EQ(cli({"env", "use", "team"}).exit_code, 0);
  back = cli({"env", "use", "legacy"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.err.find("refusing"), std::string::npos) << back.err;
  EXPECT_NE(back.out.find("  ok Codex: signed in (expires "), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("  ok   'legacy' profile active.\n"), std::string::npos) << back.out;
  const std::vector<std::string> restored = tool_bearers();
  EXPECT_EQ(restored.size(), 5U);
  for (const std::string& token : restored) EXPECT_TRUE(service->is_valid_bearer(token)) << token;
  for (const auto& [key, h] : entry_headers()) EXPECT_EQ(h.workspace, "acme") << key;
  const auto home = nlohmann::json::parse(sandbox.read("home/.claude.json"));
  EXPECT_EQ(home["mcpServers"]["quill-mesh"]["url"], service->mcp_url());

  // Choosing the environment that is active already says so and asks the
  // service for nothing.
  const std::size_t grants = service->count("POST", "/api/session/harness-grants");
  const auto again = cli({"env", "use", "legacy"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("  ok   'legacy' profile is already active.\n"), std::string::npos) << again.out;
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), grants);
  EXPECT_EQ(tool_bearers(), restored);
}

// A tool entry the user pointed at a server of their own is still guarded.
TEST_F(E2eSwitchBack, AHandConfiguredUrlStillNeedsForce) {
  ASSERT_EQ(login({"--install-clients", "codex"}).exit_code, 0);
  std::string config = sandbox.read("home/.codex/config.toml");
  const auto at = config.find(service->mcp_url());
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, service->mcp_url().size(), "https://self.example/mcp");
  sandbox.write("home/.codex/config.toml", config);
  const auto refused = cli({"env", "use", "legacy"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err,
            "error: refusing to replace custom MCP URL (https://self.example/mcp); re-run with --force to confirm.\n");
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), config);
}

// An older installation kept its wake ledger in the state directory; after a
// normal sign-in the ledger moves to the signed-in workspace's folder and the
// audit lists it.
TEST_F(E2eLogin, OlderWakeLedgerIsListedAfterASignIn) {
  ASSERT_EQ(login({}).exit_code, 0);
  const std::string ledger = R"({"schema":1,"records":[]})";
  sandbox.write("state/wake-runs.json", ledger);
  const auto r = cli({"agent", "wake", "runs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string moved = state("workspaces/legacy--ws_1/wake-runs.json");
  EXPECT_TRUE(r.out.starts_with("Wake audit: " + moved + "\n")) << r.out;
  EXPECT_EQ(sandbox.read("state/workspaces/legacy--ws_1/wake-runs.json"), ledger);
  EXPECT_EQ(sandbox.read("state/wake-runs.json.migrated"), ledger);
}

// Run from a build tree there is no installation to remove: the refusal
// names the commands that disconnect the tools and sign out, and they do.
TEST_F(E2eLogin, UninstallWithoutAnInstallationNamesTheWayOut) {
  ASSERT_EQ(login({"--install-clients", "codex"}).exit_code, 0);
  const auto refused = cli({"uninstall"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("run 'quillmesh setup apply --clients none' while signed in, then 'quillmesh logout'"),
            std::string::npos)
      << refused.err;
  const auto removed = cli({"setup", "apply", "--clients", "none"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  const auto codex = qm::testing::read_with_independent_parser("toml", sandbox.home() + "/.codex/config.toml");
  EXPECT_FALSE(codex.contains("mcp_servers") && codex["mcp_servers"].contains("quill-mesh")) << codex.dump();
  EXPECT_EQ(cli({"logout"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(state("envs/legacy/oauth.json")));
}

TEST_F(E2eLogin, RejectedTokenWritesNothing) {
  const auto before = qm::testing::list_tree(sandbox.root());
  const auto r = cli({"login", "--server", service->mcp_url(), "--token-env", "QM_DEMO_TOKEN"},
                     {{"QM_DEMO_TOKEN", "qma_not-a-real-token"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: the token is not valid for the Quillmesh bridge\n");
  EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
}

TEST_F(E2eLogin, NotFoundOnTheFirstGrantStopsFurtherRequests) {
  service->set_fault("POST", "/api/session/harness-grants",
                     qm::testing::Fault{.status = 404, .body = "<html>not found</html>", .content_type = "text/html"});
  const auto r = login();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 1U);
  EXPECT_EQ(qm::testing::after_sign_in_notice(r.err), "warning: server does not issue harness credentials yet\n");
  // The workspace header is still written; no tool received a bearer.
  for (const auto& [key, h] : entry_headers()) {
    EXPECT_EQ(h.workspace, "acme") << key;
    EXPECT_EQ(h.authorization, "") << key;
  }
  EXPECT_EQ(r.out.find("Restart or reconnect"), std::string::npos);
}

// Without a browser (SSH, no desktop) the URL reaches standard error while
// the listener waits, and finishing the sign-in from it completes the login.
TEST_F(E2eLogin, WithoutABrowserTheUrlIsShownAtOnceAndTheWaitGoesOn) {
  sandbox.set_env("BROWSER", std::string("/nonexistent"));
  const std::string err_file = sandbox.path("login.err");
  qm::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec \"$0\" login --server \"$1\" --install-clients claude 2>\"$2\"", kProgram,
               service->mcp_url(), err_file};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.stdout_file = sandbox.path("login.out");
  const std::optional<pid_t> started = qm::start_process(spec);
  ASSERT_TRUE(started);
  const std::string prefix = "Open this URL to sign in: ";
  std::string url;
  const bool shown = qm::testing::wait_until(
      [&] {
        const std::string err = sandbox.read("login.err");
        const auto at = err.find(prefix);
        const auto end = at == std::string::npos ? at : err.find('\n', at);
        if (end == std::string::npos) return false;
        url = err.substr(at + prefix.size(), end - at - prefix.size());
        return true;
      },
      std::chrono::milliseconds(60000));
  if (shown) {
    const auto followed = qm::testing::run({.argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-L", url}});
    EXPECT_EQ(followed.exit_code, 0) << followed.err;
  }
  int status = 0;
  const bool ended = qm::testing::wait_until([&] { return ::waitpid(*started, &status, WNOHANG) == *started; },
                                             std::chrono::milliseconds(60000));
  if (!ended) {
    ::kill(*started, SIGKILL);
    ::waitpid(*started, &status, 0);
  }
  ASSERT_TRUE(shown) << "no sign-in URL on standard error: " << sandbox.read("login.err");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << sandbox.read("login.err");
  EXPECT_TRUE(url.starts_with(service->base_url() + "/authorize?")) << url;
  // Shown before the wait, the URL is not repeated once the sign-in is done.
  EXPECT_EQ(sandbox.read("login.out").find(url), std::string::npos);
  EXPECT_TRUE(fs::exists(state("envs/legacy/oauth.json")));
}

// A refused server URL names the rule that refused it.
TEST_F(E2eLogin, RefusedServerUrlSaysWhy) {
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"http://intranet.local/mcp", "Plain http is accepted only for loopback hosts"},
      {"ftp://intranet.local/mcp", "The server URL must start with https://"},
      {"https://intranet.local/api", "The server URL's path must be empty"},
  };
  for (const auto& c : cases) {
    const auto before = qm::testing::list_tree(sandbox.root());
    const auto r = cli({"login", "--server", c.url});
    EXPECT_EQ(r.exit_code, 2) << c.url;
    EXPECT_TRUE(r.err.starts_with("error: invalid Quillmesh MCP URL: " + c.url)) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
  }
}

TEST_F(E2eLogin, ValidSessionInstallsClientsWithoutTheBrowser) {
  ASSERT_EQ(login({}).exit_code, 0);
  const std::size_t registrations = service->count("POST", "/register");
  const auto r = login({"--install-clients", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service->count("POST", "/register"), registrations);
  EXPECT_NE(r.out.find("Workspace selector: acme. Applied to matching entries.\n"
                       "Restart the affected client sessions to use the saved workspace selection.\n"
                       "  ok Codex: signed in (expires "),
            std::string::npos)
      << r.out;
  const auto headers = entry_headers();
  EXPECT_EQ(headers.at("codex").workspace, "acme");
  ASSERT_TRUE(headers.at("codex").authorization.starts_with("Bearer qmh_"));
  EXPECT_TRUE(service->is_valid_bearer(headers.at("codex").authorization.substr(7)));
}

TEST_F(E2eLogin, TokenVariableIsRegisteredAndLogoutOnlyHints) {
  const std::string token = service->issue_session().access_token;
  const auto r = cli({"login", "--server", service->mcp_url(), "--token-env", "QM_CI_TOKEN"}, {{"QM_CI_TOKEN", token}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Registered token environment variable 'QM_CI_TOKEN'.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(state("envs/legacy/oauth.json")));
  const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
  EXPECT_EQ(manifest.value("auth", ""), "token-env:QM_CI_TOKEN");
  const auto out = cli({"logout"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "signed in with token environment variable 'QM_CI_TOKEN'; run 'unset QM_CI_TOKEN' to clear it\n");
}

class E2eProvisioning : public LoginFixture {};

TEST_F(E2eProvisioning, ReplacedFamilyIsRetiredAndFailedLiveChecksStillRecord) {
  ASSERT_EQ(login().exit_code, 0);
  const std::string old_family = session_value("family_id");
  const std::string old_session = sandbox.read("state/envs/legacy/oauth.json");
  service->set_fault("DELETE", "/api/session/grant-families/" + old_family, qm::testing::Fault{.status = 503});
  // The workspace tool refuses every harness credential.
  service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const DoubleRequest& request) {
    if (request.bearer().value_or("").starts_with("qmh_")) return qm::testing::ToolResult::error("forbidden");
    return qm::testing::ToolResult::text(kWorkspaces);
  });

  const auto r = login({"--workspace", "beta"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(session_value("family_id"), old_family);
  const std::string expected_status =
      "  warn Claude Code: misconfigured; the live MCP check failed\n"
      "  warn Codex: misconfigured; the live MCP check failed\n"
      "  warn Grok: misconfigured; the live MCP check failed\n"
      "  warn Hermes: misconfigured; the live MCP check failed\n"
      "  warn opencode: misconfigured; the live MCP check failed\n"
      "Restart or reconnect running agent sessions before continuing.\n";
  EXPECT_NE(r.out.find(expected_status), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: Codex is misconfigured because its live MCP check failed\n"), std::string::npos);
  EXPECT_NE(r.err.find("warning: could not revoke the previous sign-in's credentials at the service; they are "
                       "revoked on a later sign-in or by 'quillmesh auth reconcile'\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(old_family), std::string::npos) << "no internal id in what the user reads";
  EXPECT_EQ(sandbox.read("state/envs/legacy/pending-revoke-" + old_family + ".json"), old_session);
  const auto recorded = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
  EXPECT_EQ(recorded["harness_grants"].size(), 5U);
  for (const auto& [key, h] : entry_headers()) EXPECT_EQ(h.workspace, "beta") << key;
}

// The service revoked the session itself; the next sign-in's request to
// revoke that family is answered "no such family", which means it is done:
// no retry marker, no warning, nothing left pending.
TEST_F(E2eProvisioning, FamilyTheServiceRevokedAlreadyLeavesNothingPending) {
  ASSERT_EQ(login().exit_code, 0);
  const std::string old_family = session_value("family_id");
  service->revoke_family(old_family);
  const auto r = login({"--workspace", "acme"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto asked = service->requests_to("DELETE", "/api/session/grant-families/" + old_family);
  EXPECT_EQ(asked.size(), 1U);
  EXPECT_EQ(qm::testing::after_sign_in_notice(r.err), "") << r.err;
  EXPECT_FALSE(fs::exists(state("envs/legacy/pending-revoke-" + old_family + ".json")));
  const auto reconciled = cli({"auth", "reconcile"});
  EXPECT_EQ(reconciled.out, "No family revocations are pending.\n");
  const auto status = cli({"setup", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["authentication"]["revocation"], "none") << status.out;
}

TEST_F(E2eProvisioning, GrantOfAnotherFamilyIsDiscarded) {
  service->route("POST", "/api/session/harness-grants", [](const DoubleRequest&) {
    return DoubleResponse::json(201, json::Object{{"parentGrantId", "fam_other"},
                                                  {"grantId", "grant_x"},
                                                  {"harness", "codex"},
                                                  {"accessToken", "qmh_foreign"},
                                                  {"expiresAt", "2030-01-01T00:00:00Z"}});
  });
  const auto r = login({"--install-clients", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(qm::testing::after_sign_in_notice(r.err), "warning: the harness credential response for " + sandbox.home() +
                                                          "/.codex/config.toml named a different grant family\n");
  EXPECT_EQ(entry_headers()["codex"].authorization, "");
  const auto recorded = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
  EXPECT_TRUE(!recorded.contains("harness_grants") || recorded["harness_grants"].empty());
}

class E2eLogout : public LoginFixture {};

TEST_F(E2eLogout, RevocationOutcomes) {
  struct Case {
    const char* name;
    std::optional<qm::testing::Fault> fault;
    std::string out;
    std::string err;
    bool marker;
  };
  const Case cases[] = {
      {"revoked", std::nullopt, "signed out (legacy)\n", "", false},
      {"not supported", qm::testing::Fault{.status = 404, .body = "nope", .content_type = "text/plain"},
       "signed out (legacy)\n",
       "warning: the server does not support grant-family revocation; removed the local session only\n", false},
      {"unavailable", qm::testing::Fault{.status = 503},
       "signed out (legacy); family revocation pending — retried automatically\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    ASSERT_EQ(login({}).exit_code, 0);
    const std::string session = sandbox.read("state/envs/legacy/oauth.json");
    const std::string family = session_value("family_id");
    if (c.fault) service->set_fault("DELETE", kFamiliesCurrent, *c.fault);
    const std::size_t deletes = service->count("DELETE", kFamiliesCurrent);
    const auto r = cli({"logout"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Asked even though the session handed out no harness credentials.
    EXPECT_EQ(service->count("DELETE", kFamiliesCurrent), deletes + 1);
    EXPECT_FALSE(fs::exists(state("envs/legacy/oauth.json")));
    const std::string marker = "state/envs/legacy/pending-revoke-" + family + ".json";
    EXPECT_EQ(fs::exists(sandbox.path(marker)), c.marker);
    if (c.marker) {
      EXPECT_EQ(sandbox.read(marker), session);
    }
  }
}

TEST_F(E2eLogout, OwedRevocationWithAnInvalidFamilyKeepsTheSession) {
  ASSERT_EQ(login({}).exit_code, 0);
  auto session = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
  session["family_id"] = std::string(129, 'f');
  sandbox.write("state/envs/legacy/oauth.json", session.dump());
  const std::string kept = sandbox.read("state/envs/legacy/oauth.json");
  service->set_fault("DELETE", kFamiliesCurrent, qm::testing::Fault{.status = 503});
  const auto r = cli({"logout"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "warning: could not save the pending revoke marker: invalid family ID; the active environment session was "
            "kept so a later 'quillmesh logout' can retry\n");
  EXPECT_EQ(sandbox.read("state/envs/legacy/oauth.json"), kept);
}

TEST_F(E2eLogout, NewerSignInIsLeftInPlace) {
  ASSERT_EQ(login().exit_code, 0);
  const std::string path = state("envs/legacy/oauth.json");
  std::string replaced;
  // Another sign-in rewrites the session while the revocation is answered.
  service->route("DELETE", kFamiliesCurrent, [&](const DoubleRequest&) {
    auto session = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
    session["family_id"] = "fam_newer";
    session["access_token"] = "qma_newer";
    replaced = session.dump();
    std::ofstream(path, std::ios::trunc) << replaced;
    return DoubleResponse{503, {}, "{}"};
  });
  const auto r = cli({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a newer sign-in replaced the session; left it in place\n");
  EXPECT_EQ(sandbox.read("state/envs/legacy/oauth.json"), replaced);
}

// A sign-in killed after it wrote a tool's new bearer and before it recorded
// the grant (at every point of its run): the session does not record the
// bearer, but the record of issued bearers does, since it took the bearer
// before any file did, and logout takes it. No tool keeps a bearer, and the
// service holds no live grant once the revocation is sent.
TEST_F(E2eLogout, ABearerACutOffSignInLeftUnrecordedGoesToo) {
  bool unrecorded_seen = false;
  for (int renames = 1;; ++renames) {
    SCOPED_TRACE(renames);
    ASSERT_LT(renames, 60) << "the sign-in never ran to its end";
    ASSERT_EQ(login({"--install-clients", "opencode"}).exit_code, 0);
    const auto killed = cli({"login", "--server", service->mcp_url(), "--install-clients", "claude,opencode,hermes"},
                            {{"QM_FS_TEST_KILL_AFTER_RENAMES", std::to_string(renames)}});
    // What the kill left: a tool whose bearer the session does not record.
    const auto recorded = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"), nullptr, false);
    for (const auto& [tool, headers] : entry_headers()) {
      if (headers.authorization.empty() || headers.authorization.find("${") != std::string::npos) continue;
      const std::string print = sha256_hex(headers.authorization.substr(7)).substr(0, 16);
      bool found = false;
      if (recorded.is_object() && recorded.contains("harness_grants")) {
        for (const auto& [key, grant] : recorded["harness_grants"].items())
          found = found || grant.value("token_fingerprint", "") == print;
      }
      unrecorded_seen = unrecorded_seen || !found;
      if (!found)
        EXPECT_TRUE(issued_bearer_fingerprints().contains(print)) << tool << " holds a bearer nothing records";
    }
    const auto out = cli({"logout"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    for (const auto& [tool, headers] : entry_headers()) EXPECT_EQ(headers.authorization, "") << tool;
    EXPECT_EQ(hermes_env_token(), "");
    (void)cli({"auth", "reconcile"});
    EXPECT_EQ(service->live_harness_grants(), std::vector<std::string>{});
    if (killed.exit_code == 0) break;
  }
  EXPECT_TRUE(unrecorded_seen) << "no kill left a bearer the session did not record";
}

// The user's own token in a `quill-mesh` entry at the signed-in server is
// never stripped, nor any other byte of theirs, while the tools Quillmesh
// signed in lose their bearers.
TEST_F(E2eLogout, TheUsersOwnTokenStays) {
  const std::string users_own = R"({"theme": "dark", "mcpServers": {"quill-mesh": {"type": "http", "url": ")" +
                                service->mcp_url() +
                                R"(", "headers": {"Authorization": "Bearer my-own-token", "X-Team": "mine"}}}})"
                                "\n";
  sandbox.write("home/.claude.json", users_own);
  ASSERT_EQ(login({"--install-clients", "claude,opencode"}).exit_code, 0);
  ASSERT_EQ(sandbox.read("home/.claude.json"), users_own) << "the sign-in keeps it";
  ASSERT_NE(entry_headers()["opencode"].authorization, "");
  const auto out = cli({"logout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(sandbox.read("home/.claude.json"), users_own);
  EXPECT_EQ(entry_headers()["opencode"].authorization, "");
  EXPECT_FALSE(fs::exists(state("issued-bearers.json"))) << "no file holds a bearer Quillmesh issued";
}

TEST_F(E2eLogout, ExtraWordsAndTokenVariables) {
  const auto extra = cli({"logout", "now"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "error: unexpected argument for logout: now\n");
  EXPECT_EQ(cli({"logout"}).out, "not signed in\n");
  sandbox.write("state/active", "legacy\n");
  sandbox.write("state/envs/legacy/manifest.json", R"({"url": "http://127.0.0.1:9/mcp", "auth": "token-env: QT "})");
  const auto token = cli({"logout"});
  EXPECT_EQ(token.exit_code, 0);
  EXPECT_EQ(token.out, "signed in with token environment variable 'QT'; run 'unset QT' to clear it\n");
}

}  // namespace
}  // namespace qm

namespace qm::cli {
namespace {

TEST(LoginOptionsParse, RefusalsInTheirOrder) {
  struct Case {
    std::vector<std::string_view> args;
    std::string err;  // empty: accepted
  };
  const std::string long_slug(128, 'a');
  const std::string too_long = long_slug + "a";
  const Case cases[] = {
      {{"now"}, "error: unknown flag for login: now\n"},
      {{"--server"}, "error: --server needs a value\n"},
      {{"--workspace", "a", "--token-env"}, "error: --token-env needs a value\n"},
      {{"--server=http://x/mcp", "--staging"}, "error: --staging cannot be used with --server\n"},
      {{"--staging", "--server", ""}, "error: --staging cannot be used with --server\n"},
      {{"--workspace=a", "--token-env=T"}, "error: --workspace cannot be used with --token-env\n"},
      {{"--workspace", too_long}, "error: invalid --workspace slug or id: " + too_long + "\n"},
      {{"--workspace", "a/b"}, "error: invalid --workspace slug or id: a/b\n"},
      {{"--workspace", long_slug}, ""},
      {{"--token-env", "1TOKEN"}, "error: invalid --token-env variable name: 1TOKEN\n"},
      {{"--token-env", "_TOKEN_1"}, ""},
      {{"--install-clients", "claude,vim"},
       "error: unknown client 'vim' (use claude,codex,grok,opencode,hermes,openclaw)\n"},
      {{"--install-clients=all", "--server=http://x/mcp", "--workspace", "x", "--workspace", "y.z"}, ""},
      // An unset shell variable, or only commas: no list, never "remove every tool".
      {{"--install-clients", ""},
       "error: --install-clients needs a tool list; 'quillmesh setup apply --clients none' removes every tool\n"},
      {{"--install-clients=,"},
       "error: --install-clients needs a tool list; 'quillmesh setup apply --clients none' removes every tool\n"},
      // An unset shell variable is no server.
      {{"--server="}, "error: --server needs a URL; leave it out to sign in again to the saved server\n"},
      {{"--server", "", "--workspace", "x"},
       "error: --server needs a URL; leave it out to sign in again to the saved server\n"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_login_options(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().stderr_text);
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.err;
    EXPECT_EQ(parsed.error().exit_code, 2);
    EXPECT_EQ(parsed.error().stdout_text, "");
    EXPECT_EQ(parsed.error().stderr_text, c.err);
  }
  const auto repeated = parse_login_options({"--workspace", "x", "--workspace=y"});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->workspace, "y");
}

}  // namespace
}  // namespace qm::cli
