// The tray icon subsystem: builds the menu, tooltip and image from the
// current state and puts them on the status-notifier item, refreshes them on
// request, and acts on menu clicks and left clicks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/attention/engine.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/presentation/status_notifier.hpp"
#include "desktop/presentation/tray_menu.hpp"

namespace qm::tray {

// Where the tray icon reads the attention snapshot; the attention subsystem
// installs it as managed state (absent: an empty snapshot).
struct AttentionSnapshotSource {
  std::function<attention::AttentionSnapshot()> read;
};

// The inputs of a menu from the application's managed state, with `status`.
[[nodiscard]] TrayMenuInputs gather_tray_menu_inputs(Application& app, bool window_unavailable,
                                                     const SupervisorStatus& status);

// Shows the main window at a place of its page: `section` "inbox", "skills"
// or "settings", with the part of Settings in `settings` and what the user
// asked about in `topic` (both may be empty). The tray's setup installs it as
// managed state; without it the window opens as it is.
struct WindowPlaceOpener {
  std::function<void(std::string_view section, std::string_view settings, std::string_view topic)> show;
};

// Acts on a click of the menu item `id`.
void on_tray_menu_event(Application& app, std::string_view id);

// Shows the main window for a menu item or an icon click and asks the
// supervisor for an attended refresh of the work it parked.
void kick_supervisor_pending_queue(Application& app);

class NativeTrayIcon final : public TrayIcon {
 public:
  std::expected<void, std::string> build_menu(Application& app, bool window_unavailable, const SupervisorStatus& status,
                                              const std::shared_ptr<AttentionState>& attention) override;
  std::expected<void, std::string> create_icon(Application& app, const TrayIconSpec& spec) override;
  void rebuild_menu(Application& app, bool window_unavailable) override;
  void show_status(Application& app, bool window_unavailable, const SupervisorStatus& status) override {
    refresh(app, window_unavailable, status);
  }

  // The icon with the id "quillmesh-tray", or null before it exists.
  [[nodiscard]] StatusNotifierIcon* main_tray_icon();
  // On the main thread: image, tooltip and menu from `status` (read now when absent).
  void refresh(Application& app, bool window_unavailable, const std::optional<SupervisorStatus>& status);
  // While `guard` answers true the window's front end drives the icon and
  // refreshes leave it alone; the first refresh after that puts the native
  // image back.
  void set_renderer_guard(std::function<bool()> guard) { m_renderer_guard = std::move(guard); }

 private:
  std::vector<TrayMenuItem> m_items;
  std::unique_ptr<StatusNotifierIcon> m_icon;
  std::function<bool()> m_renderer_guard;
};

// The menu item ids of the front end's menus: this prefix and the page's
// handler number, which a click sends back as the page event "menu-item".
inline constexpr std::string_view kRendererMenuItemPrefix = "renderer-item:";

// Posts a full refresh (image, tooltip, menu) to the main thread; nothing
// during a shutdown or an uninstall.
void request_tray_menu_refresh(Application& app);

// The refresh after a skills check, with the status it carries.
void refresh_tray_after_skills_check(Application& app, const SupervisorStatus& status, bool window_unavailable);

}  // namespace qm::tray
