// The desktop notification platform against a stand-in notification service
// on the private session bus that with_display.sh gives each display suite,
// and the origin gate that decides which links open.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/common/tray_services.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/views/skills_publication.hpp"
#include "testing/run.hpp"

namespace qm::tray::notify {
namespace {

using attention::NotificationCategory;

TEST(NotifyRoute, OpensOnlyWebAppRoutesOfTheOrigin) {
  struct Case {
    const char* origin;
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://app.example.test", "https://app.example.test/?view=inbox", true},
      {"https://app.example.test/", "https://app.example.test/?view=inbox", true},
      {"https://app.example.test", "https://other.example.test/?view=inbox", false},
      {"https://app.example.test", "https://app.example.test.evil.test/?view=inbox", false},
      {"https://app.example.test", "https://app.example.test/path?view=inbox", false},
      {"https://app.example.test", "https://app.example.test/?view=%00", false},
      {"", "https://app.example.test/?view=inbox", false},
      {"not an origin", "not an origin/?view=inbox", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    const bool result = open_attention_url(c.origin, c.url, [&](const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(result, c.opened) << c.origin << " " << c.url;
    EXPECT_EQ(opened.size(), c.opened ? 1U : 0U) << c.url;
    if (c.opened && !opened.empty()) {
      EXPECT_EQ(opened[0], c.url);
    }
  }
}

TEST(NotifyRoute, OnlyTheBodyAndTheOneActionOpen) {
  EXPECT_TRUE(action_opens_route("default"));
  EXPECT_TRUE(action_opens_route("open-quillmesh"));
  EXPECT_TRUE(action_opens_route("Open Quillmesh"));
  EXPECT_FALSE(action_opens_route("dismiss"));
  EXPECT_FALSE(action_opens_route(""));
}

TEST(NotifyRoute, NoOriginSourceOpensNothing) {
  std::vector<std::string> opened;
  FreedesktopNotificationPlatform platform([&](const std::string& url) { opened.push_back(url); });
  platform.open_route("https://app.example.test/?view=inbox");
  EXPECT_TRUE(opened.empty());
  platform.set_origin_source([] { return std::string("https://app.example.test"); });
  platform.open_route("https://app.example.test/?view=inbox");
  platform.open_route("https://elsewhere.test/?view=inbox");
  ASSERT_EQ(opened.size(), 1U);
}

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// A notification service that records every call; it can list "actions" or
// not, and refuse every notification.
class StandInService {
 public:
  struct Call {
    std::string app_name;
    std::string title;
    std::string body;
    std::vector<std::string> actions;
    std::vector<std::string> hint_keys;
    std::int32_t timeout = 0;
  };

  StandInService(bool lists_actions, bool refuses) : m_lists_actions(lists_actions), m_refuses(refuses) {
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_started; });
  }
  ~StandInService() {
    g_main_context_invoke(m_context, quit, m_loop);
    m_thread.join();
  }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  [[nodiscard]] bool owns_name() const { return m_owned; }
  std::vector<Call> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void invoke_action(guint32 id, const std::string& key) {
    g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }
  void close_notification(guint32 id) {
    g_dbus_connection_emit_signal(m_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2U), nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }

 private:
  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInService*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      g_variant_builder_add(&caps, "s", "body-markup");
      if (self->m_lists_actions) g_variant_builder_add(&caps, "s", "actions");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    if (g_strcmp0(method, "Notify") == 0) {
      Call call;
      const gchar* app = nullptr;
      guint32 replaces = 0;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &call.timeout);
      call.app_name = app;
      call.title = summary;
      call.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        call.hint_keys.emplace_back(key);
        g_variant_unref(value);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(self->m_mutex);
        self->m_calls.push_back(call);
      }
      if (self->m_refuses) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   "notifications are off");
      } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u)", static_cast<guint32>(self->calls().size())));
      }
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint registration = 0;
    if (m_bus != nullptr) {
      registration = g_dbus_connection_register_object(m_bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
      GVariant* reply =
          g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        m_owned = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(m_mutex);
      m_started = true;
    }
    m_ready.notify_all();
    g_main_loop_run(m_loop);
    if (m_bus != nullptr) {
      GVariant* reply =
          g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      g_dbus_connection_unregister_object(m_bus, registration);
      g_object_unref(m_bus);
    }
    g_dbus_node_info_unref(node);
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  bool m_lists_actions;
  bool m_refuses;
  std::atomic<bool> m_owned{false};
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  bool m_started = false;
  std::vector<Call> m_calls;
};

// Records what was opened.
struct Opened {
  std::mutex mutex;
  std::vector<std::string> urls;

  void add(const std::string& url) {
    std::lock_guard lock(mutex);
    urls.push_back(url);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// Waits until every notification thread has ended (its notification closed).
bool threads_ended() {
  for (int i = 0; i < 1000 && live_notification_threads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return live_notification_threads() == 0;
}

class NotifyBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  }
};

constexpr const char* kOrigin = "https://app.example.test";
constexpr const char* kRoute = "https://app.example.test/?view=inbox";

TEST_F(NotifyBus, DeliversWithTheOneActionAndOpensItsRouteOnActivation) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });

  EXPECT_EQ(platform.reprobe(), 0);
  EXPECT_EQ(platform.probe_authorization(), 0);
  EXPECT_EQ(platform.submit("Review &amp; merge", "Ada asks &lt;you&gt;", kRoute,
                            NotificationCategory::human_decision_required),
            255);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].app_name, "Quillmesh");
  EXPECT_EQ(calls[0].title, "Review &amp; merge");
  EXPECT_EQ(calls[0].body, "Ada asks &lt;you&gt;");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"open-quillmesh", "Open Quillmesh"}));
  EXPECT_EQ(calls[0].timeout, -1);

  // Another key opens nothing; the body and the action each open the route again.
  service.invoke_action(1, "dismiss");
  service.invoke_action(2, "default");
  service.invoke_action(1, "default");
  service.invoke_action(1, "open-quillmesh");
  service.close_notification(1);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(opened->seen(), (std::vector<std::string>{kRoute, kRoute}));
}

