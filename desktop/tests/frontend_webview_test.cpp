// The built web front end in the tray's own web view: served from the asset
// table, it boots, renders, asks for the application's state, claims the tray
// lease and creates the tray icon with its menu, then polls once. The
// application's answers come from a table here. Runs under a display and a
// session bus; skipped when the build has no front end.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "desktop/shell/gtk_shell.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

namespace fs = std::filesystem;

#ifdef QM_FRONTEND_DIST
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The application's answers, as a disconnected tray gives them.
const std::map<std::string, std::string, std::less<>>& answers() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"tray_environment_health", R"({"broken":false,"home":"/home/user","source":"environment"})"},
      {"tray_app_identity", R"({"version":"0.5.92","build_sha":"","channel":"production"})"},
      {"tray_uninstall_recovery", "null"},
      {"tray_application_update_snapshot", R"({"schema":1,"installed":true})"},
      {"tray_attention_snapshot", R"({"feed_health":{"state":"fresh","reason":null},"total_count":0})"},
      {"tray_joined_rooms_snapshot", R"({"status_label":"","total_count":0,"entries":[],"stale":false})"},
      {"tray_check_skills",
       R"({"phase":{"kind":"disconnected","reason":"Your Quillmesh session ended.","cause":"signed-out"}})"},
      {"tray_skills_snapshot",
       R"({"phase":{"kind":"disconnected","reason":"Your Quillmesh session ended.","cause":"signed-out"}})"},
      {"tray_renderer_ready", "4"},
      {"tray_renderer_closed", "null"},
      {"tray_diagnostics_enabled", "false"},
      {"tray_report_diagnostic", "null"},
      {"tray_first_run_complete", "null"},
      {"tray_notify", "null"},
      {"tray_wake_approvals", "[]"},
      {"tray_wake_runtime_snapshot", R"({"schema":2,"runtimes":[],"audit_status":"available","latest_runs":[]})"},
      {"tray_wake_auto_forward", "true"},
      {"tray_wake_limits", R"({"max_auto_wakes":15,"max_consecutive_auto":10})"},
      {"tray_onboarding_wake_snapshot", R"({"status":"idle","failure_code":""})"},
      {"plugin:tray|get_by_id", "null"},
      {"plugin:autostart|is_enabled", "false"},
  };
  return table;
}

json::Value run_answer(const json::Value& args) {
  const auto* kind = args.find("kind");
  const auto* op = args.find("op");
  const std::string key(kind != nullptr ? kind->as_string() : op != nullptr ? op->as_string() : "");
  std::string out;
  if (key == "environment-status") {
    out =
        R"({"active":"production","expected_url":"https://app.quillmesh.com/mcp","surfaces":{"manifest":"","oauth":"","claude":"","claude_guidance":"","codex":"","codex_guidance":"","grok":"","grok_guidance":"","tray":""},"oauth_session":{"state":"absent","expires_at":null,"refreshable":false},"attachments":{},"drift":false})";
  } else if (key == "setup-status") {
    out = R"({"schema":1,"authentication":{"state":"none"},"completion":{"complete":true},"tools":[]})";
  } else if (key == "bridge-version") {
    out = R"({"version":"0.5.92"})";
  }
  json::Object result;
  result.push_back("code", json::Value(0));
  result.push_back("stdout", json::Value(out));
  result.push_back("stderr", json::Value(std::string()));
  return json::Value(std::move(result));
}

#endif

// The dark theme's canvas colour.
constexpr std::array<int, 3> kCanvas{0x0b, 0x19, 0x15};

// Ends the shell once the window's top-left pixel shows the canvas colour,
// or after 20 seconds whatever it shows.
struct CanvasWait {
  shell::Application* app = nullptr;
  GtkWidget* widget = nullptr;
  int ticks = 0;
};

[[maybe_unused]] gboolean wait_for_canvas(gpointer data) {
  auto* wait = static_cast<CanvasWait*>(data);
  bool painted = false;
  if (GdkWindow* gdk_window = wait->widget ? gtk_widget_get_window(wait->widget) : nullptr) {
    if (GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_window, 0, 0, 1, 1)) {
      const guchar* p = gdk_pixbuf_get_pixels(pixel);
      painted = std::array<int, 3>{p[0], p[1], p[2]} == kCanvas;
      g_object_unref(pixel);
    }
  }
  if (!painted && ++wait->ticks < 80) return G_SOURCE_CONTINUE;
  wait->app->exit(0);
  return G_SOURCE_REMOVE;
}

class FrontendWebview : public qm::testing::SandboxTest {};

