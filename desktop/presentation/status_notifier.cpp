/*
 * Shows a tray icon over the session bus by exporting a status item and a menu, and by registering
 * the item with the desktop's watcher. Hosts pull the state through property reads; the setters
 * store a new value first and then send a signal that makes hosts read again. Registration waits
 * for two independent events, the menu's first announcement and the presence of a watcher. The
 * callbacks hold plain pointers to the icon, so it must stay at its address until the destructor
 * has detached them. Without a session bus the object remains inert.
 */
#include "desktop/presentation/status_notifier.hpp"

#include <cairo.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qm::tray {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server, the subscription to its announcement and the Menu property all use this path;
// if they differed, the item would never register or hosts would find no menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus dispatches only what is declared here and expects the declared types, so a property added
// here also needs a branch in StatusNotifierIcon::property(). The registration takes the first
// interface of this text.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Channels from 0 to 1, as cairo expects them, with straight alpha.
struct Rgb {
  double r, g, b, a;
};

// The colours of the window's own tray icons, so that an icon keeps its
// colour when the window opens and starts drawing the tray.
Rgb colour_of(TrayIconImage image) {
  constexpr auto rgb = [](int r, int g, int b, double a) { return Rgb{r / 255.0, g / 255.0, b / 255.0, a}; };
  switch (image) {
    case TrayIconImage::idle:
      return rgb(0x0f, 0x4a, 0x35, 1.0);  // brand green
    case TrayIconImage::disconnected:
      return rgb(0x6b, 0x7a, 0x74, 1.0);  // grey-green, dimmed
    case TrayIconImage::error:
      return rgb(0xd2, 0x33, 0x2c, 1.0);  // red
    case TrayIconImage::updates:
      return rgb(0x0b, 0x6f, 0xc4, 1.0);  // blue
    case TrayIconImage::needs_you:
      return rgb(0xc7, 0x7f, 0x06, 1.0);  // amber
  }
  // Reached only for a value outside the listed cases; it gives the same green as idle.
  return rgb(0x0f, 0x4a, 0x35, 1.0);
}

// Wraps the pixels as an array with a single icon size. The bytes are copied into the variant, so
// pixels may go away afterwards. The result is a floating reference that the receiver takes over.
GVariant* pixmap_variant(const IconPixels& pixels) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.argb.data(), pixels.argb.size(), 1);
  g_variant_builder_add(&builder, "(ii@ay)", pixels.width, pixels.height, bytes);
  return g_variant_builder_end(&builder);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
  // The handler runs before the reply is sent, so a slow activation callback keeps the caller
  // waiting. Every declared method gets an empty reply, including those that handle_method()
  // ignores.
  static_cast<StatusNotifierIcon*>(self)->handle_method(method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer self) {
  return static_cast<GVariant*>(static_cast<StatusNotifierIcon*>(self)->property(name));
}

// There is no setter, which fits the interface: all its properties are read-only.
const GDBusInterfaceVTable kVtable{on_method, on_property, nullptr, {}};

void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  const gchar* id = static_cast<const gchar*>(g_object_get_data(G_OBJECT(item), "qm-id"));
  // Despite the variable's name, self is the address of the icon's m_on_menu callback, as
  // connected in set_menu(), and not the icon itself.
  auto* icon = static_cast<std::function<void(const std::string&)>*>(self);
  if (id != nullptr && *icon) (*icon)(id);
}

// The label, state and id of the menu item `entry` from `item`.
void set_menu_entry(DbusmenuMenuitem* entry, const TrayMenuItem& item) {
  dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item.label).c_str());
  dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled ? TRUE : FALSE);
  // The entry owns its copy of the id and frees the old one when a new one is set, so this can be
  // called again on the same entry. on_menu_activated() reads the id at click time and so sees the
  // latest.
  g_object_set_data_full(G_OBJECT(entry), "qm-id", g_strdup(item.id.c_str()), g_free);
}

