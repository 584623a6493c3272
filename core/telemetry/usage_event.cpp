// Usage events of the telemetry relay.
#include "core/telemetry/usage_event.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/usage_text.hpp"

namespace qm {

namespace {

constexpr std::array<std::string_view, 8> kScalarKeys = {"stringValue", "string_value", "intValue",  "int_value",
                                                         "doubleValue", "double_value", "boolValue", "bool_value"};
constexpr std::array<std::string_view, 10> kStructuralKeys = {"scope",      "spans",       "events",     "metrics",
                                                              "resource",   "scopeLogs",   "attributes", "scopeSpans",
                                                              "logRecords", "scopeMetrics"};
constexpr std::array<std::string_view, 29> kAllowlist = {"service.name",
                                                         "service.version",
                                                         "telemetry.sdk.name",
                                                         "telemetry.sdk.version",
                                                         "gen_ai.system",
                                                         "gen_ai.request.model",
                                                         "gen_ai.response.model",
                                                         "event.name",
                                                         "event.kind",
                                                         "status",
                                                         "status_code",
                                                         "duration_ms",
                                                         "http.response.status_code",
                                                         "quillmesh.mcp_call_id",
                                                         "mcp.call.id",
                                                         "mcp_call_id",
                                                         "request.id",
                                                         "request_id",
                                                         "session.id",
                                                         "session_id",
                                                         "thread.id",
                                                         "thread_id",
                                                         "turn.id",
                                                         "turn_id",
                                                         "trace.id",
                                                         "trace_id",
                                                         "app.version",
                                                         "client.version",
                                                         "environment"};

constexpr std::array<std::string_view, 4> kProviderAliases = {"provider", "provider_name", "gen_ai.system",
                                                              "gen_ai.provider.name"};
constexpr std::array<std::string_view, 4> kModelAliases = {"model", "model_name", "gen_ai.request.model",
                                                           "gen_ai.response.model"};
constexpr std::array<std::string_view, 4> kSessionAliases = {"session.id", "session_id", "thread.id", "thread_id"};
constexpr std::array<std::string_view, 2> kTurnAliases = {"turn.id", "turn_id"};
constexpr std::array<std::string_view, 4> kRequestAliases = {"request.id", "request_id", "response.id", "response_id"};
constexpr std::array<std::string_view, 3> kMcpCallAliases = {"quillmesh.mcp_call_id", "mcp.call.id", "mcp_call_id"};
constexpr std::array<std::string_view, 4> kOccurredAliases = {"occurred_at", "occurredAt", "timeUnixNano",
                                                              "startTimeUnixNano"};
constexpr std::array<std::string_view, 6> kInputAliases = {"input_tokens",       "inputTokens",
                                                           "input_token_count",  "gen_ai.usage.input_tokens",
                                                           "usage.input_tokens", "prompt_tokens"};
constexpr std::array<std::string_view, 6> kOutputAliases = {"output_tokens",       "outputTokens",
                                                            "output_token_count",  "gen_ai.usage.output_tokens",
                                                            "usage.output_tokens", "completion_tokens"};
constexpr std::array<std::string_view, 4> kCacheReadAliases = {"cache_read_tokens", "cacheReadTokens",
                                                               "cached_input_tokens", "usage.cached_input_tokens"};
constexpr std::array<std::string_view, 4> kCacheWriteAliases = {
    "cache_write_tokens", "cacheWriteTokens", "cache_creation_input_tokens", "usage.cache_write_input_tokens"};
constexpr std::array<std::string_view, 4> kEventNameAliases = {"event.name", "event_name", "name", "type"};

constexpr std::uint64_t kMaxTokenCount = 2'000'000'000;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
  for (auto k : list) {
    if (k == key) return true;
  }
  return false;
}

bool is_attribute_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view provider_for(std::string_view client) {
  if (client == "claude") return "anthropic";
  if (client == "codex") return "openai";
  if (client == "grok") return "xai";
  return "unknown";
}

json::Value count_or_null(const json::Value* value) {
  const auto count = parse_token_count(value);
  return count ? json::Value(static_cast<unsigned long long>(*count)) : json::Value(nullptr);
}

bool is_scalar(const json::Value& value) { return value.is_bool() || value.is_number() || value.is_string(); }

// The position of `key` in `kScalarKeys`, or the size of that list when it is none.
constexpr std::size_t scalar_rank(std::string_view key) {
  // The keys' lengths tell most of them apart.
  switch (key.size()) {
    case 8:
      return key == kScalarKeys[2] ? 2 : kScalarKeys.size();
    case 9:
      return key == kScalarKeys[3] ? 3 : key == kScalarKeys[6] ? 6 : kScalarKeys.size();
    case 10:
      return key == kScalarKeys[7] ? 7 : kScalarKeys.size();
    case 11:
      return key == kScalarKeys[0] ? 0 : key == kScalarKeys[4] ? 4 : kScalarKeys.size();
    case 12:
      return key == kScalarKeys[1] ? 1 : key == kScalarKeys[5] ? 5 : kScalarKeys.size();
    default:
      return kScalarKeys.size();
  }
}

constexpr bool ranks_all_scalar_keys() {
  for (std::size_t rank = 0; rank < kScalarKeys.size(); ++rank) {
    if (scalar_rank(kScalarKeys[rank]) != rank) return false;
  }
  return scalar_rank("value") == kScalarKeys.size();
}
static_assert(ranks_all_scalar_keys());

// Objects up to this size are read member by member: at that size one pass
// over the members is cheaper than a lookup for each key asked for. Wider
// ones are asked through their index.
constexpr std::size_t kScannedMembers = 24;

// The scalar of an OTLP AnyValue object, where it lies: the value of the
// first of `kScalarKeys` present with a scalar.
const json::Value* otlp_object_scalar(const json::Object& object) {
  if (object.size() > kScannedMembers) {
    for (auto key : kScalarKeys) {
      const json::Value* inner = object.find(key);
      if (inner && is_scalar(*inner)) return inner;
    }
    return nullptr;
  }
  // Keys are unique, so the scalar of the lowest rank is the one the keys' order finds first.
  const json::Value* best = nullptr;
  std::size_t best_rank = kScalarKeys.size();
  for (const auto& [k, v] : object) {
    if (!is_scalar(v)) continue;
    const std::size_t rank = scalar_rank(k);
    if (rank < best_rank) {
      best = &v;
      best_rank = rank;
    }
  }
  return best;
}

// As `otlp_scalar_value`, where the scalar lies.
const json::Value* otlp_scalar_in(const json::Value& value) {
  if (is_scalar(value)) return &value;
  if (const json::Object* object = value.if_object()) return otlp_object_scalar(*object);
  return nullptr;
}

// The members of a record that the event reads by name, found in one pass.
struct RecordParts {
  const json::Value* attributes = nullptr;
  const json::Value* inherited = nullptr;
  const json::Value* event = nullptr;
  const json::Value* usage = nullptr;
};

constexpr std::string_view kInherited = "_inherited";

RecordParts parts_of(const json::Object& record) {
  RecordParts parts;
  if (record.size() > kScannedMembers) {
    parts.attributes = record.find("attributes");
    parts.inherited = record.find(kInherited);
    parts.event = record.find("event");
    parts.usage = record.find("usage");
    return parts;
  }
  for (const auto& [k, v] : record) {
    if (k == "attributes") {
      parts.attributes = &v;
    } else if (k == kInherited) {
      parts.inherited = &v;
    } else if (k == "event") {
      parts.event = &v;
    } else if (k == "usage") {
      parts.usage = &v;
    }
  }
  return parts;
}

// The "attributes" member of `object`.
const json::Value* attributes_of(const json::Object& object) {
  if (object.size() > kScannedMembers) return object.find("attributes");
  for (const auto& [k, v] : object) {
    if (k == "attributes") return &v;
  }
  return nullptr;
}

// The eight and the four bytes at `p`, as one word, in any alignment.
std::uint64_t load64(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}
std::uint64_t load32(const char* p) {
  std::uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A hash of a key's text, read eight bytes at a time; it only needs to
// spread the few keys of a record and of the key cache.
std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  auto mix = [](std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
  };
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = (n + 1) * kMultiplier;
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) h = mix(h, load64(p));
    h = mix(h, load64(p + n - 8));  // the last eight bytes, overlapping the previous word
  } else if (n >= 4) {
    h = mix(h, (load32(p) << 32) | load32(p + n - 4));
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    h = mix(h, (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1));
  }
  h = (h ^ (h >> 32)) * kMultiplier;
  return h ^ (h >> 29);
}

