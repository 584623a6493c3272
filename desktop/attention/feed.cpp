/*
 * Turns two kinds of JSON document into attention entries: the inbox feed, which gives a list with
 * counts, and the room status, which gives at most one entry. Both pass through `parse_document`,
 * then have their top-level fields checked before anything is built. Inbox items and digests are
 * projected one by one; the items are clustered first, the digests are appended, and the duplicate
 * test and the counts then run over the joined list. Nothing is kept between calls, so the result
 * follows from the document and the origin alone.
 */
#include "desktop/attention/feed.hpp"

#include <array>
#include <limits>

#include "core/base/json.hpp"
#include "core/state/origin.hpp"
#include "desktop/attention/route.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray::attention {

namespace {

constexpr std::size_t kTitleBytes = 160;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kPreviewBytes = 4000;
constexpr std::size_t kPreviewChars = 280;

// A field read: absent (or null where null is allowed), the value, or a type error.
struct Bad {};

template <class T>
using Field = std::variant<std::monostate, T, Bad>;

bool is_bad(const auto& field) { return std::holds_alternative<Bad>(field); }
// Gives a pointer into `field`, null when the field is absent or bad. The field must outlive the
// pointer, which is why callers keep it in a named local.
template <class T>
const T* value_of(const Field<T>& field) {
  return std::get_if<T>(&field);
}

Field<std::string> string_field(const json::Object& obj, std::string_view key, bool null_is_absent) {
  const json::Value* v = obj.find(key);
  // With `null_is_absent` false, a null goes on to the string test and ends as `Bad`, so a
  // required key cannot be met by null.
  if (v == nullptr || (null_is_absent && v->is_null())) return std::monostate{};
  if (const auto s = v->if_string()) return std::string(*s);
  return Bad{};
}

Field<std::uint64_t> u64_field(const json::Object& obj, std::string_view key, bool null_is_absent) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || (null_is_absent && v->is_null())) return std::monostate{};
  if (const auto n = v->to_u64()) return *n;
  return Bad{};
}

// A required string: present and a string.
std::optional<std::string> required_string(const json::Object& obj, std::string_view key) {
  auto f = string_field(obj, key, false);
  if (auto* s = std::get_if<std::string>(&f)) return std::move(*s);
  return std::nullopt;
}

// Folds absent and wrongly typed into one empty result, for callers that refuse both alike. A
// present 0 is a value and passes.
std::optional<std::uint64_t> required_u64(const json::Object& obj, std::string_view key) {
  const auto f = u64_field(obj, key, false);
  if (const auto* n = value_of(f)) return *n;
  return std::nullopt;
}

std::optional<json::Value> parse_document(std::string_view document) {
  json::ParseOptions options;
  // A repeated key fails the parse, so no later check can see one value while another is used.
  options.duplicates = json::DuplicateKeys::error;
  options.max_depth = 128;
  auto parsed = json::parse(document, options);
  // Callers take `as_object()` without a test of their own, so a document with any other root has
  // to stop here.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing state counts as a workspace that is not connected, while a state text not listed here
// counts as unreadable. That difference reaches the user: `classify_feed_parse_failure` gives 1
// for the first and 10 for the second.
FeedParseFailure connection_failure(const std::optional<std::string>& state) {
  if (!state || *state == "signed-out" || *state == "workspace-unresolved" || *state == "workspace-not-connected") {
    return FeedParseFailure::workspace_not_connected;
  }
  if (*state == "expired") return FeedParseFailure::session_expired;
  if (*state == "expired-refreshable") return FeedParseFailure::session_expired_refreshable;
  if (*state == "revoked") return FeedParseFailure::session_revoked;
  if (*state == "wrong-environment") return FeedParseFailure::wrong_environment;
  if (*state == "offline") return FeedParseFailure::offline;
  if (*state == "refresh-failed") return FeedParseFailure::refresh_failed;
  return FeedParseFailure::unreadable;
}

// Schemas 1 and 2 share the old list, 3 and 4 the new one, and "import-proposal" needs schema 4.
// "proposal" is in both lists; "comment-thread" is refused from schema 3 on, so clusters arise
// only in feeds of schema 1 or 2.
bool type_accepted(std::int64_t schema, std::string_view type) {
  static constexpr std::array<std::string_view, 4> kOld = {"proposal", "comment-thread", "context-request",
                                                           "room-action-item"};
  static constexpr std::array<std::string_view, 7> kNew = {"thread",
                                                           "proposal",
                                                           "room-question",
                                                           "companion-approval",
                                                           "companion-turn-complete",
                                                           "companion-workflow-failed",
                                                           "companion-workflow-skipped"};
  const auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), type) != list.end(); };
  if (schema <= 2) return in(kOld);
  if (in(kNew)) return true;
  return schema == 4 && type == "import-proposal";
}