// Counts the items of this process to keep their bus names apart: the second item of process 4242
// is org.kde.StatusNotifierItem-4242-2.
std::atomic<int> g_items{0};

}  // namespace

// Draws the tile with cairo and converts it to 32 * 32 * 4 = 4096 bytes. Nothing is cached, so
// each call draws again.
IconPixels tray_icon_pixels(TrayIconImage image) {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  const Rgb c = colour_of(image);
  // A rounded square with a quill-like stroke and a dot: one glyph for every
  // state, the same the window's tray icons draw. A light rim around the
  // tile keeps its edge visible on a dark panel; the white glyph on the
  // coloured tile reads on a light one.
  const auto rounded_square = [cr](double inset, double r) {
    // A new sub-path has no current point, so the first arc is not joined to anything drawn
    // before. The four corner arcs then run clockwise from the top right, and cairo adds the
    // straight edges between them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, kSize - inset - r, inset + r, r, -G_PI / 2, 0);
    cairo_arc(cr, kSize - inset - r, kSize - inset - r, r, 0, G_PI / 2);
    cairo_arc(cr, inset + r, kSize - inset - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, inset + r, inset + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
  };
  // Both squares have their corner centres 9 pixels in (1 + 8 and 2 + 7), so the second covers the
  // first except for an even rim of one pixel.
  rounded_square(1, 8);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_fill(cr);
  rounded_square(2, 7);
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, c.a);
  cairo_set_line_width(cr, 3);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 9, 23);
  cairo_curve_to(cr, 13, 13, 18, 9, 24, 8);
  cairo_stroke(cr);
  cairo_arc(cr, 22, 22, 2.5, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Has to come before the pixels are read directly, as cairo may still hold pending drawing.
  cairo_surface_flush(surface);

  IconPixels pixels{kSize, kSize, {}};
  pixels.argb.reserve(kSize * kSize * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint32_t value = 0;
      // Rows are found by the stride, which may exceed the width times 4. Reading the pixel as a
      // whole number puts alpha in the top byte on any byte order.
      std::memcpy(&value, data + y * stride + x * 4, 4);
      // Cairo keeps premultiplied native-endian pixels; the item carries
      // straight alpha in network order.
      const std::uint32_t alpha = value >> 24;
      const auto unpremultiply = [alpha](std::uint32_t channel) {
        // Divides the alpha back out, rounded to nearest: channel 64 at alpha 128 gives (64 * 255
        // + 64) / 128 = 128. Alpha 0 is handled apart to avoid a division by zero, and the cap
        // keeps the result within a byte.
        return alpha == 0 ? 0u : std::min<std::uint32_t>(255u, (channel * 255u + alpha / 2) / alpha);
      };
      // Pushing single bytes as alpha, red, green, blue fixes the order whatever the machine's own
      // is.
      pixels.argb.push_back(static_cast<std::uint8_t>(alpha));
      pixels.argb.push_back(static_cast<std::uint8_t>(unpremultiply((value >> 16) & 0xFF)));
      pixels.argb.push_back(static_cast<std::uint8_t>(unpremultiply((value >> 8) & 0xFF)));
      pixels.argb.push_back(static_cast<std::uint8_t>(unpremultiply(value & 0xFF)));
    }
  }
  cairo_surface_destroy(surface);
  return pixels;
}

