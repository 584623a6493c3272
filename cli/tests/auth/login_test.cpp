// The login and logout commands run as the built program against the service
// double on loopback, in a sandbox home with all six coding tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "cli/commands/auth/login.hpp"
#include "cli/tests/signin_fixture.hpp"
#include "core/base/process/process.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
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

  qm::testing::RunResult cli(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    qm::testing::RunSpec request;
    request.argv = {kProgram};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = std::move(env);
    request.deadline = std::chrono::milliseconds(120000);
    return qm::testing::run(request);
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
  EXPECT_NE(
      r.err.find("warning: could not revoke the previous grant family " + old_family + "; a retry marker was saved\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(sandbox.read("state/envs/legacy/pending-revoke-" + old_family + ".json"), old_session);
  const auto recorded = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"));
  EXPECT_EQ(recorded["harness_grants"].size(), 5U);
  for (const auto& [key, h] : entry_headers()) EXPECT_EQ(h.workspace, "beta") << key;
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

TEST_F(E2eLogout, ExtraWordsAndTokenVariables) {
  const auto extra = cli({"logout", "now"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "error: unknown flag for logout: now\n");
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
      {{"--install-clients=all", "--server=", "--workspace", "x", "--workspace", "y.z"}, ""},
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