// Words the entry by type in schemas 1 and 2, and mainly by the action reason from schema 3 on.
// The reason must be absent in the old schemas and present in the new ones; a mismatch, or a pair
// with no wording, gives no label and the caller drops the item.
std::optional<std::string> kind_label(std::int64_t schema, std::string_view type,
                                      const std::optional<std::string>& reason) {
  if (schema <= 2) {
    if (reason) return std::nullopt;
    if (type == "proposal") return "Proposal";
    if (type == "comment-thread") return "Comment thread";
    if (type == "context-request") return "Context request";
    if (type == "room-action-item") return "Needs-you action";
    return std::nullopt;
  }
  if (!reason) return std::nullopt;
  const std::string& r = *reason;
  // These two reasons win over the type, so an import proposal with "asked" gets the same words as
  // a thread.
  if (r == "asked") return "Requested your reply";
  if (r == "mentioned") return "You were mentioned";
  if (schema == 4 && type == "import-proposal") {
    if (r == "decider") return "Import review requested";
    // "watching" goes on to the shared wording below; other reasons left at this point have no
    // label for an import proposal.
    if (r != "watching") return std::nullopt;
  }
  if (r == "decider") return "Requested your decision";
  if (r == "watching") return "You are watching";
  // "owner" has words for the companion types alone. With type "proposal" it falls out of this
  // block and the item is dropped.
  if (r == "owner") {
    if (type == "companion-approval") return "Approval requested";
    if (type == "companion-turn-complete") return "Agent finished";
    if (type == "companion-workflow-failed") return "Run failed";
    if (type == "companion-workflow-skipped") return "Run missed";
  }
  return std::nullopt;
}

// An optional string key: absent, null, or a string; anything else is bad.
struct OptText {
  bool bad = false;
  std::optional<std::string> value;
};
OptText optional_text(const json::Object& obj, std::string_view key) {
  auto f = string_field(obj, key, true);
  if (is_bad(f)) return {true, std::nullopt};
  if (auto* s = std::get_if<std::string>(&f)) return {false, std::move(*s)};
  return {};
}

struct ProjectedItem {
  AttentionMenuEntry entry;
  std::optional<ThreadKey> thread;
};

