// The inbox and room status projections: acceptance over the schemas, the
// kind labels, strictness (a broken frame makes the document unreadable, an
// item or digest this version cannot show is left out and counted),
// comment-thread clustering, digests and the counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/attention/entries.hpp"
#include "desktop/attention/feed.hpp"
#include "desktop/attention/route.hpp"

namespace qm::tray::attention {
namespace {

constexpr const char* kOrigin = "https://quill.example";

// One inbox item as JSON text; members in `extra` replace the defaults.
std::string item(const std::string& type, const std::string& id, const std::string& extra = "",
                 const std::string& link = "") {
  // The deep link uses its own word for a comment thread: an item of type "comment-thread" must
  // link with type=thread. Every other type appears in the link as written.
  const std::string route_type = type == "comment-thread" ? "thread" : type;
  // The default link names the same id as the item. A case about a bad id or a mismatched link has
  // to pass its own link, or both would change together.
  const std::string deep = link.empty() ? "?view=inbox&item=" + id + "&type=" + route_type : link;
  // Values are ready-made JSON text with their quotes included, so the loop below can append them
  // as they are.
  const std::pair<std::string, std::string> defaults[] = {{"itemId", "\"" + id + "\""},
                                                          {"workspaceId", R"("ws1")"},
                                                          {"title", R"("Plan review")"},
                                                          {"createdAt", R"("2025-01-01T10:00:00Z")"}};
  std::string out = R"({"type":")" + type + R"(","deepLinkPath":")" + deep + "\"";
  // A default is skipped when `extra` already names the key, because a repeated member makes the
  // whole document unreadable and would hide the rule under test. The match is on the quoted key
  // followed directly by a colon, so `extra` must have no space there. "type" and "deepLinkPath"
  // are outside this table and cannot be replaced through `extra`.
  for (const auto& [key, value] : defaults) {
    if (extra.find("\"" + key + "\":") == std::string::npos) out += ",\"" + key + "\":" + value;
  }
  // `extra` is pasted straight after the last member, so it must be empty or start with a comma.
  return out + extra + "}";
}

// Builds the smallest envelope each schema accepts: "digests" is required from schema 2 and
// "needsYouCount" from schema 3. For example, inbox(2, "") gives schema, workspaceId, an empty
// items array and an empty digests array, with no count.
std::string inbox(int schema, const std::string& items, const std::string& tail = "") {
  std::string doc = R"({"schema":)" + std::to_string(schema) + R"(,"workspaceId":"ws1","items":[)" + items + "]";
  if (schema >= 2) doc += R"(,"digests":[])";
  if (schema >= 3) doc += R"(,"needsYouCount":0)";
  return doc + tail + "}";
}

// Returns a reference into `result`, so the caller must keep the result in a variable and must not
// use the reference after assigning to it again. A failure is recorded without stopping the test;
// the static empty projection keeps the returned reference valid. On that empty value
// entries.at(0) throws, but entries[0] would be undefined, so indexed access needs a size
// assertion first.
const InboxProjection& projection(const FeedProjection& result) {
  static const InboxProjection kEmpty;
  if (const auto* p = std::get_if<InboxProjection>(&result)) return *p;
  ADD_FAILURE() << "unreadable: " << int(std::get<FeedParseFailure>(result));
  return kEmpty;
}

// Checks the exact failure value, not just that parsing failed, so a not-connected result does not
// pass as unreadable.
bool unreadable(const FeedProjection& result) {
  const auto* f = std::get_if<FeedParseFailure>(&result);
  return f != nullptr && *f == FeedParseFailure::unreadable;
}

// The document was read, and exactly one entry in it was left out.
bool one_left_out(const FeedProjection& result) {
  const auto* p = std::get_if<InboxProjection>(&result);
  return p != nullptr && p->skipped_count == 1;
}

TEST(AttentionFeed, EmptyDocumentsPerSchema) {
  const auto p = project_attention_feed(inbox(3, ""), kOrigin);
  EXPECT_EQ(projection(p).item_count, 0u);
  EXPECT_EQ(projection(p).total_count, 0u);
  EXPECT_EQ(projection(p).inbox_route, resolve_web_app_url(kOrigin, "?view=inbox"));
  EXPECT_EQ(projection(p).api_base, kOrigin);

  // In schema 1 "items" may be absent and the inbox is then empty. An explicit null for the same
  // key is refused further down: for a required frame member, null and absent are different.
  EXPECT_TRUE(
      std::holds_alternative<InboxProjection>(project_attention_feed(R"({"schema":1,"workspaceId":"ws1"})", kOrigin)));
  // From here on each document breaks the frame in some way: a member its schema needs is missing
  // or null, the schema is above 4, the workspace id is missing, malformed or repeated, or the
  // text is not a JSON object at all.
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":2,"workspaceId":"ws1","items":[]})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":2,"workspaceId":"ws1","digests":null})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":5,"workspaceId":"ws1","digests":[]})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":1})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":1,"workspaceId":"ws 1"})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":1,"workspaceId":"ws1","workspaceId":"ws1"})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":1,"workspaceId":"ws1","items":null})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":3,"workspaceId":"ws1","digests":[]})", kOrigin)));
  // The rule also works the other way: a member that belongs to a later schema makes an earlier
  // one unreadable, even with a harmless value of 0.
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":1,"workspaceId":"ws1","needsYouCount":0})", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed(inbox(3, ""), "not an origin")));
  EXPECT_TRUE(unreadable(project_attention_feed("[]", kOrigin)));
  EXPECT_TRUE(unreadable(project_attention_feed("", kOrigin)));
}

