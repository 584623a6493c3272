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
  const auto purge = cli({"uninstall", "--purge"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  EXPECT_TRUE(purge.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << purge.out;
  EXPECT_EQ(purge.err.find("error:"), std::string::npos) << purge.err;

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
                             " (sign-in sessions and settings); uninstall --purge removes it\n";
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

}  // namespace
}  // namespace qm