// Builds one entry from one inbox item, or nothing if a single check fails; the caller then counts
// the item as skipped. Type and presence of the fields are settled first, so the later steps can
// dereference the optionals freely.
std::optional<ProjectedItem> project_item(const json::Value& value, std::int64_t schema,
                                          const std::string& workspace_id, const std::string& api_base) {
  const json::Object* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  auto type = required_string(*obj, "type");
  auto item_id = required_string(*obj, "itemId");
  auto item_ws = required_string(*obj, "workspaceId");
  auto title = required_string(*obj, "title");
  auto created = required_string(*obj, "createdAt");
  auto link = required_string(*obj, "deepLinkPath");
  auto room = optional_text(*obj, "roomId");
  auto document = optional_text(*obj, "documentId");
  auto preview = optional_text(*obj, "preview");
  auto reason = optional_text(*obj, "actionReason");
  if (!type || !item_id || !item_ws || !title || !created || !link || room.bad || document.bad || preview.bad ||
      reason.bad) {
    return std::nullopt;
  }
  // Each item must name the same workspace as the feed itself, so an item of another workspace
  // cannot slip into this list.
  if (!type_accepted(schema, *type) || *item_ws != workspace_id) return std::nullopt;
  if (item_id->empty() || title->empty() || created->empty()) return std::nullopt;
  const auto route = parse_web_app_route(api_base, *link);
  if (!route) return std::nullopt;
  // Absent and null are fine for the room and the document, but an empty string is refused.
  if ((room.value && room.value->empty()) || (document.value && document.value->empty())) return std::nullopt;
  if (!validated_identifier(*item_id)) return std::nullopt;
  // The view points into `room.value`, which must not be moved from before the route check below.
  std::optional<std::string_view> room_view;
  if (room.value) room_view = *room.value;
  if (!route_matches_attention_kind(route->pairs, *type, *item_id, room_view)) return std::nullopt;

  ProjectedItem out;
  AttentionMenuEntry& entry = out.entry;
  // The deep link of this type is checked like the others but not opened: the route is rebuilt
  // from the room id. That makes a valid room id a requirement here, while other types may come
  // without one.
  if (*type == "room-action-item") {
    if (!room.value || !validated_identifier(*room.value)) return std::nullopt;
    const auto rooms = rooms_view_route(*room.value);
    if (!rooms) return std::nullopt;
    auto url = resolve_web_app_url(api_base, *rooms);
    if (!url) return std::nullopt;
    entry.route = std::move(*url);
  } else {
    entry.route = route->url;
  }
  auto subject = sanitize_cut_shown_text(*title, kTitleBytes, kTitleChars);
  if (!subject) return std::nullopt;
  auto kind = kind_label(schema, *type, reason.value);
  if (!kind) return std::nullopt;

  // The type is part of the key, so a proposal and a thread that share the id 42 stay apart as
  // "item:proposal:42" and "item:thread:42".
  entry.key = "item:" + *type + ":" + *item_id;
  // The label has to be put together before `kind` and `subject` are moved into the entry.
  entry.label = *kind + " — " + *subject;
  entry.kind_label = std::move(*kind);
  entry.subject = std::move(*subject);
  // A room id that fails validation is left off the entry, and the item still shows.
  if (room.value && validated_identifier(*room.value)) entry.room_id = room.value;
  entry.raised_at = plausible_timestamp_text(*created);
  if (preview.value) entry.preview = sanitize_shown_text(*preview.value, kPreviewBytes, kPreviewChars);
  if (*type == "comment-thread" && document.value && validated_identifier(*document.value)) {
    // The thread key takes the subject as shown, not the raw title, so two titles that read the
    // same after sanitizing can join one cluster if their documents match.
    out.thread = ThreadKey{*document.value, entry.subject};
  }
  return out;
}

// Builds the entry for one room digest under the same all-or-nothing rule as `project_item`. The
// three counts must be present even when they are zero.
std::optional<AttentionMenuEntry> project_digest(const json::Value& value, const std::string& api_base) {
  const json::Object* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  auto room_id = required_string(*obj, "roomId");
  auto digest_key = required_string(*obj, "digestKey");
  auto title = required_string(*obj, "title");
  auto link = required_string(*obj, "deepLinkPath");
  auto latest = required_string(*obj, "latestEventAt");
  const auto decisions = required_u64(*obj, "decisionCount");
  const auto failures = required_u64(*obj, "failureCount");
  const auto summaries = required_u64(*obj, "summaryCount");
  auto headline = optional_text(*obj, "headline");
  if (!room_id || !digest_key || !title || !link || !latest || !decisions || !failures || !summaries || headline.bad) {
    return std::nullopt;
  }
  if (room_id->empty() || title->empty() || latest->empty() || digest_key->empty()) return std::nullopt;
  if (!validated_identifier(*room_id) || !validated_identifier(*digest_key)) return std::nullopt;
  const auto route = parse_web_app_route(api_base, *link);
  // The link has to point at the rooms view of this very room. It serves as a consistency check
  // only, as the entry's route is built from `room_id` below.
  if (!route || !route_has_rooms_view(route->pairs) || !route_has_room_id(route->pairs, *room_id)) {
    return std::nullopt;
  }
  const auto rooms = rooms_view_route(*room_id);
  if (!rooms) return std::nullopt;
  auto url = resolve_web_app_url(api_base, *rooms);
  if (!url) return std::nullopt;
  auto subject = sanitize_cut_shown_text(*title, kTitleBytes, kTitleChars);
  if (!subject) return std::nullopt;

  std::string parts;
  // Zero counts are left out and the rest joined by commas: 2 decisions, 0 failures and 1 summary
  // read "2 decisions, 1 summary".
  const auto add = [&](std::uint64_t n, std::string_view id, std::string_view one, std::string_view many) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += format_count_text(id, n, one, many);
  };
  add(*decisions, "decision-count", "decision", "decisions");
  add(*failures, "failure-count", "failure", "failures");
  add(*summaries, "summary-count", "summary", "summaries");
  // Without this, three zero counts would leave the label ending after its colon.
  if (parts.empty()) parts = "recent activity";

  AttentionMenuEntry entry;
  entry.key = "digest:" + *digest_key;
  // Must come before `parts` and `subject` are moved from in the next lines.
  entry.label = "Room " + *subject + ": " + parts;
  entry.kind_label = std::move(parts);
  entry.subject = std::move(*subject);
  entry.route = std::move(*url);
  if (headline.value) entry.headline = sanitize_shown_text(*headline.value, kTitleBytes, kTitleChars);
  // A digest has no preview field of its own, so its sanitized headline fills both places.
  entry.preview = entry.headline;
  entry.room_id = std::move(*room_id);
  entry.raised_at = plausible_timestamp_text(*latest);
  entry.cluster_size = 1;
  // Marks the entry for the room count; the totals in `project_attention_feed` tell digests from
  // items by this flag.
  entry.room_activity = true;
  return entry;
}

}  // namespace

