// The one gate for web-app links: parses a relative route such as
// "?view=inbox" against the server origin, accepts only the page shapes the
// web app has, and rebuilds the full URL from the normalized origin. Links
// read from feeds are untrusted text; nothing here does I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::tray::attention {

using RoutePairs = std::vector<std::pair<std::string, std::string>>;

struct WebAppRoute {
  // The normalized origin, "/?", and the query exactly as it was given.
  std::string url;
  // Every query pair in order, keys as written, values percent-decoded.
  RoutePairs pairs;
};

[[nodiscard]] std::optional<WebAppRoute> parse_web_app_route(std::string_view origin, std::string_view route);
[[nodiscard]] std::optional<std::string> resolve_web_app_url(std::string_view origin, std::string_view route);
// Whether `url` lies under the normalized origin and its query is an accepted route.
[[nodiscard]] bool route_for_origin_url(std::string_view origin, std::string_view url);
// "?view=rooms&id=<id>", or none when the id is not a valid query value.
[[nodiscard]] std::optional<std::string> rooms_view_route(std::string_view room_id);
// Whether the route is the web-app page of an inbox item of that kind.
[[nodiscard]] bool route_matches_attention_kind(const RoutePairs& pairs, std::string_view type,
                                                std::string_view item_id, std::optional<std::string_view> room_id);
[[nodiscard]] std::optional<std::string> percent_decode_route_text(std::string_view text);
[[nodiscard]] std::string percent_encode_route_segment(std::string_view text);
[[nodiscard]] bool is_valid_route_query_value(std::string_view key, std::string_view value);
// A copy of a non-empty text that may stand as an identifier in a route.
[[nodiscard]] std::optional<std::string> is_safe_route_identifier(std::string_view text);

// Whether some pair is `view` = "rooms" or "room".
[[nodiscard]] bool route_has_rooms_view(const RoutePairs& pairs);
// Whether some pair is `id` = `id`.
[[nodiscard]] bool route_has_room_id(const RoutePairs& pairs, std::string_view id);

}  // namespace qm::tray::attention
