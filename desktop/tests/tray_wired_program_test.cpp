// The built quillmesh-tray as a user runs it, signed in to the service double,
// on a display and a session bus with a status-notifier watcher and a
// notification service written for the tests: what the service says reaches
// the tray's menu, tooltip, icon and notifications with the window closed;
// a notification's action opens its link; the menu opens the window; the
// application's quit action and SIGTERM end it cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "core/base/json.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/fake_status_watcher.hpp"
#include "desktop/tests/notification_service.hpp"
#include "desktop/tests/screen_shot.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray {
namespace {

using json::Array;
using json::Object;
using std::chrono::seconds;

constexpr std::string_view kNeedsYouTitle = "1 item needs you";
// How the tray tells a service that takes every request and answers none, in
// its menu's status line and its tooltip: the same words whether its window
// draws the tray or never opened.
constexpr std::string_view kHungMenuLine = "Not connected \u2014 Could not load skills";
constexpr std::string_view kHungTooltip = "'Quillmesh \u2014 Skills check failed'";

// Whether the screen shows more than one colour inside the main window's
// content area (900 by 700 at the top left, below its header bar).
bool window_has_drawn() {
  if (!gtk_init_check(nullptr, nullptr)) return true;
  while (gtk_events_pending()) gtk_main_iteration();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 20, 80, 860, 640);
  if (shot == nullptr) return false;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  bool varied = false;
  for (int y = 0; y < gdk_pixbuf_get_height(shot) && !varied; y += 4) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot) && !varied; x += 4) {
      const guchar* p = pixels + y * stride + x * channels;
      varied = p[0] != pixels[0] || p[1] != pixels[1] || p[2] != pixels[2];
    }
  }
  g_object_unref(shot);
  return varied;
}

class TrayWired : public qm::testing::ConnectedSandbox, protected testing::TrayItemCaller {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    ConnectedSandbox::SetUp();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", sandbox.path("marker"));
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
    put_items(Array{});
    rooms->set_entries(Array{});
    write_manifest(service->mcp_url(), "team-a");
  }
  void TearDown() override {
    skills_check_may_end = true;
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

  // Starts the tray as it starts at login and waits for its item to register.
  void start_tray(std::vector<std::string> args) {
    const std::size_t before = watcher.registrations().size();
    pid = testing::start_tray_program(std::move(args), sandbox.path("tray.err"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qm::testing::wait_until([&] { return watcher.registrations().size() > before; }, seconds(60)))
        << sandbox.read("tray.err");
    item = watcher.registrations().back();
  }

  std::string property(const std::string& name) {
    return call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name});
  }
  static std::vector<std::string> labels_of(const std::string& layout) {
    std::vector<std::string> labels;
    constexpr std::string_view kLabel = "'label': <'";
    for (auto at = layout.find(kLabel); at != std::string::npos; at = layout.find(kLabel, at + 1)) {
      const auto start = at + kLabel.size();
      labels.push_back(layout.substr(start, layout.find('\'', start) - start));
    }
    return labels;
  }
  std::size_t shown(std::string_view title) {
    std::size_t count = 0;
    for (const auto& notice : notifications.calls()) count += notice.title == title ? 1 : 0;
    return count;
  }
  // Ends the tray with SIGTERM; its exit status.
  int terminate() {
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    EXPECT_TRUE(qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(60)))
        << sandbox.read("tray.err");
    pid = -1;
    return status;
  }

  std::string state_file() const { return "data/" + std::string(kApplicationId) + "/attention-state.json"; }

  testing::FakeWatcher watcher;
  testing::StandInService notifications{true, false};
  pid_t pid = -1;
  std::unique_ptr<qm::testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
  // While false, the registry holds its listing, so that the Skills check
  // cannot end before the test has seen the tray say it is checking.
  std::atomic<bool> skills_check_may_end{true};
};