FeedProjection project_attention_feed(std::string_view document, std::string_view origin) {
  constexpr FeedParseFailure kUnreadable = FeedParseFailure::unreadable;
  const auto parsed = parse_document(document);
  if (!parsed) return kUnreadable;
  const json::Object& doc = parsed->as_object();

  const json::Value* schema_value = doc.find("schema");
  const auto schema = schema_value == nullptr ? std::nullopt : schema_value->to_i64();
  // The range check lets the code below split on `<= 2`, `>= 3` and `== 4` without meeting an
  // unknown schema.
  if (!schema || *schema < 1 || *schema > 4) return kUnreadable;

  // The remaining top-level keys must have their types, whatever the feed says.
  const json::Value* not_connected = doc.find("not_connected");
  if (not_connected != nullptr && !not_connected->is_bool()) return kUnreadable;
  const OptText connection_state = optional_text(doc, "connection_state");
  if (connection_state.bad) return kUnreadable;
  // A feed that says it is not connected ends here, before the workspace, the lists and the origin
  // are looked at, so it need not carry them.
  if (not_connected != nullptr && not_connected->as_bool()) {
    const FeedParseFailure failure = connection_failure(connection_state.value);
    const json::Value* named = doc.find("workspaceId");
    if (failure == FeedParseFailure::wrong_environment && named != nullptr && named->is_string() &&
        !named->as_string().empty()) {
      return FeedParseFailure::workspace_feed_missing;
    }
    return failure;
  }

  const auto ws_field = string_field(doc, "workspaceId", false);
  const json::Value* items_value = doc.find("items");
  const json::Value* digests_value = doc.find("digests");
  // A null count reads as absent, which matters further down: schemas 1 and 2 must have no count
  // and schemas 3 and 4 must have one.
  const auto needs_you = u64_field(doc, "needsYouCount", true);
  if (is_bad(ws_field) || is_bad(needs_you)) return kUnreadable;
  if (items_value != nullptr && !items_value->is_array()) return kUnreadable;
  if (digests_value != nullptr && !digests_value->is_null() && !digests_value->is_array()) return kUnreadable;
  // Schema 1 may come without digests, but from schema 2 on an absent or null list makes the feed
  // unreadable.
  const bool digests_absent = digests_value == nullptr || digests_value->is_null();
  if (digests_absent && *schema >= 2) return kUnreadable;

  const std::string* ws_text = value_of(ws_field);
  // A missing workspace id is put to the same test as an empty one.
  const auto workspace_id = validated_identifier(ws_text == nullptr ? std::string_view{} : *ws_text);
  if (!workspace_id) return kUnreadable;
  auto api_base = parse_server_origin(origin);
  if (!api_base) return kUnreadable;
  auto inbox_route = resolve_web_app_url(*api_base, "?view=inbox");
  if (!inbox_route) return kUnreadable;

  // Static, so that the references below have something to bind to when a list is absent.
  static const json::Array kEmpty;
  const json::Array& items = items_value == nullptr ? kEmpty : items_value->as_array();
  const json::Array& digests = digests_absent ? kEmpty : digests_value->as_array();

  // An item or digest this version cannot show (a kind it does not know, a
  // field it cannot read, a link outside the origin) is left out and counted;
  // the rest of the feed still shows.
  std::uint64_t skipped = 0;
  std::vector<AttentionMenuEntry> item_entries;
  // Grows in step with `item_entries`, so that one index means the same item in both. A skipped
  // item is added to neither, which makes the items on its two sides neighbours for clustering.
  std::vector<std::optional<ThreadKey>> threads;
  item_entries.reserve(items.size());
  threads.reserve(items.size());
  for (const json::Value& item : items) {
    auto projected = project_item(item, *schema, *workspace_id, *api_base);
    if (!projected) {
      ++skipped;
      continue;
    }
    item_entries.push_back(std::move(projected->entry));
    threads.push_back(std::move(projected->thread));
  }

  InboxProjection out;
  out.entries = cluster_comment_threads(std::move(item_entries), threads);
  // Digests join after the clustering, so they stay behind the items and never break or extend a
  // run.
  out.entries.reserve(out.entries.size() + digests.size());
  for (const json::Value& digest : digests) {
    auto entry = project_digest(digest, *api_base);
    if (!entry) {
      ++skipped;
      continue;
    }
    out.entries.push_back(std::move(*entry));
  }
  out.skipped_count = skipped;
  // Runs over items, clusters and digests together. Unlike an item that cannot be shown, a
  // repeated key costs the whole feed, since the entries could no longer be told apart by key.
  if (has_duplicate_entry_key(out.entries)) return kUnreadable;

  std::uint64_t needs_you_entries = 0;
  std::uint64_t clustered_items = 0;
  std::uint64_t room_entries = 0;
  for (const auto& entry : out.entries) {
    if (entry.room_activity) {
      ++room_entries;
    } else {
      ++needs_you_entries;
      // A cluster counts with its full size here but as one entry in `needs_you_entries`.
      clustered_items += entry.cluster_size;
    }
  }
  const std::uint64_t* count = value_of(needs_you);
  if (*schema >= 3) {
    if (count == nullptr) return kUnreadable;
    // The feed's own count may exceed the entries listed, but the total must not fall below what
    // is shown: a count of 2 with 5 item entries gives 5, a count of 9 gives 9.
    out.item_count = std::max(*count, needs_you_entries);
  } else {
    if (count != nullptr) return kUnreadable;
    // Old schemas carry no count, so it is summed from the entries: a cluster of 3 and one
    // proposal give 4. Skipped items are not in it.
    out.item_count = clustered_items;
  }
  // Tested by subtraction before the sum, because the count comes from the document and the
  // unsigned addition could wrap to a small total.
  if (out.item_count > std::numeric_limits<std::uint64_t>::max() - room_entries) return kUnreadable;
  out.total_count = out.item_count + room_entries;
  out.workspace_id = *workspace_id;
  out.api_base = std::move(*api_base);
  out.inbox_route = std::move(*inbox_route);
  return out;
}