TEST(AttentionFeed, NotConnectedStates) {
  struct Case {
    const char* state;  // null: absent
    std::uint8_t code;
  };
  // An absent state counts as signed out, code 1. States are matched by exact case, so "Offline"
  // is not "offline" (6) but falls to 10, the code for a state that is not recognised.
  const Case cases[] = {{nullptr, 1},
                        {"signed-out", 1},
                        {"workspace-unresolved", 1},
                        {"expired", 2},
                        {"expired-refreshable", 3},
                        {"revoked", 4},
                        {"wrong-environment", 5},
                        {"offline", 6},
                        {"refresh-failed", 7},
                        {"Offline", 10},
                        {"other", 10}};
  for (const auto& c : cases) {
    std::string doc = R"({"schema":3,"not_connected":true)";
    if (c.state != nullptr) doc += std::string(R"(,"connection_state":")") + c.state + "\"";
    doc += "}";
    const auto result = project_attention_feed(doc, kOrigin);
    ASSERT_TRUE(std::holds_alternative<FeedParseFailure>(result)) << doc;
    int recorded = 0;
    // The callback has to run exactly once for an unrecognised state and not at all for a known
    // one, so the count is checked along with the code.
    EXPECT_EQ(classify_feed_parse_failure(std::get<FeedParseFailure>(result), [&] { ++recorded; }), c.code) << doc;
    EXPECT_EQ(recorded, c.code == 10 ? 1 : 0);
  }
  // The schema rule comes first.
  EXPECT_TRUE(unreadable(project_attention_feed(R"({"schema":9,"not_connected":true})", kOrigin)));
}

