// The built quillmesh-tray against the service double, under a display and
// a session bus with a stand-in notification service on it: a new inbox item
// after the first poll raises a desktop notification, and its action opens
// the item's route through xdg-open, here with a browser that records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/notification_service.hpp"
#include "desktop/tests/private_bus.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray {
namespace {

using json::Array;
using json::Object;

class TrayNotify : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    // xdg-open finds no desktop of a known kind and opens http links with
    // the user's default handler: a browser that records what it was given.
    sandbox.set_env("XDG_CURRENT_DESKTOP", std::nullopt);
    sandbox.set_env("DESKTOP_SESSION", std::nullopt);
    sandbox.write("browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + sandbox.path("opened") + "\"\n");
    ::chmod(sandbox.path("browser").c_str(), 0755);
    sandbox.write("data/applications/recording-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" + sandbox.path("browser") +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    sandbox.write("config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
                  "x-scheme-handler/https=recording-browser.desktop\n");
    sandbox.set_env("BROWSER", sandbox.path("browser"));
    sandbox.set_env("QM_MCP_URL", std::nullopt);
    sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
    feed = std::make_unique<qm::testing::NeedsYouFeedDouble>(*service);
    rooms = std::make_unique<qm::testing::AgentRoomsDouble>(*service);
    registry = std::make_unique<qm::testing::SkillRegistryDouble>(*service);
    registry->put(qm::testing::RegistrySkill{"notes", "1.0.0", std::string(64, 'a'), "Notes"});
    put_items(Array{});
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

  void put_items(Array items) {
    const auto count = static_cast<std::int64_t>(items.size());
    feed->put_feed(
        "team-a",
        Object{{"workspaceId", "ws-1"}, {"items", std::move(items)}, {"digests", Array{}}, {"needsYouCount", count}});
  }

  std::string state_file() const { return "data/" + std::string(kApplicationId) + "/attention-state.json"; }

  pid_t pid = -1;
  std::unique_ptr<qm::testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
};

TEST_F(TrayNotify, AnInboxPollRaisesANotificationWhoseActionOpensItsRoute) {
  testing::StandInService notifications(true, false);
  ASSERT_TRUE(notifications.owns_name());

  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.out"));
  ASSERT_GT(pid, 0);

  // The first poll takes the empty inbox as its baseline.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto state = json::parse(sandbox.read(state_file()));
        return state && state->is_object() && state->find("scope") != nullptr && state->find("scope")->is_object();
      },
      std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  // The service gives ids 1, 2, … in call order; the tray's own notices
  // (here that no tray host is there) come through it as well.
  const auto announced = [&]() -> std::optional<std::size_t> {
    const auto calls = notifications.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].title == "1 item needs you") return i;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(announced().has_value());

  // A later poll finds the new item and announces it; its title is longer
  // than a title is shown, which only shortens it.
  const std::string long_title =
      "Please review the quarterly migration plan for the billing service, including the rollback steps, the "
      "on-call rota, and the customer communication drafts before Friday's cut-over";
  ASSERT_GT(long_title.size(), 160u);
  put_items(Array{Object{{"type", "proposal"},
                         {"itemId", "i1"},
                         {"workspaceId", "ws-1"},
                         {"title", long_title},
                         {"createdAt", "2025-01-01T10:00:00Z"},
                         {"deepLinkPath", "?view=inbox&item=i1&type=proposal"},
                         {"actionReason", "decider"}}});
  ASSERT_TRUE(qm::testing::wait_until([&] { return announced().has_value(); }, std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  const std::size_t index = *announced();
  const auto shown = notifications.calls()[index];
  EXPECT_EQ(shown.app_name, "quillmesh-tray");
  EXPECT_NE(shown.body.find("open Quillmesh to review"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"open-quillmesh", "Open Quillmesh"}));
  EXPECT_EQ(shown.timeout, 600000);
  EXPECT_TRUE(sandbox.read("opened").empty());

  // The tray's own notices take the same road: without a tray host on this
  // display it says so.
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        for (const auto& call : notifications.calls()) {
          if (call.title == "Quillmesh tray host is unavailable") return true;
        }
        return false;
      },
      std::chrono::seconds(60)));

  notifications.invoke_action(static_cast<guint32>(index + 1), "open-quillmesh");
  ASSERT_TRUE(qm::testing::wait_until([&] { return !sandbox.read("opened").empty(); }, std::chrono::seconds(60)))
      << sandbox.read("tray.out");
  const std::string opened = sandbox.read("opened");
  EXPECT_EQ(opened.rfind(service->base_url() + "/?", 0), 0U) << opened;
  EXPECT_NE(opened.find("i1"), std::string::npos) << opened;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.out");
}

