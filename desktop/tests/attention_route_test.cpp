// The web-app route gate: page shapes, query value rules, decoding and
// encoding, and which route belongs to which kind of inbox item.
#include <gtest/gtest.h>

#include <string>

#include "desktop/attention/route.hpp"

namespace qm::tray::attention {
namespace {

// Feeds route strings to the web-app gate and checks what comes back: an empty result for a
// refusal, or a full URL together with the decoded query pairs. The last test hands those pairs on
// to the matcher, which compares them with an inbox item's kind, id and room. Other tests cover
// the helpers that encode, decode and check single values. The tests share only the origin below,
// so they can run in any order.
constexpr const char* kOrigin = "https://quill.example";

struct RouteCase {
  const char* route;
  bool accepted;
};

TEST(AttentionRoute, GateTable) {
  // Neighbouring rows mostly differ in one detail, which isolates the rule. An item needs its type
  // beside it, a room is named either by id or by the provider triple but not by a mix, and a
  // repeated key is refused even when both values agree.
  const RouteCase cases[] = {
      {"?view=inbox", true},
      {"/?view=inbox", true},
      {"view=inbox", false},
      {"?", false},
      {"/?", false},
      {"?view=inbox&", false},
      {"?view=inbox&view=inbox", false},
      {"?view=inbox&item=i1&type=thread", true},
      {"?view=inbox&item=i1", false},
      {"?view=inbox&other=1", false},
      {"?view=rooms", true},
      {"?view=rooms&id=r1", true},
      {"?view=room&id=r1", true},
      {"?view=room&id=r1&provider=tracker", false},
      {"?view=room&provider=tracker&objectType=issue&externalId=team%2Fapp", true},
      {"?view=room&provider=tracker&objectType=issue", false},
      {"?view=documents&document=d1&version=3&thread=t", true},
      {"?view=documents&document=d1&folder=f", false},
      {"?view=documents&folder=f", true},
      {"?view=documents&folder=f&reading=1", false},
      {"?companion=r1", true},
      {"?companion=r1&id=2", false},
      {"?view=settings", false},
      {"?view=rooms&id=..", false},
      {"?view=rooms&id=a%20b", false},
      {"?view=rooms&id=a%2", false},
      {"?view=rooms&id=a%zz", false},
      {"?view=rooms&id=a/b", false},
      {"?view=rooms&id=a b", false},
      {"?view=rooms&id=", false},
      {"?=x", false},
      {"?view", false},
      {"?view=inbox#top", false},
      {"?view=rooms&id=https://evil", false},
      {"?view=rooms&id=a\\b", false},
  };
  for (const auto& c : cases) {
    // The route is streamed into the failure text because the loop would otherwise not tell which
    // row broke.
    EXPECT_EQ(parse_web_app_route(kOrigin, c.route).has_value(), c.accepted) << c.route;
  }
}

TEST(AttentionRoute, UrlKeepsQueryAsGivenAndPairsDecoded) {
  // The base carries a path, /mcp, which must not reach the result: the URL below is the bare
  // origin, a slash and the query.
  const auto route =
      parse_web_app_route("https://quill.example/mcp", "?view=room&provider=tracker&objectType=issue&externalId=a%2Fb");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->url, "https://quill.example/?view=room&provider=tracker&objectType=issue&externalId=a%2Fb");
  // A fatal check, since the next line indexes the fourth pair. Pairs keep the order of the query,
  // so externalId comes last.
  ASSERT_EQ(route->pairs.size(), 4u);
  EXPECT_EQ(route->pairs[3].second, "a/b");
  EXPECT_EQ(percent_decode_route_text("a%2fb"), "a/b");
  EXPECT_EQ(percent_decode_route_text("a%2Fb"), "a/b");
  EXPECT_FALSE(percent_decode_route_text("%FF"));  // not UTF-8
  EXPECT_FALSE(percent_decode_route_text("%0A"));  // a control character
  // A plus sign stays a plus; it is not read as a space the way form encoding would.
  EXPECT_EQ(percent_decode_route_text("a+b"), "a+b");
}

TEST(AttentionRoute, LengthLimitAndBadOrigins) {
  std::string route =
      "?view=documents&document=" + std::string(160, 'd') + "&version=" + std::string(160, 'v') + "&thread=";
  // The fixed parts and the two 160-character values take 362 characters, so 150 are added to
  // reach 512.
  route += std::string(512 - route.size(), 't');
  ASSERT_EQ(route.size(), 512u);
  EXPECT_TRUE(parse_web_app_route(kOrigin, route));
  // One more character makes the thread value 151 long, still shorter than its neighbours, so the
  // refusal comes from the total length.
  EXPECT_FALSE(parse_web_app_route(kOrigin, route + "t"));
  EXPECT_FALSE(parse_web_app_route("not a url", "?view=inbox"));
  EXPECT_FALSE(parse_web_app_route("http://quill.example", "?view=inbox"));  // plain http off loopback
  EXPECT_EQ(resolve_web_app_url("http://127.0.0.1:8080", "?view=inbox"), "http://127.0.0.1:8080/?view=inbox");
}

TEST(AttentionRoute, OriginUrlCheck) {
  EXPECT_TRUE(route_for_origin_url(kOrigin, "https://quill.example/?view=inbox"));
  EXPECT_FALSE(route_for_origin_url(kOrigin, "https://other.example/?view=inbox"));
  // The host merely begins with the origin's text, so a plain prefix comparison would wrongly
  // accept it.
  EXPECT_FALSE(route_for_origin_url(kOrigin, "https://quill.example.evil/?view=inbox"));
  EXPECT_FALSE(route_for_origin_url(kOrigin, "https://quill.example/?view=settings"));
  EXPECT_FALSE(route_for_origin_url("bad origin", "https://quill.example/?view=inbox"));
}

TEST(AttentionRoute, EncodingAndIdentifiers) {
  EXPECT_EQ(percent_encode_route_segment("a b/c9~"), "a%20b%2Fc9~");
  // Encoding works on bytes: the two UTF-8 bytes of one letter become two escapes, in upper-case
  // hex.
  EXPECT_EQ(percent_encode_route_segment("10:00#\xC3\xA9"), "10%3A00%23%C3%A9");
  EXPECT_EQ(rooms_view_route("r-1"), "?view=rooms&id=r-1");
  // An unfit identifier yields no route; it is not encoded into one.
  EXPECT_FALSE(rooms_view_route("a b"));
  EXPECT_FALSE(rooms_view_route(""));
  EXPECT_EQ(is_safe_route_identifier("team/app#12"), "team/app#12");
  EXPECT_FALSE(is_safe_route_identifier("a/../b"));
  EXPECT_FALSE(is_safe_route_identifier(std::string(161, 'a')));
  EXPECT_FALSE(is_safe_route_identifier("a?b"));
  // The rule depends on the key: externalId may hold a slash and a hash, while id may not.
  EXPECT_TRUE(is_valid_route_query_value("externalId", "a/b#1"));
  EXPECT_FALSE(is_valid_route_query_value("id", "a/b"));
}

// The item id is not a column: the loop passes i1 for every row, so a route naming i2 is a
// mismatch.
struct KindCase {
  const char* route;
  const char* type;
  const char* room;  // null: no room
  bool matches;
};

TEST(AttentionRoute, RouteMatchesAttentionKind) {
  // In a route a comment-thread item is written as type=thread, and the kind's own name is refused
  // there. Room kinds need a room that equals the route's id.
  const KindCase cases[] = {
      {"?view=inbox&item=i1&type=proposal", "proposal", nullptr, true},
      {"?view=inbox&item=i2&type=proposal", "proposal", nullptr, false},
      {"?view=inbox&item=i1&type=thread", "proposal", nullptr, false},
      {"?view=inbox&item=i1&type=thread", "comment-thread", nullptr, true},
      {"?view=inbox&item=i1&type=comment-thread", "comment-thread", nullptr, false},
      {"?view=rooms&id=r1", "room-action-item", "r1", true},
      {"?view=room&id=r1", "room-action-item", "r1", true},
      {"?view=rooms&id=r1", "room-action-item", nullptr, false},
      {"?view=rooms&id=r2", "room-action-item", "r1", false},
      {"?companion=r1", "companion-approval", "r1", true},
      {"?companion=r1", "companion-approval", nullptr, false},
      {"?view=inbox&item=i1&type=companion-turn-complete", "companion-turn-complete", nullptr, true},
      {"?companion=r1", "proposal", "r1", false},
      {"?view=inbox&item=i1&type=unknown", "unknown", nullptr, false},
  };
  for (const auto& c : cases) {
    // Every route here must pass the gate first, so a false row means a mismatch of kind and not a
    // parse failure.
    const auto route = parse_web_app_route(kOrigin, c.route);
    ASSERT_TRUE(route) << c.route;
    std::optional<std::string_view> room;
    // Assigned only when set, because building a string_view from a null pointer is undefined.
    if (c.room != nullptr) room = c.room;
    EXPECT_EQ(route_matches_attention_kind(route->pairs, c.type, "i1", room), c.matches) << c.route << " " << c.type;
  }
}

}  // namespace
}  // namespace qm::tray::attention