TEST(AttentionFeed, KindLabelsBySchemaAndReason) {
  struct Case {
    int schema;
    const char* type;
    const char* reason;  // null: absent
    const char* label;   // null: the item is left out
  };
  // Below schema 3 the label comes from the type and an action reason is refused. From schema 3 a
  // reason is required and normally chooses the label, so a "mentioned" proposal reads "You were
  // mentioned". The workflow types take their own wording for "owner", and "import-proposal" is
  // accepted from schema 4 with its own wording for "decider". A reason that does not fit the
  // type, such as "owner" on a proposal, drops the item.
  const Case cases[] = {
      {1, "proposal", nullptr, "Proposal"},
      {2, "comment-thread", nullptr, "Comment thread"},
      {1, "context-request", nullptr, "Context request"},
      {1, "proposal", "decider", nullptr},
      {1, "thread", nullptr, nullptr},
      {3, "proposal", nullptr, nullptr},
      {3, "thread", "asked", "Requested your reply"},
      {3, "proposal", "mentioned", "You were mentioned"},
      {3, "proposal", "decider", "Requested your decision"},
      {3, "room-question", "watching", "You are watching"},
      {3, "companion-workflow-failed", "owner", "Run failed"},
      {3, "companion-workflow-skipped", "owner", "Run missed"},
      {3, "proposal", "owner", nullptr},
      {3, "proposal", "boss", nullptr},
      {3, "import-proposal", "decider", nullptr},
      {3, "comment-thread", "asked", nullptr},
      {4, "import-proposal", "decider", "Import review requested"},
      {4, "import-proposal", "asked", "Requested your reply"},
      {4, "import-proposal", "watching", "You are watching"},
      {4, "import-proposal", "owner", nullptr},
  };
  for (const auto& c : cases) {
    const std::string extra = c.reason == nullptr ? "" : std::string(R"(,"actionReason":")") + c.reason + "\"";
    const std::string doc = inbox(c.schema, item(c.type, "i1", extra));
    const auto result = project_attention_feed(doc, kOrigin);
    if (c.label == nullptr) {
      EXPECT_TRUE(one_left_out(result)) << doc;
      EXPECT_TRUE(projection(result).entries.empty()) << doc;
      // A left-out item has no entry, so the checks below, which read entry 0, must be skipped.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<InboxProjection>(result)) << doc;
    const auto& entry = std::get<InboxProjection>(result).entries.at(0);
    EXPECT_EQ(entry.kind_label, c.label);
    EXPECT_EQ(entry.label, std::string(c.label) + " — Plan review");
    // The key uses the type as it was sent, so a schema 3 thread gets "item:thread:i1" while a
    // schema 2 one gets "item:comment-thread:i1". The label wording plays no part in it.
    EXPECT_EQ(entry.key, std::string("item:") + c.type + ":i1");
    EXPECT_EQ(entry.raised_at, "2025-01-01T10:00:00Z");
    EXPECT_FALSE(entry.room_activity);
  }
}

TEST(AttentionFeed, CompanionRouteAndRoomActionItem) {
  // A companion link names the room instead of the item, so the item carries roomId "r1" to match
  // ?companion=r1.
  auto p = project_attention_feed(
      inbox(3, item("companion-approval", "i1", R"(,"roomId":"r1","actionReason":"owner")", "?companion=r1")), kOrigin);
  EXPECT_EQ(projection(p).entries.at(0).route, "https://quill.example/?companion=r1");
  EXPECT_EQ(projection(p).entries.at(0).kind_label, "Approval requested");

  // A room action item opens the room's rooms view, whatever its deep link was.
  p = project_attention_feed(inbox(1, item("room-action-item", "i1", R"(,"roomId":"r1")", "?view=room&id=r1")),
                             kOrigin);
  EXPECT_EQ(projection(p).entries.at(0).route, "https://quill.example/?view=rooms&id=r1");
  EXPECT_EQ(projection(p).entries.at(0).room_id, "r1");
  // The link alone is not enough: it names room r1, but without a roomId member the item is left
  // out.
  EXPECT_TRUE(
      one_left_out(project_attention_feed(inbox(1, item("room-action-item", "i1", "", "?view=rooms&id=r1")), kOrigin)));
}

TEST(AttentionFeed, StrictItemRules) {
  const std::vector<std::string> broken = {
      item("proposal", "i1", R"(,"workspaceId":"ws2")"),
      item("proposal", "i1", R"(,"title":"a\u0007b")"),
      item("proposal", "i1", R"(,"title":"")"),
      item("proposal", "i1", R"(,"createdAt":"")"),
      item("proposal", "i1", R"(,"roomId":"")"),
      item("proposal", "i1", R"(,"roomId":5)"),
      item("proposal", "i1", "", "?view=inbox&item=i2&type=proposal"),
      item("proposal", "i1", "", "https://evil.example/?view=inbox"),
      item("proposal", "i 1", "", "?view=inbox&item=i1&type=proposal"),
      item("review", "i1"),
      R"({"type":"proposal"})",
      "[]",
  };
  // Each is left out and counted; the good item beside it still shows.
  for (const auto& items : broken) {
    // The good item comes after the broken one, so this also shows that reading carries on past an
    // item that was left out.
    const auto result = project_attention_feed(inbox(1, items + "," + item("proposal", "ok")), kOrigin);
    ASSERT_TRUE(one_left_out(result)) << items;
    EXPECT_EQ(projection(result).entries.size(), 1u) << items;
    EXPECT_EQ(projection(result).entries.at(0).key, "item:proposal:ok") << items;
    EXPECT_EQ(projection(result).item_count, 1u) << items;
  }
  // A document that is not valid as a whole stays unreadable: a repeated
  // member, or two items that are one entry.
  EXPECT_TRUE(
      unreadable(project_attention_feed(inbox(1, item("proposal", "i1", R"(,"itemId":"i1","itemId":"i1")")), kOrigin)));
  EXPECT_TRUE(
      unreadable(project_attention_feed(inbox(1, item("proposal", "i1") + "," + item("proposal", "i1")), kOrigin)));
  // A refused preview only drops the preview; a null optional key is absent.
  auto p = project_attention_feed(inbox(1, item("proposal", "i1", R"(,"preview":"a\u0007b","roomId":null)")), kOrigin);
  EXPECT_FALSE(projection(p).entries.at(0).preview);
  p = project_attention_feed(inbox(1, item("proposal", "i1", R"(,"preview":"See <b>this</b>","roomId":"bad id")")),
                             kOrigin);
  // The markup characters stay as written: the window shows them as text.
  EXPECT_EQ(projection(p).entries.at(0).preview, "See <b>this</b>");
  // Compare the empty and numeric roomId cases above, which lose the whole item. A non-empty
  // string that is merely not a valid identifier costs only the room.
  EXPECT_FALSE(projection(p).entries.at(0).room_id);  // an invalid room only drops the room
  p = project_attention_feed(inbox(1, item("proposal", "i1", R"(,"title":"Ship R&D release notes?")")), kOrigin);
  EXPECT_EQ(projection(p).entries.at(0).subject, "Ship R&D release notes?");
  // Two lengths are at work: a title of 160 bytes is within the title limit, but the subject shown
  // in the entry is cut to 120.
  const std::string title160(160, 't');
  p = project_attention_feed(inbox(1, item("proposal", "i1", R"(,"title":")" + title160 + "\"")), kOrigin);
  EXPECT_EQ(projection(p).entries.at(0).subject, std::string(120, 't'));
}

