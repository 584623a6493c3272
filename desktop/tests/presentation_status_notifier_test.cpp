// The tray icon on a session bus (run under with_display.sh, which gives the
// test its own bus): a stand-in org.kde.StatusNotifierWatcher records the
// item's registration, and the `gdbus` tool, as any host would, reads the
// item's id and tooltip, its menu layout, and clicks.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include "core/base/process/process.hpp"
#include "desktop/presentation/status_notifier.hpp"
#include "desktop/tests/fake_status_watcher.hpp"
#include "desktop/tests/screen_shot.hpp"
#include "desktop/tests/tray_process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

// Runs `argv` on a thread while the main context keeps serving the item.
qm::testing::RunResult run_serving(std::vector<std::string> argv) {
  std::atomic<bool> done{false};
  qm::testing::RunResult result;
  std::thread runner([&] {
    qm::testing::RunSpec spec;
    spec.argv = std::move(argv);
    spec.deadline = std::chrono::milliseconds(20000);
    result = qm::testing::run(spec);
    done = true;
  });
  while (!done.load()) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
  runner.join();
  return result;
}

// Keeps GLib's shared task threads busy until it goes: every other task run
// on them, such as the asynchronous lookup of the session bus, waits until
// the pool grows, as when the machine is too loaded to run them.
class BusyTaskThreads {
 public:
  explicit BusyTaskThreads(int count) {
    for (int i = 0; i < count; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) {
        static_cast<BusyTaskThreads*>(data)->hold();
        g_task_return_boolean(self, TRUE);
      });
      g_object_unref(task);
    }
  }
  ~BusyTaskThreads() {
    std::unique_lock lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_holding == 0; });
  }

 private:
  void hold() {
    std::unique_lock lock(m_mutex);
    ++m_holding;
    m_changed.wait(lock, [&] { return m_released; });
    --m_holding;
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_holding = 0;
  bool m_released = false;
};

class TrayStatusNotifier : public ::testing::Test {};

TEST_F(TrayStatusNotifier, RegistersWithTheWatcherAndAnswersAHost) {
  testing::FakeWatcher watcher;
  std::vector<std::string> clicked;
  int activations = 0;
  StatusNotifierIcon icon(
      "quillmesh-tray", "Quillmesh \u2014 checking Skills", [&](const std::string& id) { clicked.push_back(id); },
      [&] { ++activations; });
  ASSERT_TRUE(icon.exported());
  icon.set_menu({{"bootstrap-open", "Open Quillmesh", true},
                 {"bootstrap-status", "R&&D \u00B7 nothing needs you", false},
                 {"", "", true},
                 {"bootstrap-quit", "Quit Quillmesh", true}});
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !watcher.registrations().empty();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(watcher.registrations().front(), icon.bus_name());

  const auto get = [&](const std::string& property) {
    return run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/StatusNotifierItem",
                        "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", property});
  };
  EXPECT_EQ(get("Id").out, "(<'quillmesh-tray'>,)\n");
  EXPECT_NE(get("ToolTip").out.find("'Quillmesh \u2014 checking Skills'"), std::string::npos) << get("ToolTip").out;
  icon.set_tooltip("Quillmesh \u2014 2 items need you");
  EXPECT_NE(get("ToolTip").out.find("2 items need you"), std::string::npos);
  EXPECT_NE(get("IconPixmap").out.find("(32, 32, "), std::string::npos);
  EXPECT_EQ(get("Menu").out, "(<objectpath '/MenuBar'>,)\n");

  const auto layout = run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/MenuBar",
                                   "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
  EXPECT_NE(layout.out.find("'Open Quillmesh'"), std::string::npos) << layout.out;
  EXPECT_NE(layout.out.find("'R&D \u00B7 nothing needs you'"), std::string::npos) << layout.out;
  EXPECT_NE(layout.out.find("'separator'"), std::string::npos) << layout.out;
  EXPECT_NE(layout.out.find("'Quit Quillmesh'"), std::string::npos) << layout.out;

  const auto activate =
      run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/StatusNotifierItem",
                   "--method", "org.kde.StatusNotifierItem.Activate", "5", "5"});
  EXPECT_EQ(activate.exit_code, 0) << activate.err;
  EXPECT_EQ(activations, 1);
  // The quit item's id, as the layout gives it: "<(ID, {... 'Quit Quillmesh' ...".
  const auto quit_at = layout.out.find("'Quit Quillmesh'");
  ASSERT_NE(quit_at, std::string::npos);
  const auto open_at = layout.out.rfind("<(", quit_at);
  ASSERT_NE(open_at, std::string::npos);
  const std::string quit_id = layout.out.substr(open_at + 2, layout.out.find(',', open_at) - open_at - 2);
  const auto event = run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/MenuBar",
                                  "--method", "com.canonical.dbusmenu.Event", quit_id, "'clicked'", "<0>", "uint32 0"});
  EXPECT_EQ(event.exit_code, 0) << event.err;
  EXPECT_TRUE(qm::testing::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !clicked.empty();
  }));
  EXPECT_EQ(clicked, std::vector<std::string>{"bootstrap-quit"});
}

