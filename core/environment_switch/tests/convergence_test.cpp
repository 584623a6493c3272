// Tests of the convergence of an environment switch: the automatic-update
// settings carried out of the manifest, the profile installed as the
// connection manifest, and the saved workspace kept when it cannot be checked.
#include "core/environment_switch/convergence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AutoupdateMigration : public testing::SandboxTest {};

TEST_F(AutoupdateMigration, MovesTheLegacyManifestKeysIntoASchemaTwoRecord) {
  sandbox.write(
      "state/manifest.json",
      R"({"url":"u","autoupdate_toolkit":"true","autoupdate_interval":"2h","autoupdate_clients":"codex","x":1})");
  ASSERT_TRUE(migrate_autoupdate_consent());
  EXPECT_EQ(sandbox.read("state/autoupdate.json"),
            "{\n  \"skills\": \"true\",\n  \"toolkit\": \"true\",\n  \"toolkit_recorded\": \"true\",\n  \"interval\": "
            "\"2h\",\n  \"clients\": \"codex\",\n  \"schema\": 2\n}\n");
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/manifest.json")), nlohmann::json::parse(R"({"url":"u","x":1})"));
  // A second run finds schema 2 and changes nothing.
  const std::string record = sandbox.read("state/autoupdate.json");
  ASSERT_TRUE(migrate_autoupdate_consent());
  EXPECT_EQ(sandbox.read("state/autoupdate.json"), record);
}

TEST_F(AutoupdateMigration, LeavesNothingBehindWithoutSettingsAndLeavesADamagedRecordAlone) {
  sandbox.write("state/manifest.json", R"({"url":"u"})");
  ASSERT_TRUE(migrate_autoupdate_consent());
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/autoupdate.json")));
  // A damaged record does not block a switch: it is left as it is, for the
  // update commands to name and write again.
  sandbox.write("state/autoupdate.json", "[1]");
  EXPECT_TRUE(migrate_autoupdate_consent());
  EXPECT_EQ(sandbox.read("state/autoupdate.json"), "[1]");
  // An older record without schema 2 keeps its toolkit choice.
  sandbox.write("state/autoupdate.json", R"({"toolkit":"true"})");
  ASSERT_TRUE(migrate_autoupdate_consent());
  const auto migrated = nlohmann::json::parse(sandbox.read("state/autoupdate.json"));
  EXPECT_EQ(migrated["toolkit"], "true");
  EXPECT_EQ(migrated["toolkit_recorded"], "true");
  EXPECT_EQ(migrated["schema"], 2);
}

// The scheduler entries that an older version wrote are rewritten in the
// current form and reloaded when a switch carries the settings over; a
// reload that fails ends the migration before anything is recorded.
TEST_F(AutoupdateMigration, RewritesAndReloadsTheOlderSchedulerEntries) {
  sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
  sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
  const std::string log = sandbox.path("systemctl.log");
  const std::string systemctl = sandbox.write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + log + "'\n");
  std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  sandbox.set_env("QM_SYSTEMCTL", systemctl);
  sandbox.set_env("QM_LAUNCHCTL", std::string("/bin/true"));
  const std::string program = autoupdate_program();
  sandbox.write("units/quillmesh-autoupdate.service", legacy_service_text(program).value());
  sandbox.write("units/quillmesh-autoupdate.timer", legacy_timer_text("2h"));
  sandbox.write("state/manifest.json", R"({"url":"u","autoupdate_toolkit":"true","autoupdate_interval":"2h"})");
  ASSERT_TRUE(migrate_autoupdate_consent());
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.service"), current_service_text(program).value());
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.timer"), current_timer_text("2h"));
  EXPECT_EQ(sandbox.read("systemctl.log"), "--user daemon-reload\n");

  std::filesystem::remove(sandbox.path("state/autoupdate.json"));
  sandbox.write("state/manifest.json", R"({"url":"u","autoupdate_interval":"2h"})");
  sandbox.set_env("QM_SYSTEMCTL", std::string("/bin/false"));
  auto failed = migrate_autoupdate_consent();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not reload the migrated systemd scheduler entry");
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/autoupdate.json")));
}