// A title longer than the limit is an ordinary request: it is cut (never
// inside a character) and shown, not left out and counted.
TEST(AttentionFeed, LongTitlesAreCutAndShown) {
  std::string long_title =
      "Please review the quarterly migration plan for the billing service, including the rollback "
      "steps, the on-call rota, and the customer communication drafts before Friday's cut-over";
  // Guards the fixture: if the text were shortened to 160 bytes or less, the test would no longer
  // reach the over-limit path.
  ASSERT_GT(long_title.size(), 160u);
  auto p = project_attention_feed(inbox(1, item("proposal", "i1", R"(,"title":")" + long_title + "\"")), kOrigin);
  ASSERT_EQ(projection(p).entries.size(), 1u);
  EXPECT_EQ(projection(p).skipped_count, 0u);
  // The subject is cut to 120, shorter than the title limit, so the expected text is the first 120
  // bytes of the original title.
  EXPECT_EQ(projection(p).entries.at(0).subject, long_title.substr(0, 120));
  EXPECT_EQ(projection(p).item_count, 1u);

  // 159 ASCII bytes and then a two-byte letter across the limit: the letter
  // goes whole, never half of it.
  const std::string across = std::string(159, 'e') + "\u00e9" + std::string(40, 'e');
  p = project_attention_feed(inbox(1, item("proposal", "i2", R"(,"title":")" + across + "\"")), kOrigin);
  ASSERT_EQ(projection(p).entries.size(), 1u);
  // The subject ends before byte 160, where the two-byte letter starts, so what counts here is
  // that the item is still shown after the cut.
  EXPECT_EQ(projection(p).entries.at(0).subject, std::string(120, 'e'));

  // A room digest's long title is cut the same way.
  const std::string digest = R"({"roomId":"r1","digestKey":"d1","title":")" + long_title +
                             R"(","deepLinkPath":"?view=room&id=r1","latestEventAt":"2025-01-01T10:00:00Z",)"
                             R"("decisionCount":1,"failureCount":0,"summaryCount":0})";
  // Written by hand because inbox() always puts an empty digests array in a schema 2 document, and
  // a second one would be a repeated member.
  p = project_attention_feed(R"({"schema":2,"workspaceId":"ws1","items":[],"digests":[)" + digest + "]}", kOrigin);
  EXPECT_EQ(projection(p).skipped_count, 0u);
  ASSERT_EQ(projection(p).entries.size(), 1u);
}

