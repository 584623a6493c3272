// `env use` as one transaction, through the built program, on a home with
// all six coding tools configured for production and the session hooks of
// Claude Code and Codex still to be added: a signal at any named moment of
// the switch leaves every file as before or as after it, a SIGKILL at any
// moment followed by another run leaves the switched machine and no file of
// ours beside it, and a session lock that another process keeps ends the
// switch before it writes anything.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/run.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProd = "https://prod.example/mcp";
constexpr std::string_view kTeam = "https://team.example/mcp";
constexpr std::string_view kBearer = "prod-harness-secret-0123456789";

using Tree = std::map<std::string, std::string>;

// A pid no process can have: above the kernel's largest.
std::string pid_of_no_process() {
  long max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max")) max = std::stol(*text);
  return std::to_string(max + 1);
}

class EnvUseTransaction : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    testing::use_default_tool_homes(sandbox);
    for (const char* name : {"QM_DRY_RUN", "QM_QUIET", "QM_WORKSPACE_DISCOVERY_JSON", "QM_ENV_TEST_KILL_AFTER",
                             "QM_ENV_TEST_PAUSE_AFTER", "QM_ENV_TEST_PAUSE_FILE", "QM_ENV_TEST_LOCK_WAIT_MS"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string(kProd));
    sandbox.set_env("QM_ENV_STAGING_URL", "https://staging.example/mcp");
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("no-tray"));
    const std::string bearer(kBearer);
    // What the user has in each tool before the product configured it.
    sandbox.write("home/.claude.json",
                  "{\n  \"theme\": \"dark\",\n  \"numStartups\": 41,\n  \"mcpServers\": {\n    \"quill-mesh\": {\n"
                  "      \"type\": \"http\",\n      \"url\": \"https://prod.example/mcp\",\n      \"headers\": "
                  "{\"Authorization\": \"Bearer " +
                      bearer + "\"}\n    },\n    \"github\": {\"command\": \"gh-mcp\"}\n  }\n}\n");
    sandbox.write("home/.claude/CLAUDE.md", "# My rules\n\nAlways run the tests.\n");
    sandbox.write("home/.claude/settings.json",
                  "{\n  \"permissions\": {\n    \"allow\": [\"Bash(npm test)\"]\n  },\n  \"hooks\": {\n"
                  "    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [{\"type\": "
                  "\"command\", \"command\": \"~/bin/audit\"}]\n      }\n    ]\n  }\n}\n");
    sandbox.write("home/.codex/config.toml",
                  "# codex\nmodel = \"o3\"\napproval_policy = \"on-request\"\n\n[mcp_servers.quill-mesh]\nurl = "
                  "\"https://prod.example/mcp\"\nhttp_headers = { \"Authorization\" = \"Bearer " +
                      bearer + "\" }\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n");
    ::chmod(sandbox.path("home/.codex/config.toml").c_str(), 0600);
    sandbox.write("home/.codex/AGENTS.md", "Codex: keep diffs small.\n");
    sandbox.write("home/.grok/config.toml", "model = \"grok-4\"\n");
    sandbox.write("home/.grok/AGENTS.md", "Grok notes.\n");
    sandbox.write("home/.config/opencode/opencode.json",
                  "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"system\"\n}\n");
    sandbox.write("home/.config/opencode/AGENTS.md", "OpenCode notes.\n");
    sandbox.write("home/.hermes/config.yaml",
                  "# hermes\nmodel: x\nmcp_servers:\n  quill-mesh:\n    url: \"https://prod.example/mcp\"\n"
                  "    headers:\n      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n    timeout: 30\n");
    sandbox.write("home/.hermes/SOUL.md", "Be kind.\n");
    sandbox.write("home/.hermes/.env", "OTHER=1\nMCP_QUILL_MESH_API_KEY=" + bearer + "\n");
    ::chmod(sandbox.path("home/.hermes/.env").c_str(), 0600);
    sandbox.write("home/.openclaw/openclaw.json", "{\n  \"agents\": {\"defaults\": {\"model\": \"m\"}}\n}\n");
    sandbox.write("home/.openclaw/workspace/AGENTS.md", "Claw notes.\n");
    const std::string manifest =
        R"({"url":"https://prod.example/mcp","clients":"claude,codex,grok,opencode,hermes,openclaw"})";
    sandbox.write("state/manifest.json", manifest);
    sandbox.write("state/active", "production\n");
    sandbox.write("state/envs/production/manifest.json", manifest);
    sandbox.write("state/envs/production/oauth.json", R"({"url":"https://prod.example/mcp","refresh_token":"r"})");
    // The grants of the bearer production's session issued.
    for (const char* tool : {"claude", "codex", "hermes"}) {
      testing::record_issued_bearer(tool, kBearer, sandbox.path("state/envs/production/oauth.json"));
    }
    ::chmod(sandbox.path("state/envs/production/oauth.json").c_str(), 0600);
    sandbox.write("state/environments.json", R"({"environments": {"team": {"mcpUrl": "https://team.example/mcp"}}})");

    // The machine as the product left it on production (every tool
    // configured), then the session hooks files as the user keeps them:
    // Claude Code's without the product's hooks, Codex's not there.
    const auto configured = run_program({"production"});
    ASSERT_EQ(configured.exit_code, 0) << configured.err;
    sandbox.write("home/.claude/settings.json",
                  "{\n  \"permissions\": {\n    \"allow\": [\"Bash(npm test)\"]\n  }\n}\n");
    fs::remove(sandbox.path("home/.codex/hooks.json"));
    fs::remove_all(sandbox.path("state/tray"));
    before = tree();
    fs::create_directories(sandbox.path("pristine"));
    const std::string copy =
        "cp -a " + sandbox.path("home") + " " + sandbox.path("state") + " " + sandbox.path("pristine");
    ASSERT_EQ(std::system(copy.c_str()), 0);

    // The switch to the team environment, run to its end once, is "after".
    const auto switched = run_program({"team"});
    ASSERT_EQ(switched.exit_code, 0) << switched.err;
    after = tree();
    reset();
  }

  static testing::RunResult run_program(std::vector<std::string> words,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {QM_CLI_PROGRAM, "env", "use"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::run({.argv = argv, .env = std::move(env)});
  }

  // Runs the switch to `team`, paused at `step`, and sends `sig` there.
  testing::RunResult signal_at(const std::string& step, int sig,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string ready = sandbox.path("paused-" + step);
    fs::remove(ready);
    env["QM_ENV_TEST_PAUSE_AFTER"] = step;
    env["QM_ENV_TEST_PAUSE_FILE"] = ready;
    testing::RunResult result;
    std::thread runner([&] { result = run_program({"team"}, env); });
    const bool paused = testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(60));
    EXPECT_TRUE(paused) << step;
    // The paused switch names its own pid: other tests may run switches too.
    const pid_t pid = paused ? static_cast<pid_t>(std::stol(sandbox.read("paused-" + step))) : 0;
    if (pid > 0) ::kill(pid, sig);
    runner.join();
    return result;
  }

  // Every file of the home and the state directory, without the switch-state
  // record (which says how the switch ended) and the workspace identities;
  // the times a manifest records are masked, since two runs differ there.
  Tree tree() {
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    Tree out;
    for (const char* top : {"home", "state"}) {
      for (auto& [path, value] : testing::list_tree(sandbox.path(top))) {
        if (std::string(top) == "state" && (path.starts_with("tray") || path.starts_with("workspaces"))) continue;
        out[std::string(top) + "/" + path] = std::regex_replace(value, kTime, "<time>");
      }
    }
    return out;
  }

  void reset() {
    fs::remove_all(sandbox.path("home"));
    fs::remove_all(sandbox.path("state"));
    const std::string copy =
        "cp -a " + sandbox.path("pristine/home") + " " + sandbox.path("pristine/state") + " " + sandbox.root();
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(tree(), before);
  }

  // Names of ours that are not the switched result: snapshots, staged files,
  // kept originals, the session lock.
  std::vector<std::string> litter() {
    std::vector<std::string> out;
    for (const char* top : {"home", "state"}) {
      for (auto it = fs::recursive_directory_iterator(sandbox.path(top)); it != fs::recursive_directory_iterator();
           ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".tx.") || name.find(".qm.tmp.") != std::string::npos ||
            name.find(".qm.keep.") != std::string::npos || name == ".oauth-refresh.lock") {
          out.push_back(it->path().string());
        }
      }
    }
    return out;
  }

  void expect_files(const Tree& wanted, std::string_view what) {
    const Tree now = tree();
    for (const auto& [path, value] : wanted) {
      const auto found = now.find(path);
      if (found == now.end()) {
        ADD_FAILURE() << what << ": " << path << " is gone";
      } else if (found->second != value) {
        ADD_FAILURE() << what << ": " << path << " differs:\n" << found->second << "\nwanted:\n" << value;
      }
    }
    for (const auto& [path, value] : now) {
      if (!wanted.contains(path)) ADD_FAILURE() << what << ": " << path << " is new";
    }
  }

  nlohmann::json switch_record() {
    return nlohmann::json::parse(sandbox.read("state/tray/environment-switch.json"), nullptr, false);
  }

  Tree before;
  Tree after;
};