StatusNotifierIcon::StatusNotifierIcon(std::string id, std::string tooltip,
                                       std::function<void(const std::string&)> on_menu,
                                       std::function<void()> on_activate)
    : m_id(std::move(id)),
      m_tooltip(std::move(tooltip)),
      m_on_menu(std::move(on_menu)),
      m_on_activate(std::move(on_activate)) {
  // Without a session bus the constructor stops here, and the methods that use the bus check for
  // the missing connection.
  m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (m_connection == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The object is exported before the bus name is requested, so whoever finds the name can already
  // read the item.
  m_registration =
      g_dbus_connection_register_object(m_connection, kItemPath, node->interfaces[0], &kVtable, this, nullptr, nullptr);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // be released.
  g_dbus_node_info_unref(node);
  // The menu server puts its object on the bus only once its own lookup of
  // the session bus has come back through the main loop, and announces its
  // layout then. A host reads the menu as soon as the item registers, so the
  // item registers only after that announcement (which comes back to this
  // connection like any other signal it listens for).
  m_menu_announced = g_dbus_connection_signal_subscribe(
      m_connection, g_dbus_connection_get_unique_name(m_connection), kMenuInterface, "LayoutUpdated", kMenuPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<StatusNotifierIcon*>(self)->menu_exported();
      },
      this, nullptr);
  // Created after the subscription above, so its first announcement cannot be missed.
  m_menu = dbusmenu_server_new(kMenuPath);
  m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_items);
  m_name_owner = g_bus_own_name_on_connection(m_connection, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                              nullptr, nullptr, nullptr);
  // Registered once the menu is there, and again whenever a watcher (re)appears.
  m_watch = g_bus_watch_name_on_connection(
      m_connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusNotifierIcon*>(self)->watcher_changed(true);
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusNotifierIcon*>(self)->watcher_changed(false);
      },
      this, nullptr);
}

// Ends the watch and the subscription first, as their callbacks point to this object, then gives
// up the name, the exported item and the menu. The connection goes last because the steps before
// it still need it.
StatusNotifierIcon::~StatusNotifierIcon() {
  if (m_connection == nullptr) return;
  if (m_watch != 0) g_bus_unwatch_name(m_watch);
  if (m_menu_announced != 0) g_dbus_connection_signal_unsubscribe(m_connection, m_menu_announced);
  if (m_name_owner != 0) g_bus_unown_name(m_name_owner);
  if (m_registration != 0) g_dbus_connection_unregister_object(m_connection, m_registration);
  if (m_menu != nullptr) g_object_unref(m_menu);
  g_object_unref(m_connection);
}

void StatusNotifierIcon::menu_exported() {
  // Later layout changes send the same signal, and one may already be on its way when the
  // subscription ends; only the first counts.
  if (m_menu_exported) return;
  m_menu_exported = true;
  g_dbus_connection_signal_unsubscribe(m_connection, m_menu_announced);
  // Zero tells the destructor that this subscription is already gone.
  m_menu_announced = 0;
  if (m_watcher_present) register_with_watcher();
}

// Together with menu_exported() this works in either order: whichever event comes second registers
// the item. When a watcher leaves and returns, the menu is already exported, so the item registers
// again at once.
void StatusNotifierIcon::watcher_changed(bool present) {
  m_watcher_present = present;
  if (present && m_menu_exported) register_with_watcher();
}

void StatusNotifierIcon::register_with_watcher() {
  if (m_connection == nullptr) return;
  // Asynchronous and without a callback, so the main loop is not held up by the watcher. The bus
  // name in the argument tells the watcher whom to ask for the item.
  g_dbus_connection_call(m_connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void StatusNotifierIcon::handle_method(const std::string& method) {
  // Only Activate has an effect, and only when a callback was given; the coordinates of the click
  // are not used.
  if (method == "Activate" && m_on_activate) m_on_activate();
}

// Each result is a new floating GVariant, passed as an untyped pointer that on_property() casts
// back.
void* StatusNotifierIcon::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(m_id.c_str());
  if (name == "Title") return g_variant_new_string("Quillmesh");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  // Pixels given through set_pixels() take precedence over the drawn state icon.
  if (name == "IconPixmap") return pixmap_variant(m_pixels ? *m_pixels : tray_icon_pixels(m_image));
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "ToolTip") {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    // g_variant_new() takes the builder by address and finishes it, so it must not be ended here
    // as well. The tooltip carries no image of its own.
    return g_variant_new("(sa(iiay)ss)", "", &empty, "Quillmesh", m_tooltip.c_str());
  }
  return nullptr;
}

