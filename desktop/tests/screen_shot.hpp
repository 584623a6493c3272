// Saves the whole screen of the test's display as a PNG file in
// QM_TRAY_SCREENSHOT_DIR, when that is set, for a look by eye.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace qm::tray {

inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("QM_TRAY_SCREENSHOT_DIR");
  if (dir == nullptr || !gtk_init_check(nullptr, nullptr)) return;
  GdkWindow* root = gdk_get_default_root_window();
  if (GdkPixbuf* shot =
          gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))) {
    gdk_pixbuf_save(shot, (std::string(dir) + "/" + name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
}

}  // namespace qm::tray
