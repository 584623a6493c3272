// The shell's image, menu and tray-icon module commands as the window's front
// end uses them to drive the tray icon: images decoded from PNG bytes and menus
// of labelled items are kept as numbered resources for the page's life, and the
// tray icon "quillmesh-tray" takes the page's image, tooltip and menu while the
// page holds the tray.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/presentation/status_notifier.hpp"
#include "desktop/presentation/tray_menu.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray::bridge {

// The page's resources, one table for the application (managed state).
struct RendererTrayResources {
  std::mutex mutex;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, IconPixels> images;
  std::map<std::uint64_t, std::vector<TrayMenuItem>> menus;
  // Tray handles and the identifier of the icon each names.
  std::map<std::uint64_t, std::string> trays;
};

// Decodes a PNG image into the tray icon's ARGB pixels; the error text when
// the bytes are not an image.
[[nodiscard]] std::expected<IconPixels, std::string> decode_icon_image(const std::vector<std::uint8_t>& bytes);

// The menu items of a `menu|new` call's `options.items`: {text, enabled,
// handler} items and {item: "Separator"} entries; the error text for any other.
[[nodiscard]] std::expected<std::vector<TrayMenuItem>, std::string> renderer_menu_items(const json::Value& options);

// Runs `command` of the module `module` ("image", "menu", "tray" or
// "resources") with `args`; false in `handled` for a command it does not know.
[[nodiscard]] std::expected<json::Value, std::string> run_tray_resource_command(shell::Application& app,
                                                                                std::string_view module,
                                                                                std::string_view command,
                                                                                const json::Value& args, bool& handled);

}  // namespace qm::tray::bridge
