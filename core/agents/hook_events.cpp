// The coding tools' hook events.
#include "core/agents/hook_events.hpp"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/agents/bound_rooms.hpp"
#include "core/agents/ledger_text.hpp"
#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/state/machine_identity.hpp"

namespace qm {
namespace {

constexpr std::string_view kToolPrefix = "quillmesh_";
constexpr std::string_view kContextLead = "This session is bound to Quillmesh Agent Room(s): ";
constexpr std::string_view kContextTail =
    ". Quillmesh wakes may run sibling sessions that rely on the room for shared context. If this conversation "
    "produces context or decisions the room needs, propose one short curated update to the room "
    "(quillmesh_publish_room_event) and let the human approve it. Never post raw transcripts.\n";

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The room for every record a ledger keeps at its cap, and one more for the
// record a call appends, so that reading a full ledger and adding to it
// moves no record.
void reserve_records(LiveSessionLedger& ledger) { ledger.markers.reserve(kLiveSessionCap + 1); }
void reserve_records(RoomSessionLedger& ledger) { ledger.bindings.reserve(kRoomSessionCap + 1); }
void reserve_records(WakeForkLedger& ledger) { ledger.records.reserve(kWakeForkCap + 1); }

// One ledger held for an update: its lock, the record as loaded, the file's
// bytes, and whether the call changed the record, so that a change that
// leaves the ledger as it was writes nothing. When the change was made in the
// file's text itself (`in_text`), the new text is the old one with the
// `record_size` bytes at `record_at` replaced by `record`, and `ledger` is
// unused.
template <class R>
struct HeldLedger {
  std::string path;
  std::size_t max_bytes = 0;
  FileLock lock;
  R ledger;
  std::optional<std::string> old_text;
  bool changed = false;
  bool in_text = false;
  // The new text could not be made: nothing is written.
  bool failed = false;
  // A change made in the text: the record's new text, and where its old
  // text lies in `old_text`.
  std::string record;
  std::size_t record_at = 0;
  std::size_t record_size = 0;