// The alias lists an event is built from.
enum AliasList : std::uint8_t {
  kProvider,
  kModel,
  kSession,
  kTurn,
  kRequest,
  kMcpCall,
  kOccurred,
  kInput,
  kOutput,
  kCacheRead,
  kCacheWrite,
  kEventName,
  kAliasLists
};
constexpr std::array<std::span<const std::string_view>, kAliasLists> kAliasListsInOrder = {
    kProviderAliases, kModelAliases, kSessionAliases, kTurnAliases,      kRequestAliases,    kMcpCallAliases,
    kOccurredAliases, kInputAliases, kOutputAliases,  kCacheReadAliases, kCacheWriteAliases, kEventNameAliases};

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// The most aliases, over all lists, that one key can equal ignoring ASCII case.
constexpr std::size_t most_alias_uses() {
  std::size_t most = 0;
  for (const auto list : kAliasListsInOrder) {
    for (const std::string_view alias : list) {
      std::size_t uses = 0;
      for (const auto other_list : kAliasListsInOrder) {
        for (const std::string_view other : other_list) uses += equal_ignoring_ascii_case(alias, other) ? 1 : 0;
      }
      most = std::max(most, uses);
    }
  }
  return most;
}
constexpr std::size_t kMostAliasUses = most_alias_uses();

