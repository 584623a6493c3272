// The tray icon on the session bus: one StatusNotifierItem (id, title,
// tooltip, icon pixels, left click) exported over GDBus and registered with
// the desktop's org.kde.StatusNotifierWatcher, and its menu exported through
// libdbusmenu. Lives on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/presentation/tray_menu.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _DbusmenuServer DbusmenuServer;

namespace qm::tray {

// An icon image as the item's IconPixmap carries it: width, height and ARGB
// bytes in network order.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The 32 by 32 image of `image`: the same glyph in its colour.
[[nodiscard]] IconPixels tray_icon_pixels(TrayIconImage image);

class StatusNotifierIcon {
 public:
  // Exports the item `id` with `tooltip` on the session bus and registers it
  // whenever a watcher is there. `on_menu` gets the id of a clicked menu
  // item, `on_activate` the left clicks.
  StatusNotifierIcon(std::string id, std::string tooltip, std::function<void(const std::string&)> on_menu,
                     std::function<void()> on_activate);
  ~StatusNotifierIcon();
  StatusNotifierIcon(const StatusNotifierIcon&) = delete;
  StatusNotifierIcon& operator=(const StatusNotifierIcon&) = delete;

  [[nodiscard]] const std::string& id() const { return m_id; }
  [[nodiscard]] bool exported() const { return m_connection != nullptr; }
  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  [[nodiscard]] const std::string& bus_name() const { return m_bus_name; }
  [[nodiscard]] const std::string& tooltip() const { return m_tooltip; }
  [[nodiscard]] TrayIconImage image() const { return m_image; }

  void set_tooltip(const std::string& text);
  void set_image(TrayIconImage image);
  // Shows `pixels` in place of the state image; none goes back to it.
  void set_pixels(std::optional<IconPixels> pixels);
  // Replaces the menu; labels come with doubled "&", shown once each.
  void set_menu(const std::vector<TrayMenuItem>& items);

  // D-Bus glue.
  void handle_method(const std::string& method);
  [[nodiscard]] void* property(const std::string& name) const;
  // The menu's object is on the bus: the item may register from now on.
  void menu_exported();
  // A watcher appeared (`present`) or went; one that appears is registered with.
  void watcher_changed(bool present);
  void register_with_watcher();

 private:
  void emit(const char* signal);
  // Changes the current menu's entries to `items` when both have the same
  // shape; false, and nothing changed, when they differ.
  bool update_menu_in_place(const std::vector<TrayMenuItem>& items);

  std::string m_id;
  std::string m_tooltip;
  TrayIconImage m_image = TrayIconImage::idle;
  std::optional<IconPixels> m_pixels;
  std::function<void(const std::string&)> m_on_menu;
  std::function<void()> m_on_activate;
  GDBusConnection* m_connection = nullptr;
  std::string m_bus_name;
  unsigned m_registration = 0;
  unsigned m_name_owner = 0;
  unsigned m_watch = 0;
  unsigned m_menu_announced = 0;
  bool m_menu_exported = false;
  bool m_watcher_present = false;
  DbusmenuServer* m_menu = nullptr;
};

}  // namespace qm::tray