// Sends to all listeners and without arguments, so it suits only the signals declared without any;
// NewStatus needs a text and cannot go through here.
void StatusNotifierIcon::emit(const char* signal) {
  if (m_connection == nullptr) return;
  g_dbus_connection_emit_signal(m_connection, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

void StatusNotifierIcon::set_tooltip(const std::string& text) {
  if (text == m_tooltip) return;
  // Stored before the signal, because hosts answer it by reading the property again. An unchanged
  // text sends nothing, which spares hosts needless reads.
  m_tooltip = text;
  emit("NewToolTip");
}

void StatusNotifierIcon::set_image(TrayIconImage image) {
  if (image == m_image) return;
  // While pixels are set, hosts keep getting those; the new state is remembered and shows once
  // set_pixels() clears them.
  m_image = image;
  emit("NewIcon");
}

void StatusNotifierIcon::set_pixels(std::optional<IconPixels> pixels) {
  // Clearing twice is silent. New pixels are not compared with the old ones, so each set sends a
  // signal.
  if (!pixels && !m_pixels) return;
  m_pixels = std::move(pixels);
  emit("NewIcon");
}

void StatusNotifierIcon::set_menu(const std::vector<TrayMenuItem>& items) {
  if (m_menu == nullptr) return;
  // A menu of the same shape (items and separators in the same places) is
  // changed in place, so the item numbers a host read before stay valid: the
  // front end sends its menu again on every refresh, and a click that a host
  // sent for an item of the previous menu still reaches the item now there.
  if (update_menu_in_place(items)) return;
  // Reached for the first menu and whenever the shape changed. The tree is completed before it is
  // handed over, so hosts never see half a menu.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      set_menu_entry(entry, item);
      // The handler gets the address of the member, not a copy, so a menu click uses the callback
      // stored in this object.
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated), &m_on_menu);
    }
    dbusmenu_menuitem_child_append(root, entry);
    // The parent holds its own reference to the entry, so the one from creation is dropped; the
    // same goes for root after it is handed to the server.
    g_object_unref(entry);
  }
  dbusmenu_server_set_root(m_menu, root);
  g_object_unref(root);
}

// Returns whether the shape matched and the entries were updated. Replacing "Open, separator,
// Quit" by "Show, separator, Quit" works in place, while one more item or a moved separator
// returns false and leads to a new tree.
bool StatusNotifierIcon::update_menu_in_place(const std::vector<TrayMenuItem>& items) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_OBJECT);
  g_object_get_property(G_OBJECT(m_menu), DBUSMENU_SERVER_PROP_ROOT_NODE, &value);
  // Borrowed from value, which holds the reference: root and the entries below may be used only
  // until g_value_unset(). With no menu set yet it is null, and the result is false.
  auto* root = static_cast<DbusmenuMenuitem*>(g_value_get_object(&value));
  bool same = root != nullptr;
  std::vector<DbusmenuMenuitem*> entries;
  if (same) {
    for (GList* child = dbusmenu_menuitem_get_children(root); child != nullptr; child = child->next) {
      entries.push_back(static_cast<DbusmenuMenuitem*>(child->data));
    }
    same = entries.size() == items.size();
  }
  for (std::size_t i = 0; same && i < items.size(); ++i) {
    const gchar* type = dbusmenu_menuitem_property_get(entries[i], DBUSMENU_MENUITEM_PROP_TYPE);
    const bool separator = type != nullptr && std::string_view(type) == "separator";
    same = separator == items[i].id.empty();
  }
  // Nothing is written until every position has been compared, so a mismatch near the end leaves
  // the old menu untouched. The click handlers stay connected from when the entries were created
  // and must not be connected again, or one click would call the callback twice.
  if (same) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].id.empty()) set_menu_entry(entries[i], items[i]);
    }
  }
  g_value_unset(&value);
  return same;
}

}  // namespace qm::tray
