#include "desktop/supervisor/rooms_view.hpp"

#include <algorithm>
#include <map>

#include "core/redaction/display_text.hpp"
#include "core/state/origin.hpp"
#include "desktop/attention/route.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray::supervisor {

namespace {

// Reading fails by throwing this inside the decoder only; the decoder turns
// it into its one failure value.
struct Refused {
  std::string message;
};

[[noreturn]] void refuse(std::string_view key, std::string_view expected) {
  throw Refused{"invalid type for `" + std::string(key) + "`: expected " + std::string(expected)};
}

const json::Object& object_of(const json::Value& value, std::string_view what) {
  const auto* object = value.if_object();
  if (object == nullptr) refuse(what, "an object");
  return *object;
}

void read_string(const json::Object& o, std::string_view key, std::string& out) {
  const auto* v = o.find(key);
  if (v == nullptr) return;
  const auto s = v->if_string();
  if (!s) refuse(key, "a string");
  out = *s;
}

void read_optional_string(const json::Object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.find(key);
  if (v == nullptr || v->is_null()) return;
  const auto s = v->if_string();
  if (!s) refuse(key, "a string or null");
  out = *s;
}

void read_bool(const json::Object& o, std::string_view key, bool& out) {
  const auto* v = o.find(key);
  if (v == nullptr) return;
  const auto* b = v->if_bool();
  if (b == nullptr) refuse(key, "a boolean");
  out = *b;
}

// A plain JSON integer from 0 to 2^64 - 1: no sign, fraction or exponent.
std::uint64_t count_of(const json::Value& v, std::string_view key) {
  const auto n = v.if_number();
  const bool digits =
      n && !n->text.empty() && std::all_of(n->text.begin(), n->text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto value = digits ? v.to_u64() : std::nullopt;
  if (!value) refuse(key, "an unsigned 64-bit integer");
  return *value;
}

void read_count(const json::Object& o, std::string_view key, std::uint64_t& out) {
  if (const auto* v = o.find(key)) out = count_of(*v, key);
}

void read_optional_count(const json::Object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  const auto* v = o.find(key);
  if (v == nullptr || v->is_null()) return;
  out = count_of(*v, key);
}

const json::Array* array_member(const json::Object& o, std::string_view key) {
  const auto* v = o.find(key);
  if (v == nullptr) return nullptr;
  const auto* a = v->if_array();
  if (a == nullptr) refuse(key, "an array");
  return a;
}

void read_strings(const json::Object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* a = array_member(o, key);
  if (a == nullptr) return;
  for (const auto& element : *a) {
    const auto s = element.if_string();
    if (!s) refuse(key, "an array of strings");
    out.push_back(std::string(*s));
  }
}

RawJoinedRoomPresence presence_of(const json::Value& value) {
  const auto& o = object_of(value, "presence");
  RawJoinedRoomPresence p;
  read_string(o, "participantId", p.participant_id);
  read_string(o, "runtime", p.runtime);
  read_string(o, "ownerUserId", p.owner_user_id);
  read_bool(o, "live", p.live);
  read_string(o, "machineLabel", p.machine_label);
  read_optional_string(o, "repo", p.repo);
  read_optional_string(o, "branch", p.branch);
  read_optional_string(o, "headSha", p.head_sha);
  read_optional_count(o, "dirtyFiles", p.dirty_files);
  read_optional_string(o, "lastTurnAt", p.last_turn_at);
  read_string(o, "updatedAt", p.updated_at);
  return p;
}

RawJoinedRoom room_of(const json::Value& value) {
  const auto& o = object_of(value, "rooms");
  RawJoinedRoom r;
  read_string(o, "roomId", r.room_id);
  read_string(o, "ownerUserId", r.owner_user_id);
  read_string(o, "title", r.title);
  read_string(o, "provider", r.provider);
  read_string(o, "objectType", r.object_type);
  read_string(o, "externalId", r.external_id);
  read_string(o, "status", r.status);
  read_string(o, "lastEventType", r.last_event_type);
  read_string(o, "lastEventId", r.last_event_id);
  read_string(o, "lastEventAt", r.last_event_at);
  read_string(o, "updatedAt", r.updated_at);
  read_count(o, "actionItemCount", r.action_item_count);
  read_strings(o, "participants", r.participants);
  read_strings(o, "participantIds", r.participant_ids);
  if (const auto* rows = array_member(o, "presence")) {
    for (const auto& row : *rows) r.presence.push_back(presence_of(row));
  }
  return r;
}

RawPendingRecruit recruit_of(const json::Value& value) {
  const auto& o = object_of(value, "pendingRecruits");
  RawPendingRecruit r;
  read_string(o, "roomId", r.room_id);
  read_string(o, "workspaceId", r.workspace_id);
  read_optional_string(o, "title", r.title);
  read_string(o, "eventId", r.event_id);
  read_string(o, "targetRuntime", r.target_runtime);
  read_bool(o, "crossOwner", r.cross_owner);
  read_string(o, "createdAt", r.created_at);
  return r;
}

RawPendingTarget target_of(const json::Value& value) {
  const auto& o = object_of(value, "pendingTargets");
  RawPendingTarget t;
  read_string(o, "roomId", t.room_id);
  read_string(o, "workspaceId", t.workspace_id);
  read_optional_string(o, "title", t.title);
  read_string(o, "eventId", t.event_id);
  read_string(o, "eventType", t.event_type);
  read_optional_string(o, "targetRuntime", t.target_runtime);
  read_bool(o, "crossOwner", t.cross_owner);
  read_optional_string(o, "actorParticipantId", t.actor_participant_id);
  read_string(o, "createdAt", t.created_at);
  return t;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// 1 to 128 of ASCII letters, digits, "-", "." and "_"; nothing trimmed.
bool passes_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_id_char);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The trimmed text when it is 1 to 40 bytes of digits and "+-.:TZ" holding a "T".
std::optional<std::string> passes_timestamp(std::string_view text) {
  const auto t = trim(text);
  if (t.empty() || t.size() > 40 || t.find('T') == std::string_view::npos) return std::nullopt;
  const bool ok = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
  });
  if (!ok) return std::nullopt;
  return std::string(t);
}