TEST_F(TrayWired, WhatTheServiceSaysReachesTheClosedTrayAndItsNotification) {
  ASSERT_TRUE(notifications.owns_name());
  skills_check_may_end = false;
  service->route("GET", "/api/skills", [this](const qm::testing::DoubleRequest& request) {
    (void)qm::testing::wait_until([&] { return skills_check_may_end.load(); }, seconds(120));
    const auto bearer = request.bearer();
    if (!bearer || !service->is_valid_bearer(*bearer))
      return qm::testing::DoubleResponse::text(401, "error: unauthorized\n");
    return qm::testing::DoubleResponse::text(200, registry->listing());
  });
  // Without the event stream the inbox is read every 30 s: a connected stream
  // would space the reads 300 s apart, and this test is about the poll.
  sandbox.set_env("QM_TRAY_USE_EVENT_STREAM", "0");
  // The trace reports when the window's page has settled (see the driver).
  sandbox.set_env("QM_TRAY_TEST_TRACE", "1");
  sandbox.set_env("QM_TRAY_TEST_DRIVER", std::string(QM_TRAY_TEST_DATA) + "/inbox_title_driver.js");
  start_tray({"--quillmesh-unattended-launch"});

  // While the Skills check waits on the registry the tooltip says so; the
  // check ends and the tooltip says how it ended.
  const std::string checking = "'Quillmesh \u2014 checking Skills'";
  EXPECT_NE(property("ToolTip").find(checking), std::string::npos) << property("ToolTip");
  skills_check_may_end = true;
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return property("ToolTip").find("Quillmesh \u2014 Skills up to date") != std::string::npos; },
      seconds(240)))
      << property("ToolTip") << sandbox.read("tray.err");
  EXPECT_GE(service->count("GET", "/api/skills"), 1U) << "the Skills check did not ask the registry";
  // The first poll takes the empty inbox as its baseline.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto state = json::parse(sandbox.read(state_file()));
        return state && state->is_object() && state->find("scope") != nullptr && state->find("scope")->is_object();
      },
      seconds(240)))
      << sandbox.read("tray.err");
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto labels = labels_of(layout());
        return labels.size() >= 2 && labels[1] == "team-a \u00B7 nothing needs you";
      },
      seconds(60)))
      << layout();
  const std::string idle_icon = property("IconPixmap");
  EXPECT_EQ(shown(kNeedsYouTitle), 0U);

  // An item appears on the service: the next poll shows it with the window closed.
  put_items(Array{Object{{"type", "proposal"},
                         {"itemId", "i1"},
                         {"workspaceId", "ws-1"},
                         {"title", "Plan the R&D <launch>"},
                         {"createdAt", "2025-01-01T10:00:00Z"},
                         {"deepLinkPath", "?view=inbox&item=i1&type=proposal"},
                         {"actionReason", "decider"}}});
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto labels = labels_of(layout());
        return labels.size() >= 2 && labels[1] == "team-a \u00B7 1 item needs you";
      },
      seconds(240)))
      << layout() << sandbox.read("tray.err");
  EXPECT_NE(property("ToolTip").find("'Quillmesh \u2014 1 item needs you in team-a'"), std::string::npos)
      << property("ToolTip");
  const std::string needs_you_icon = property("IconPixmap");
  EXPECT_NE(needs_you_icon, idle_icon);
  ASSERT_TRUE(qm::testing::wait_until([&] { return shown(kNeedsYouTitle) > 0; }, seconds(60)));
  const std::size_t polls_at_notice = service->count("GET", "/api/workspaces/team-a/needs-you");
  std::size_t index = 0;
  const auto calls = notifications.calls();
  while (calls[index].title != kNeedsYouTitle) ++index;
  EXPECT_EQ(calls[index].app_name, "quillmesh-tray");
  EXPECT_EQ(calls[index].actions, (std::vector<std::string>{"open-quillmesh", "Open Quillmesh"}));
  EXPECT_NE(calls[index].body.find("open Quillmesh to review"), std::string::npos) << calls[index].body;
  EXPECT_TRUE(sandbox.read("opened").empty());

  // Its action opens the item's link through the opener.
  notifications.invoke_action(static_cast<guint32>(index + 1), "open-quillmesh");
  ASSERT_TRUE(qm::testing::wait_until([&] { return !sandbox.read("opened").empty(); }, seconds(60)))
      << sandbox.read("tray.err");
  const std::string opened = sandbox.read("opened");
  EXPECT_EQ(opened.rfind(service->base_url() + "/?", 0), 0U) << opened;
  EXPECT_NE(opened.find("i1"), std::string::npos) << opened;

  // The menu opens the window, which draws its page.
  EXPECT_TRUE(sandbox.read("marker").empty());
  ASSERT_TRUE(click("Open Quillmesh")) << layout();
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("marker") == "settings webview rendered by host WebKitGTK\n"; }, seconds(120)))
      << sandbox.read("tray.err");
  // The page has drawn once the window's content is no longer blank.
  EXPECT_TRUE(qm::testing::wait_until([] { return window_has_drawn(); }, seconds(120)));
  screenshot("tray-wired-window.png");
  // And later, where the page has gone on from its first screen: the main
  // layout names the workspace and lists the item, its title as written.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("tray.err").find("test_trace surface=settled\n") != std::string::npos; }, seconds(120)))
      << sandbox.read("tray.err");
  screenshot("tray-wired-window-later.png");

  // The polls since, one at least, have announced the same item no second time.
  EXPECT_TRUE(qm::testing::wait_until(
      [&] { return service->count("GET", "/api/workspaces/team-a/needs-you") > polls_at_notice; }, seconds(120)));
  EXPECT_EQ(shown(kNeedsYouTitle), 1U);

  // With the window open its page tells the tray's story. The service stops
  // answering: the menu, the tooltip and the icon stop telling of the item
  // the last good read saw, all three at once, in the words of a tray whose
  // window never opened.
  service->set_hung(true);
  const auto one_story = [&] {
    const auto labels = labels_of(layout());
    return labels.size() >= 2 && labels[1] == kHungMenuLine &&
           property("ToolTip").find(kHungTooltip) != std::string::npos && property("IconPixmap") != needs_you_icon;
  };
  EXPECT_TRUE(qm::testing::wait_until(one_story, seconds(240)))
      << layout() << property("ToolTip") << sandbox.read("tray.err");
  screenshot("tray-wired-window-service-hung.png");
  service->set_hung(false);
  EXPECT_TRUE(WIFEXITED(terminate())) << sandbox.read("tray.err");
  const std::string errors = sandbox.read("tray.err");
  EXPECT_NE(errors.find("launch_intent=unattended"), std::string::npos) << errors;
}