std::uint8_t classify_feed_parse_failure(FeedParseFailure failure, const std::function<void()>& record_unreadable) {
  // Folded in before the cast, so a missing workspace feed gives the same code as a wrong
  // environment: 4 + 1 = 5.
  if (failure == FeedParseFailure::workspace_feed_missing) failure = FeedParseFailure::wrong_environment;
  const auto value = static_cast<std::uint8_t>(failure);
  if (value <= 6) return static_cast<std::uint8_t>(value + 1);
  // The callback is optional, and calling an empty `std::function` would throw.
  if (record_unreadable) record_unreadable();
  return 10;
}

// The order of the parts is fixed, and empty ones keep their place: room r1, participant p1, time
// t1 and kind "final" with no work object give "room-final:r1|p1|t1|final|||". The same update
// polled again yields the same key, while a new final time yields a new one.
std::string room_status_entry_key(std::string_view room_id, std::string_view participant_id, std::string_view final_at,
                                  std::string_view kind, std::string_view provider, std::string_view object_type,
                                  std::string_view external_id) {
  std::string key = "room-final:";
  key += percent_encode_route_segment(room_id);
  key += '|';
  key += percent_encode_route_segment(participant_id);
  key += '|';
  key += percent_encode_route_segment(final_at);
  key += '|';
  // Goes in unencoded; `project_room_status_feed` passes nothing but "final" or "failure".
  key += kind;
  key += '|';
  key += percent_encode_route_segment(provider);
  key += '|';
  key += percent_encode_route_segment(object_type);
  key += '|';
  key += percent_encode_route_segment(external_id);
  return key;
}

