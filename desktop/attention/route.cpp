/*
 * Turns an untrusted relative route into a full URL under a server origin, or refuses it. The
 * parse tests the raw text, splits the query at '&', decodes and tests each value, and last
 * compares the keys with the page shapes it knows. Checking a full URL cuts the origin off and
 * runs the same parse. The matching functions at the end work on decoded pairs and expect each key
 * once, which the parse ensures.
 */
#include "desktop/attention/route.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/redaction/redaction.hpp"
#include "core/state/origin.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray::attention {

namespace {

constexpr std::size_t kMaxRouteBytes = 512;
// For query values this counts decoded bytes, so a fully escaped value may take three times as
// many in the route.
constexpr std::size_t kMaxValueBytes = 160;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the first match, which is the sole one in parsed pairs; the pointer dies when `pairs`
// changes.
const std::string* find_pair(const RoutePairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool only_keys(const RoutePairs& pairs, std::initializer_list<std::string_view> allowed) {
  return std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
    return std::find(allowed.begin(), allowed.end(), pair.first) != allowed.end();
  });
}

// One key outside a page's list refuses the link, so a new query parameter of the web app must be
// added here before links that carry it work.
bool matches_page_shape(const RoutePairs& pairs) {
  const std::string* view = find_pair(pairs, "view");
  const auto has = [&](std::string_view key) { return find_pair(pairs, key) != nullptr; };
  if (view == nullptr) return only_keys(pairs, {"companion"}) && has("companion");
  // Item and type come together or not at all: "view=inbox" passes, "view=inbox&item=a" fails.
  if (*view == "inbox") return only_keys(pairs, {"view", "item", "type"}) && has("item") == has("type");
  if (*view == "rooms") return only_keys(pairs, {"view", "id"});
  if (*view == "room") {
    if (!only_keys(pairs, {"view", "id", "provider", "objectType", "externalId"})) return false;
    const bool work_object = has("provider") && has("objectType") && has("externalId");
    const bool any_work_object = has("provider") || has("objectType") || has("externalId");
    // A room is named either by its id or by all three work object keys; mixing the two, or giving
    // only part of the three, fails.
    return has("id") ? !any_work_object : work_object;
  }
  if (*view == "documents") {
    if (!only_keys(pairs, {"view", "document", "folder", "version", "thread", "governance", "inFolder", "reading"})) {
      return false;
    }
    if (has("document")) return !has("folder");
    // A folder link carries no other key, while a document link may carry all but a folder. With
    // neither, "view=documents" is refused.
    return has("folder") && !has("version") && !has("thread") && !has("governance") && !has("inFolder") &&
           !has("reading");
  }
  return false;
}

bool route_text_acceptable(std::string_view route) {
  if (route.empty() || route.size() > kMaxRouteBytes) return false;
  if (route.find("://") != std::string_view::npos) return false;
  // This sees the route before decoding, so a '#' inside an external id must arrive as "%23".
  if (route.find('#') != std::string_view::npos || route.find('\\') != std::string_view::npos) return false;
  if (!is_clean_token_text(route)) return false;
  return redact_text(route) == route;
}

}  // namespace

std::optional<std::string> percent_decode_route_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "a%4", i is 1 and 1 + 2 reaches the size 3, so it
    // is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 and 15, and (2 << 4) | 15 is 47, the slash.
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  // Tested on the decoded text, since an escape can yield a byte that the raw text did not show.
  if (!is_clean_token_text(out)) return std::nullopt;
  return out;
}

std::string percent_encode_route_segment(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Plain char may be signed; without the cast a byte above 127 could shift to a negative
      // index into kHex.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool is_valid_route_query_value(std::string_view key, std::string_view value) {
  if (value.empty() || value.size() > kMaxValueBytes) return false;
  if (value.find("..") != std::string_view::npos) return false;
  // Slash and '#' are allowed for this key alone; under another key they refuse the value.
  const bool external = key == "externalId";
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_' || c == '~' ||
           (external && (c == '/' || c == '#'));
  });
}

std::optional<std::string> is_safe_route_identifier(std::string_view text) {
  if (text.size() > kMaxValueBytes || text.find("..") != std::string_view::npos) return std::nullopt;
  const bool chars_ok = std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || c == '#' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_' || c == '~';
  });
  // The returned text is not escaped. It may hold '#', which the route parser refuses in raw form,
  // so encode it before placing it in a query.
  if (!chars_ok || redact_text(text) != text) return std::nullopt;
  return std::string(text);
}