// Builds a thread with the two values that decide clustering, the document id and the title. Both
// are pasted into JSON without escaping, so they must not contain quotes or backslashes.
std::string thread(const std::string& id, const std::string& doc, const std::string& title = "Plan review") {
  return item("comment-thread", id, R"(,"documentId":")" + doc + R"(","title":")" + title + "\"");
}

// Keeps the entry order, so comparing the keys checks the order as well as the grouping.
std::vector<std::string> keys_of(const InboxProjection& p) {
  std::vector<std::string> keys;
  for (const auto& e : p.entries) keys.push_back(e.key);
  return keys;
}

TEST(AttentionFeed, CommentThreadClustering) {
  auto p = project_attention_feed(inbox(1, thread("t1", "d1") + "," + thread("t2", "d1") + "," + thread("t3", "d1")),
                                  kOrigin);
  ASSERT_EQ(projection(p).entries.size(), 1u);
  // This reference points into `p` and must not be used after `p` is assigned again below.
  const auto& cluster = projection(p).entries[0];
  EXPECT_EQ(cluster.key, "item-cluster:comment-thread:d1:3");
  EXPECT_EQ(cluster.kind_label, "3 comment threads");
  EXPECT_EQ(cluster.label, "3 comment threads — Plan review");
  EXPECT_EQ(cluster.cluster_size, 3u);
  // A cluster opens its first thread, here t1, and item_count still counts the three items behind
  // the single entry.
  EXPECT_EQ(cluster.route, "https://quill.example/?view=inbox&item=t1&type=thread");
  EXPECT_EQ(projection(p).item_count, 3u);

  // Only neighbours merge. The proposal separates t1 from t2 and t3, so t1 stays a single entry
  // and the cluster has size 2, although all three share document d1.
  p = project_attention_feed(
      inbox(1, thread("t1", "d1") + "," + item("proposal", "p1") + "," + thread("t2", "d1") + "," + thread("t3", "d1")),
      kOrigin);
  EXPECT_EQ(keys_of(projection(p)), (std::vector<std::string>{"item:comment-thread:t1", "item:proposal:p1",
                                                              "item-cluster:comment-thread:d1:2"}));

  // Different subjects on one document, and a document id that is no identifier, never merge.
  p = project_attention_feed(inbox(1, thread("t1", "d1", "A") + "," + thread("t2", "d1", "B")), kOrigin);
  EXPECT_EQ(projection(p).entries.size(), 2u);
  // The threads with the malformed document id are still shown, each as its own entry; the id only
  // stops them from merging.
  p = project_attention_feed(inbox(1, thread("t1", "d 1") + "," + thread("t2", "d 1")), kOrigin);
  EXPECT_EQ(projection(p).entries.size(), 2u);
}