TEST_F(NotifyBus, ARouteOutsideTheOriginIsNotOpenedOnActivation) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  auto opened = std::make_shared<Opened>();
  FreedesktopNotificationPlatform platform([opened](const std::string& url) { opened->add(url); });
  platform.set_origin_source([] { return std::string(kOrigin); });
  ASSERT_EQ(platform.submit("t", "b", "https://evil.test/?view=inbox", NotificationCategory::agent_failed), 255);
  ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::agent_failed), 255);
  service.invoke_action(1, "default");
  service.invoke_action(2, "default");
  service.close_notification(1);
  service.close_notification(2);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(opened->seen(), (std::vector<std::string>{kRoute}));
}

TEST_F(NotifyBus, AServiceWithoutActionsAndOneThatRefuses) {
  {
    StandInService service(false, false);
    ASSERT_TRUE(service.owns_name());
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    EXPECT_EQ(platform.reprobe(), 0);
    EXPECT_EQ(platform.probe_authorization(), 2);
  }
  {
    StandInService service(true, true);
    ASSERT_TRUE(service.owns_name());
    FreedesktopNotificationPlatform platform([](const std::string&) {});
    EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
    EXPECT_EQ(service.calls().size(), 1U);
  }
}

TEST_F(NotifyBus, SixteenOpenNotificationsRefuseASeventeenthWithoutCallingTheService) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  FreedesktopNotificationPlatform platform([](const std::string&) {});
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255) << i;
  }
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
  EXPECT_EQ(service.calls().size(), 16U);
  for (guint32 id = 1; id <= 16; ++id) service.close_notification(id);
  ASSERT_TRUE(threads_ended());
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 255);
  service.close_notification(17);
  ASSERT_TRUE(threads_ended());
}

TEST_F(NotifyBus, AnAbsentServiceShowsNothing) {
  FreedesktopNotificationPlatform platform([](const std::string&) {});
  EXPECT_EQ(platform.reprobe(), 3);
  EXPECT_EQ(platform.probe_authorization(), 3);
  EXPECT_EQ(platform.submit("t", "b", kRoute, NotificationCategory::room_activity), 0);
}

// A skills list with an update, published by the supervisor worker's
// refresh, reaches the desktop's notification service once; an attended
// check of the same list adds nothing.
TEST_F(NotifyBus, TheSkillsUpdateNotificationReachesTheServiceOnce) {
  StandInService service(true, false);
  ASSERT_TRUE(service.owns_name());
  testing::FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  SupervisorInputs inputs;
  inputs.timing.durations = {std::chrono::seconds(30),  std::chrono::seconds(900), std::chrono::seconds(15),
                             std::chrono::seconds(300), std::chrono::seconds(5),   std::chrono::seconds(300),
                             std::chrono::seconds(3)};
  inputs.timing.jitter_ms = [] { return 0; };
  auto handle = job->build(app, inputs);
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  app.state().manage(std::make_shared<TrayServices>());
  auto subsystems = std::make_shared<Subsystems>();
  subsystems->skills_view = std::make_shared<views::TraySkillsView>();
  app.state().manage(subsystems);
  auto ticks = supervisor::supervisor_ticks(*handle);
  auto platform = std::make_shared<FreedesktopNotificationPlatform>([](const std::string&) {});
  platform->set_origin_source([] { return std::string(kOrigin); });
  ticks->platform = platform;
  {
    std::lock_guard lock(ticks->engine_mutex);
    ticks->engine.state.notification_preferences.skills_updates = true;
  }
  ticks->publish_presence = [] {};
  ticks->runtime_report = [](const std::string&, std::chrono::milliseconds, const supervisor::CancelFlag&) {
    return supervisor::CliJobOutput{supervisor::JobExited{"", "", 0}};
  };
  ticks->skills_list = [](bool, std::chrono::milliseconds, const supervisor::CancelFlag&) {
    return supervisor::CliJobOutput{supervisor::JobExited{
        R"({"schema":1,"api_base":"https://app.example.test","workspace":"team-a","skills":[)"
        R"({"slug":"notes","name":"Notes","version":"2.0.0","clients":{)"
        R"("claude":{"state":"installed","installed":true,"update_available":true,"tool_detected":true},)"
        R"("codex":{"state":"installed","installed":true,"update_available":true}}}]})",
        "", 0}};
  };
  {
    std::lock_guard lock(handle->worker_join_mutex);
    handle->worker_thread = (*handle->worker_start)();
  }
  ASSERT_TRUE(qm::testing::wait_until([&] {
    app.run_main_tasks();
    return !service.calls().empty();
  }));
  ASSERT_TRUE(supervisor::request_skills_check(*supervisor::supervisor_core(*handle), true).has_value());
  app.run_main_tasks();
  job->stop(*handle);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].app_name, "Quillmesh");
  EXPECT_EQ(calls[0].title, "2 skill update or install options available");
  EXPECT_EQ(calls[0].body, "Open Quillmesh to review and apply them.");
}

}  // namespace
}  // namespace qm::tray::notify
