// The tray's links: room-session links of the three link schemes, and the
// wake-lease links of onboarding wakes and document imports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::tray {

inline constexpr std::string_view kDocumentImportPrefix = "quillmesh-v2://document-import/";
inline constexpr std::string_view kOnboardingWakePrefix = "quillmesh-v2://onboarding-wake/";

struct RoomSessionLink {
  enum class Action { open, start_new, resume, open_desktop_app };
  int version = 1;
  std::string room_id;
  Action action = Action::open;
  std::string target;  // the tool (version 2) or the app (version 3); empty for version 1
};

struct WakeLeaseLink {
  std::string workspace_id;
  std::string wake_id;
};

// The room-session link in `text`, or none when it is not one.
[[nodiscard]] std::optional<RoomSessionLink> parse_room_session_link(std::string_view text);
// The wake-lease link after `prefix` in `text`, or none.
[[nodiscard]] std::optional<WakeLeaseLink> parse_wake_lease_link(std::string_view text, std::string_view prefix);

}  // namespace qm::tray