// A tray started at login whose window never opens calls the workspace by the
// name the service gives it, its "&" as written, in its menu and tooltip
// alike; when the service
// then stops answering, the menu, the tooltip and the icon all stop telling of
// the item the last good poll saw.
TEST_F(TrayWired, ANeverOpenedTrayNamesItsWorkspaceAndTellsOneStoryWhenTheServiceHangs) {
  service->add_tool("quillmesh_get_workspace_info", [](const json::Value&, const qm::testing::DoubleRequest&) {
    return qm::testing::ToolResult::text(
        R"({"workspace":{"id":"ws-1","slug":"team-a","name":"Alpha R&D"},)"
        R"("workspaces":[{"id":"ws-1","slug":"team-a","name":"Alpha R&D"},{"id":"ws-2","slug":"team-b","name":"Team B"}]})");
  });
  put_items(Array{Object{{"type", "proposal"},
                         {"itemId", "i1"},
                         {"workspaceId", "ws-1"},
                         {"title", "Plan"},
                         {"createdAt", "2025-01-01T10:00:00Z"},
                         {"deepLinkPath", "?view=inbox&item=i1&type=proposal"},
                         {"actionReason", "decider"}}});
  // The inbox is read every 5 s instead of 30 s, and a read the hung service
  // holds ends after 6 s instead of 15 s.
  sandbox.set_env("QM_TRAY_TEST_POLL_SECONDS", "5");
  sandbox.set_env("QM_TRAY_TEST_READ_TIMEOUT_SECONDS", "6");
  start_tray({"--quillmesh-unattended-launch"});
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto labels = labels_of(layout());
        return labels.size() >= 2 && labels[1] == "Alpha R&D \u00B7 1 item needs you";
      },
      seconds(240)))
      << layout() << sandbox.read("tray.err");
  EXPECT_NE(property("ToolTip").find("'Quillmesh \u2014 1 item needs you in Alpha R&D'"), std::string::npos)
      << property("ToolTip");
  const std::string amber = property("IconPixmap");
  // The window never opened: the name is the native side's own read.
  EXPECT_TRUE(sandbox.read("marker").empty());
  const auto names = qm::testing::read_with_independent_parser(
      "json", sandbox.path("data/" + std::string(kApplicationId) + "/workspace-names.json"));
  EXPECT_EQ(names["names"]["team-a"], "Alpha R&D") << names.dump();
  EXPECT_FALSE(names["names"].contains("team-b")) << names.dump();

  // With the event stream connected a good read of the inbox is followed by
  // the next one 300 s later; the outage must not leave the tray waiting for it.
  ASSERT_TRUE(service->wait_for_wake_connections(1, seconds(120))) << sandbox.read("tray.err");
  service->set_hung(true);
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const auto labels = labels_of(layout());
        return labels.size() >= 2 && labels[1] == kHungMenuLine;
      },
      seconds(240)))
      << layout() << sandbox.read("tray.err");
  const std::string tooltip = property("ToolTip");
  EXPECT_NE(tooltip.find(kHungTooltip), std::string::npos) << tooltip << layout();
  EXPECT_TRUE(property("IconPixmap") != amber) << "the icon still shows the needs-you picture";

  // Back, with two more items: their one notification opens the Quillmesh
  // window, whose page starts at its Inbox, and no item's web page.
  const auto item = [](const std::string& id) {
    return Object{{"type", "proposal"},
                  {"itemId", id},
                  {"workspaceId", "ws-1"},
                  {"title", "Plan " + id},
                  {"createdAt", "2025-01-01T10:00:00Z"},
                  {"deepLinkPath", "?view=inbox&item=" + id + "&type=proposal"},
                  {"actionReason", "decider"}};
  };
  put_items(Array{item("i1"), item("i2"), item("i3")});
  service->set_hung(false);
  // Read once the status check sees the service again (within 5 s here),
  // not at the inbox's next turn 300 s after its last good read.
  constexpr std::string_view kSeveral = "2 items need you";
  ASSERT_TRUE(qm::testing::wait_until([&] { return shown(kSeveral) > 0; }, seconds(240))) << sandbox.read("tray.err");
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        const auto labels = labels_of(layout());
        return labels.size() >= 2 && labels[1] == "Alpha R&D \u00B7 3 items need you";
      },
      seconds(60)))
      << layout();
  EXPECT_NE(property("ToolTip").find("'Quillmesh \u2014 3 items need you in Alpha R&D'"), std::string::npos)
      << property("ToolTip");
  std::size_t index = 0;
  const auto calls = notifications.calls();
  while (calls[index].title != kSeveral) ++index;
  EXPECT_EQ(calls[index].actions, (std::vector<std::string>{"open-quillmesh", "Open Quillmesh"}));
  notifications.invoke_action(static_cast<guint32>(index + 1), "open-quillmesh");
  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("marker") == "settings webview rendered by host WebKitGTK\n"; }, seconds(120)))
      << sandbox.read("tray.err");
  EXPECT_TRUE(sandbox.read("opened").empty()) << sandbox.read("opened");
  EXPECT_TRUE(qm::testing::wait_until([] { return window_has_drawn(); }, seconds(120)));
  screenshot("tray-wired-several-items-window.png");
  EXPECT_TRUE(WIFEXITED(terminate())) << sandbox.read("tray.err");
}