constexpr std::size_t kLongestAlias = [] {
  std::size_t longest = 0;
  for (const auto list : kAliasListsInOrder) {
    for (const std::string_view alias : list) longest = std::max(longest, alias.size());
  }
  return longest;
}();

// One alias that a key equals ignoring ASCII case: its list, its position
// there, and whether the key is that alias exactly.
struct AliasUse {
  AliasList list;
  std::uint8_t position;
  bool exact;
};

// Everything the event asks of one key, answered once for its text; small
// enough to be copied as one word.
struct alignas(8) KeyClass {
  bool structural = false;  // a container of the OTLP layout, never an attribute itself
  bool sensitive = false;   // matches the sensitive pattern
  bool forwarded = false;   // allowlisted, not sensitive, and a valid attribute key
  std::uint8_t alias_count = 0;
  std::array<AliasUse, kMostAliasUses> aliases{};
};
static_assert(sizeof(KeyClass) == 8);

KeyClass classify(std::string_view key) {
  KeyClass out;
  out.structural = contains(kStructuralKeys, key);
  out.sensitive = matches_sensitive_pattern(key);
  out.forwarded = !out.sensitive && contains(kAllowlist, key) && is_attribute_key(key);
  if (key.size() <= kLongestAlias) {
    for (std::size_t l = 0; l < kAliasLists; ++l) {
      for (std::size_t p = 0; p < kAliasListsInOrder[l].size(); ++p) {
        const std::string_view alias = kAliasListsInOrder[l][p];
        if (!equal_ignoring_ascii_case(key, alias)) continue;
        out.aliases[out.alias_count++] = {static_cast<AliasList>(l), static_cast<std::uint8_t>(p), key == alias};
      }
    }
  }
  return out;
}

// The classes of keys seen, remembered per thread: the records of one
// export, and of the next, carry the same few keys, and the pattern is the
// costly part of reading them. Only short keys are kept, and the memory is
// bounded: when it is full it starts over.
class KeyClassCache {
 public:
  KeyClassCache() { m_entries.reserve(kKeptKeys); }

  KeyClass get(std::string_view key, std::uint64_t hash) {
    if (key.size() > kKeptKeyBytes) return classify(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t slot = hash & (kSlots - 1);
    for (; m_slots[slot].entry != 0; slot = (slot + 1) & (kSlots - 1)) {
      if (m_slots[slot].tag != tag) continue;
      const Entry& entry = m_entries[m_slots[slot].entry - 1];
      if (entry.size == key.size() && same_bytes(entry.text.data(), key.data(), key.size())) return entry.key_class;
    }
    const KeyClass key_class = classify(key);
    if (m_entries.size() >= kKeptKeys) {
      m_entries.clear();
      m_slots.fill({});
      slot = hash & (kSlots - 1);
    }
    Entry& entry = m_entries.emplace_back();
    entry.key_class = key_class;
    entry.size = static_cast<std::uint8_t>(key.size());
    std::memcpy(entry.text.data(), key.data(), key.size());
    m_slots[slot] = {tag, static_cast<std::uint32_t>(m_entries.size())};
    return key_class;
  }

 private:
  static constexpr std::size_t kKeptKeys = 256;
  static constexpr std::size_t kKeptKeyBytes = 64;
  static constexpr std::size_t kSlots = 2 * kKeptKeys;  // a power of two, at most half full

  // Whether the `n` bytes at `a` and at `b` are the same, read a word at a
  // time: the keys are short, and a call to memcmp would cost more.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (load64(a + i) != load64(b + i)) return false;
      }
      return load64(a + n - 8) == load64(b + n - 8);  // the last eight, overlapping
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  struct Slot {
    std::uint32_t tag = 0;    // the high half of the key's hash
    std::uint32_t entry = 0;  // the entry's position plus one; 0 marks a free slot
  };
  struct Entry {
    KeyClass key_class;
    std::uint8_t size = 0;
    std::array<char, kKeptKeyBytes> text;
  };

