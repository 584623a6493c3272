/*
 * Turns copied state into texts and choices, keeping nothing between calls. attention_view and
 * application_update_view first reduce a snapshot and a JSON projection to the few fields the rest
 * reads; tray_menu_items then builds its rows from tray_status_line, which asks tray_warning_line
 * first in a settled phase, and from application_update_line. The tooltip and the icon are worked
 * out apart from the menu, so the rule that waiting items count only in a settled phase is applied
 * in three places and has to change in all of them together. Texts are escaped only when they
 * become item labels.
 */
#include "desktop/presentation/tray_menu.hpp"

#include "desktop/presentation/messages.hpp"

namespace qm::tray {

namespace {

// Both views point at string literals, so a returned pair stays valid for good; a text built at
// run time would need an owner elsewhere.
struct BlockTexts {
  std::string_view menu;
  std::string_view tooltip;
};

BlockTexts block_texts(StatusBlockReason reason) {
  switch (reason) {
    case StatusBlockReason::WorkspaceNotConnected:
      return {"Workspace not connected", "workspace not connected"};
    case StatusBlockReason::SignInRequired:
      return {"Sign in required", "sign in required"};
    case StatusBlockReason::WorkspaceSessionExpired:
      return {"Workspace session expired", "workspace session expired"};
    case StatusBlockReason::SessionExpiredRefreshAvailable:
      return {"Session expired \u2014 refresh available", "session expired \u2014 refresh available"};
    case StatusBlockReason::SessionRevoked:
      return {"Session revoked \u2014 sign in again", "session revoked \u2014 sign in again"};
    case StatusBlockReason::WrongEnvironment:
      return {"Wrong environment \u2014 select the active profile", "wrong environment"};
    case StatusBlockReason::Offline:
      return {"Offline \u2014 refresh will retry when online", "offline \u2014 refresh will retry"};
    case StatusBlockReason::SessionRefreshFailed:
      return {"Session refresh failed \u2014 try again", "session refresh failed"};
  }
  // Reached only by a value outside the cases above, which then reads as a workspace not
  // connected, so callers get a text in every case.
  return {"Workspace not connected", "workspace not connected"};
}

// The phase's menu text, none for checking and the two settled phases.
std::optional<std::string> status_text(const SupervisorStatus& status) {
  switch (status.phase) {
    case SupervisorPhase::cli_missing:
      return "CLI not installed";
    case SupervisorPhase::blocked:
      return std::string(block_texts(status.block_reason).menu);
    case SupervisorPhase::check_failed:
      return "Could not load skills";
    case SupervisorPhase::unreadable:
      return "Skills response was unreadable";
    default:
      return std::nullopt;
  }
}

// The gate shared by the status line, the tooltip and the icon: outside these two phases none of
// them tells of waiting items, even with needs_you above zero.
bool settled(SupervisorPhase phase) {
  return phase == SupervisorPhase::up_to_date || phase == SupervisorPhase::updates_available;
}

constexpr std::string_view kPrefix = "Quillmesh \u2014 ";

}  // namespace

AttentionView attention_view(const attention::AttentionSnapshot& snapshot) {
  AttentionView view;
  view.needs_you = snapshot.item_count;
  for (const auto& entry : snapshot.entries) view.entry_keys.push_back(entry.key);
  // A code other than the three named here becomes stale, so an unknown one shows the reconnecting
  // warning instead of passing for a connected feed.
  if (snapshot.feed_code == attention::kFeedChecking) {
    view.feed = FeedView::checking;
  } else if (snapshot.feed_code == attention::kFeedNotConnected) {
    view.feed = FeedView::not_connected;
  } else if (snapshot.feed_code == attention::kFeedHealthy) {
    view.feed = FeedView::connected;
  } else {
    view.feed = FeedView::stale;
  }
  using attention::DeliveryState;
  // A value matching none of the three named states, even one outside the enumeration, takes the
  // default and gives no warning by itself.
  switch (static_cast<DeliveryState>(snapshot.delivery_state)) {
    case DeliveryState::os_denied:
      view.delivery = DeliveryView::blocked_by_os;
      break;
    case DeliveryState::daemon_unavailable:
      view.delivery = DeliveryView::service_unavailable;
      break;
    case DeliveryState::submission_rejected:
      view.delivery = DeliveryView::delivery_rejected;
      break;
    default:
      view.delivery = DeliveryView::normal;
  }
  // The start-up probe may already know that no notification service answers,
  // before any delivery was tried; the menu then says so as the window does.
  if (view.delivery == DeliveryView::normal && snapshot.notification_service_missing) {
    // Only a normal state is replaced: a denial or rejection already found keeps its own, more
    // exact warning.
    view.delivery = DeliveryView::service_unavailable;
  }
  return view;
}

ApplicationUpdateView application_update_view(const json::Value& projection) {
  ApplicationUpdateView view;
  // A key that is missing or holds another type reads as false, so the string "yes" under
  // "update_available" announces nothing.
  const auto flag = [&](std::string_view key) {
    const json::Value* value = projection.find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  // The same rule for texts, with the empty string as the fallback. The copy lets the view outlive
  // the projection.
  const auto text = [&](std::string_view key) {
    const json::Value* value = projection.find(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  view.restart_required = flag("restart_required");
  view.update_available = flag("update_available");
  view.latest_version = text("latest_version");
  view.health = text("health");
  return view;
}

// The order of the checks is the priority, and at most one warning comes out: the feed first, then
// delivery, then the tray host. With a stale feed and blocked notifications the menu tells of the
// feed alone. A feed still checking gives no warning and lets the later checks speak.
std::optional<std::string> tray_warning_line(const TrayMenuInputs& inputs) {
  const AttentionView& attention = inputs.attention;
  if (attention.feed == FeedView::not_connected) return "\u26A0\uFE0E Attention feed disconnected";
  if (attention.feed == FeedView::stale) return "\u26A0\uFE0E Attention feed reconnecting\u2026";
  switch (attention.delivery) {
    case DeliveryView::blocked_by_os:
      return "\u26A0\uFE0E Notifications blocked by the system";
    case DeliveryView::service_unavailable:
      return "\u26A0\uFE0E No notification service \u2014 see Settings";
    case DeliveryView::delivery_rejected:
      return "\u26A0\uFE0E Notifications not delivering \u2014 see Settings";
    case DeliveryView::normal:
      break;
  }
  if (inputs.host == TrayHostState::watcher_missing) return "Tray host missing \u2014 window fallback active";
  if (inputs.host == TrayHostState::bus_unavailable) return "Session D-Bus unavailable \u2014 window fallback active";
  return std::nullopt;
}

std::string tray_status_line(const TrayMenuInputs& inputs) {
  const SupervisorStatus& status = inputs.status;
  // In a settled phase only the flag can make this true: a new check may be running while the
  // phase still holds the last result.
  const bool checking = inputs.checking_flag || status.phase == SupervisorPhase::checking;
  if (inputs.window_unavailable) return "UI unavailable \u2014 reopen to retry";
  if (settled(status.phase)) {
    // A warning outranks both the checking text and the count, so five waiting items go untold on
    // this line while the feed is reconnecting.
    if (auto warning = tray_warning_line(inputs)) return *warning;
    if (checking) return "Checking\u2026";
    const std::string workspace = status.workspace_label.empty() ? "Quillmesh" : status.workspace_label;
    const std::uint64_t count = inputs.attention.needs_you;
    if (count == 0) return workspace + " \u00B7 nothing needs you";
    // The joined English text below serves when no localized message comes back; both use the same
    // workspace name, with the program's name standing in for an empty label.
    if (auto text = localize_message("workspace-needs-you",
                                     {{"count", static_cast<std::int64_t>(count)}, {"workspace", workspace}})) {
      return *text;
    }
    return workspace + " \u00B7 " + format_needs_you(count);
  }
  if (!checking) {
    if (auto text = status_text(status)) return "Not connected \u2014 " + *text;
  }
  return "Not connected";
}

// A needed restart outranks an available update, and both outrank a failure, so health matters
// only when the two flags are false. No value means that the menu gets no update row.
std::optional<std::string> application_update_line(const std::optional<ApplicationUpdateView>& update) {
  if (!update) return std::nullopt;
  if (update->restart_required) return "Restart Quillmesh to finish updating";
  if (update->update_available) {
    // Without a version the text ends early, as the separator would otherwise stand with nothing
    // after it.
    if (update->latest_version.empty()) return "Quillmesh update available";
    return "Quillmesh update available \u00B7 " + update->latest_version;
  }
  if (update->health == "apply-failed" || update->health == "check-failed") return "Application update needs attention";
  return std::nullopt;
}

// The menu has four rows, or five with an update row. That row shifts the ones after it, so a row
// is to be found by its id and not by its position.
std::vector<TrayMenuItem> tray_menu_items(const TrayMenuInputs& inputs) {
  std::vector<TrayMenuItem> items;
  items.push_back({"bootstrap-open", "Open Quillmesh", true});
  items.push_back({"bootstrap-status", escape_menu_label(tray_status_line(inputs)), false});
  if (auto update = application_update_line(inputs.update)) {
    items.push_back({"bootstrap-application-update", escape_menu_label(*update), true});
  }
  items.push_back({"", "", true});
  items.push_back({"bootstrap-quit", "Quit Quillmesh", true});
  return items;
}

// Sees neither the attention warnings nor the checking flag, so during a new check in a settled
// phase it keeps the settled text while the menu line says that it is checking.
std::string skills_tooltip_text(const SupervisorStatus& status, std::uint64_t needs_you) {
  const std::string prefix(kPrefix);
  // The items waiting are told only while the menu tells them too: with the
  // service not answering the tooltip says what the menu says.
  if (needs_you > 0 && settled(status.phase)) {
    // As the window's own tooltip says it, so that opening the window changes nothing.
    const std::string& workspace = status.workspace_label;
    if (workspace.empty()) return prefix + format_needs_you(needs_you);
    if (auto text = localize_message("needs-you-in-workspace",
                                     {{"count", static_cast<std::int64_t>(needs_you)}, {"workspace", workspace}})) {
      return prefix + *text;
    }
    return prefix + format_needs_you(needs_you) + " in " + workspace;
  }
  switch (status.phase) {
    case SupervisorPhase::checking:
      return prefix + "checking Skills";
    case SupervisorPhase::cli_missing:
      return prefix + "CLI not installed";
    case SupervisorPhase::blocked:
      return prefix + std::string(block_texts(status.block_reason).tooltip);
    case SupervisorPhase::check_failed:
      return prefix + "Skills check failed";
    case SupervisorPhase::unreadable:
      return prefix + "unreadable Skills response";
    case SupervisorPhase::up_to_date:
      return prefix + "Skills up to date" + (status.workspace_label.empty() ? "" : " in " + status.workspace_label);
    case SupervisorPhase::updates_available:
      // The one listed phase that does not return inside the switch; its count and wording are
      // worked out below.
      break;
  }
  const std::uint64_t count = status.update_count;
  const auto n = static_cast<std::int64_t>(count);
  const std::string& workspace = status.workspace_label;
  // For the label "Docs" the fallback reads, after the prefix, "1 skill update available in Docs"
  // or "2 skill updates available in Docs".
  if (!workspace.empty()) {
    if (auto text =
            localize_message("skill-updates-available-in-workspace", {{"count", n}, {"workspace", workspace}})) {
      return prefix + *text;
    }
    return prefix + (count == 1 ? std::string("1 skill update") : std::to_string(count) + " skill updates") +
           " available in " + workspace;
  }
  if (auto text = localize_message("skill-updates-available", {{"count", n}})) return prefix + *text;
  return prefix +
         (count == 1 ? std::string("1 skill update available") : std::to_string(count) + " skill updates available");
}

TrayIconImage tray_icon_image(SupervisorPhase phase, const AttentionView& attention) {
  // As the tooltip: the waiting items colour the icon only while the menu lists them.
  if (settled(phase)) {
    if (attention.needs_you > 0) return TrayIconImage::needs_you;
    // With a count of zero, one entry whose key starts with "room-final:" is still enough for the
    // needs_you image.
    for (const auto& key : attention.entry_keys) {
      if (key.size() >= 11 && key.starts_with("room-final:")) return TrayIconImage::needs_you;
    }
  }
  // Reached in a settled phase only when nothing waits, so a single waiting item hides the updates
  // image.
  switch (phase) {
    case SupervisorPhase::checking:
    case SupervisorPhase::up_to_date:
      return TrayIconImage::idle;
    case SupervisorPhase::cli_missing:
    case SupervisorPhase::blocked:
      return TrayIconImage::disconnected;
    case SupervisorPhase::check_failed:
    case SupervisorPhase::unreadable:
      return TrayIconImage::error;
    case SupervisorPhase::updates_available:
      return TrayIconImage::updates;
  }
  return TrayIconImage::idle;
}

std::string escape_menu_label(std::string_view text) {
  std::string out;
  // Going byte by byte leaves UTF-8 text whole, because no byte of a multi-byte character equals
  // "&".
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::string unescape_menu_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skipping the second sign of a pair keeps pairs from overlapping: "&&&" gives "&&", the first
    // two made one and the third kept. A lone "&" stays as it is.
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') ++i;
  }
  return out;
}

// Expects a label already escaped, since a raw "&&" would lose a sign. "R&&D_1" becomes "R&D__1".
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  for (const char c : unescape_menu_label(text)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace qm::tray