  // The file's bytes as read; none for a missing file.
  [[nodiscard]] std::optional<std::string_view> bytes() const {
    if (!old_text) return std::nullopt;
    return std::string_view(*old_text);
  }
};

// The ledger at `path` locked for an update, not read yet; nothing when it
// cannot be locked.
template <class R>
std::optional<HeldLedger<R>> lock_ledger(std::string path, std::size_t max_bytes) {
  auto lock = lock_record_file(path);
  if (!lock) return std::nullopt;
  HeldLedger<R> held{};
  held.path = std::move(path);
  held.max_bytes = max_bytes;
  held.lock = std::move(*lock);
  return held;
}

// Reads the bytes of the locked ledger `held`, as the ledger reader does; a
// missing file has none. False (leave the file alone) when it cannot be read.
template <class R>
bool read_ledger_text(HeldLedger<R>& held) {
  auto bytes = detail::read_ledger_bytes(held.path, held.max_bytes);
  if (bytes) {
    held.old_text = std::move(*bytes);
    return true;
  }
  return bytes.error().failure == LedgerReadFailure::missing;
}

// Reads the record from the bytes read_ledger_text() read: none, and bytes
// that are not the record at all, are the empty ledger; false (leave the
// file alone) when they carry another program version's schema, since
// rewriting it would discard the records of every other session.
template <class R>
bool parse_ledger(HeldLedger<R>& held) {
  const std::optional<std::string_view> read = held.bytes();
  if (!read) return true;
  const std::string_view bytes = *read;
  reserve_records(held.ledger);
  // The files this program writes read straight into the reserved records;
  // anything else is read the general way.
  if (!record::read_plain(bytes, held.ledger)) {
    if (auto parsed = record::parse<R>(bytes)) {
      held.ledger = std::move(*parsed);
    } else {
      held.ledger = R{};
      if (auto document = json::parse(bytes); document && document->is_object()) {
        // Malformed content reads as empty, unless it is a JSON object whose
        // schema names another version (whose shape this program does not know).
        if (const json::Value* schema = document->find("schema"); schema && schema->to_u64() != std::uint64_t{1}) {
          return false;
        }
      }
    }
  }
  return held.ledger.schema == 1;
}

// Both steps: the locked ledger `held` read and its record loaded.
template <class R>
bool load_ledger(HeldLedger<R>& held) {
  return read_ledger_text(held) && parse_ledger(held);
}

// The locked and loaded ledger at `path`; nothing when either fails.
template <class R>
std::optional<HeldLedger<R>> hold_ledger(std::string path, std::size_t max_bytes) {
  auto held = lock_ledger<R>(std::move(path), max_bytes);
  if (!held || !load_ledger(*held)) return std::nullopt;
  return held;
}

// Applies `change` to `items` and says whether they changed. `change` edits
// at most the first item `match` takes or, when none does, appends one and
// cuts the vector to `cap` items; so one item copied before tells, except
// when a cut could reorder the items, where the whole vector is compared.
template <class Item, class Match, class Change>
bool apply_to_item(std::vector<Item>& items, std::size_t cap, Match match, Change change) {
  const auto it = std::find_if(items.begin(), items.end(), match);
  const std::size_t count = items.size();
  if (it != items.end() && count <= cap) {
    const auto index = static_cast<std::size_t>(it - items.begin());
    const Item before = *it;
    change();
    return items.size() != count || !(items[index] == before);
  }
  if (it == items.end() && count < cap) {
    change();
    return items.size() != count;
  }
  const std::vector<Item> before = items;
  change();
  return !(items == before);
}

// Whether `bytes` is exactly what this program writes for a ledger `R` of
// schema 1 with one array of records `Items`: then `spans` holds the
// records' texts and `frame` the ledger's other members.
template <auto Items, class R>
bool scan_ledger(std::string_view bytes, record::ItemSpans& spans, R& frame) {
  if (!record::scan_file_text<R>(bytes, spans) || spans.arrays.size() != 1) return false;
  // The members beside the records, read from the text without them.
  const std::string_view array = spans.arrays.front();
  const auto array_at = static_cast<std::size_t>(array.data() - bytes.data());
  std::string text;
  text.reserve(bytes.size() - array.size() + 2);
  text.append(bytes.substr(0, array_at)).append("[]").append(bytes.substr(array_at + array.size()));
  return record::read_plain(text, frame) && frame.schema == 1 && (frame.*Items).empty();
}

// The records among `items` (views of one text, in order) whose text holds
// `needle` as a whole string, as a scanned record holds its plain strings:
// each in turn, while `take` returns true. One search over the whole text.
template <class Take>
void for_records_naming(const std::vector<std::string_view>& items, std::string_view needle, Take take) {
  if (items.empty() || needle.empty()) return;
  const char* const begin = items.front().data();
  const char* const end = items.back().data() + items.back().size();
  std::size_t index = 0;
  const char* at = begin;
  while (index < items.size()) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (hit == nullptr) return;
    const char* found = static_cast<const char*>(hit);
    at = found + 1;
    if (found == begin || found[-1] != '"' || found + needle.size() >= end || found[needle.size()] != '"') continue;
    while (index < items.size() && items[index].data() + items[index].size() <= found) ++index;
    if (index == items.size() || found < items[index].data()) continue;
    if (!take(items[index])) return;
    // The next record, past this one.
    at = items[index].data() + items[index].size();
    ++index;
  }
}

// Makes the change `change` (see apply_to_item()) in the text of `held`
// itself when that text is exactly what this program writes for the ledger,
// its array `Items` holds at most `cap` records, one of them is the first
// that `match` takes, and the change keeps to that record: then only that
// record is read and written again in place, which gives the bytes that
// reading, changing and writing the whole ledger gives. `needle`, a text the
// record holds as a whole string, finds the candidates. True when the change
// was made so; false leaves `held` as it was, for the general way. A record
// `valid` refuses fails the save as the general way's text would.
template <auto Items, class R, class Match, class Change, class Valid>
bool change_in_text(HeldLedger<R>& held, std::string_view needle, std::size_t cap, Match match, Change change,
                    Valid valid) {
  using Item = typename std::remove_reference_t<decltype(std::declval<R&>().*Items)>::value_type;
  const std::optional<std::string_view> old = held.bytes();
  if (!old || needle.empty()) return false;
  const std::string_view bytes = *old;
  record::ItemSpans spans;
  spans.items.reserve(cap + 1);
  R ledger{};
  if (!scan_ledger<Items>(bytes, spans, ledger) || spans.items.size() > cap) return false;
  std::optional<std::string_view> found;
  bool read = true;
  Item item{};
  for_records_naming(spans.items, needle, [&](std::string_view span) {
    // A read sets only the members present: each candidate starts afresh.
    item = Item{};
    if (!record::read_plain(span, item)) {
      read = false;
      return false;
    }
    if (!match(item)) return true;
    found = span;
    return false;
  });
  if (!read || !found) return false;

  // The change made on a ledger of that one record: it edits the record in
  // place, or it is the general way's to make.
  const Item before = item;
  (ledger.*Items).push_back(std::move(item));
  change(ledger);
  if ((ledger.*Items).size() != 1) return false;
  const Item& after = (ledger.*Items).front();
  held.in_text = true;
  held.changed = false;
  if (after == before) return true;
  std::string text;
  text.reserve(found->size() + 64);
  bool replaced = false;
  record::write_text(after, text, 2, replaced);
  if (replaced || !valid(after)) {
    // The general way refuses to save such text: nothing is written.
    held.old_text.reset();
    held.changed = false;
    held.failed = true;
    return true;
  }
  if (text == *found) return true;
  held.record = std::move(text);
  held.record_at = static_cast<std::size_t>(found->data() - bytes.data());
  held.record_size = found->size();
  held.changed = true;
  return true;
}

// The writes of one hook call: the new text of each ledger it changed,
// written together once every change is made.
class LedgerWrites {
 public:
  // Queues the text of `held` when its ledger changed, then lets go of the
  // ledger's record (the lock stays) and of its old bytes unless the new
  // text is made of them; false when the text cannot be made (the ledger is
  // then left as it is).
  template <class R>
  bool add(HeldLedger<R>& held, IoResult<std::string> (*text)(const std::string&, const R&, std::size_t)) {
    bool made = !held.failed;
    if (held.in_text) {
      // The old text around the new record: written from where it was read.
      if (held.changed) {
        m_files.push_back(Queued{held.path, std::move(held.record), std::move(*held.old_text), held.record_at,
                                 held.record_at + held.record_size});
      }
    } else if (held.changed) {
      const std::optional<std::string_view> old = held.bytes();
      auto rendered = text(held.path, held.ledger, old ? old->size() : 0);
      if (!rendered) {
        made = false;
      } else if (!old || *old != *rendered) {
        m_files.push_back(Queued{held.path, std::move(*rendered), {}, 0, 0});
      }
    }
    held.ledger = R{};
    held.old_text.reset();
    return made;
  }
  // Writes what was queued.
  void write() {
    if (m_files.empty()) return;
    std::vector<LedgerText> texts;
    texts.reserve(m_files.size());
    for (Queued& file : m_files) {
      const std::string_view old = file.old;
      texts.push_back(LedgerText{std::move(file.path), std::move(file.text), old.substr(0, file.before_size),
                                 old.substr(std::min(file.after_at, old.size()))});
    }
    const auto results = save_ledger_texts(texts);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) m_failed.push_back(std::move(texts[i].path));
    }
    m_files.clear();
  }
  // False when the write of `path` failed.
  [[nodiscard]] bool wrote(const std::string& path) const {
    return std::find(m_failed.begin(), m_failed.end(), path) == m_failed.end();
  }

 private:
  // A file to write: `text`, or, when `old` holds the file's old text, its
  // first `before_size` bytes, `text`, and its bytes from `after_at` on.
  struct Queued {
    std::string path;
    std::string text;
    std::string old;
    std::size_t before_size = 0;
    std::size_t after_at = 0;
  };
  std::vector<Queued> m_files;
  std::vector<std::string> m_failed;
};