// Checks the frame in full before asking whether there is anything to show, so a malformed
// document is unreadable even when the room is idle. After that it gives `NoRoomEntry` for a
// status with nothing to announce, and one entry otherwise.
RoomStatusProjection project_room_status_feed(std::string_view document, std::string_view origin) {
  constexpr FeedParseFailure kUnreadable = FeedParseFailure::unreadable;
  const auto parsed = parse_document(document);
  if (!parsed) return kUnreadable;
  const json::Object& doc = parsed->as_object();

  const json::Value* schema_value = doc.find("schema");
  const json::Value* active = doc.find("active");
  if (schema_value == nullptr || !schema_value->is_number() || active == nullptr || !active->is_bool()) {
    return kUnreadable;
  }
  static constexpr std::array<std::string_view, 10> kTextKeys = {
      "room_id",     "participant_id", "runtime",    "provider", "object_type",
      "external_id", "read_at",        "updated_at", "final_at", "last_update_kind"};
  for (const auto key : kTextKeys) {
    const json::Value* v = doc.find(key);
    if (v == nullptr || !v->is_string()) return kUnreadable;
  }
  // Dereferences the lookup without a test, which holds only for names in `kTextKeys`, proved
  // present by the loop above. The views point into `parsed` and last as long as it does.
  const auto text = [&](std::string_view key) -> std::string_view { return doc.find(key)->as_string(); };
  // The comparison is with an optional, so a number that `to_i64` cannot give counts as not 1 as
  // well.
  if (schema_value->to_i64() != 1) return kUnreadable;

  const std::string_view kind = text("last_update_kind");
  // These three exits come before the identifier checks, so an idle status is not unreadable for
  // the ids it carries. A failure also needs a non-empty `final_at`.
  if (kind != "final" && kind != "failure") return NoRoomEntry{};
  if (!active->as_bool()) return NoRoomEntry{};
  const std::string_view final_at = text("final_at");
  if (final_at.empty()) return NoRoomEntry{};
  const std::string_view room_id = text("room_id");
  const std::string_view participant = text("participant_id");
  if (!validated_identifier(room_id) || !validated_identifier(participant) || !validated_identifier(final_at)) {
    return kUnreadable;
  }
  const std::string_view provider = text("provider");
  const std::string_view object_type = text("object_type");
  const std::string_view external_id = text("external_id");
  // The three work object fields go together: 0 empties mean there is one, 3 mean there is none,
  // and 1 or 2 mean a half-named object, which is refused.
  const int empties = int{provider.empty()} + int{object_type.empty()} + int{external_id.empty()};
  const bool work_object = empties == 0;
  if (empties != 0 && empties != 3) return kUnreadable;
  if (work_object && (!validated_identifier(provider) || !validated_identifier(object_type) ||
                      !is_safe_route_identifier(external_id))) {
    return kUnreadable;
  }
  const auto rooms = rooms_view_route(room_id);
  if (!rooms) return kUnreadable;
  auto url = resolve_web_app_url(origin, *rooms);
  if (!url) return kUnreadable;

  // Affects the shown text alone; the route and `room_id` of the entry still name the room.
  const std::string_view reference = work_object ? external_id : room_id;
  const bool final = kind == "final";
  AttentionMenuEntry entry;
  // Built from the raw texts rather than the shown ones, so wording changes leave the key as it
  // is.
  entry.key = room_status_entry_key(room_id, participant, final_at, kind, provider, object_type, external_id);
  entry.label = final ? "Agent finished — Room " + std::string(reference) + " ready for review"
                      : "Agent failed — Room " + std::string(reference) + " needs attention";
  entry.route = std::move(*url);
  entry.kind_label = final ? "Agent finished" : "Agent failed";
  entry.subject = reference;
  entry.headline = entry.label;
  entry.room_id = room_id;
  entry.raised_at = plausible_timestamp_text(final_at);
  entry.cluster_size = 1;
  entry.room_activity = true;
  return entry;
}

}  // namespace qm::tray::attention