// A host reads the menu the moment the item registers with it: the item
// registers only once its menu is on the bus, however late the menu's own
// export comes through the main loop.
TEST_F(TrayStatusNotifier, RegistersOnlyOnceItsMenuAnswers) {
  testing::FakeWatcher watcher(/*reads_menus=*/true);
  std::optional<StatusNotifierIcon> icon;
  {
    // GLib runs ten task threads before it grows the pool.
    BusyTaskThreads busy(10);
    icon.emplace(
        "quillmesh-tray", "Quillmesh", [](const std::string&) {}, [] {});
    ASSERT_TRUE(icon->exported());
    icon->set_menu(
        {{"bootstrap-open", "Open Quillmesh", true}, {"", "", true}, {"bootstrap-quit", "Quit Quillmesh", true}});
    ASSERT_TRUE(qm::testing::wait_until(
        [&] {
          g_main_context_iteration(nullptr, FALSE);
          return !watcher.registrations().empty();
        },
        std::chrono::seconds(60)));
  }
  const auto menus = watcher.menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_NE(menus[0].find("'Quit Quillmesh'"), std::string::npos) << menus[0];
}

// The dbusmenu id of the item labelled `label` in a GetLayout answer.
std::string layout_item_id(const std::string& layout, const std::string& label) {
  const auto at = layout.find("'" + label + "'");
  if (at == std::string::npos) return "";
  const auto open_at = layout.rfind("<(", at);
  return layout.substr(open_at + 2, layout.find(',', open_at) - open_at - 2);
}