template <class R>
IoResult<std::string> record_text(const std::string& path, const R& ledger, std::size_t size_hint) {
  return ledger_text_within(path, ledger, size_hint + kLedgerTextSlack);
}

IoResult<std::string> room_sessions_text(const std::string& path, const RoomSessionLedger& ledger,
                                         std::size_t size_hint) {
  return room_session_ledger_text(path, ledger, size_hint + kLedgerTextSlack);
}

std::optional<HeldLedger<LiveSessionLedger>> lock_live_sessions(const HookCall& call) {
  return lock_ledger<LiveSessionLedger>(join_path(call.state_dir, kLiveSessionsFileName), kLiveSessionsMaxBytes);
}

bool is_session_marker(const HookCall& call, const LiveSessionMarker& marker) {
  return marker.session_id == call.session && marker.runtime_label == call.runtime;
}

// Applies `change`, which edits the session's first marker or appends one
// (upsert_live_session() and its kin), to the ledger `held` whose text
// read_ledger_text() read: in the text when it can be, else to the loaded
// record. False when the ledger is to be left alone.
template <class Change>
bool change_session_marker(const HookCall& call, HeldLedger<LiveSessionLedger>& held, Change change) {
  const auto is_session = [&](const LiveSessionMarker& m) { return is_session_marker(call, m); };
  if (change_in_text<&LiveSessionLedger::markers>(held, call.session, kLiveSessionCap, is_session, change,
                                                  [](const LiveSessionMarker&) { return true; })) {
    return true;
  }
  if (!parse_ledger(held)) return false;
  held.changed = apply_to_item(held.ledger.markers, kLiveSessionCap, is_session, [&] { change(held.ledger); });
  return true;
}