TEST_F(EnvUseTransaction, TheSwitchMovesEveryToolAndAddsTheHooksInsideItsTransaction) {
  // What "after" is: every tool on the team URL, the hooks of both tools
  // added next to the user's own, no old bearer left.
  const auto run = run_program({"team"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  expect_files(after, "switched");
  EXPECT_EQ(testing::read_with_independent_parser("json",
                                                  sandbox.path("home/.claude.json"))["mcpServers"]["quill-mesh"]["url"],
            kTeam);
  EXPECT_EQ(testing::read_with_independent_parser(
                "toml", sandbox.path("home/.codex/config.toml"))["mcp_servers"]["quill-mesh"]["url"],
            kTeam);
  EXPECT_EQ(testing::read_with_independent_parser(
                "yaml", sandbox.path("home/.hermes/config.yaml"))["mcp_servers"]["quill-mesh"]["url"],
            kTeam);
  const auto settings = testing::read_with_independent_parser("json", sandbox.path("home/.claude/settings.json"));
  EXPECT_EQ(settings["permissions"]["allow"][0], "Bash(npm test)");
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "quillmesh agent hook-event --runtime claude-code");
  const auto codex_hooks = testing::read_with_independent_parser("json", sandbox.path("home/.codex/hooks.json"));
  EXPECT_EQ(codex_hooks["hooks"]["Stop"][0]["hooks"][0]["command"], "quillmesh agent hook-event --runtime codex");
  for (const auto& [path, value] : tree()) {
    if (path.starts_with("home/")) {
      EXPECT_EQ(value.find(kBearer), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(litter().empty()) << ::testing::PrintToString(litter());
  EXPECT_EQ(switch_record()["status"], "switched");
}

TEST_F(EnvUseTransaction, ASignalAtAnyMomentLeavesEveryFileAsBeforeOrAsAfter) {
  struct Moment {
    const char* step;
    bool switched;  // the switch had committed when the signal came
  };
  const Moment moments[] = {
      {"locked", false},  {"snapshot", false}, {"armed", false}, {"migrated", false}, {"manifest", false},
      {"clients", false}, {"profile", false},  {"hooks", false}, {"disarmed", true},
  };
  const std::pair<int, int> signals[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}};
  for (const auto& [sig, code] : signals) {
    for (const Moment& moment : moments) {
      const std::string what = std::string(moment.step) + " / signal " + std::to_string(sig);
      const auto result = signal_at(moment.step, sig);
      EXPECT_EQ(result.exit_code, code) << what << ": " << result.err;
      expect_files(moment.switched ? after : before, what);
      EXPECT_TRUE(litter().empty()) << what << ": " << ::testing::PrintToString(litter());
      if (moment.switched) {
        EXPECT_EQ(switch_record()["status"], "switched") << what;
        reset();
      } else if (std::string_view(moment.step) != "locked") {
        EXPECT_EQ(switch_record()["status"], "rolled-back") << what;
      }
    }
  }
}

TEST_F(EnvUseTransaction, AfterASigkillAtAnyMomentTheNextRunLeavesOnlyTheSwitchedResult) {
  const std::string dead = pid_of_no_process();
  for (const char* step :
       {"locked", "snapshot", "armed", "migrated", "manifest", "clients", "profile", "hooks", "disarmed"}) {
    const auto killed = run_program({"team"}, {{"QM_ENV_TEST_KILL_AFTER", step}});
    EXPECT_EQ(killed.term_signal, SIGKILL) << step;
    // What a run killed in the middle of its commits and writes leaves as
    // well: staged files and kept originals beside the tools' files (one of
    // them the Hermes `.env` with the old bearer), a staged hooks file, and a
    // staged machine id in the state directory.
    for (const std::string& planted :
         {"home/..claude.json.qm.keep." + dead + ".4", "home/.claude/.CLAUDE.md.qm.keep." + dead + ".5",
          "home/.codex/.config.toml.qm.keep." + dead + ".6", "home/.hermes/.config.yaml.qm.keep." + dead + ".7",
          "home/.hermes/..env.qm.keep." + dead + ".8", "home/.claude/.settings.json.qm.tmp." + dead + ".9",
          "home/.config/opencode/.opencode.json.qm.tmp." + dead + ".10", "state/.machine-id.qm.tmp." + dead + ".11"}) {
      // Without the atomic writer, whose sweep would take the others at once.
      std::ofstream(sandbox.path(planted)) << "MCP_QUILL_MESH_API_KEY=" << kBearer << "\n";
    }
    const auto again = run_program({"team"});
    EXPECT_EQ(again.exit_code, 0) << step << ": " << again.err;
    expect_files(after, step);
    EXPECT_TRUE(litter().empty()) << step << ": " << ::testing::PrintToString(litter());
    EXPECT_EQ(switch_record()["status"], "switched") << step;
    reset();
  }
}

TEST_F(EnvUseTransaction, ASessionLockAnotherProcessKeepsEndsTheSwitchBeforeAnyWrite) {
  // A live process (this test's parent) holds the lock and keeps it fresh.
  sandbox.write("state/.oauth-refresh.lock/owner", std::to_string(::getppid()) + "\n");
  const Tree locked = tree();
  const auto result = run_program({"team"}, {{"QM_ENV_TEST_LOCK_WAIT_MS", "300"}});
  EXPECT_EQ(result.exit_code, 1);
  // The holder is named as soon as the wait begins, and again with the failure.
  const std::string holder = "another process (pid " + std::to_string(::getppid()) + ": ";
  EXPECT_TRUE(result.err.starts_with("waiting for " + holder)) << result.err;
  EXPECT_NE(result.err.find("which holds the sign-in session lock (at most 1 second)\xE2\x80\xA6\n"
                            "error: could not acquire the OAuth session lock\n         " +
                            holder),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(
      result.err.ends_with(" kept the sign-in session lock for the whole wait; try again when it has "
                           "finished.\n"))
      << result.err;
  expect_files(locked, "held lock");
  EXPECT_FALSE(fs::exists(sandbox.path("state/tray/environment-switch.json")));

  // Ctrl-C while the switch waits for that lock ends it at once, with the
  // other process's lock left alone and nothing written.
  const auto interrupted = signal_at("lock-wait", SIGINT);
  EXPECT_EQ(interrupted.exit_code, 130) << interrupted.err;
  expect_files(locked, "interrupted wait");
  EXPECT_FALSE(fs::exists(sandbox.path("state/tray/environment-switch.json")));
}

}  // namespace
}  // namespace qm::cli