// A tray started at login whose window never opens, in a workspace that
// offers a skill Claude Code does not have yet: the tooltip counts it with the
// skill updates, as the window's own list of install and update options does.
TEST_F(TrayWired, ANeverOpenedTraysTooltipCountsASkillTheWorkspaceOffers) {
  registry->put(qm::testing::RegistrySkill{"notes", "1.0.0", std::string(64, 'a'), "Notes"});
  // Claude Code is installed where a user's tools are found.
  sandbox.write("home/.local/bin/claude", "#!/bin/sh\nexit 0\n");
  ::chmod(sandbox.path("home/.local/bin/claude").c_str(), 0755);
  start_tray({"--quillmesh-unattended-launch"});
  ASSERT_TRUE(qm::testing::wait_until([&] { return property("ToolTip").find("skill update") != std::string::npos; },
                                      seconds(240)))
      << property("ToolTip") << sandbox.read("tray.err");
  const std::string tooltip = property("ToolTip");
  EXPECT_NE(tooltip.find("'Quillmesh \u2014 1 skill update available"), std::string::npos) << tooltip;
  EXPECT_TRUE(sandbox.read("marker").empty()) << "the window opened";
  EXPECT_TRUE(WIFEXITED(terminate())) << sandbox.read("tray.err");
}