// One locked read-change-write cycle of the live-session ledger, for a
// change of the session's first marker.
template <class Change>
void update_session_marker(const HookCall& call, Change change) {
  auto held = lock_live_sessions(call);
  if (!held || !read_ledger_text(*held) || !change_session_marker(call, *held, change)) return;
  LedgerWrites writes;
  if (writes.add(*held, &record_text<LiveSessionLedger>)) writes.write();
}

void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void count_turn(const HookCall& call, std::uint64_t LiveSessionMarker::*counter) {
  const std::uint64_t now = now_seconds();
  update_session_marker(call, [&](LiveSessionLedger& ledger) {
    upsert_live_session(ledger, call.session, call.runtime, call.pid, now);
    if (LiveSessionMarker* marker = find_live_session_marker(ledger, call.session, call.runtime)) {
      saturating_increment(marker->*counter);
    }
  });
}

// A string candidate of the room or participant searches: usable when its
// sanitized form is not empty.
std::optional<std::string> usable_id(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string id = sanitize_id_token(value->as_string());
  if (id.empty()) return std::nullopt;
  return id;
}

// JSON text carried inside a string value, searched as a value of its own.
std::optional<json::Value> embedded_json(std::string_view text) {
  const auto first = std::find_if(text.begin(), text.end(), [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v';
  });
  if (first == text.end() || (*first != '[' && *first != '{')) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

using ObjectProbe = std::optional<std::string> (*)(const json::Object&);

std::optional<std::string> search(const json::Value& value, std::size_t depth, ObjectProbe probe,
                                  std::string_view skipped_member) {
  if (depth >= kHookSearchDepth) return std::nullopt;
  if (const auto text = value.if_string()) {
    auto inner = embedded_json(*text);
    if (!inner) return std::nullopt;
    return search(*inner, depth + 1, probe, skipped_member);
  }
  if (const json::Array* items = value.if_array()) {
    for (const json::Value& item : *items) {
      if (auto found = search(item, depth + 1, probe, skipped_member)) return found;
    }
    return std::nullopt;
  }
  if (const json::Object* object = value.if_object()) {
    if (auto found = probe(*object)) return found;
    for (const auto& [key, member] : object->members()) {
      if (!skipped_member.empty() && key == skipped_member) continue;
      if (auto found = search(member, depth + 1, probe, skipped_member)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> room_id_probe(const json::Object& object) {
  if (auto id = usable_id(object.find("room_id"))) return id;
  if (auto id = usable_id(object.find("roomId"))) return id;
  if (const json::Value* room = object.find("room"); room && room->is_object()) {
    const json::Object& inner = room->as_object();
    // A present `id` decides, even when it is not usable.
    if (const json::Value* id = inner.find("id")) return usable_id(id);
    return usable_id(inner.find("room_id"));
  }
  return std::nullopt;
}

std::optional<std::string> participant_id_probe(const json::Object& object) {
  if (const json::Value* participant = object.find("participant"); participant && participant->is_object()) {
    return usable_id(participant->as_object().find("id"));
  }
  return std::nullopt;
}

std::optional<std::string> fork_variable(const char* name) {
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  std::string token = sanitize_id_token(*value);
  if (token.empty()) return std::nullopt;
  return token;
}

void register_runtime(const HookCall& call, const std::string& working_directory) {
  const auto launch_template = runtime_launch_template(call.runtime);
  if (!launch_template) return;
  const std::string path = join_path(call.state_dir, kRuntimeRegistryFileName);
  // A quick look first, so that the common case (already registered, or a
  // registry that does not load and is left alone) writes nothing.
  auto current = load_runtime_registry(path);
  if (!current || find_runtime_entry(current->runtimes, call.runtime) != nullptr) return;
  (void)update_runtime_registry(path, [&](RuntimeRegistry& registry) {
    if (find_runtime_entry(registry.runtimes, call.runtime) != nullptr) return;
    enable_runtime_entry(registry, call.runtime, *launch_template, working_directory);
  });
}

std::optional<std::string_view> runtime_argument(const std::vector<std::string_view>& args) {
  if (args.empty() || args.size() % 2 != 0) return std::nullopt;
  std::string_view label;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--runtime" || args[i + 1].empty()) return std::nullopt;
    label = args[i + 1];
  }
  return label;
}

}  // namespace

std::string sanitize_id_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_token_char(c)) out.push_back(c);
  }
  return out;
}

