// The built program signed in with all six coding tools connected, then
// `uninstall --purge` from its managed root: the home keeps nothing the
// toolkit wrote and no credential of the sign-in, and the command says so
// with success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/tests/live_run.hpp"
#include "cli/tests/signin_fixture.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class E2eUninstallPurge : public qm::testing::SandboxTest {
 protected:
  E2eUninstallPurge() {
    qm::testing::use_default_tool_homes(sandbox);
    for (const char* name : {"QM_DRY_RUN", "QM_UNINSTALL_OWNER_PID", "QM_UNINSTALL_TRANSACTION_ID", "APPIMAGE",
                             "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      sandbox.set_env(name, std::nullopt);
    }
    fs::create_directories(sandbox.path("tmp"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
    for (const char* name : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
      const std::string path = sandbox.write(std::string("tools/") + name, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    sandbox.set_env("PATH", sandbox.path("tools") + ":" + sandbox.path("bin") + ":/usr/bin:/bin");
    program = sandbox.state_dir() + "/cli/bin/quillmesh";
    fs::create_directories(fs::path(program).parent_path());
    std::error_code linked;
    fs::create_hard_link(QM_CLI_PROGRAM, program, linked);
    if (linked) fs::copy_file(QM_CLI_PROGRAM, program);
  }

  qm::testing::RunResult cli(std::vector<std::string> args) {
    qm::testing::RunSpec request;
    request.argv = {program};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.deadline = std::chrono::milliseconds(120000);
    return qm::testing::run(request);
  }

  // Every file and link under the home, relative to it.
  std::set<std::string> home_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.home())) {
      if (e.is_symlink() || e.is_regular_file()) out.insert(fs::relative(e.path(), sandbox.home()).string());
    }
    return out;
  }

  // Every folder under the home, relative to it (links not followed).
  std::set<std::string> home_dirs() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.home())) {
      if (e.is_directory() && !e.is_symlink()) out.insert(fs::relative(e.path(), sandbox.home()).string());
    }
    return out;
  }

  // What a sign-in with Claude Code and Codex connected left: the
  // environment's name, its session's tokens and the tools' credentials.
  struct SignedIn {
    std::string environment;
    std::string session_path;
    std::string access_token;
    std::string refresh_token;
    std::vector<std::string> tool_credentials;
  };

  SignedIn sign_in_with_claude_and_codex() {
    SignedIn signed_in;
    const auto login = cli({"login", "--server", service->mcp_url(), "--install-clients", "claude,codex"});
    EXPECT_EQ(login.exit_code, 0) << login.err << login.out;
    const std::string active = sandbox.read("state/active");
    signed_in.environment = active.substr(0, active.find('\n'));
    signed_in.session_path = sandbox.state_dir() + "/envs/" + signed_in.environment + "/oauth.json";
    const auto session = qm::testing::read_with_independent_parser("json", signed_in.session_path);
    signed_in.access_token = session.value("access_token", "");
    signed_in.refresh_token = session.value("refresh_token", "");
    signed_in.tool_credentials = service->live_harness_grants();
    EXPECT_EQ(signed_in.tool_credentials.size(), 2U);
    EXPECT_TRUE(service->is_valid_bearer(signed_in.access_token));
    return signed_in;
  }

  // The files of the sandbox (but the programs and TMPDIR) that hold any of `secrets`.
  std::vector<std::string> files_holding(const std::vector<std::string>& secrets) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.root())) {
      if (!e.is_regular_file() || e.path().string().starts_with(sandbox.path("tmp"))) continue;
      const std::string path = e.path().string();
      if (path == program || path.find("/tools/") != std::string::npos) continue;
      const std::string text = read_file(path).value_or(std::string());
      for (const auto& secret : secrets) {
        if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(path);
      }
    }
    return found;
  }

  std::size_t revocation_requests() const {
    std::size_t n = 0;
    for (const auto& request : service->requests()) n += request.method == "DELETE";
    return n;
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
  std::string program;
};