// The tray on a bus whose notification service is not running: the bus
// starts it at the tray's first call. The service holds the first
// announcement of the item past the tray's wait, so that one is reported as
// not shown and closed, and the next poll shows it: one notification on
// screen for the item. After a restart whose feed fails, the item is still
// listed, the outage is noted (and announced at most once: the window that
// opens for want of a tray host shows it), and the item is not announced again.
TEST_F(TrayNotify, OneNotificationPerItemFromAServiceStartedOnDemandThatIsSlowAndAcrossARestart) {
  const std::string title = "1 item needs you";
  testing::ActivatingSessionBus bus(sandbox.path("bus"),
                                    {"--notify-delay-ms", "7000", "--slow-notifies", "1", "--slow-title", title});
  ASSERT_FALSE(bus.address().empty());
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // This bus has no accessibility bus to start.
  sandbox.set_env("NO_AT_BRIDGE", "1");
  const auto titled = [&](const std::string& wanted) {
    std::size_t n = 0;
    for (const auto& entry : bus.log()) {
      const auto* text = entry.find("title");
      if (text != nullptr && text->as_string() == wanted) ++n;
    }
    return n;
  };
  const auto state_has_item = [&] {
    const auto state = json::parse(sandbox.read(state_file()));
    return state && json::write_compact(*state).find("Plan") != std::string::npos;
  };

  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray.out"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto state = json::parse(sandbox.read(state_file()));
        return state && state->is_object() && state->find("scope") != nullptr && state->find("scope")->is_object();
      },
      std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  put_items(Array{Object{{"type", "proposal"},
                         {"itemId", "i1"},
                         {"workspaceId", "ws-1"},
                         {"title", "Plan"},
                         {"createdAt", "2025-01-01T10:00:00Z"},
                         {"deepLinkPath", "?view=inbox&item=i1&type=proposal"},
                         {"actionReason", "decider"}}});
  // The late one is closed as soon as the service returns it; the item
  // stays pending, and the next poll (here at the service's next activity
  // signal) announces it again. On a loaded machine the tray's own poll
  // timer can come first and announce it already.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const std::size_t open = bus.open_with_title(title).size();
        return (titled(title) == 1 && open == 0) || (titled(title) == 2 && open == 1);
      },
      std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  service->push_wake_text(R"({"type":"room_activity"})");
  ASSERT_TRUE(qm::testing::wait_until([&] { return titled(title) == 2 && bus.open_with_title(title).size() == 1; },
                                      std::chrono::seconds(240)))
      << sandbox.read("tray.out");
  ASSERT_TRUE(qm::testing::wait_until(state_has_item, std::chrono::seconds(60)));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.out");

  // The feed fails from the start of the next run.
  qm::testing::Fault down;
  down.status = 503;
  service->set_fault("GET", "/api/workspaces/team-a/needs-you", down);
  pid = testing::start_tray_program({"--quillmesh-unattended-launch"}, sandbox.path("tray-2.out"));
  ASSERT_GT(pid, 0);
  // The outage is noted at once; this display has no tray host, so the
  // window opens in its place and shows the outage in its Inbox. The notice
  // is announced when the poll comes before the window is on screen, and
  // waits otherwise: at most once either way.
  const auto outage_noted = [&] {
    const std::string text = sandbox.read(state_file());
    for (const char* key : {R"("pending_failure_notice_at":)", R"("last_failure_notice_at":)"}) {
      const auto at = text.find(key);
      if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(text[at + std::strlen(key)]))) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(qm::testing::wait_until(outage_noted, std::chrono::seconds(300))) << sandbox.read("tray-2.out");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LE(titled("Quillmesh attention feed unavailable"), 1U);
  EXPECT_TRUE(state_has_item()) << sandbox.read(state_file());
  EXPECT_EQ(titled(title), 2U);
  // Every thread the tray named carries a name the system kept whole.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), thread_names::kSupervisorWorker), names.end());
  for (const auto& name : names) {
    if (name == "quillmesh-tray" ||
        !(name.starts_with("qm-") || name.starts_with("quillmesh") || name.starts_with("tray-"))) {
      continue;
    }
    EXPECT_NE(std::find(thread_names::kAll.begin(), thread_names::kAll.end(), name), thread_names::kAll.end()) << name;
  }
}

}  // namespace
}  // namespace qm::tray
