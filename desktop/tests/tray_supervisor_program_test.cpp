// The built quillmesh-tray program with its job supervisor against the
// service double, under a display and a session bus: the worker's first
// turn reads the skills list, the joined rooms and the inbox through the
// real built `quillmesh`, and the attention poll writes its state file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray {
namespace {

using json::Array;
using json::Object;

class TraySupervisor : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
    feed = std::make_unique<qm::testing::NeedsYouFeedDouble>(*service);
    rooms = std::make_unique<qm::testing::AgentRoomsDouble>(*service);
    registry = std::make_unique<qm::testing::SkillRegistryDouble>(*service);
    registry->put(qm::testing::RegistrySkill{"notes", "1.0.0", std::string(64, 'a'), "Notes"});
    feed->put_feed("team-a",
                   Object{{"workspaceId", "ws-1"}, {"items", Array{}}, {"digests", Array{}}, {"needsYouCount", 0}});
    rooms->set_entries(Array{Object{{"room", Object{{"id", "room-1"}, {"title", "Launch"}}},
                                    {"participant", Object{{"id", "p-1"}, {"runtime", "codex"}}}}});
    write_manifest(service->mcp_url(), "team-a");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ConnectedSandbox::TearDown();
  }

  std::string state_file() const { return "data/" + std::string(kApplicationId) + "/attention-state.json"; }

  pid_t pid = -1;
  std::unique_ptr<qm::testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
};

TEST_F(TraySupervisor, TheFirstTurnPollsTheServiceInsideTheTray) {
  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.out"));
  ASSERT_GT(pid, 0);

  // The poll follows the API base of the skills list and stores the scope
  // of the inbox it read.
  std::optional<json::Value> state;
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const std::string text = sandbox.read(state_file());
        if (text.empty()) return false;
        state = json::parse(text).value_or(json::Value(nullptr));
        const auto* scope = state->is_object() ? state->find("scope") : nullptr;
        return scope != nullptr && scope->is_object();
      },
      std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  const auto& scope = state->find("scope")->as_object();
  EXPECT_EQ(scope.find("workspace_id")->as_string(), "ws-1");
  EXPECT_EQ(scope.find("origin")->as_string().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_GE(service->count("GET", "/api/skills"), 1u);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.out");
}

}  // namespace
}  // namespace qm::tray