  std::array<Slot, kSlots> m_slots{};
  std::vector<Entry> m_entries;
};

KeyClass key_class(std::string_view key, std::uint64_t hash) {
  thread_local KeyClassCache cache;
  return cache.get(key, hash);
}

// An ordered attribute map that reads keys and values where they lie in the
// parsed request instead of copying them: setting an existing key keeps its
// position, as in `AttributeMap`. Each key comes with its hash and class,
// so that it is looked up once. The few keys made here are kept with it.
// Wide maps keep an index, so a record with thousands of attributes costs
// no more per attribute than a small one.
class AttributeView {
 public:
  struct Entry {
    std::string_view key;
    const json::Value* value;
    std::uint64_t hash;
    KeyClass key_class;
  };

  void set(std::string_view key, const json::Value* value) {
    const std::uint64_t hash = text_hash(key);
    if (const auto at = position(key, hash)) {
      entries_data()[*at].value = value;
      return;
    }
    append(key, hash, key_class(key, hash), value);
  }
  // As `set`, for a key whose hash and class the caller has.
  void set(std::string_view key, std::uint64_t hash, const KeyClass& known, const json::Value* value) {
    if (const auto at = position(key, hash)) {
      entries_data()[*at].value = value;
      return;
    }
    append(key, hash, known, value);
  }
  // As `set` into an empty map, for the members of one object, whose keys are unique.
  void set_all(const json::Object& object) {
    for (const auto& [k, v] : object) {
      const std::uint64_t hash = text_hash(k);
      append(k, hash, key_class(k, hash), &v);
    }
  }
  // As `set`, for a key made by the caller.
  void set_made(std::string key, const json::Value* value) { set(m_made.emplace_front(std::move(key)), value); }

  [[nodiscard]] std::span<const Entry> entries() const {
    return {m_wide.empty() ? m_narrow.data() : m_wide.data(), m_size};
  }

 private:
  // A record's usual attributes and those it inherits lie in the view
  // itself; more move to the heap, and then also get an index.
  static constexpr std::size_t kIndexedAbove = 32;

  Entry* entries_data() { return m_wide.empty() ? m_narrow.data() : m_wide.data(); }

  void append(std::string_view key, std::uint64_t hash, const KeyClass& known, const json::Value* value) {
    const Entry entry{key, value, hash, known};
    if (m_size < m_narrow.size()) {
      std::size_t slot = hash & (kSlots - 1);
      while (m_slots[slot] != 0) slot = (slot + 1) & (kSlots - 1);
      m_narrow[m_size++] = entry;
      m_slots[slot] = static_cast<std::uint8_t>(m_size);
      return;
    }
    if (m_wide.empty()) {
      m_wide.assign(m_narrow.begin(), m_narrow.end());
      for (std::size_t i = 0; i < m_wide.size(); ++i) m_index.emplace(m_wide[i].key, i);
    }
    m_wide.push_back(entry);
    m_index.emplace(key, m_size++);
  }