// A menu sent again with the same shape keeps its item numbers, so a click a
// host sends for the item it read earlier reaches the item now in its place;
// a menu of another shape is built anew.
TEST_F(TrayStatusNotifier, AMenuOfTheSameShapeKeepsItsItemNumbers) {
  testing::FakeWatcher watcher;
  std::vector<std::string> clicked;
  StatusNotifierIcon icon(
      "quillmesh-tray", "Quillmesh", [&](const std::string& id) { clicked.push_back(id); }, [] {});
  ASSERT_TRUE(icon.exported());
  icon.set_menu({{"bootstrap-open", "Open Quillmesh", true},
                 {"bootstrap-status", "Checking", false},
                 {"", "", true},
                 {"bootstrap-quit", "Quit Quillmesh", true}});
  // A host reads the menu once the item has registered with it.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !watcher.registrations().empty();
      },
      std::chrono::seconds(60)));
  const auto layout = [&] {
    return run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/MenuBar",
                        "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"})
        .out;
  };
  const auto click = [&](const std::string& id) {
    clicked.clear();
    run_serving({"gdbus", "call", "--session", "--dest", icon.bus_name(), "--object-path", "/MenuBar", "--method",
                 "com.canonical.dbusmenu.Event", id, "'clicked'", "<0>", "uint32 0"});
    qm::testing::wait_until([&] {
      g_main_context_iteration(nullptr, FALSE);
      return !clicked.empty();
    });
    return clicked;
  };
  const std::string first = layout();
  const std::string quit_id = layout_item_id(first, "Quit Quillmesh");
  ASSERT_FALSE(quit_id.empty()) << first;

  icon.set_menu({{"renderer-item:1", "Open Quillmesh", true},
                 {"renderer-item:2", "R&&D \u00B7 nothing needs you", false},
                 {"", "", true},
                 {"renderer-item:3", "Quit Quillmesh", true}});
  const std::string second = layout();
  EXPECT_EQ(layout_item_id(second, "Quit Quillmesh"), quit_id) << second;
  EXPECT_NE(second.find("'R&D \u00B7 nothing needs you'"), std::string::npos) << second;
  EXPECT_EQ(click(quit_id), std::vector<std::string>{"renderer-item:3"});

  // Another item makes another shape: the menu is new and the clicks follow it.
  icon.set_menu({{"renderer-item:4", "Open Quillmesh", true},
                 {"renderer-item:5", "Checking", false},
                 {"renderer-item:6", "Update available", true},
                 {"", "", true},
                 {"renderer-item:7", "Quit Quillmesh", true}});
  const std::string third = layout();
  EXPECT_NE(third.find("'Update available'"), std::string::npos) << third;
  EXPECT_EQ(click(layout_item_id(third, "Quit Quillmesh")), std::vector<std::string>{"renderer-item:7"});
}