std::string clean(std::string_view text, std::string_view fallback) {
  return attention::sanitize_shown_text(text, 160, 120).value_or(std::string(fallback));
}

// Absent or blank: empty; else the trimmed title cleaned, refused: "Room".
std::string pending_title(const std::optional<std::string>& title) {
  if (!title) return {};
  const auto t = trim(*title);
  return t.empty() ? std::string() : clean(t, "Room");
}

bool all_of_chars(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> kept_if(const std::optional<std::string>& raw, std::size_t min, std::size_t max,
                                   std::string_view extra, bool (*more)(std::string_view)) {
  if (!raw) return std::nullopt;
  const auto t = trim(*raw);
  if (t.size() < min || t.size() > max || !all_of_chars(t, extra)) return std::nullopt;
  if (more != nullptr && !more(t)) return std::nullopt;
  return std::string(t);
}

std::optional<JoinedRoomPresenceRow> presence_row(const RawJoinedRoomPresence& raw) {
  if (!passes_identifier(raw.participant_id)) return std::nullopt;
  const auto machine = trim(raw.machine_label);
  if (machine.empty() || machine.size() > 64 || !all_of_chars(machine, "-._")) return std::nullopt;
  auto updated = passes_timestamp(raw.updated_at);
  if (!updated) return std::nullopt;
  JoinedRoomPresenceRow row;
  row.dirty_files = raw.dirty_files;
  row.participant_id = raw.participant_id;
  row.owner_user_id = passes_identifier(raw.owner_user_id) ? raw.owner_user_id : std::string();
  row.runtime = clean(raw.runtime, "");
  row.machine_label = std::string(machine);
  row.updated_at = std::move(*updated);
  row.repo = kept_if(raw.repo, 1, 120, "-._", nullptr);
  row.branch = kept_if(raw.branch, 1, 200, "+-./_",
                       [](std::string_view b) { return b.front() != '/' && b.find("..") == std::string_view::npos; });
  row.head_sha = kept_if(raw.head_sha, 7, 12, "", [](std::string_view h) {
    return std::all_of(h.begin(), h.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  });
  if (raw.last_turn_at) row.last_turn_at = passes_timestamp(*raw.last_turn_at);
  row.live = raw.live;
  return row;
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string label_of(const std::string& subject, const std::string& last_event_type, std::uint64_t count) {
  if (count > 0) return subject + " — " + std::to_string(count) + (count == 1 ? " action item" : " action items");
  if (!last_event_type.empty()) return subject + " — " + last_event_type;
  return subject;
}

std::optional<JoinedRoomEntry> entry_of(const RawJoinedRoom& raw, std::string_view api_base) {
  if (raw.room_id.empty()) return std::nullopt;
  const auto route = attention::rooms_view_route(raw.room_id);
  if (!route) return std::nullopt;
  auto url = attention::resolve_web_app_url(api_base, *route);
  if (!url) return std::nullopt;
  JoinedRoomEntry e;
  e.key = "joined-room:" + raw.room_id;
  e.room_id = raw.room_id;
  e.url = std::move(*url);
  const auto title = trim(raw.title);
  e.title = clean(!title.empty()             ? title
                  : !raw.external_id.empty() ? std::string_view(raw.external_id)
                                             : raw.room_id,
                  "Room");
  e.work_object_id = clean(!raw.external_id.empty() ? raw.external_id : raw.room_id, "room");
  e.subject = !raw.external_id.empty() ? e.work_object_id : e.title;
  e.status = trim(raw.status).empty() ? std::string("active") : clean(raw.status, "active");
  e.last_event_type = raw.last_event_type.empty() ? std::string() : clean(raw.last_event_type, "activity");
  e.last_event_id = passes_identifier(raw.last_event_id) ? raw.last_event_id : std::string();
  e.owner_user_id = passes_identifier(raw.owner_user_id) ? raw.owner_user_id : std::string();
  e.activity_at = !raw.last_event_at.empty() ? raw.last_event_at : raw.updated_at;
  for (const auto& name : raw.participants) e.participant_labels.push_back(clean(name, "Agent"));
  sort_unique(e.participant_labels);
  for (const auto& id : raw.participant_ids) {
    if (passes_identifier(id)) e.participant_ids.push_back(id);
  }
  sort_unique(e.participant_ids);
  for (const auto& p : raw.presence) {
    if (auto row = presence_row(p)) e.presence.push_back(std::move(*row));
  }
  std::stable_sort(e.presence.begin(), e.presence.end(),
                   [](const auto& a, const auto& b) { return a.participant_id < b.participant_id; });
  e.presence.erase(std::unique(e.presence.begin(), e.presence.end(),
                               [](const auto& a, const auto& b) { return a.participant_id == b.participant_id; }),
                   e.presence.end());
  e.action_item_count = raw.action_item_count;
  e.label = label_of(e.subject, e.last_event_type, e.action_item_count);
  return e;
}

void merge_lists(std::vector<std::string>& into, const std::vector<std::string>& more) {
  into.insert(into.end(), more.begin(), more.end());
  into.erase(std::remove(into.begin(), into.end(), std::string()), into.end());
  sort_unique(into);
}

// Folds `n`, a later entry of the same room, into `e`.
void merge_entry(JoinedRoomEntry& e, JoinedRoomEntry n) {
  const std::uint64_t count = std::max(e.action_item_count, n.action_item_count);
  const std::string owner = e.owner_user_id == n.owner_user_id ? e.owner_user_id : std::string();
  auto labels = e.participant_labels;
  merge_lists(labels, n.participant_labels);
  auto ids = e.participant_ids;
  merge_lists(ids, n.participant_ids);
  if (n.activity_at < e.activity_at) {
    if (e.presence.empty()) e.presence = std::move(n.presence);
  } else {
    if (n.presence.empty()) n.presence = std::move(e.presence);
    e = std::move(n);
  }
  e.action_item_count = count;
  e.owner_user_id = owner;
  e.participant_labels = std::move(labels);
  e.participant_ids = std::move(ids);
  e.label = label_of(e.subject, e.last_event_type, count);
}

}  // namespace

std::expected<RawJoinedRoomsList, std::string> decode_joined_rooms_list(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  try {
    const auto& o = object_of(*doc, "the document");
    RawJoinedRoomsList list;
    const auto* schema = o.find("schema");
    if (schema == nullptr) return std::unexpected(std::string("missing field `schema`"));
    const auto n = schema->if_number();
    const auto value = n && n->text.find_first_of(".eE") == std::string::npos ? schema->to_i64() : std::nullopt;
    if (!value) refuse("schema", "an integer");
    list.schema = *value;
    if (const auto* rooms = array_member(o, "rooms")) {
      for (const auto& room : *rooms) list.rooms.push_back(room_of(room));
    }
    if (const auto* recruits = array_member(o, "pendingRecruits")) {
      for (const auto& r : *recruits) list.pending_recruits.push_back(recruit_of(r));
    }
    if (const auto* targets = array_member(o, "pendingTargets")) {
      for (const auto& t : *targets) list.pending_targets.push_back(target_of(t));
    }
    if (list.schema != 1) return std::unexpected("unsupported schema " + std::to_string(list.schema));
    return list;
  } catch (const Refused& refused) {
    return std::unexpected(refused.message);
  }
}

std::optional<JoinedRoomsRefresh> refresh_joined_rooms_projection(std::string_view stdout_text,
                                                                  std::string_view api_base) {
  auto decoded = decode_joined_rooms_list(stdout_text);
  if (!decoded || decoded->schema != 1 || !parse_server_origin(api_base)) return std::nullopt;
  JoinedRoomsRefresh refresh;
  for (const auto& raw : decoded->pending_recruits) {
    if (refresh.pending_recruits.size() >= kPendingCap) break;
    if (!passes_identifier(raw.room_id) || !passes_identifier(raw.event_id) || !passes_identifier(raw.target_runtime)) {
      continue;
    }
    refresh.pending_recruits.push_back(JoinedRoomPendingRecruit{
        raw.room_id, passes_identifier(raw.workspace_id) ? raw.workspace_id : std::string(), pending_title(raw.title),
        raw.event_id, raw.target_runtime, raw.created_at, raw.cross_owner});
  }
  std::sort(refresh.pending_recruits.begin(), refresh.pending_recruits.end(), [](const auto& a, const auto& b) {
    return std::tie(a.room_id, a.event_id, a.target_runtime, a.created_at) <
           std::tie(b.room_id, b.event_id, b.target_runtime, b.created_at);
  });
  const auto optional_id = [](const std::optional<std::string>& value, bool& ok) -> std::optional<std::string> {
    if (!value || value->empty()) return std::nullopt;
    if (!passes_identifier(*value)) ok = false;
    return value;
  };
  for (const auto& raw : decoded->pending_targets) {
    if (refresh.pending_targets.size() >= kPendingCap) break;
    bool ok = passes_identifier(raw.room_id) && passes_identifier(raw.event_id) &&
              (raw.event_type == "question" || raw.event_type == "task_delegated") &&
              passes_identifier(raw.workspace_id);
    auto runtime = optional_id(raw.target_runtime, ok);
    auto actor = optional_id(raw.actor_participant_id, ok);
    if (!ok) continue;
    refresh.pending_targets.push_back(JoinedRoomPendingTarget{raw.room_id, raw.workspace_id, pending_title(raw.title),
                                                              raw.event_id, raw.event_type, raw.created_at,
                                                              std::move(runtime), std::move(actor), raw.cross_owner});
  }
  std::sort(refresh.pending_targets.begin(), refresh.pending_targets.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.event_id < b.event_id;
  });
  std::map<std::string, JoinedRoomEntry> by_room;
  for (const auto& raw : decoded->rooms) {
    auto entry = entry_of(raw, api_base);
    if (!entry) continue;
    auto found = by_room.find(entry->room_id);
    if (found == by_room.end()) {
      by_room.emplace(entry->room_id, std::move(*entry));
    } else {
      merge_entry(found->second, std::move(*entry));
    }
  }
  if (!decoded->rooms.empty() && by_room.empty()) return std::nullopt;
  for (auto& [id, entry] : by_room) refresh.entries.push_back(std::move(entry));
  std::sort(refresh.entries.begin(), refresh.entries.end(), [](const auto& a, const auto& b) {
    if (a.activity_at != b.activity_at) return a.activity_at > b.activity_at;
    return a.room_id < b.room_id;
  });
  return refresh;
}

bool mark_joined_rooms_unavailable(JoinedRoomsView& view) {
  std::lock_guard lock(view.mutex);
  auto& p = view.projection;
  p.status_label = std::string(p.entries.empty() ? kRoomsUnavailable : kRoomsStale);
  p.stale = true;
  return true;
}

bool note_joined_rooms_api_base(JoinedRoomsView& view, const std::string& api_base) {
  std::lock_guard lock(view.mutex);
  auto& p = view.projection;
  const bool cleared = !p.api_base.empty() && p.api_base != api_base;
  if (cleared) {
    p.entries.clear();
    p.status_label = std::string(kRoomsReconnecting);
    p.stale = true;
  }
  p.api_base = api_base;
  return cleared;
}

bool publish_joined_rooms_refresh(JoinedRoomsView& view, const std::string& api_base,
                                  std::vector<JoinedRoomEntry> entries) {
  std::lock_guard lock(view.mutex);
  auto& p = view.projection;
  p.api_base = api_base;
  p.entries = std::move(entries);
  p.status_label = std::string(kRoomsLive);
  p.stale = false;
  return true;
}

JoinedRoomsProjection read_joined_rooms_snapshot(JoinedRoomsView& view) {
  std::lock_guard lock(view.mutex);
  return view.projection;
}

json::Value joined_rooms_window_answer(const JoinedRoomsProjection& projection) {
  json::Array entries;
  const std::size_t shown = std::min(projection.entries.size(), kWindowEntryCap);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = projection.entries[i];
    json::Array labels;
    for (const auto& label : e.participant_labels) labels.emplace_back(label);
    json::Object entry;
    entry.push_back("key", e.key);
    entry.push_back("label", e.label);
    entry.push_back("title", e.title);
    entry.push_back("work_object_id", e.work_object_id);
    entry.push_back("status", e.status);
    entry.push_back("activity_at", e.activity_at);
    entry.push_back("last_event_type", e.last_event_type);
    entry.push_back("action_item_count", json::Value(static_cast<unsigned long long>(e.action_item_count)));
    entry.push_back("participant_labels", std::move(labels));
    entries.emplace_back(std::move(entry));
  }
  json::Object answer;
  answer.push_back("status_label", projection.status_label);
  answer.push_back("total_count", json::Value(static_cast<unsigned long long>(projection.entries.size())));
  answer.push_back("entries", std::move(entries));
  answer.push_back("stale", projection.stale);
  return answer;
}

}  // namespace qm::tray::supervisor
