// The pure projections of the attention poll: the needs-you inbox document
// and the room status document, each turned into attention entries with
// web-app routes. A document whose frame breaks a rule is unreadable, and the
// caller keeps its last good projection; an inbox item or digest that cannot
// be shown is left out and counted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/attention/entries.hpp"

namespace qm::tray::attention {

// Why an inbox document gave no projection; 0 to 6 only when the document
// says the feed is not connected.
enum class FeedParseFailure : std::uint8_t {
  workspace_not_connected = 0,
  session_expired = 1,
  session_expired_refreshable = 2,
  session_revoked = 3,
  wrong_environment = 4,
  offline = 5,
  refresh_failed = 6,
  unreadable = 7,
  // Not connected as "wrong-environment" for a named workspace: the session
  // was accepted and the service has no feed for that workspace here. The
  // same failure kind as a wrong environment, told apart in its label.
  workspace_feed_missing = 8,
};

struct InboxProjection {
  std::string workspace_id;
  std::string api_base;
  std::vector<AttentionMenuEntry> entries;  // items, then digests
  std::string inbox_route;
  std::uint64_t total_count = 0;
  std::uint64_t item_count = 0;
  // Items and digests left out because this version cannot show them.
  std::uint64_t skipped_count = 0;
  friend bool operator==(const InboxProjection&, const InboxProjection&) = default;
};

using FeedProjection = std::variant<InboxProjection, FeedParseFailure>;

// Projects the standard output of the inbox command against the server origin.
[[nodiscard]] FeedProjection project_attention_feed(std::string_view document, std::string_view origin);

// The feed failure code shown for a projection failure (1 to 7, or 10 for an
// unreadable document, for which `record_unreadable` is called when given).
[[nodiscard]] std::uint8_t classify_feed_parse_failure(FeedParseFailure failure,
                                                       const std::function<void()>& record_unreadable = {});

// No entry: the room status names no final or failed update.
struct NoRoomEntry {
  friend bool operator==(const NoRoomEntry&, const NoRoomEntry&) = default;
};
using RoomStatusProjection = std::variant<AttentionMenuEntry, NoRoomEntry, FeedParseFailure>;

// Projects the standard output of the rooms status command.
[[nodiscard]] RoomStatusProjection project_room_status_feed(std::string_view document, std::string_view origin);

// "room-final:" and the seven parts joined by "|"; every part but the kind is
// percent-encoded.
[[nodiscard]] std::string room_status_entry_key(std::string_view room_id, std::string_view participant_id,
                                                std::string_view final_at, std::string_view kind,
                                                std::string_view provider, std::string_view object_type,
                                                std::string_view external_id);

}  // namespace qm::tray::attention
