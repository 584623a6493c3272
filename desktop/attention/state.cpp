/*
 * Writes the attention state as compact JSON and reads it back strictly. Reading goes through one
 * Reader, whose methods clear a shared flag on a fault and continue with a placeholder; the flag
 * is tested after the last member, so one wrong type discards the whole state. The stored
 * projection is then judged by its content, and a failure there drops the projection alone. Last,
 * the schema number decides how much of the result is kept. Both directions use the same word
 * tables, so a word and its enum value must stay in step.
 */
#include "desktop/attention/state.hpp"

#include <array>
#include <charconv>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/origin.hpp"
#include "desktop/attention/route.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray::attention {

namespace {

// In this and the next three tables a word's index is its enumerator's value. Reordering one
// without the enum changes what stored words mean, and respelling a word makes files that hold the
// old one unreadable.
constexpr std::array<std::string_view, 7> kCategoryWords = {
    "human_decision_required", "agent_failed",        "watched_agent_completed", "room_activity",
    "auth_system_blocking",    "application_updates", "skills_updates"};
constexpr std::array<std::string_view, 4> kStatusWords = {"delivered", "suppressed", "pending", "failed"};
constexpr std::array<std::string_view, 4> kDestinationWords = {"inbox", "room", "tray", "settings"};
constexpr std::array<std::string_view, 13> kReasonWords = {"feed_cursor_baseline",
                                                           "no_new_items",
                                                           "preference_off",
                                                           "category_disabled",
                                                           "workspace_filtered",
                                                           "project_filtered",
                                                           "quiet_hours",
                                                           "os_permission_denied",
                                                           "daemon_unavailable",
                                                           "actions_unavailable",
                                                           "provisional_authorization",
                                                           "delivery_rejected",
                                                           "delivered"};

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::uint8_t index) {
  // A value past the table gives an empty word instead of reading out of bounds; the reader
  // refuses such a word later.
  return index < N ? words[index] : std::string_view{};
}

template <class E, std::size_t N>
std::optional<E> word_value(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    // The index becomes the enumerator: "room" in the destination words is found at 1 and returns
    // the enumerator with value 1.
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// --- writing ---------------------------------------------------------------

json::Value optional_u64(const std::optional<std::uint64_t>& value) {
  // Absence is written as null, so the matching read must pass `nullable`, or loading the file
  // fails.
  return value ? json::Value(static_cast<unsigned long long>(*value)) : json::Value(nullptr);
}

json::Value entry_value(const AttentionMenuEntry& e) {
  json::Object o;
  o.push_back("key", e.key);
  o.push_back("label", e.label);
  o.push_back("route", e.route);
  o.push_back("room_activity", e.room_activity);
  // Absent optional members are left out, not written as null, because Reader::text treats null as
  // a fault.
  if (e.headline) o.push_back("headline", *e.headline);
  o.push_back("cluster_size", static_cast<unsigned long long>(e.cluster_size));
  o.push_back("kind_label", e.kind_label);
  o.push_back("subject", e.subject);
  if (e.room_id) o.push_back("room_id", *e.room_id);
  if (e.raised_at) o.push_back("raised_at", *e.raised_at);
  return o;
}

json::Value records_value(const std::vector<DeliveryRecord>& records) {
  json::Array a;
  a.reserve(records.size());
  for (const auto& r : records) {
    json::Object o;
    o.push_back("key", r.key);
    o.push_back("seen_at", static_cast<unsigned long long>(r.seen_at));
    a.emplace_back(std::move(o));
  }
  return a;
}

}  // namespace

// The key names must match those in read_preferences. A key renamed here alone would not be
// reported as a fault; the setting would quietly fall back to its default on the next load.
json::Value notification_preferences_json(const NotificationPreferences& p) {
  json::Object q;
  q.push_back("enabled", p.quiet_hours.enabled);
  q.push_back("start_minute", static_cast<unsigned>(p.quiet_hours.start_minute));
  q.push_back("end_minute", static_cast<unsigned>(p.quiet_hours.end_minute));
  q.push_back("timezone", p.quiet_hours.timezone);
  json::Object o;
  o.push_back("human_decision_required", p.human_decision_required);
  o.push_back("agent_failed", p.agent_failed);
  o.push_back("watched_agent_completed", p.watched_agent_completed);
  o.push_back("room_activity", p.room_activity);
  o.push_back("auth_system_blocking", p.auth_system_blocking);
  o.push_back("application_updates", p.application_updates);
  o.push_back("skills_updates", p.skills_updates);
  o.push_back("quiet_hours", std::move(q));
  return o;
}