  [[nodiscard]] std::optional<std::size_t> position(std::string_view key, std::uint64_t hash) const {
    if (!m_index.empty()) {
      const auto it = m_index.find(key);
      return it == m_index.end() ? std::nullopt : std::optional(it->second);
    }
    for (std::size_t slot = hash & (kSlots - 1); m_slots[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
      const Entry& entry = m_narrow[m_slots[slot] - 1];
      if (entry.hash == hash && entry.key == key) return m_slots[slot] - 1;
    }
    return std::nullopt;
  }

  // The narrow entries by their hash: a power of two, at most half full.
  static constexpr std::size_t kSlots = 2 * kIndexedAbove;

  std::array<Entry, kIndexedAbove> m_narrow;
  std::array<std::uint8_t, kSlots> m_slots{};  // an entry's position plus one; 0 marks a free slot
  std::size_t m_size = 0;
  std::vector<Entry> m_wide;  // all entries, once there are more than `m_narrow` holds
  std::unordered_map<std::string_view, std::size_t> m_index;
  std::forward_list<std::string> m_made;  // nothing allocated while it is empty
};

// Sets in `map` the attributes of `object`, whose "attributes" member is
// `attributes`, as `flatten_telemetry_attributes` reads them, with its
// "_inherited" member replaced by `inherited` in place, or added last when
// it has none; without `inherited` the object as it is. This lets a record
// be read where it lies instead of copied to set that member. Setting them
// one by one into a map that already holds keys gives the order and values
// that merging a flattened copy would.
void flatten_into(AttributeView& map, const json::Object& object, const json::Value* attributes,
                  const json::Object* inherited) {
  if (attributes) {
    if (const json::Array* list = attributes->if_array()) {
      for (const auto& element : *list) {
        const json::Object* fields = element.if_object();
        if (!fields) continue;
        const json::Value* key = nullptr;
        const json::Value* inner = nullptr;
        if (fields->size() > kScannedMembers) {
          key = fields->find("key");
          inner = fields->find("value");
        } else {
          for (const auto& [k, v] : *fields) {
            if (k == "key") {
              key = &v;
            } else if (k == "value") {
              inner = &v;
            }
          }
        }
        if (!key || !key->is_string() || !inner) continue;
        if (const json::Value* scalar = otlp_scalar_in(*inner)) map.set(key->as_string(), scalar);
      }
    } else if (const json::Object* members = attributes->if_object()) {
      for (const auto& [k, v] : *members) {
        if (const json::Value* scalar = otlp_scalar_in(v)) map.set(k, scalar);
      }
    }
  }
  bool replaced = false;
  for (const auto& [k, v] : object) {
    // "_inherited" is neither structural nor sensitive, so it is never skipped.
    if (inherited && k == kInherited) {
      replaced = true;
      if (const json::Value* scalar = otlp_object_scalar(*inherited)) map.set(kInherited, scalar);
      continue;
    }
    const json::Value* scalar = otlp_scalar_in(v);
    if (!scalar) continue;
    const std::uint64_t hash = text_hash(k);
    const KeyClass known = key_class(k, hash);
    if (known.structural || known.sensitive) continue;
    map.set(k, hash, known, scalar);
  }
  if (inherited && !replaced) {
    if (const json::Value* scalar = otlp_object_scalar(*inherited)) map.set(kInherited, scalar);
  }
}

// For each alias list, what an event reads from `map`: the
// value of its first alias present exactly, else of the first key equal to
// one of its aliases ignoring ASCII case. One pass over the map answers
// every list.
std::array<const json::Value*, kAliasLists> match_alias_lists(const AttributeView& map) {
  std::array<const json::Value*, kAliasLists> exact{};
  std::array<std::size_t, kAliasLists> exact_at{};
  std::array<const json::Value*, kAliasLists> folded{};
  for (const auto& entry : map.entries()) {
    for (std::size_t u = 0; u < entry.key_class.alias_count; ++u) {
      const AliasUse& use = entry.key_class.aliases[u];
      // Keys are unique in the map, so an alias is present exactly at most once.
      if (use.exact && (!exact[use.list] || use.position < exact_at[use.list])) {
        exact[use.list] = entry.value;
        exact_at[use.list] = use.position;
      }
      if (!folded[use.list]) folded[use.list] = entry.value;
    }
  }
  std::array<const json::Value*, kAliasLists> out{};
  for (std::size_t l = 0; l < kAliasLists; ++l) out[l] = exact[l] ? exact[l] : folded[l];
  return out;
}

}  // namespace

std::optional<json::Value> otlp_scalar_value(const json::Value& value) {
  if (const json::Value* scalar = otlp_scalar_in(value)) return *scalar;
  return std::nullopt;
}

AttributeMap flatten_telemetry_attributes(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (!object) return AttributeMap();
  AttributeView view;
  flatten_into(view, *object, attributes_of(*object), nullptr);
  AttributeMap map;
  map.reserve(view.entries().size());
  for (const auto& entry : view.entries()) map.push_back(std::string(entry.key), *entry.value);
  return map;
}

