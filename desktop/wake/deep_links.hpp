// The tray's deep links: a payload of link URLs is checked as a whole; an
// onboarding-wake or document-import link starts its wake-lease task, and a
// room-session link opens the room's agent session in a terminal or its
// workspace in a desktop application. A room-session link must name a room
// of the joined-rooms list: a web page could otherwise start a local agent
// told to join any room.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/common/links.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/supervisor/rooms_view.hpp"
#include "desktop/wake/session_handoff.hpp"

namespace qm::tray::wake {

inline constexpr std::string_view kNoSessionNotice =
    "That thread has no session on this computer yet. Use Start new to open one.";

// The link texts of a "deep-link://new-url" payload: a JSON array of strings,
// each an absolute URL, serialised as the URL Standard does (its scheme in
// lower case, a space in its path percent-encoded). None when the payload is
// not such an array or any element is not a URL: the whole event is ignored.
[[nodiscard]] std::optional<std::vector<std::string>> deep_link_texts(const json::Value& payload);

// The notification body of a failed terminal open with error text `message`.
[[nodiscard]] std::string terminal_failure_body(std::string_view message);

// The newest presence of `room` on a machine, among the presences of the
// room's participants: the latest activity, then a live one, then the
// smaller participant id; none without a usable presence.
[[nodiscard]] std::optional<SessionPresenceSummary> select_session_presence(const supervisor::JoinedRoomEntry& room);

// The tray's handler of deep links.
[[nodiscard]] std::shared_ptr<AgentSessions> make_agent_sessions();

}  // namespace qm::tray::wake