namespace {

// --- reading ---------------------------------------------------------------

// Reads typed members of one object; the first fault marks the whole read bad.
class Reader {
 public:
  // Keeps a reference, so the flag must outlive the reader. No method sets it back to true.
  explicit Reader(bool& ok) : m_ok(ok) {}

  const json::Object* object(const json::Value* v) {
    // A missing member yields null without a fault, while a wrong type yields null and clears the
    // flag. Callers that need the object must therefore test for null themselves.
    if (v == nullptr) return nullptr;
    if (!v->is_object()) m_ok = false;
    return v->if_object();
  }
  // The fallback stands in for a missing member without a fault. For a wrong type, null included,
  // it is only a placeholder, since the read is already marked bad.
  bool boolean(const json::Object& o, std::string_view key, bool fallback) {
    const json::Value* v = o.find(key);
    if (v == nullptr) return fallback;
    if (!v->is_bool()) return fail(fallback);
    return v->as_bool();
  }
  std::optional<std::uint64_t> u64(const json::Object& o, std::string_view key, bool nullable = false) {
    const json::Value* v = o.find(key);
    // Null counts as absent only where the caller allows it; elsewhere it is a fault like any
    // other value that is not a number.
    if (v == nullptr || (nullable && v->is_null())) return std::nullopt;
    const auto n = plain_unsigned(v);
    if (!n) m_ok = false;
    return n;
  }
  std::uint64_t required_u64(const json::Object& o, std::string_view key) {
    if (o.find(key) == nullptr) return fail(std::uint64_t{0});
    // The 0 appears only when the number was malformed, and u64 has then already marked the read
    // bad.
    return u64(o, key).value_or(0);
  }
  std::optional<std::string> text(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail(std::optional<std::string>{});
    return std::string(v->as_string());
  }
  std::string required_text(const json::Object& o, std::string_view key) {
    auto t = text(o, key);
    // Reached for a missing member as well as a wrong type; clearing the flag twice does no harm.
    if (!t) return fail(std::string{});
    return std::move(*t);
  }
  template <class E, std::size_t N>
  E word(const json::Object& o, std::string_view key, const std::array<std::string_view, N>& words) {
    const auto t = required_text(o, key);
    const auto value = word_value<E>(words, t);
    // An unknown word spoils the whole read, so the placeholder enumerator does not reach the
    // caller of the parse.
    if (!value) return fail(E{});
    return *value;
  }
  const json::Array* array(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) m_ok = false;
    return v->if_array();
  }
  // An object member that may also be null (absent) or missing.
  const json::Object* nullable_object(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    return object(v);
  }

  template <class T>
  T fail(T value) {
    m_ok = false;
    return value;
  }

 private:
  // A JSON integer written without sign, fraction or exponent, within 64 bits.
  static std::optional<std::uint64_t> plain_unsigned(const json::Value* v) {
    // Works on the number's own text and not on a double, which could not hold each integer above
    // 2^53 exactly.
    const auto n = v->if_number();
    if (!n || n->text.empty()) return std::nullopt;
    std::uint64_t out = 0;
    const char* end = n->text.data() + n->text.size();
    const auto [ptr, ec] = std::from_chars(n->text.data(), end, out);
    // For "1e3" the conversion stops after the 1, so ptr is not end; a number beyond 64 bits sets
    // ec instead.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return out;
  }

  bool& m_ok;
};

// Key, label, route and room_activity are required; the remaining members may be missing and then
// take the values set here. On a fault the entry is still returned, half filled, and the caller
// relies on the reader's flag to discard it.
AttentionMenuEntry read_entry(Reader& r, const json::Value& v) {
  AttentionMenuEntry e;
  const json::Object* o = r.object(&v);
  if (o == nullptr) return r.fail(e);
  e.key = r.required_text(*o, "key");
  e.label = r.required_text(*o, "label");
  e.route = r.required_text(*o, "route");
  // Reader::boolean accepts a missing member, so its absence has to be marked here.
  if (o->find("room_activity") == nullptr) r.fail(0);
  e.room_activity = r.boolean(*o, "room_activity", false);
  e.headline = r.text(*o, "headline");
  // An entry stored without a cluster size stands for a single item.
  e.cluster_size = r.u64(*o, "cluster_size").value_or(1);
  // Missing becomes empty, and persisted_entry_passes skips its text test for an empty kind label
  // or subject.
  e.kind_label = r.text(*o, "kind_label").value_or("");
  e.subject = r.text(*o, "subject").value_or("");
  e.room_id = r.text(*o, "room_id");
  e.raised_at = r.text(*o, "raised_at");
  return e;
}