// The update check's time in the state file; empty before the first check.
std::string checked_at(const qm::testing::Sandbox& sandbox) {
  const auto state = json::parse(sandbox.read("state/application-updates/state.json"));
  const json::Value* at = state && state->is_object() ? state->find("checked_at") : nullptr;
  return at != nullptr && at->is_string() ? std::string(at->as_string()) : std::string();
}

// A link given at start reaches the tray; waking from sleep checks for
// application updates at once (the next scheduled check is hours away); the
// application's "application-quit" action goes through the same quit as the
// menu's; SIGTERM ends a tray cleanly with status 0.
TEST_F(TrayWired, AStartLinkAndResumeReachTheTrayAndQuitAndSigtermEndItCleanly) {
  // The login manager's sleep signal comes from this process, on the session
  // bus, which the tray takes for its system bus.
  sandbox.set_env("DBUS_SYSTEM_BUS_ADDRESS", std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4U),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  // Started with a link, as a browser starts it: the link is handled as a
  // forwarded one is; this room has no session here, and the tray says so.
  start_tray({"quillmesh://room-session/room-elsewhere"});
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        for (const auto& notice : notifications.calls()) {
          if (notice.body == "That thread has no session on this computer yet. Use Start new to open one.") return true;
        }
        return false;
      },
      seconds(60)))
      << sandbox.read("tray.err");
  std::string first;
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        first = checked_at(sandbox);
        return !first.empty();
      },
      seconds(120)))
      << sandbox.read("tray.err");
  for (const bool sleeping : {true, false}) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", static_cast<gboolean>(sleeping)), nullptr);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        const std::string now = checked_at(sandbox);
        return !now.empty() && now != first;
      },
      seconds(120)))
      << first << "\n"
      << sandbox.read("tray.err");
  if (GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", "org.freedesktop.login1"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
    g_variant_unref(released);
  }
  g_object_unref(bus);

  qm::testing::RunSpec quit;
  quit.argv = {"gdbus",
               "call",
               "--session",
               "--dest",
               std::string(kApplicationId),
               "--object-path",
               "/" +
                   [] {
                     std::string path(kApplicationId);
                     for (char& c : path) c = c == '.' ? '/' : c;
                     return path;
                   }(),
               "--method",
               "org.gtk.Actions.Activate",
               "application-quit",
               "[]",
               "{}"};
  const auto answer = qm::testing::run(quit);
  EXPECT_EQ(answer.exit_code, 0) << answer.err;
  int status = 0;
  ASSERT_TRUE(qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds(60)))
      << sandbox.read("tray.err");
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.err");

  start_tray({"--quillmesh-unattended-launch"});
  ASSERT_TRUE(qm::testing::wait_until([&] { return labels_of(layout()).size() >= 3; }, seconds(60))) << layout();
  status = terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << sandbox.read("tray.err");
}

}  // namespace
}  // namespace qm::tray