std::optional<std::uint64_t> parse_token_count(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    if (auto whole = value->to_u64()) {
      return *whole <= kMaxTokenCount ? std::optional(*whole) : std::nullopt;
    }
    const std::string_view text = value->as_number().text;
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number too large for a double reads as out of range: not a count.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    const double truncated = std::trunc(d);
    if (!(truncated >= 0.0 && truncated <= static_cast<double>(kMaxTokenCount))) return std::nullopt;
    return static_cast<std::uint64_t>(truncated);
  }
  if (const auto s = value->if_string()) {
    std::string_view text = trim_usage_text(*s);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      // Only -9223372036854775808 fits the signed range without fitting as a magnitude.
      return std::nullopt;
    }
    if (negative) return magnitude == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (static_cast<std::uint64_t>(magnitude) > kMaxTokenCount) return std::nullopt;
    return static_cast<std::uint64_t>(magnitude);
  }
  return std::nullopt;
}

namespace {

// `safe_attribute_text` as a view of the value's own text or of `fallback`.
std::string_view safe_text_view(const json::Value* value, std::string_view fallback) {
  if (!value) return fallback;
  std::string_view text;
  if (const auto s = value->if_string()) {
    text = *s;
  } else if (const auto n = value->if_number()) {
    text = n->text;
  } else {
    return fallback;
  }
  const std::string_view trimmed_text = trim_usage_text(text);
  if (trimmed_text.empty() || trimmed_text.size() > 128 || matches_sensitive_pattern(trimmed_text)) return fallback;
  return trimmed_text;
}

json::Value safe_text_value(const json::Value* value, std::string_view fallback) {
  return json::Value(safe_text_view(value, fallback));
}

// The safe text, or null when there is none.
json::Value safe_text_or_null(const json::Value* value) {
  const std::string_view text = safe_text_view(value, "");
  return text.empty() ? json::Value(nullptr) : json::Value(text);
}

// The members of an event, in order.
enum EventMember : std::uint8_t {
  kSchemaVersionMember,
  kWorkspaceIdMember,
  kSourceClientMember,
  kProviderMember,
  kModelMember,
  kDeviceIdentityHashMember,
  kSessionIdMember,
  kTurnIdMember,
  kRequestIdMember,
  kMcpCallIdMember,
  kOccurredAtMember,
  kInputTokensMember,
  kOutputTokensMember,
  kCacheReadTokensMember,
  kCacheWriteTokensMember,
  kEstimatedCostMember,
  kSourceSchemaVersionMember,
  kAttributesMember,
  kEventMembers
};
constexpr std::array<std::string_view, kEventMembers> kEventMemberNames = {
    "schemaVersion",      "workspaceId",         "sourceClient", "provider",        "model",
    "deviceIdentityHash", "sessionId",           "turnId",       "requestId",       "mcpCallId",
    "occurredAt",         "inputTokens",         "outputTokens", "cacheReadTokens", "cacheWriteTokens",
    "estimatedCost",      "sourceSchemaVersion", "attributes"};

}  // namespace

std::string safe_attribute_text(const json::Value* value, std::string_view fallback) {
  return std::string(safe_text_view(value, fallback));
}

UsageEventBuilder::UsageEventBuilder(const json::Object& relay_config, std::string_view client,
                                     std::string_view fallback_time, bool named)
    : m_default_provider(provider_for(client)), m_fallback_time(fallback_time) {
  auto config_value = [&](std::string_view key) {
    const json::Value* v = relay_config.find(key);
    return v ? *v : json::Value(nullptr);
  };
  m_shape.reserve(kEventMembers + (named ? 1 : 0));
  // The members' names and the fixed texts are constants, which every event refers to instead of copying.
  for (const std::string_view name : kEventMemberNames) m_shape.push_back(json::Key::of_static(name), nullptr);
  json::Object::Member* members = m_shape.begin();
  members[kSchemaVersionMember].second = json::Value::of_static("agent_usage.v1");
  members[kWorkspaceIdMember].second = config_value("workspaceId");
  members[kSourceClientMember].second = client;
  members[kDeviceIdentityHashMember].second = config_value("deviceIdentityHash");
  members[kSourceSchemaVersionMember].second = json::Value::of_static(kRelaySchemaVersion);
  if (named) m_shape.push_back(json::Key::of_static("name"), json::Value::of_static("api_request"));
}