std::vector<DeliveryRecord> read_records(Reader& r, const json::Object& o, std::string_view key) {
  std::vector<DeliveryRecord> out;
  // A missing list is simply empty, but an element that is not an object, or lacks its key or
  // time, is a fault.
  if (const json::Array* a = r.array(o, key)) {
    out.reserve(a->size());
    for (const auto& v : *a) {
      const json::Object* ro = r.object(&v);
      if (ro == nullptr) return r.fail(out);
      DeliveryRecord rec;
      rec.key = r.required_text(*ro, "key");
      rec.seen_at = r.required_u64(*ro, "seen_at");
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// Each missing member keeps the default of NotificationPreferences, so a file that lacks some
// settings still loads.
NotificationPreferences read_preferences(Reader& r, const json::Object* o) {
  NotificationPreferences p;
  if (o == nullptr) return p;
  p.human_decision_required = r.boolean(*o, "human_decision_required", p.human_decision_required);
  p.agent_failed = r.boolean(*o, "agent_failed", p.agent_failed);
  p.watched_agent_completed = r.boolean(*o, "watched_agent_completed", p.watched_agent_completed);
  p.room_activity = r.boolean(*o, "room_activity", p.room_activity);
  p.auth_system_blocking = r.boolean(*o, "auth_system_blocking", p.auth_system_blocking);
  p.application_updates = r.boolean(*o, "application_updates", p.application_updates);
  p.skills_updates = r.boolean(*o, "skills_updates", p.skills_updates);
  if (const json::Object* q = r.object(o->find("quiet_hours"))) {
    p.quiet_hours.enabled = r.boolean(*q, "enabled", false);
    const auto minute = [&](std::string_view key, std::uint16_t fallback) -> std::uint16_t {
      const auto m = r.u64(*q, key);
      if (!m) return fallback;
      // Tests only that the value fits the 16-bit field, where the cast would otherwise wrap 65536
      // to 0. A value such as 1500 passes, though a day ends at minute 1439;
      // normalize_notification_preferences does that clamping.
      if (*m > 65535) return r.fail(fallback);
      return static_cast<std::uint16_t>(*m);
    };
    // The fallbacks are minutes of the day: 1320 is 22 * 60, ten in the evening, and 420 is 7 *
    // 60, seven in the morning.
    p.quiet_hours.start_minute = minute("start_minute", 1320);
    p.quiet_hours.end_minute = minute("end_minute", 420);
    p.quiet_hours.timezone = r.text(*q, "timezone").value_or("system");
  }
  return p;
}

// A stored text cut just after a space ends in that space, and cleaning it
// again trims it: compare without trailing spaces on both sides.
bool display_text_unchanged(std::string_view text) {
  const auto cleaned = sanitize_shown_text(text, 160, 120);
  if (!cleaned) return false;
  // When the text is empty or all spaces, find_last_not_of gives npos, and npos + 1 wraps to 0,
  // which yields an empty view.
  const auto right_trimmed = [](std::string_view t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
  return right_trimmed(*cleaned) == right_trimmed(text);
}

// Checks a key made of "room-final:" and seven percent-encoded fields parted by '|', and that the
// entry's link opens the room named in the first field. For a room r1,
// "room-final:r1|a|b|final|||" has the right form. The caller must have seen the prefix already:
// substr throws on a key shorter than it.
bool room_status_key_passes(const AttentionMenuEntry& entry, std::string_view origin) {
  std::string_view rest = std::string_view(entry.key).substr(std::string_view("room-final:").size());
  std::vector<std::string> fields;
  while (true) {
    const auto bar = rest.find('|');
    // Each field is decoded after the split, so an escaped bar, "%7C", stays inside its field and
    // is not taken for a separator.
    auto decoded = percent_decode_route_text(rest.substr(0, bar));
    // An empty field decodes to the empty text.
    if (!decoded) {
      if (!rest.substr(0, bar).empty()) return false;
      decoded = std::string{};
    }
    fields.push_back(std::move(*decoded));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() != 7 || fields[0].empty() || (fields[3] != "final" && fields[3] != "failure")) return false;
  const int empties = int{fields[4].empty()} + int{fields[5].empty()} + int{fields[6].empty()};
  // The last three fields are filled together or left empty together.
  if (empties != 0 && empties != 3) return false;
  const auto at = entry.route.find("/?");
  if (at == std::string::npos) return false;
  // The caller has already accepted this link for the origin; it is parsed again to get the
  // decoded pairs.
  const auto route = parse_web_app_route(origin, "?" + entry.route.substr(at + 2));
  if (!route) return false;
  bool rooms_view = false;
  bool room_id = false;
  for (const auto& [k, v] : route->pairs) {
    if (k == "provider" || k == "objectType" || k == "externalId") return false;
    // Only "rooms" counts here; a link with the view "room" fails even when it carries the right
    // id.
    if (k == "view" && v == "rooms") rooms_view = true;
    if (k == "id" && v == fields[0]) room_id = true;
  }
  return rooms_view && room_id;
}

// One failing part rejects the whole projection. Every link is measured against the origin taken
// from the projection's own api_base, so that is parsed first.
bool projection_passes(const PersistedProjection& p) {
  const auto origin = parse_server_origin(p.api_base);
  if (!origin) return false;
  // The total may exceed the stored entries, since it can count items that were not kept, but it
  // cannot be smaller.
  if (p.entries.size() > kMaxPersistedEntries || p.total_count < p.entries.size()) return false;
  if (!route_for_origin_url(*origin, p.inbox_route)) return false;
  for (const auto& e : p.entries) {
    // Keys with the room status prefix belong in the `room` slot; the test below demands the
    // prefix there.
    if (!persisted_entry_passes(e, *origin) || e.key.starts_with("room-final:")) return false;
  }
  if (p.room && (!persisted_entry_passes(*p.room, *origin) || !p.room->key.starts_with("room-final:") ||
                 !p.room->room_activity)) {
    return false;
  }
  return true;
}

}  // namespace

std::string_view category_word(NotificationCategory value) {
  return word_at(kCategoryWords, static_cast<std::uint8_t>(value));
}
std::string_view status_word(NotificationStatus value) {
  return word_at(kStatusWords, static_cast<std::uint8_t>(value));
}
std::string_view destination_word(NotificationDestination value) {
  return word_at(kDestinationWords, static_cast<std::uint8_t>(value));
}
std::string_view reason_word(NotificationReason value) {
  return word_at(kReasonWords, static_cast<std::uint8_t>(value));
}

bool category_enabled(const NotificationPreferences& prefs, NotificationCategory category) {
  switch (category) {
    case NotificationCategory::human_decision_required:
      return prefs.human_decision_required;
    case NotificationCategory::agent_failed:
      return prefs.agent_failed;
    case NotificationCategory::watched_agent_completed:
      return prefs.watched_agent_completed;
    case NotificationCategory::room_activity:
      return prefs.room_activity;
    case NotificationCategory::auth_system_blocking:
      return prefs.auth_system_blocking;
    case NotificationCategory::application_updates:
      return prefs.application_updates;
    case NotificationCategory::skills_updates:
      return prefs.skills_updates;
  }
  // Reached only for a value outside the listed categories, which counts as switched off.
  return false;
}

// Tests whether a stored entry would survive the cleaning of shown text unchanged; a text that
// cleaning would alter rejects the entry instead of being repaired. `origin` is the server the
// link must belong to.
bool persisted_entry_passes(const AttentionMenuEntry& e, std::string_view origin) {
  if (e.headline && !display_text_unchanged(*e.headline)) return false;
  if (!e.kind_label.empty() && !display_text_unchanged(e.kind_label)) return false;
  if (!e.subject.empty() && !display_text_unchanged(e.subject)) return false;
  // Unlike the kind label and the subject, the label is tested even when it is empty.
  if (!display_text_unchanged(e.label)) return false;
  if (e.room_id && !validated_identifier(*e.room_id)) return false;
  // The timestamp must come back from the check exactly as stored; one that is refused or
  // rewritten fails.
  if (e.raised_at && plausible_timestamp_text(*e.raised_at) != *e.raised_at) return false;
  if (!route_for_origin_url(origin, e.route)) return false;
  if (e.key.empty() || e.key.size() > 512 || redact_text(e.key) != e.key) return false;
  // Comes after the link test, because the room key check cuts the route at "/?" and parses it
  // again for the same origin.
  if (e.key.starts_with("room-final:") && !room_status_key_passes(e, origin)) return false;
  return true;
}

std::string serialize_attention_state(const PersistedAttentionState& s) {
  json::Object root;
  // Writes the current schema number and not s.schema, because the members below are laid out in
  // the current form whatever the state was read from.
  root.push_back("schema", static_cast<long long>(kAttentionStateSchema));
  root.push_back("notifications_enabled", s.notifications_enabled);
  root.push_back("notification_preferences", notification_preferences_json(s.notification_preferences));
  json::Array history;
  for (const auto& h : s.notification_history) {
    json::Object o;
    o.push_back("at", static_cast<unsigned long long>(h.at));
    o.push_back("category", category_word(h.category));
    o.push_back("status", status_word(h.status));
    o.push_back("destination", destination_word(h.destination));
    o.push_back("reason", reason_word(h.reason));
    history.emplace_back(std::move(o));
  }
  root.push_back("notification_history", std::move(history));
  json::Array diagnostics;
  for (const auto& d : s.notification_diagnostics) {
    json::Object o;
    o.push_back("at", static_cast<unsigned long long>(d.at));
    o.push_back("category", category_word(d.category));
    o.push_back("reason", reason_word(d.reason));
    o.push_back("next_delivery_at", optional_u64(d.next_delivery_at));
    diagnostics.emplace_back(std::move(o));
  }
  root.push_back("notification_diagnostics", std::move(diagnostics));
  if (s.projection) {
    const PersistedProjection& p = *s.projection;
    json::Object o;
    o.push_back("workspace_id", p.workspace_id);
    o.push_back("api_base", p.api_base);
    o.push_back("inbox_route", p.inbox_route);
    o.push_back("total_count", static_cast<unsigned long long>(p.total_count));
    o.push_back("item_count", static_cast<unsigned long long>(p.item_count));
    json::Array entries;
    for (const auto& e : p.entries) entries.push_back(entry_value(e));
    o.push_back("entries", std::move(entries));
    // Null and a missing member both read back as no room.
    o.push_back("room", p.room ? entry_value(*p.room) : json::Value(nullptr));
    root.push_back("projection", std::move(o));
  } else {
    // Written as an explicit null, which nullable_object takes as absent; the scope below works
    // the same way.
    root.push_back("projection", nullptr);
  }
  if (s.scope) {
    root.push_back("scope", json::Object{{"origin", s.scope->origin}, {"workspace_id", s.scope->workspace_id}});
  } else {
    root.push_back("scope", nullptr);
  }
  root.push_back("inbox_baseline", s.inbox_baseline);
  root.push_back("room_baseline", s.room_baseline);
  root.push_back("delivered", records_value(s.delivered));
  root.push_back("pending", records_value(s.pending));
  root.push_back("last_failure_notice_at", optional_u64(s.last_failure_notice_at));
  root.push_back("pending_failure_notice_at", optional_u64(s.pending_failure_notice_at));
  return json::write_compact(root);
}

std::optional<PersistedAttentionState> parse_attention_state_text(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  json::ParseOptions options;
  // A key given twice fails the parse, so no choice between two values is made silently.
  options.duplicates = json::DuplicateKeys::error;
  const auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& o = parsed->as_object();

  bool ok = true;
  Reader r(ok);
  PersistedAttentionState s;
  // Without a schema member the default of PersistedAttentionState decides which case below
  // applies.
  if (const json::Value* schema = o.find("schema")) {
    const auto n = schema->if_number();
    if (!n) return std::nullopt;
    std::int64_t value = 0;
    const char* end = n->text.data() + n->text.size();
    // Parsed as a signed number, so -1 is read without error here and then refused by the switch
    // as an unknown schema.
    const auto [ptr, ec] = std::from_chars(n->text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    s.schema = value;
  }
  s.notifications_enabled = r.boolean(o, "notifications_enabled", true);
  s.notification_preferences = read_preferences(r, r.object(o.find("notification_preferences")));
  if (const json::Array* a = r.array(o, "notification_history")) {
    for (const auto& v : *a) {
      const json::Object* h = r.object(&v);
      // Returns at once, since the reads below need the object; a wrong member inside it only
      // clears the flag.
      if (h == nullptr) return std::nullopt;
      NotificationHistoryEntry e;
      e.at = r.required_u64(*h, "at");
      e.category = r.word<NotificationCategory>(*h, "category", kCategoryWords);
      e.status = r.word<NotificationStatus>(*h, "status", kStatusWords);
      e.destination = r.word<NotificationDestination>(*h, "destination", kDestinationWords);
      e.reason = r.word<NotificationReason>(*h, "reason", kReasonWords);
      s.notification_history.push_back(e);
    }
  }
  if (const json::Array* a = r.array(o, "notification_diagnostics")) {
    for (const auto& v : *a) {
      const json::Object* d = r.object(&v);
      if (d == nullptr) return std::nullopt;
      NotificationDiagnosticEntry e;
      e.at = r.required_u64(*d, "at");
      e.category = r.word<NotificationCategory>(*d, "category", kCategoryWords);
      e.reason = r.word<NotificationReason>(*d, "reason", kReasonWords);
      // Null is allowed, because the writer stores null when no next delivery time is known.
      e.next_delivery_at = r.u64(*d, "next_delivery_at", true);
      s.notification_diagnostics.push_back(e);
    }
  }
  if (const json::Object* p = r.nullable_object(o, "projection")) {
    PersistedProjection proj;
    proj.workspace_id = r.required_text(*p, "workspace_id");
    proj.api_base = r.required_text(*p, "api_base");
    proj.inbox_route = r.required_text(*p, "inbox_route");
    proj.total_count = r.required_u64(*p, "total_count");
    proj.item_count = r.u64(*p, "item_count").value_or(0);
    // The entries are required, while Reader::array would let a missing list pass as empty.
    if (p->find("entries") == nullptr) return std::nullopt;
    if (const json::Array* a = r.array(*p, "entries")) {
      for (const auto& v : *a) proj.entries.push_back(read_entry(r, v));
    }
    if (const json::Value* room = p->find("room"); room != nullptr && !room->is_null()) {
      proj.room = read_entry(r, *room);
    }
    s.projection = std::move(proj);
  }
  if (const json::Object* sc = r.nullable_object(o, "scope")) {
    AttentionScope scope;
    scope.origin = r.required_text(*sc, "origin");
    scope.workspace_id = r.required_text(*sc, "workspace_id");
    s.scope = std::move(scope);
  }
  s.inbox_baseline = r.boolean(o, "inbox_baseline", false);
  s.room_baseline = r.boolean(o, "room_baseline", false);
  s.delivered = read_records(r, o, "delivered");
  s.pending = read_records(r, o, "pending");
  s.last_failure_notice_at = r.u64(o, "last_failure_notice_at", true);
  s.pending_failure_notice_at = r.u64(o, "pending_failure_notice_at", true);
  // Up to here members may hold placeholders, so the flag must be tested before any of them is
  // checked or returned. The test applies to every schema, so an older file with a wrongly typed
  // member is refused and not migrated.
  if (!ok) return std::nullopt;

  // Losing the projection leaves the preferences, history, baselines and delivery records intact.
  if (s.projection && !projection_passes(*s.projection)) s.projection.reset();

  switch (s.schema) {
    case 4:
      return s;
    case 3:
      // Schema 3 keeps its projection, scope, baselines and delivery records, but its preferences,
      // history and diagnostics are replaced by defaults and empty lists.
      s.notification_preferences = {};
      s.notification_history.clear();
      s.notification_diagnostics.clear();
      s.schema = kAttentionStateSchema;
      return s;
    case 2: {
      PersistedAttentionState migrated;
      // From schema 2 only the main notification switch is carried over; the rest starts from
      // defaults.
      migrated.notifications_enabled = s.notifications_enabled;
      return migrated;
    }
    case 1:
      // Nothing is kept from schema 1, yet the caller gets a valid default state and not a
      // failure.
      return PersistedAttentionState{};
    default:
      // Other numbers, including higher ones, are refused, since their members could mean
      // something else.
      return std::nullopt;
  }
}

std::optional<PersistedAttentionState> parse_persisted_attention_state(const std::string& path) {
  auto text = read_file(path);
  // An unreadable file and refused content both give none, so the caller cannot tell them apart.
  if (!text) return std::nullopt;
  return parse_attention_state_text(*text);
}

IoResult<void> write_attention_state_file(const std::string& path, const PersistedAttentionState& state) {
  AtomicWriteOptions options;
  // Mode 0600 gives read and write access to the file's owner alone; the state holds workspace
  // ids, labels and links.
  options.mode = 0600;
  options.create_parent = true;
  // The atomic write replaces the file as a whole, so a reader finds the old state or the new one
  // and not a partial text, which the strict parse would refuse entirely.
  return write_file_atomic(path, serialize_attention_state(state), options);
}

}  // namespace qm::tray::attention