std::optional<WebAppRoute> parse_web_app_route(std::string_view origin, std::string_view route) {
  const auto base = parse_server_origin(origin);
  if (!base || !route_text_acceptable(route)) return std::nullopt;
  std::string_view query;
  if (route.starts_with("/?")) {
    query = route.substr(2);
  } else if (route.starts_with("?")) {
    query = route.substr(1);
  } else {
    return std::nullopt;
  }
  if (query.empty()) return std::nullopt;

  WebAppRoute out;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = piece.find('=');
    // This also refuses empty pieces, as in "a=1&&b=2" or after a trailing '&'.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(piece.substr(0, eq));
    // Lookups see only the first of two equal keys, while the URL would carry both, so a repeated
    // key refuses the route.
    if (find_pair(out.pairs, key) != nullptr) return std::nullopt;
    auto value = percent_decode_route_text(piece.substr(eq + 1));
    if (!value || !is_valid_route_query_value(key, *value)) return std::nullopt;
    out.pairs.emplace_back(std::move(key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!matches_page_shape(out.pairs)) return std::nullopt;
  // The query keeps its escapes, and "?view=inbox" and "/?view=inbox" end in the same URL.
  out.url = *base + "/?" + std::string(query);
  return out;
}

std::optional<std::string> resolve_web_app_url(std::string_view origin, std::string_view route) {
  auto parsed = parse_web_app_route(origin, route);
  if (!parsed) return std::nullopt;
  return std::move(parsed->url);
}

bool route_for_origin_url(std::string_view origin, std::string_view url) {
  const auto base = parse_server_origin(origin);
  if (!base) return false;
  // With "/?" in the prefix the host must end there, so a longer host name that merely begins with
  // the origin does not match.
  const std::string prefix = *base + "/?";
  if (!url.starts_with(prefix)) return false;
  const std::string route = "?" + std::string(url.substr(prefix.size()));
  return parse_web_app_route(origin, route).has_value();
}

std::optional<std::string> rooms_view_route(std::string_view room_id) {
  if (!is_valid_route_query_value("id", room_id)) return std::nullopt;
  // No escaping is needed: the check above lets no '&', '=', '%' or '#' through for an id.
  return "?view=rooms&id=" + std::string(room_id);
}

bool route_has_rooms_view(const RoutePairs& pairs) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& p) { return p.first == "view" && (p.second == "rooms" || p.second == "room"); });
}

bool route_has_room_id(const RoutePairs& pairs, std::string_view id) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == "id" && p.second == id; });
}

bool route_matches_attention_kind(const RoutePairs& pairs, std::string_view type, std::string_view item_id,
                                  std::optional<std::string_view> room_id) {
  const std::string* view = find_pair(pairs, "view");
  const auto inbox_item = [&](std::string_view expected_type) {
    const std::string* item = find_pair(pairs, "item");
    const std::string* item_type = find_pair(pairs, "type");
    return view != nullptr && *view == "inbox" && item != nullptr && *item == item_id && item_type != nullptr &&
           *item_type == expected_type;
  };
  static constexpr std::array<std::string_view, 7> kInboxKinds = {"thread",
                                                                  "proposal",
                                                                  "room-question",
                                                                  "import-proposal",
                                                                  "context-request",
                                                                  "companion-workflow-failed",
                                                                  "companion-workflow-skipped"};
  if (std::find(kInboxKinds.begin(), kInboxKinds.end(), type) != kInboxKinds.end()) return inbox_item(type);
  // Comment threads are shown in the inbox under the type "thread", so the kind's own name would
  // not match.
  if (type == "comment-thread") return inbox_item("thread");
  if (type == "room-action-item") {
    if (!room_id || view == nullptr || (*view != "rooms" && *view != "room")) return false;
    const std::string* id = find_pair(pairs, "id");
    return id != nullptr && *id == *room_id && find_pair(pairs, "externalId") == nullptr;
  }
  if (type == "companion-approval" || type == "companion-turn-complete") {
    // These two kinds have two accepted pages: the inbox item, or a link without `view` whose
    // companion value is the room id.
    if (inbox_item(type)) return true;
    const std::string* companion = find_pair(pairs, "companion");
    return view == nullptr && room_id && companion != nullptr && *companion == *room_id;
  }
  return false;
}

}  // namespace qm::tray::attention