TEST(AttentionFeed, TwoEqualClustersOnOneDocumentStayReadable) {
  const auto p =
      project_attention_feed(inbox(2, thread("t1", "d1") + "," + thread("t2", "d1") + "," + item("proposal", "p1") +
                                          "," + thread("t3", "d1") + "," + thread("t4", "d1")),
                             kOrigin);
  // Both clusters would get the key "item-cluster:comment-thread:d1:2". Entry keys have to be
  // unique, so the later one adds the key of its first thread, "item:comment-thread:t3".
  EXPECT_EQ(keys_of(projection(p)),
            (std::vector<std::string>{"item-cluster:comment-thread:d1:2", "item:proposal:p1",
                                      "item-cluster:comment-thread:d1:2:item:comment-thread:t3"}));
  EXPECT_EQ(projection(p).item_count, 5u);
}

// Every digest is for room r1, so digests in one document are told apart by `key` alone. `extra`
// goes before the closing brace and must start with a comma when it is not empty.
std::string digest(const std::string& key, int decisions, int failures, int summaries, const std::string& extra = "") {
  return R"({"roomId":"r1","digestKey":")" + key + R"(","title":"Launch","deepLinkPath":"?view=room&id=r1",)" +
         R"("latestEventAt":"2025-02-02T08:00:00Z","decisionCount":)" + std::to_string(decisions) +
         R"(,"failureCount":)" + std::to_string(failures) + R"(,"summaryCount":)" + std::to_string(summaries) + extra +
         "}";
}

// The schema is fixed at 3, so any item passed in needs an actionReason or it will be left out.
std::string with_digests(const std::string& items, const std::string& digests, int needs_you) {
  return R"({"schema":3,"workspaceId":"ws1","items":[)" + items + R"(],"digests":[)" + digests +
         R"(],"needsYouCount":)" + std::to_string(needs_you) + "}";
}

TEST(AttentionFeed, DigestsAndCounts) {
  const std::string three = item("proposal", "a", R"(,"actionReason":"decider")") + "," +
                            item("proposal", "b", R"(,"actionReason":"decider")") + "," +
                            item("proposal", "c", R"(,"actionReason":"decider")");
  // The document claims 1 but three items are shown, so item_count is the larger number, 3. The
  // two digests are added on top, which makes total_count 5.
  auto p = project_attention_feed(
      with_digests(three, digest("g1", 0, 0, 0) + "," + digest("g2", 2, 1, 0, R"(,"headline":"Shipped")"), 1), kOrigin);
  const auto& proj = projection(p);
  EXPECT_EQ(proj.item_count, 3u);
  EXPECT_EQ(proj.total_count, 5u);
  ASSERT_EQ(proj.entries.size(), 5u);
  // Digest entries follow the items, so indexes 3 and 4 are g1 and g2. With all counts at zero the
  // label falls back to "recent activity".
  EXPECT_EQ(proj.entries[3].label, "Room Launch: recent activity");
  // Counts of zero are left out of the text and a count of one is singular: 2, 1, 0 becomes "2
  // decisions, 1 failure" with no mention of summaries.
  EXPECT_EQ(proj.entries[4].label, "Room Launch: 2 decisions, 1 failure");
  EXPECT_EQ(proj.entries[4].kind_label, "2 decisions, 1 failure");
  EXPECT_EQ(proj.entries[4].headline, "Shipped");
  EXPECT_EQ(proj.entries[4].preview, "Shipped");
  EXPECT_EQ(proj.entries[4].route, "https://quill.example/?view=rooms&id=r1");
  EXPECT_TRUE(proj.entries[4].room_activity);

  // Now the document's count of 7 is above the three items, so it is used: 7 plus two digests
  // gives 9. This assignment also ends the use of `proj` above.
  p = project_attention_feed(with_digests(three, digest("g1", 0, 0, 0) + "," + digest("g2", 0, 0, 1), 7), kOrigin);
  EXPECT_EQ(projection(p).item_count, 7u);
  EXPECT_EQ(projection(p).total_count, 9u);

  // Two digests with one key make the whole document unreadable even though their counts differ,
  // just as two items with the same key do.
  EXPECT_TRUE(unreadable(
      project_attention_feed(with_digests("", digest("g1", 0, 0, 0) + "," + digest("g1", 1, 0, 0), 0), kOrigin)));
  // These lose only the digest: a negative count, a key with a space, a link to room r2 while
  // roomId says r1, and a link that opens no room.
  const std::vector<std::string> broken = {
      digest("g1", -1, 0, 0),
      digest("g 1", 0, 0, 0),
      R"({"roomId":"r1","digestKey":"g1","title":"Launch","deepLinkPath":"?view=rooms&id=r2",)"
      R"("latestEventAt":"x","decisionCount":0,"failureCount":0,"summaryCount":0})",
      R"({"roomId":"r1","digestKey":"g1","title":"Launch","deepLinkPath":"?view=inbox",)"
      R"("latestEventAt":"x","decisionCount":0,"failureCount":0,"summaryCount":0})",
  };
  for (const auto& d : broken) {
    const auto result = project_attention_feed(with_digests("", d + "," + digest("g9", 1, 0, 0), 0), kOrigin);
    ASSERT_TRUE(one_left_out(result)) << d;
    EXPECT_EQ(projection(result).entries.size(), 1u) << d;
    EXPECT_EQ(projection(result).total_count, 1u) << d;
  }
}