TEST(TrayIconPixels, FiveImagesOfOneGlyph) {
  std::vector<std::vector<std::uint8_t>> seen;
  for (const auto image : {TrayIconImage::idle, TrayIconImage::disconnected, TrayIconImage::error,
                           TrayIconImage::updates, TrayIconImage::needs_you}) {
    const IconPixels pixels = tray_icon_pixels(image);
    EXPECT_EQ(pixels.width, 32);
    EXPECT_EQ(pixels.height, 32);
    ASSERT_EQ(pixels.argb.size(), 32u * 32u * 4u);
    for (const auto& other : seen) EXPECT_NE(other, pixels.argb);
    seen.push_back(pixels.argb);
  }
  // The centre of the idle image is opaque dark green, the disconnected one opaque grey.
  const auto at = [](const IconPixels& p, int x, int y) { return &p.argb[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  const IconPixels idle = tray_icon_pixels(TrayIconImage::idle);
  EXPECT_EQ(at(idle, 5, 16)[0], 255);
  EXPECT_GT(at(idle, 5, 16)[2], at(idle, 5, 16)[1]);
  const IconPixels grey = tray_icon_pixels(TrayIconImage::disconnected);
  EXPECT_EQ(at(grey, 5, 16)[0], 255);
  EXPECT_NEAR(at(grey, 5, 16)[1], at(grey, 5, 16)[2], 16);
  // A light rim outlines the tile so that it shows on a dark panel.
  EXPECT_GT(at(idle, 1, 16)[0], 100);
  EXPECT_GT(at(idle, 1, 16)[1], 200);
  // Each image has the colour of the window's icon for its state, so the
  // icon keeps its colour when the window opens and draws the tray itself.
  const std::tuple<TrayIconImage, int, int, int> palette[] = {{TrayIconImage::idle, 0x0f, 0x4a, 0x35},
                                                              {TrayIconImage::error, 0xd2, 0x33, 0x2c},
                                                              {TrayIconImage::updates, 0x0b, 0x6f, 0xc4},
                                                              {TrayIconImage::needs_you, 0xc7, 0x7f, 0x06}};
  for (const auto& [image, r, g, b] : palette) {
    const IconPixels pixels = tray_icon_pixels(image);
    const std::uint8_t* p = at(pixels, 5, 16);
    EXPECT_NEAR(p[1], r, 1) << int(image);
    EXPECT_NEAR(p[2], g, 1) << int(image);
    EXPECT_NEAR(p[3], b, 1) << int(image);
  }
}

// The whole program on a display and a bus with a watcher: its icon registers
// and answers, its menu has the items, its window opens.
class TrayDesktop : public qm::testing::SandboxTest {
 protected:
  TrayDesktop() {
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("QM_TRAY_RENDERER_SMOKE_MARKER", sandbox.path("marker"));
  }
  ~TrayDesktop() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t m_pid = -1;
};

TEST_F(TrayDesktop, ShowsItsIconMenuAndWindow) {
  testing::FakeWatcher watcher;
  m_pid = testing::start_tray_program({}, sandbox.path("tray.err"));
  ASSERT_GT(m_pid, 0);
  ASSERT_TRUE(qm::testing::wait_until([&] { return !watcher.registrations().empty(); }, std::chrono::seconds(60)))
      << sandbox.read("tray.err");
  const std::string item = watcher.registrations().front();
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-" + std::to_string(m_pid) + "-")) << item;

  const auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", item};
    argv.insert(argv.end(), args.begin(), args.end());
    qm::testing::RunSpec run;
    run.argv = argv;
    return qm::testing::run(run).out;
  };
  EXPECT_EQ(call({"--object-path", "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", "Id"}),
            "(<'quillmesh-tray'>,)\n");
  std::string layout;
  std::vector<std::string> labels;
  const auto read_menu = [&] {
    layout =
        call({"--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
    labels.clear();
    for (std::size_t at = layout.find("'label': <'"); at != std::string::npos;
         at = layout.find("'label': <'", at + 1)) {
      const std::size_t start = at + std::string_view("'label': <'").size();
      labels.push_back(layout.substr(start, layout.find('\'', start) - start));
    }
  };
  // Without a command-line program the application update check fails, and
  // the menu gains its update line once the check has answered: wait for
  // that menu, whose item numbers then stay.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        read_menu();
        return labels.size() == 4u;
      },
      std::chrono::seconds(60)))
      << layout;
  EXPECT_EQ(labels[0], "Open Quillmesh");
  EXPECT_EQ(labels[2], "Application update needs attention");
  EXPECT_EQ(labels[3], "Quit Quillmesh");
  EXPECT_TRUE(qm::testing::wait_until(
      [&] { return sandbox.read("marker") == std::string("settings webview rendered by host WebKitGTK\n"); },
      std::chrono::seconds(60)))
      << sandbox.read("tray.err");
  EXPECT_TRUE(qm::testing::wait_until(
      [&] {
        return sandbox.read("tray.err").find("tray_host_state=available; tray host available") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << sandbox.read("tray.err");

  // The menu as a host shows it, beside the window, for a look by eye.
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* host = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(host), 960, 40);
    gtk_window_set_default_size(GTK_WINDOW(host), 300, 160);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i + 1 == labels.size())
        gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
      GtkWidget* entry = gtk_label_new(labels[i].c_str());
      gtk_widget_set_halign(entry, GTK_ALIGN_START);
      gtk_widget_set_margin_start(entry, 12);
      gtk_widget_set_sensitive(entry, i != 1);
      gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 6);
    }
    gtk_container_add(GTK_CONTAINER(host), box);
    gtk_widget_show_all(host);
    for (int i = 0; i < 100; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    screenshot("desktop.png");
    gtk_widget_destroy(host);
  }

  // The quit item ends the program through its shutdown.
  const auto quit_at = layout.find("'Quit Quillmesh'");
  const auto open_at = layout.rfind("<(", quit_at);
  const std::string quit_id = layout.substr(open_at + 2, layout.find(',', open_at) - open_at - 2);
  call({"--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", quit_id, "'clicked'", "<0>",
        "uint32 0"});
  int status = 0;
  ASSERT_TRUE(
      qm::testing::wait_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(60)))
      << sandbox.read("tray.err");
  m_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox.read("tray.err");
}

}  // namespace
}  // namespace qm::tray