std::optional<json::Object> UsageEventBuilder::build(const json::Object& record, const json::Object* inherited) const {
  // The record's attributes are looked at where they lie: nothing of the
  // request is copied but what goes into the event.
  const RecordParts parts = parts_of(record);
  AttributeView attrs;
  if (inherited) {
    attrs.set_all(*inherited);
  } else if (parts.inherited && parts.inherited->is_object()) {
    attrs.set_all(parts.inherited->as_object());
  }
  flatten_into(attrs, record, parts.attributes, inherited);
  if (parts.event && parts.event->is_object()) {
    const json::Object& event = parts.event->as_object();
    flatten_into(attrs, event, attributes_of(event), nullptr);
  }
  if (parts.usage && parts.usage->is_object()) {
    for (const auto& [k, v] : parts.usage->as_object()) {
      if (!key_class(k, text_hash(k)).sensitive) attrs.set_made("usage." + std::string(k), &v);
    }
  }
  const std::array<const json::Value*, kAliasLists> found = match_alias_lists(attrs);

  const auto input = parse_token_count(found[kInput]);
  if (!input) return std::nullopt;
  const auto output = parse_token_count(found[kOutput]);
  if (!output) return std::nullopt;

  json::Object attributes;
  attributes.reserve(8);
  for (const auto& entry : attrs.entries()) {
    if (!entry.key_class.forwarded) continue;
    const json::Value* scalar = otlp_scalar_in(*entry.value);
    if (!scalar) continue;
    if (const auto s = scalar->if_string()) {
      if (s->size() > 128 || matches_sensitive_pattern(*s)) continue;
    } else if (const auto n = scalar->if_number()) {
      if (n->text.size() > 128) continue;
    }
    // Keys are unique in the view.
    attributes.push_back(entry.key, *scalar);
  }
  // Neither key is allowlisted, so neither is there yet.
  attributes.push_back(json::Key::of_static("relay_source"), json::Value::of_static("local_relay"));
  attributes.push_back(json::Key::of_static("relay_event_name"), safe_text_value(found[kEventName], "api_request"));

  // A text that cannot be a timestamp falls back whether it is safe or not.
  std::string_view occurred = m_fallback_time;
  if (const json::Value* value = found[kOccurred]) {
    const std::optional<std::string_view> text = value->is_number() ? value->as_number().text : value->if_string();
    if (text && may_be_usage_timestamp(trim_usage_text(*text))) {
      const std::string_view safe = safe_text_view(value, "");
      if (is_usage_timestamp(safe)) occurred = safe;
    }
  }

  json::Object event(m_shape);
  json::Object::Member* members = event.begin();
  members[kProviderMember].second = safe_text_value(found[kProvider], m_default_provider);
  members[kModelMember].second = safe_text_value(found[kModel], "unknown");
  members[kSessionIdMember].second = safe_text_or_null(found[kSession]);
  members[kTurnIdMember].second = safe_text_or_null(found[kTurn]);
  members[kRequestIdMember].second = safe_text_or_null(found[kRequest]);
  members[kMcpCallIdMember].second = safe_text_or_null(found[kMcpCall]);
  members[kOccurredAtMember].second = occurred;
  members[kInputTokensMember].second = static_cast<unsigned long long>(*input);
  members[kOutputTokensMember].second = static_cast<unsigned long long>(*output);
  members[kCacheReadTokensMember].second = count_or_null(found[kCacheRead]);
  members[kCacheWriteTokensMember].second = count_or_null(found[kCacheWrite]);
  members[kAttributesMember].second = std::move(attributes);
  return event;
}

std::optional<json::Object> build_usage_event(const json::Value& record, const json::Object& relay_config,
                                              std::string_view client, std::string_view fallback_time) {
  const json::Object* object = record.if_object();
  if (!object) return std::nullopt;
  return UsageEventBuilder(relay_config, client, fallback_time).build(*object, nullptr);
}

std::optional<json::Object> build_usage_event(const json::Object& record, const json::Object* inherited,
                                              const json::Object& relay_config, std::string_view client,
                                              std::string_view fallback_time) {
  return UsageEventBuilder(relay_config, client, fallback_time).build(record, inherited);
}

}  // namespace qm