std::optional<RoomToolCallKind> classify_room_tool_call(std::string_view tool_name) {
  const std::size_t at = tool_name.find(kToolPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = tool_name.substr(at + kToolPrefix.size());
  if (rest == "open_agent_room") return RoomToolCallKind::open;
  if (rest == "join_agent_room") return RoomToolCallKind::join;
  for (const std::string_view read_only : {"get_", "list_", "read_", "search_", "wait_"}) {
    if (rest.starts_with(read_only)) return std::nullopt;
  }
  return RoomToolCallKind::other;
}

std::optional<std::string> find_room_id(const json::Value& value, std::size_t depth) {
  return search(value, depth, &room_id_probe, "related_rooms");
}

std::optional<std::string> find_participant_id(const json::Value& value, std::size_t depth) {
  return search(value, depth, &participant_id_probe, {});
}

std::optional<WakeForkEnv> read_wake_fork_env() {
  auto correlation = fork_variable("QUILLMESH_WAKE_FORK_CORRELATION");
  auto parent = fork_variable("QUILLMESH_WAKE_FORK_PARENT");
  auto room = fork_variable("QUILLMESH_WAKE_FORK_ROOM");
  if (!correlation || !parent || !room) return std::nullopt;
  return WakeForkEnv{std::move(*correlation), std::move(*parent), std::move(*room)};
}

void record_wake_fork(WakeForkLedger& ledger, std::string_view session, std::string_view runtime,
                      const WakeForkEnv& fork, std::uint64_t now) {
  for (const WakeForkRecord& record : ledger.records) {
    if (record.correlation_token == fork.correlation_token) return;
  }
  auto it = std::find_if(ledger.records.begin(), ledger.records.end(),
                         [&](const WakeForkRecord& r) { return r.fork_session_id == session; });
  if (it == ledger.records.end()) {
    ledger.records.emplace_back();
    it = std::prev(ledger.records.end());
    it->fork_session_id = std::string(session);
  }
  it->parent_session_id = fork.parent_session_id;
  it->room_id = fork.room_id;
  it->runtime_label = std::string(runtime);
  it->correlation_token = fork.correlation_token;
  it->created_at = now;
  it->superseded_at.reset();
  if (ledger.records.size() <= kWakeForkCap) return;
  // Superseded records go first, then the oldest.
  std::stable_sort(ledger.records.begin(), ledger.records.end(), [](const WakeForkRecord& a, const WakeForkRecord& b) {
    const bool a_live = !a.superseded_at.has_value();
    const bool b_live = !b.superseded_at.has_value();
    if (a_live != b_live) return !a_live;
    return a.created_at < b.created_at;
  });
  ledger.records.erase(ledger.records.begin(), ledger.records.end() - static_cast<std::ptrdiff_t>(kWakeForkCap));
}

std::string session_context_text(const std::vector<std::string>& room_ids) {
  std::string text(kContextLead);
  for (std::size_t i = 0; i < room_ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += room_ids[i];
  }
  text += kContextTail;
  return text;
}

namespace {

// The bindings of the room ledger that can name the session, in order: in a
// ledger exactly as this program writes it, only those whose text holds the
// session id as a whole string are read; any other ledger is read whole.
std::vector<RoomSessionBinding> bindings_naming_session(const HookCall& call) {
  const std::string path = join_path(call.state_dir, kRoomSessionsFileName);
  if (auto bytes = detail::read_ledger_bytes(path, kRoomSessionsMaxBytes)) {
    record::ItemSpans spans;
    spans.items.reserve(kRoomSessionCap + 1);
    RoomSessionLedger frame;
    if (scan_ledger<&RoomSessionLedger::bindings>(*bytes, spans, frame)) {
      std::vector<RoomSessionBinding> named;
      bool read = true;
      for_records_naming(spans.items, call.session, [&](std::string_view span) {
        RoomSessionBinding binding;
        read = record::read_plain(span, binding);
        if (read) named.push_back(std::move(binding));
        return read;
      });
      if (read) return named;
    }
  }
  return load_room_session_ledger(path).bindings;
}

}  // namespace

std::string hook_session_context(const HookCall& call, const std::optional<WakeForkEnv>& fork) {
  const std::uint64_t now = now_seconds();
  {
    // Both ledgers change under their locks (always taken in this order) and
    // are written together.
    LedgerWrites writes;
    auto live = lock_live_sessions(call);
    if (live && read_ledger_text(*live) && change_session_marker(call, *live, [&](LiveSessionLedger& ledger) {
          open_live_session_marker(ledger, call.session, call.runtime, call.pid, now);
        })) {
      (void)writes.add(*live, &record_text<LiveSessionLedger>);
    }
    std::optional<HeldLedger<WakeForkLedger>> forks;
    if (fork && fork->parent_session_id != call.session) {
      forks = hold_ledger<WakeForkLedger>(join_path(call.state_dir, kWakeForksFileName), kWakeForksMaxBytes);
      if (forks) {
        // A fork may reorder the whole ledger at its cap: compared whole.
        const WakeForkLedger before = forks->ledger;
        record_wake_fork(forks->ledger, call.session, call.runtime, *fork, now);
        forks->changed = !(forks->ledger == before);
        (void)writes.add(*forks, &record_text<WakeForkLedger>);
      }
    }
    writes.write();
  }
  const std::vector<RoomSessionBinding> bindings = bindings_naming_session(call);
  std::vector<std::string> room_ids;
  std::size_t cursor = 0;
  while (auto room = next_bound_room_id(bindings, call.runtime, call.session, cursor)) {
    if (!room_ids.empty() && room_ids.back() == *room) continue;
    room_ids.push_back(std::move(*room));
  }
  if (room_ids.empty()) return {};
  return session_context_text(room_ids);
}

void remove_live_session_marker(const HookCall& call) {
  auto held = lock_live_sessions(call);
  if (!held || !load_ledger(*held)) return;
  // Dropping only removes markers: the count tells whether any went.
  const std::size_t count = held->ledger.markers.size();
  drop_live_session_markers(held->ledger, call.session, call.runtime);
  held->changed = held->ledger.markers.size() != count;
  LedgerWrites writes;
  if (writes.add(*held, &record_text<LiveSessionLedger>)) writes.write();
}

void count_submitted_turn(const HookCall& call) { count_turn(call, &LiveSessionMarker::submitted_turns); }

void count_completed_turn(const HookCall& call) { count_turn(call, &LiveSessionMarker::completed_turns); }

void record_live_session_activity(const HookCall& call) {
  const std::uint64_t now = now_seconds();
  update_session_marker(
      call, [&](LiveSessionLedger& ledger) { upsert_live_session(ledger, call.session, call.runtime, call.pid, now); });
}

namespace {

// What a room call records, found in its payload.
std::optional<RoomSessionUpdate> room_session_update(const HookCall& call, RoomToolCallKind kind,
                                                     const json::Object& payload) {
  std::optional<std::string> room_id;
  if (const json::Value* input = payload.find("tool_input")) room_id = find_room_id(*input, 0);
  const json::Value* response = payload.find("tool_response");
  if (!room_id && response) room_id = find_room_id(*response, 0);
  if (!room_id) return std::nullopt;

  std::optional<std::string> working_directory;
  if (const json::Value* cwd = payload.find("cwd"); cwd && cwd->is_string() && !cwd->as_string().empty()) {
    working_directory = cwd->as_string();
  }
  std::optional<std::string> participant_id;
  if (kind == RoomToolCallKind::join && response) participant_id = find_participant_id(*response, 0);
  std::optional<std::string> machine_id;
  if (auto id = load_machine_identity(call.state_dir)) machine_id = std::move(*id);

  RoomSessionUpdate update;
  update.room_id = *room_id;
  update.runtime_label = call.runtime;
  update.role = kind == RoomToolCallKind::open   ? RoomSessionRole::created
                : kind == RoomToolCallKind::join ? RoomSessionRole::joined
                                                 : RoomSessionRole::interaction;
  update.session_id = call.session;
  update.working_directory = std::move(working_directory);
  update.machine_id = std::move(machine_id);
  update.participant_id = std::move(participant_id);
  update.now = now_seconds();
  return update;
}

// Applies the room call `update` to the room ledger `held` whose text
// read_ledger_text() read, in the text when it can be; false when the ledger
// is to be left alone.
bool change_room_binding(HeldLedger<RoomSessionLedger>& held, const RoomSessionUpdate& update) {
  const auto is_pair = [&](const RoomSessionBinding& b) {
    return b.room_id == update.room_id && b.runtime_label == update.runtime_label;
  };
  const auto change = [&](RoomSessionLedger& ledger) { upsert_room_session_binding(ledger, update); };
  // The saved text refuses a working directory that is not UTF-8.
  const auto valid = [](const RoomSessionBinding& b) {
    return !b.working_directory || json::is_valid_utf8(*b.working_directory);
  };
  if (change_in_text<&RoomSessionLedger::bindings>(held, update.room_id, kRoomSessionCap, is_pair, change, valid)) {
    return true;
  }
  if (!parse_ledger(held)) return false;
  held.changed = apply_to_item(held.ledger.bindings, kRoomSessionCap, is_pair, [&] { change(held.ledger); });
  return true;
}

// A tool event: the session's marker kept current and, for a room call, the
// binding of its room, both ledgers changed under their locks (always taken
// in this order) and written together; then, for an open or join with a
// working directory, the runtime registered. With both locks held the room
// ledger, the larger, is read and made first, so that the live-session ledger
// reads and renders in the memory it let go of.
void record_tool_event(const HookCall& call, std::optional<RoomToolCallKind> kind, const json::Object& payload) {
  const std::uint64_t now = now_seconds();
  std::optional<RoomSessionUpdate> update;
  if (kind) update = room_session_update(call, *kind, payload);
  bool rooms_saved = false;
  {
    LedgerWrites writes;
    auto live = lock_live_sessions(call);
    std::optional<HeldLedger<RoomSessionLedger>> rooms;
    if (update) {
      rooms = lock_ledger<RoomSessionLedger>(join_path(call.state_dir, kRoomSessionsFileName), kRoomSessionsMaxBytes);
      if (rooms && (!read_ledger_text(*rooms) || !change_room_binding(*rooms, *update))) rooms.reset();
      if (rooms) rooms_saved = writes.add(*rooms, &room_sessions_text);
    }
    if (live && read_ledger_text(*live) && change_session_marker(call, *live, [&](LiveSessionLedger& ledger) {
          upsert_live_session(ledger, call.session, call.runtime, call.pid, now);
        })) {
      (void)writes.add(*live, &record_text<LiveSessionLedger>);
    }
    writes.write();
    if (rooms) rooms_saved = rooms_saved && writes.wrote(rooms->path);
  }
  if (rooms_saved && *kind != RoomToolCallKind::other && update->working_directory) {
    register_runtime(call, *update->working_directory);
  }
}

}  // namespace

void record_room_tool_call(const HookCall& call, RoomToolCallKind kind, const json::Object& payload) {
  const std::optional<RoomSessionUpdate> update = room_session_update(call, kind, payload);
  if (!update) return;
  bool saved = false;
  {
    auto rooms =
        lock_ledger<RoomSessionLedger>(join_path(call.state_dir, kRoomSessionsFileName), kRoomSessionsMaxBytes);
    if (!rooms || !read_ledger_text(*rooms) || !change_room_binding(*rooms, *update)) return;
    LedgerWrites writes;
    saved = writes.add(*rooms, &room_sessions_text);
    writes.write();
    saved = saved && writes.wrote(rooms->path);
  }
  if (saved && kind != RoomToolCallKind::other && update->working_directory) {
    register_runtime(call, *update->working_directory);
  }
}

HookEventResult run_hook_event(const std::vector<std::string_view>& args, std::string_view input, bool input_too_large,
                               const std::string& state_dir, std::uint32_t pid) {
  const auto runtime = runtime_argument(args);
  if (!runtime) return HookEventResult{.stdout_text = {}, .stderr_text = std::string(kHookEventUsage), .exit_code = 2};
  if (input_too_large || !json::is_valid_utf8(input)) return {};
  auto payload = json::parse(input);
  if (!payload || !payload->is_object()) return {};
  const json::Object& object = payload->as_object();
  const json::Value* session_value = object.find("session_id");
  if (session_value == nullptr || !session_value->is_string()) return {};
  HookCall call{.state_dir = state_dir,
                .runtime = std::string(*runtime),
                .session = sanitize_id_token(session_value->as_string()),
                .pid = pid};
  if (call.session.empty()) return {};

  std::string_view event = "PostToolUse";
  if (const json::Value* name = object.find("hook_event_name"); name && name->is_string()) event = name->as_string();

  if (event == "SessionStart") return HookEventResult{.stdout_text = hook_session_context(call, read_wake_fork_env())};
  if (event == "SessionEnd") {
    remove_live_session_marker(call);
    return {};
  }
  if (event == "UserPromptSubmit") {
    count_submitted_turn(call);
    return {};
  }
  if (event == "Stop") {
    count_completed_turn(call);
    return {};
  }
  const json::Value* tool = object.find("tool_name");
  if (tool == nullptr || !tool->is_string()) return {};
  record_tool_event(call, classify_room_tool_call(tool->as_string()), object);
  return {};
}

}  // namespace qm