TEST_F(E2eUninstallPurge, APurgeLeavesNoFileOfOursAndNoCredential) {
  ASSERT_TRUE(service);
  // The user's own files, which must come through untouched.
  sandbox.write("home/.hermes/.env", "OPENAI_API_KEY=sk-user\n");
  sandbox.write("home/.codex/AGENTS.md", "# my codex notes\n");
  // The XDG base folders a desktop user has.
  fs::create_directories(sandbox.home() + "/.local/share");
  fs::create_directories(sandbox.home() + "/.cache");
  const std::set<std::string> before = home_files();
  const std::set<std::string> dirs_before = home_dirs();

  const auto login = cli({"login", "--server", service->mcp_url(), "--install-clients", "all"});
  ASSERT_EQ(login.exit_code, 0) << login.err << login.out;
  const auto claude = qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json");
  const std::string bearer = claude["mcpServers"]["quill-mesh"]["headers"].value("Authorization", "");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  const std::string env = sandbox.read("home/.hermes/.env");
  ASSERT_NE(env.find("MCP_QUILL_MESH_API_KEY="), std::string::npos) << env;
  const std::size_t at = env.find("MCP_QUILL_MESH_API_KEY=") + 23;
  const std::string hermes_key = env.substr(at, env.find('\n', at) - at);
  ASSERT_FALSE(hermes_key.empty());

  // What a started tray keeps of its own: the window's state, and the web
  // engine's storage and cache under the program's name.
  for (const char* data :
       {"home/.local/share/com.quillmesh.tray/attention-state.json",
        "home/.local/share/com.quillmesh.tray/first-run-complete.json",
        "home/.local/share/quillmesh-tray/localstorage/app.sqlite3", "home/.cache/quillmesh-tray/WebKitCache/salt"}) {
    sandbox.write(data, "{}");
  }
  const auto dry = cli({"uninstall", "--purge", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  for (const std::string dir :
       {"/.local/share/com.quillmesh.tray", "/.local/share/quillmesh-tray", "/.cache/quillmesh-tray"}) {
    EXPECT_NE(dry.out.find("remove the tray's application data: " + sandbox.home() + dir + "\n"), std::string::npos)
        << dry.out;
  }
  ASSERT_FALSE(service->live_harness_grants().empty());
  const auto purge = cli({"uninstall", "--purge"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  EXPECT_TRUE(purge.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << purge.out;
  EXPECT_EQ(purge.err.find("error:"), std::string::npos) << purge.err;
  // The service no longer takes any credential the sign-in issued.
  EXPECT_TRUE(service->live_harness_grants().empty());
  EXPECT_FALSE(service->is_valid_bearer(bearer.substr(7)));
  EXPECT_FALSE(service->is_valid_bearer(hermes_key));

  // What is left in the home is what the user had before, byte for byte.
  EXPECT_EQ(home_files(), before);
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "OPENAI_API_KEY=sk-user\n");
  EXPECT_EQ(sandbox.read("home/.codex/AGENTS.md"), "# my codex notes\n");
  // No credential of the sign-in stays anywhere in the sandbox.
  for (const auto& e : fs::recursive_directory_iterator(sandbox.root())) {
    if (!e.is_regular_file() || e.path().string().starts_with(sandbox.path("tmp"))) continue;
    const std::string path = e.path().string();
    if (path == program || path.find("/tools/") != std::string::npos) continue;
    std::string text;
    if (auto bytes = read_file(path)) text = *bytes;
    EXPECT_EQ(text.find(bearer.substr(7)), std::string::npos) << path;
    EXPECT_EQ(text.find(hermes_key), std::string::npos) << path;
  }
  // The state directory goes whole; so do the folders that held only skills.
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
  for (const char* dir : {".claude/skills", ".codex/prompts", ".hermes/skills", ".agents/skills"}) {
    EXPECT_FALSE(fs::exists(sandbox.home() + "/" + dir)) << dir;
  }
  // Setup made Codex's `.agents` and OpenClaw's workspace: they go as well,
  // and every folder that was there before stays.
  EXPECT_EQ(home_dirs(), dirs_before);
}

// A plain uninstall keeps the user state and names the purge that removes
// it; the purge is then run as the advice says, from the copy of the
// program the user downloaded, though no installation is left: it takes the
// state and the tray's data, and the home is as before the sign-in.
TEST_F(E2eUninstallPurge, ThePurgeThatAPlainUninstallAdvisesRunsWithoutAnInstallation) {
  ASSERT_TRUE(service);
  fs::create_directories(sandbox.home() + "/.local/share");
  fs::create_directories(sandbox.home() + "/.cache");
  const std::set<std::string> before = home_files();
  const auto login = cli({"login", "--server", service->mcp_url(), "--install-clients", "all"});
  ASSERT_EQ(login.exit_code, 0) << login.err << login.out;
  for (const char* data :
       {"home/.local/share/com.quillmesh.tray/attention-state.json",
        "home/.local/share/quillmesh-tray/localstorage/app.sqlite3", "home/.cache/quillmesh-tray/WebKitCache/salt"}) {
    sandbox.write(data, "{}");
  }
  const auto removed = cli({"uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  const std::string advice = "  warn kept user state in " + sandbox.state_dir() +
                             " (environments and settings); uninstall --purge removes it\n";
  EXPECT_NE(removed.err.find(advice), std::string::npos) << removed.err;
  // The tray's data it keeps is named, each folder with the purge that takes it.
  for (const char* data :
       {"home/.local/share/com.quillmesh.tray", "home/.local/share/quillmesh-tray", "home/.cache/quillmesh-tray"}) {
    EXPECT_NE(
        removed.err.find("  warn kept the tray's data in " + sandbox.path(data) + "; uninstall --purge removes it\n"),
        std::string::npos)
        << removed.err;
  }
  EXPECT_FALSE(fs::exists(program));

  // The copy the user downloaded, which no owner record names.
  const std::string downloaded = sandbox.path("Downloads/quillmesh");
  fs::create_directories(fs::path(downloaded).parent_path());
  fs::copy_file(QM_CLI_PROGRAM, downloaded);
  program = downloaded;
  const auto dry = cli({"uninstall", "--purge", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("  owner: none (no installation is left; the purge removes the user state, the tray's data "
                         "and the coding tools' Quillmesh entries)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("remove the tray's application data: " + sandbox.home() + "/.cache/quillmesh-tray\n"),
            std::string::npos)
      << dry.out;
  EXPECT_TRUE(fs::exists(sandbox.state_dir()));

  const auto purge = cli({"uninstall", "--purge"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  EXPECT_TRUE(purge.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << purge.out;
  EXPECT_EQ(purge.err.find("error:"), std::string::npos) << purge.err;
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
  for (const char* dir :
       {"/.local/share/com.quillmesh.tray", "/.local/share/quillmesh-tray", "/.cache/quillmesh-tray"}) {
    EXPECT_FALSE(fs::exists(sandbox.home() + dir)) << dir;
  }
  EXPECT_EQ(home_files(), before);
  EXPECT_TRUE(fs::exists(downloaded));
}

TEST_F(E2eUninstallPurge, UninstallWithoutPurgeTakesTheEmptiedFoldersSetupMadeAndNamesThemFirst) {
  ASSERT_TRUE(service);
  sandbox.write("home/.openclaw/workspace-notes.md", "mine\n");
  const std::set<std::string> dirs_before = home_dirs();
  ASSERT_EQ(dirs_before.count(".agents"), 0U);
  ASSERT_EQ(dirs_before.count(".openclaw/workspace"), 0U);
  const auto login = cli({"login", "--server", service->mcp_url(), "--install-clients", "all"});
  ASSERT_EQ(login.exit_code, 0) << login.err << login.out;
  ASSERT_TRUE(fs::is_directory(sandbox.home() + "/.openclaw/workspace"));
  // The record lists exactly the folders login's setup made, none that were there.
  const auto record = qm::testing::read_with_independent_parser("json", sandbox.state_dir() + "/client-folders.json");
  const std::string home = sandbox.home();
  std::vector<std::string> made;
  for (const auto& dir : home_dirs()) {
    if (!dirs_before.contains(dir)) made.push_back(home + "/" + dir);
  }
  EXPECT_EQ(record, (nlohmann::json{{"schema", 1}, {"folders", made}}));
  EXPECT_NE(std::find(made.begin(), made.end(), home + "/.agents"), made.end());
  // A file of the user's keeps the folder it is in.
  sandbox.write("home/.agents/my-skill.md", "mine\n");

  const auto plan = cli({"uninstall", "--dry-run"});
  EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  for (const char* dir : {".agents/skills", ".agents", ".openclaw/workspace"}) {
    EXPECT_NE(plan.out.find("  remove folder client setup made if empty: " + home + "/" + dir + "\n"),
              std::string::npos)
        << dir << "\n"
        << plan.out;
  }
  EXPECT_TRUE(fs::is_directory(home + "/.agents/skills/quillmesh"));

  const auto removed = cli({"uninstall"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(removed.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << removed.out;
  std::set<std::string> expected = dirs_before;
  expected.insert(".agents");
  EXPECT_EQ(home_dirs(), expected);
  EXPECT_EQ(sandbox.read("home/.agents/my-skill.md"), "mine\n");
  // The record keeps the folder that stayed, for a later uninstall.
  EXPECT_EQ(qm::testing::read_with_independent_parser("json", sandbox.state_dir() + "/client-folders.json"),
            (nlohmann::json{{"schema", 1}, {"folders", {home + "/.agents"}}}));
}

// A plain uninstall signed in with Claude Code and Codex: the dry run lists
// the revocation it would make and sends none; the uninstall revokes the
// sign-in and the tools' credentials before it removes anything and says so.
TEST_F(E2eUninstallPurge, UninstallRevokesTheSignInAndTheToolsCredentialsFirst) {
  ASSERT_TRUE(service);
  const SignedIn signed_in = sign_in_with_claude_and_codex();
  const std::string revoked =
      "revoked the sign-in to " + signed_in.environment + " and the credentials it gave Claude Code and Codex";

  const auto dry = cli({"uninstall", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("  [dry-run] would revoke the sign-in to " + signed_in.environment +
                         " and the credentials it gave Claude Code and Codex at " + service->base_url() + "\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(revocation_requests(), 0U);
  EXPECT_EQ(service->live_harness_grants().size(), 2U);
  EXPECT_TRUE(fs::exists(signed_in.session_path));

  const auto removed = cli({"uninstall"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  const std::size_t plan = removed.out.find("Quillmesh uninstall plan\n");
  const std::size_t said = removed.out.find("Revoking this computer's Quillmesh sign-ins\n  ok   " + revoked + "\n");
  const std::size_t done = removed.out.find("Uninstall complete. Unrelated files were kept.\n");
  EXPECT_TRUE(plan < said && said < done && done != std::string::npos) << removed.out;
  EXPECT_EQ(removed.err.find("could not revoke"), std::string::npos) << removed.err;
  EXPECT_TRUE(service->live_harness_grants().empty());
  EXPECT_FALSE(service->is_valid_bearer(signed_in.access_token));
  for (const auto& credential : signed_in.tool_credentials) EXPECT_FALSE(service->is_valid_bearer(credential));
  // The state stays, without the session: nothing of it can sign in again.
  EXPECT_TRUE(fs::exists(sandbox.state_dir()));
  EXPECT_EQ(files_holding({signed_in.access_token, signed_in.refresh_token}), std::vector<std::string>{});
}

// The service takes requests and never answers while `uninstall --purge`
// runs: the lines come as the steps happen (the plan is on screen while the
// revocation waits), the purge still removes everything and leaves no
// secret, and it names what it could not revoke and how to do it on the web.
TEST_F(E2eUninstallPurge, AServiceThatDoesNotAnswerIsNamedAndThePurgeStillRemovesEverySecret) {
  ASSERT_TRUE(service);
  const SignedIn signed_in = sign_in_with_claude_and_codex();
  service->set_hung(true);
  qm::testing::LiveRun run(program, {"uninstall", "--purge"});
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(run.wait_for("Revoking this computer's Quillmesh sign-ins\n", false, std::chrono::seconds(60)))
      << run.out() << run.err();
  EXPECT_NE(run.out().find("Quillmesh uninstall plan\n"), std::string::npos) << run.out();
  EXPECT_TRUE(run.running()) << "the lines came only when the command ended";
  EXPECT_EQ(run.finish(std::chrono::seconds(120)), 0) << run.out() << run.err();
  service->set_hung(false);

  EXPECT_NE(run.err().find("  warn could not revoke the sign-in to " + signed_in.environment +
                           " or the credentials it gave Claude Code and Codex at " + service->base_url() +
                           ": the service did not answer within 10 s\n"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("  warn to revoke them yourself, sign in to Quillmesh on the web at " + service->base_url() +
                           ", open Settings and sign this computer out"),
            std::string::npos)
      << run.err();
  EXPECT_TRUE(run.out().ends_with("Uninstall complete. Unrelated files were kept.\n")) << run.out();
  // The tray step's lines are this command's, shown once, in their place.
  const std::size_t tray = run.out().find("nothing to remove");
  EXPECT_TRUE(tray != std::string::npos && tray > run.out().find("Revoking this computer's Quillmesh sign-ins"))
      << run.out();
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
  std::vector<std::string> secrets = signed_in.tool_credentials;
  secrets.push_back(signed_in.access_token);
  secrets.push_back(signed_in.refresh_token);
  EXPECT_EQ(files_holding(secrets), std::vector<std::string>{});
  // As the line says: what was not revoked still works at the service.
  EXPECT_TRUE(service->is_valid_bearer(signed_in.access_token));
}

// A plain uninstall while the service does not answer keeps the owed
// revocation in the state it keeps; once the service answers again, the
// reconcile of a Quillmesh installed again revokes it.
TEST_F(E2eUninstallPurge, ARevocationThePlainUninstallCouldNotMakeStaysOwedAndIsRetried) {
  ASSERT_TRUE(service);
  const SignedIn signed_in = sign_in_with_claude_and_codex();
  service->set_hung(true);
  const auto removed = cli({"uninstall"});
  service->set_hung(false);
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.err.find("could not revoke the sign-in to " + signed_in.environment), std::string::npos)
      << removed.err;
  EXPECT_NE(removed.err.find("  warn the owed revocations stay in " + sandbox.state_dir() +
                             "; 'quillmesh auth reconcile' retries them if Quillmesh is installed again\n"),
            std::string::npos)
      << removed.err;
  EXPECT_FALSE(fs::exists(signed_in.session_path));
  EXPECT_EQ(service->live_harness_grants().size(), 2U);

  qm::testing::RunSpec again;
  again.argv = {QM_CLI_PROGRAM, "auth", "reconcile"};
  again.deadline = std::chrono::milliseconds(120000);
  const auto reconciled = qm::testing::run(again);
  EXPECT_EQ(reconciled.exit_code, 0) << reconciled.out << reconciled.err;
  EXPECT_NE(reconciled.out.find("revoked: "), std::string::npos) << reconciled.out;
  EXPECT_TRUE(service->live_harness_grants().empty());
  EXPECT_FALSE(service->is_valid_bearer(signed_in.access_token));
}

// Two environments signed in at once, each with its own server: the purge
// revokes both sessions, whichever is active; a server that does not answer
// is named, and the other is still asked with its own limit.
class E2eUninstallTwoServers : public E2eUninstallPurge {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service);
    second = qm::testing::start_double_with_workspaces();
    ASSERT_TRUE(second);
    const SignedIn signed_in = sign_in_with_claude_and_codex();
    first = signed_in.environment;
    ASSERT_EQ(cli({"logout"}).exit_code, 0);
    const auto moved = cli({"login", "--server", second->mcp_url(), "--install-clients", "claude,codex"});
    ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    other = sandbox.read("state/active").substr(0, sandbox.read("state/active").find('\n'));
    other_token =
        qm::testing::read_with_independent_parser("json", sandbox.state_dir() + "/envs/" + other + "/oauth.json")
            .value("access_token", "");
    ASSERT_TRUE(second->is_valid_bearer(other_token));
    const auto back = cli({"env", "use", first});
    ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
    const auto again = cli({"login", "--install-clients", "claude,codex"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    token = qm::testing::read_with_independent_parser("json", signed_in.session_path).value("access_token", "");
    ASSERT_TRUE(service->is_valid_bearer(token));
  }

  std::unique_ptr<qm::testing::ServiceDouble> second;
  std::string first, other, token, other_token;
};

TEST_F(E2eUninstallTwoServers, EveryEnvironmentsSignInIsRevoked) {
  const auto purge = cli({"uninstall", "--purge"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  for (const auto& name : {first, other}) {
    EXPECT_NE(purge.out.find("  ok   revoked the sign-in to " + name), std::string::npos) << name << purge.out;
  }
  EXPECT_FALSE(service->is_valid_bearer(token));
  EXPECT_FALSE(second->is_valid_bearer(other_token));
  EXPECT_TRUE(service->live_harness_grants().empty());
  EXPECT_TRUE(second->live_harness_grants().empty());
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
}

TEST_F(E2eUninstallTwoServers, AServerThatDoesNotAnswerLeavesTheOtherAskedWithItsOwnLimit) {
  service->set_hung(true);
  const auto purge = cli({"uninstall", "--purge"});
  service->set_hung(false);
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  EXPECT_NE(purge.err.find("  warn could not revoke the sign-in to " + first), std::string::npos) << purge.err;
  EXPECT_NE(purge.out.find("  ok   revoked the sign-in to " + other), std::string::npos) << purge.out;
  EXPECT_TRUE(service->is_valid_bearer(token));
  EXPECT_FALSE(second->is_valid_bearer(other_token));
  EXPECT_TRUE(second->live_harness_grants().empty());
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
}

}  // namespace
}  // namespace qm