class Convergence : public testing::SandboxTest {
 protected:
  void SetUp() override {
    testing::use_default_tool_homes(sandbox);
    sandbox.set_env("QM_ENV_PRODUCTION_URL", "https://prod.example/mcp");
    sandbox.set_env("QM_ENV_STAGING_URL", "https://staging.example/mcp");
    sandbox.set_env("QM_DRY_RUN", std::nullopt);
    sandbox.write("state/environments.json", R"({"environments": {"team": {"mcpUrl": "https://team.example/mcp"}}})");
    sandbox.write("home/.claude.json",
                  R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://prod.example/mcp"}}})");
    sandbox.write("state/active", "production\n");
    sandbox.write("state/manifest.json", R"({"url":"https://hand-edited.example/mcp"})");
    sandbox.write("state/envs/production/manifest.json", R"({"url":"https://prod.example/mcp"})");
    sandbox.write("state/envs/team/manifest.json",
                  R"({"url":"https://team.example/mcp","workspace":"ws-x","autoupdate_interval":"1h"})");
  }
};

TEST_F(Convergence, KeepsAnUncheckableWorkspaceAndWarnsAboutAHandEditedManifest) {
  std::string out;
  std::string err;
  const WorkspaceLister failing = []() -> std::expected<std::vector<WorkspaceEntry>, std::string> {
    return std::unexpected(
        std::string("error: error: could not discover workspaces authorized for the current CLI "
                    "session.\r\nerror:   Run: quillmesh login\n"));
  };
  auto outcome = converge_after_environment_switch("team", "https://team.example/mcp", {"claude"}, failing, out, err);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->tray, TrayConvergence::no_tray);
  EXPECT_EQ(err,
            "  warn active environment 'production' does not match the top-level origin; profile state was not saved. "
            "Run 'quillmesh env use production' to restore it.\n"
            "  warn could not verify the saved workspace 'ws-x' (could not discover workspaces authorized for the "
            "current CLI session.); keeping it. Run 'quillmesh login' to re-validate.\n");
  // The outgoing profile was not overwritten with the hand-edited manifest.
  EXPECT_EQ(sandbox.read("state/envs/production/manifest.json"), R"({"url":"https://prod.example/mcp"})");
  const auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"));
  EXPECT_EQ(manifest["url"], "https://team.example/mcp");
  EXPECT_EQ(manifest["environment"], "team");
  EXPECT_EQ(manifest["clients"], "claude");
  EXPECT_FALSE(manifest.contains("autoupdate_interval"));
  EXPECT_EQ(sandbox.read("state/active"), "team\n");
  const auto claude = nlohmann::json::parse(sandbox.read("home/.claude.json"))["mcpServers"]["quill-mesh"];
  EXPECT_EQ(claude["url"], "https://team.example/mcp");
  EXPECT_EQ(claude["headers"]["X-Quillmesh-Workspace"], "ws-x");
}

TEST_F(Convergence, ABearerOfTheOldOriginLeftInTheHermesEnvFileGoesOnARerun) {
  // What a switch killed between the `config.yaml` and `.env` renames left:
  // the entry already at the new origin without a bearer, the old key beside it.
  const std::string config =
      "mcp_servers:\n  quill-mesh:\n    url: \"https://team.example/mcp\"\n    timeout: 30\n    auth: oauth\n"
      "    headers:\n      X-Quillmesh-Workspace: \"ws-x\"\n";
  sandbox.write("home/.hermes/config.yaml", config);
  sandbox.write("home/.hermes/.env", "OTHER=1\nMCP_QUILL_MESH_API_KEY=qm_prod_old_token_0123456789\n");
  std::string out;
  std::string err;
  // Its kept original of the `.env` (with the old key) and a staged file of
  // the already converged `config.yaml`, from a writer that is gone.
  long pid_max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max")) pid_max = std::stol(*text);
  const std::string dead = std::to_string(pid_max + 1);
  const std::vector<std::string> litter = {
      sandbox.write("home/.hermes/..env.qm.keep." + dead + ".3",
                    "MCP_QUILL_MESH_API_KEY=qm_prod_old_token_0123456789\n"),
      sandbox.write("home/.hermes/.config.yaml.qm.tmp." + dead + ".2", config),
  };
  auto outcome = converge_after_environment_switch("team", "https://team.example/mcp", {"hermes"}, {}, out, err);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "OTHER=1\n");
  EXPECT_EQ(sandbox.read("home/.hermes/config.yaml"), config);
  for (const std::string& path : litter) EXPECT_FALSE(std::filesystem::exists(path)) << path;

  // A key that an entry of the new origin refers to is that origin's own and stays.
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: \"https://team.example/mcp\"\n    headers:\n"
                "      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
  sandbox.write("home/.hermes/.env", "MCP_QUILL_MESH_API_KEY=qm_team_token_0123456789\n");
  outcome = converge_after_environment_switch("team", "https://team.example/mcp", {"hermes"}, {}, out, err);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "MCP_QUILL_MESH_API_KEY=qm_team_token_0123456789\n");
}

TEST_F(Convergence, ATrayCacheIsRemovedEvenWithoutATray) {
  sandbox.write("state/tray/environment-cache.json", R"({"api_base":"https://prod.example"})");
  std::string out;
  std::string err;
  auto outcome = converge_after_environment_switch("team", "https://team.example/mcp", {"claude"}, {}, out, err);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->tray, TrayConvergence::no_tray);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/tray/environment-cache.json")));
}

}  // namespace
}  // namespace qm
