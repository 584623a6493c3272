// What the tray icon shows: the menu's items, the status and warning lines,
// the application-update line, the tooltip and the choice of icon image, all
// decided from copies of the supervisor status, the attention snapshot, the
// application-update state and the tray's own flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/attention/engine.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"

namespace qm::tray {

// The attention feed's state as the menu reads it.
enum class FeedView { checking, not_connected, connected, stale };
// The notification delivery states that put a warning in the menu; every
// other state is `normal`.
enum class DeliveryView { normal, blocked_by_os, service_unavailable, delivery_rejected };

// The part of the attention snapshot the tray icon uses.
struct AttentionView {
  std::uint64_t needs_you = 0;
  std::vector<std::string> entry_keys;
  FeedView feed = FeedView::checking;
  DeliveryView delivery = DeliveryView::normal;
};
[[nodiscard]] AttentionView attention_view(const attention::AttentionSnapshot& snapshot);

// The application-update state's fields the menu reads.
struct ApplicationUpdateView {
  bool restart_required = false;
  bool update_available = false;
  std::string latest_version;
  std::string health;
};
// Read from the projection JSON; missing keys keep their defaults.
[[nodiscard]] ApplicationUpdateView application_update_view(const json::Value& projection);

// Everything one menu is built from.
struct TrayMenuInputs {
  bool window_unavailable = false;
  SupervisorStatus status;
  bool checking_flag = false;  // the supervisor handle's checking flag
  AttentionView attention;
  std::optional<ApplicationUpdateView> update;  // none when no update state is managed
  TrayHostState host = TrayHostState::available;
};

struct TrayMenuItem {
  std::string id;     // empty for the separator
  std::string label;  // with every "&" doubled
  bool enabled = true;
};

enum class TrayIconImage { idle, disconnected, error, updates, needs_you };

[[nodiscard]] std::optional<std::string> tray_warning_line(const TrayMenuInputs& inputs);
[[nodiscard]] std::string tray_status_line(const TrayMenuInputs& inputs);
[[nodiscard]] std::optional<std::string> application_update_line(const std::optional<ApplicationUpdateView>& update);
[[nodiscard]] std::vector<TrayMenuItem> tray_menu_items(const TrayMenuInputs& inputs);
[[nodiscard]] std::string skills_tooltip_text(const SupervisorStatus& status, std::uint64_t needs_you);
[[nodiscard]] TrayIconImage tray_icon_image(SupervisorPhase phase, const AttentionView& attention);

// Doubles every "&", so that no character of `text` becomes a mnemonic.
[[nodiscard]] std::string escape_menu_label(std::string_view text);
// The reverse, for toolkits that show the label as it is.
[[nodiscard]] std::string unescape_menu_label(std::string_view text);
// A menu label as a dbusmenu client reads it: the "&" escapes undone and each
// "_" doubled, since there "_" marks the mnemonic and would vanish.
[[nodiscard]] std::string dbusmenu_label(std::string_view text);

}  // namespace qm::tray