TEST(AttentionFeed, TotalCountOverflowIsUnreadable) {
  // The count is the largest 64-bit unsigned value. Adding the one digest would wrap to 0, so the
  // document is refused instead of showing a wrong total.
  const std::string doc = R"({"schema":3,"workspaceId":"ws1","items":[],"digests":[)" + digest("g1", 0, 0, 0) +
                          R"(],"needsYouCount":18446744073709551615})";
  EXPECT_TRUE(unreadable(project_attention_feed(doc, kOrigin)));
}

// read_at and updated_at are present but empty, which is accepted. final_at is filled in because
// without it there is no entry to show.
std::string room_status(const std::string& kind, const std::string& extra = "") {
  std::string doc = R"({"schema":1,"active":true,"room_id":"r1","participant_id":"p1","runtime":"claude",)"
                    R"("read_at":"","updated_at":"","final_at":"2025-01-01T10:00:00Z","last_update_kind":")" +
                    kind + "\"";
  // The three provider fields go together: `extra` either leaves all of them to this default or,
  // once it names "provider", has to supply the other two as well.
  if (extra.find("\"provider\"") == std::string::npos) doc += R"(,"provider":"","object_type":"","external_id":"")";
  return doc + extra + "}";
}

TEST(AttentionRoomStatus, FinalAndFailureEntries) {
  auto result = project_room_status_feed(room_status("final"), kOrigin);
  ASSERT_TRUE(std::holds_alternative<AttentionMenuEntry>(result));
  auto entry = std::get<AttentionMenuEntry>(result);
  // The key joins room, participant, final time, kind and the three provider fields with "|". Each
  // colon in the time becomes %3A, and the three empty fields leave the "|||" at the end.
  EXPECT_EQ(entry.key, "room-final:r1|p1|2025-01-01T10%3A00%3A00Z|final|||");
  EXPECT_EQ(entry.label, "Agent finished — Room r1 ready for review");
  EXPECT_EQ(entry.headline, entry.label);
  EXPECT_EQ(entry.kind_label, "Agent finished");
  EXPECT_EQ(entry.raised_at, "2025-01-01T10:00:00Z");
  EXPECT_EQ(entry.route, "https://quill.example/?view=rooms&id=r1");
  EXPECT_TRUE(entry.room_activity);

  result = project_room_status_feed(
      room_status("failure", R"(,"provider":"tracker","object_type":"issue","external_id":"team/app#12")"), kOrigin);
  ASSERT_TRUE(std::holds_alternative<AttentionMenuEntry>(result));
  entry = std::get<AttentionMenuEntry>(result);
  // The slash and hash are encoded in the key as %2F and %23, while the label and subject show the
  // external id as written. That id also takes the place of the room id in the label.
  EXPECT_TRUE(entry.key.ends_with("|failure|tracker|issue|team%2Fapp%2312")) << entry.key;
  EXPECT_EQ(entry.label, "Agent failed — Room team/app#12 needs attention");
  EXPECT_EQ(entry.subject, "team/app#12");
}

TEST(AttentionRoomStatus, NoEntryAndUnreadable) {
  const auto none = [](const std::string& doc) {
    return std::holds_alternative<NoRoomEntry>(project_room_status_feed(doc, kOrigin));
  };
  const auto bad = [](const std::string& doc, const char* origin = kOrigin) {
    const auto r = project_room_status_feed(doc, origin);
    return std::holds_alternative<FeedParseFailure>(r);
  };
  EXPECT_TRUE(none(room_status("progress")));
  std::string inactive = room_status("final");
  // The replaced lengths (13 here, then 20, 10, 13 and 4) must match the searched text exactly. If
  // the text is no longer in the fixture, find returns npos and replace throws, so the test cannot
  // pass on an unchanged document.
  inactive.replace(inactive.find("\"active\":true"), 13, "\"active\":false");
  EXPECT_TRUE(none(inactive));
  std::string no_final = room_status("final");
  // final_at stays present but becomes empty. That means nothing to show, not a broken document.
  no_final.replace(no_final.find("2025-01-01T10:00:00Z"), 20, "");
  EXPECT_TRUE(none(no_final));

  std::string schema2 = room_status("final");
  schema2.replace(schema2.find("\"schema\":1"), 10, "\"schema\":2");
  EXPECT_TRUE(bad(schema2));
  // A provider with an empty object type and external id is refused; all three empty, as in the
  // default document, is accepted.
  EXPECT_TRUE(bad(room_status("final", R"(,"provider":"tracker","object_type":"","external_id":"")")));
  std::string no_read_at = room_status("final");
  // Removes the whole member, not just its value: read_at may be empty but must be there.
  no_read_at.replace(no_read_at.find("\"read_at\":\"\","), 13, "");
  EXPECT_TRUE(bad(no_read_at));
  for (const std::string& room : std::vector<std::string>{"r 1", "r/1", std::string(161, 'r')}) {
    std::string doc = room_status("final");
    doc.replace(doc.find("\"r1\""), 4, "\"" + room + "\"");
    EXPECT_TRUE(bad(doc)) << room;
  }
  EXPECT_TRUE(bad(room_status("final"), "not an origin"));
  EXPECT_TRUE(bad(room_status("final", R"(,"runtime":"x")")));  // a key given twice
}

TEST(AttentionEntries, PruneDeliveryRecords) {
  // The clock below is the retention period plus 100. "old" at 99 is one second past the period
  // and is dropped, while "edge" at 100 is exactly at the limit and stays. The result is ordered
  // newest first.
  std::vector<DeliveryRecord> records = {{"old", 99}, {"edge", 100}, {"new", 500}};
  prune_delivery_list(records, kDeliveryRetentionSeconds + 100);
  EXPECT_EQ(records, (std::vector<DeliveryRecord>{{"new", 500}, {"edge", 100}}));

  records = {{"a", 1}, {"b", 2}};
  // The clock reads less than the retention period, so a plain unsigned "now minus retention"
  // would wrap to a huge cutoff and drop everything. Both records must stay.
  prune_delivery_list(records, 5);
  EXPECT_EQ(records, (std::vector<DeliveryRecord>{{"b", 2}, {"a", 1}}));

  records.clear();
  // Times run from 1000 to 1599, and the extra "tie" record makes 601, more than the list may
  // hold, so the oldest ones must go.
  for (std::uint64_t i = 0; i < 600; ++i) records.push_back({"k" + std::to_string(i), 1000 + i});
  records.push_back({"tie", 1599});
  prune_delivery_list(records, 2000);
  ASSERT_EQ(records.size(), kMaxDeliveryRecords);
  EXPECT_EQ(records.front(), (DeliveryRecord{"k599", 1599}));
  EXPECT_EQ(records[1], (DeliveryRecord{"tie", 1599}));  // equal times keep their order
  // Two records share 1599, so from index 1 on the time at index i is 1600 - i. The last kept
  // time, 1089, is therefore at index 511, which makes 512 records.
  EXPECT_EQ(records.back().seen_at, 1599u - 510u);
}

}  // namespace
}  // namespace qm::tray::attention