TEST_F(FrontendWebview, TheBuiltFrontEndBootsClaimsTheTrayAndPolls) {
#ifndef QM_FRONTEND_DIST
  GTEST_SKIP() << "this build has no front end (QM_BUILD_FRONTEND is off)";
#else
  auto assets = std::make_shared<shell::AssetTable>();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(QM_FRONTEND_DIST)) {
    if (!entry.is_regular_file()) continue;
    assets->add("/" + fs::relative(entry.path(), QM_FRONTEND_DIST).generic_string(), read_file(entry.path()));
    ++files;
  }
  ASSERT_EQ(files, 6);

  std::vector<std::string> commands;
  json::Value tray_options;
  int next_resource = 1;
  bool polled = false;
  CanvasWait canvas_wait;
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.frontendtest";
  config.unique = false;
  config.assets = assets;
  config.invoke = [&](shell::Application& app, shell::Invocation& invocation) {
    commands.push_back(invocation.command);
    const std::string& command = invocation.command;
    if (command == "tray_renderer_read" || command == "tray_renderer_write") {
      invocation.reply->resolve(run_answer(invocation.args));
    } else if (command == "plugin:tray|new" || command == "plugin:menu|new" || command == "plugin:image|from_bytes") {
      if (command == "plugin:tray|new") {
        if (const auto* options = invocation.args.find("options")) tray_options = *options;
      }
      invocation.reply->resolve(json::Value(next_resource++));
    } else if (const auto found = answers().find(command); found != answers().end()) {
      invocation.reply->resolve(*json::parse(found->second));
    } else {
      invocation.reply->reject("command " + command + " not found");
    }
    if (command == "tray_check_skills") polled = true;
    if (polled && command == "tray_onboarding_wake_snapshot" && !canvas_wait.app) {
      // The poll's tray refresh has run: wait for the page to paint its
      // canvas, which on a loaded machine can take seconds, then end.
      canvas_wait.app = &app;
      g_timeout_add(250, wait_for_canvas, &canvas_wait);
    }
    return true;
  };
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  auto& window = shell->create_window(shell::WindowSpec{.label = "main", .width = 900, .height = 620, .visible = true});
  g_timeout_add_seconds(
      90,
      [](gpointer self) {
        static_cast<shell::GtkShell*>(self)->exit(1);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  GtkWidget* widget = window.widget();
  canvas_wait.widget = widget;
  GdkPixbuf* picture = nullptr;
  const int code = shell->run([widget, &picture](shell::Application&, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::exit_requested || picture != nullptr) return;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) return;
    picture = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                         gdk_window_get_height(gdk_window));
  });
  // The page's canvas is painted in the dark theme's colour only when the
  // style sheet was served and applied.
  ASSERT_NE(picture, nullptr);
  const guchar* corner = gdk_pixbuf_get_pixels(picture);
  const std::array<int, 3> canvas{corner[0], corner[1], corner[2]};
  // QM_FRONTEND_SCREENSHOT names a PNG file for a picture of the window as it was shown.
  if (const char* shot = g_getenv("QM_FRONTEND_SCREENSHOT")) gdk_pixbuf_save(picture, shot, "png", nullptr, nullptr);
  g_object_unref(picture);
  EXPECT_EQ(canvas, kCanvas);
  ASSERT_EQ(code, 0) << "the front end did not poll in time; it called: " << commands.size() << " commands";

  const auto position = [&](std::string_view name) {
    return std::find(commands.begin(), commands.end(), name) - commands.begin();
  };
  EXPECT_LT(position("tray_environment_health"), position("tray_renderer_ready"));
  EXPECT_LT(position("tray_renderer_ready"), position("plugin:tray|new"));
  EXPECT_LT(position("plugin:tray|new"), position("tray_check_skills"));
  ASSERT_TRUE(tray_options.is_object());
  EXPECT_EQ(tray_options.find("id")->as_string(), "quillmesh-tray");
  EXPECT_EQ(tray_options.find("tooltip")->as_string(), "Quillmesh");
#endif
}

TEST_F(FrontendWebview, APageWithNoStyleOfItsOwnShowsTheDarkCanvasNotTheToolkitsGrey) {
  // What a window shows before the front end's style sheet applies: the view's
  // own background under a page that paints nothing.
  auto assets = std::make_shared<shell::AssetTable>();
  assets->add("/index.html", "<!doctype html><html><head><title>blank</title></head><body></body></html>");
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.blanktest";
  config.unique = false;
  config.assets = assets;
  config.invoke = [](shell::Application&, shell::Invocation& invocation) {
    invocation.reply->reject("no commands here");
    return true;
  };
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  auto& window = shell->create_window(shell::WindowSpec{.label = "main", .width = 400, .height = 300, .visible = true});
  // The blank page has long loaded and painted after three seconds.
  g_timeout_add_seconds(
      3,
      [](gpointer self) {
        static_cast<shell::GtkShell*>(self)->exit(0);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  GtkWidget* widget = window.widget();
  std::array<int, 3> seen{-1, -1, -1};
  shell->run([&](shell::Application&, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::exit_requested) return;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) return;
    if (GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_window, 200, 150, 1, 1)) {
      const guchar* p = gdk_pixbuf_get_pixels(pixel);
      seen = {p[0], p[1], p[2]};
      g_object_unref(pixel);
    }
  });
  EXPECT_EQ(seen, kCanvas);
}

}  // namespace
}  // namespace qm::tray
