// Usage events of the telemetry relay.
#include "core/telemetry/usage_event.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <forward_list>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/regex.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

constexpr const char* kRegexFailure = "constant telemetry regex";

// The words of the sensitive pattern; ".?" stands for one optional character.
constexpr std::array<std::string_view, 21> kSensitiveWords = {
    "prompt",        "assistant",         "tool.?result",  "tool.?arguments", "tool.?input",
    "file.?content", "document.?content", "authorization", "cookie",          "bearer",
    "secret",        "api.?key",          "access.?token", "refresh.?token",  "message",
    "body",          "transcript",        "screen",        "terminal",        "reasoning",
    "completion"};

std::string sensitive_source() {
  std::string out = "(?:";
  for (std::size_t i = 0; i < kSensitiveWords.size(); ++i) {
    if (i > 0) out += '|';
    out += kSensitiveWords[i];
  }
  return out + ")";
}
const std::string kSensitiveSource = sensitive_source();
const FixedRegex kSensitive(kSensitiveSource.c_str(), Regex::kCaseless, kRegexFailure);

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the pattern may match `text`: false only for an ASCII text in
// which no word's fixed start (the letters before any optional character)
// appears in any case, which the pattern can then not match. Everything
// else is left to the engine.
bool may_be_sensitive(std::string_view text) {
  // The words' fixed starts by their first letter; the rest of each start.
  static const std::array<std::vector<std::string_view>, 128> by_first = [] {
    std::array<std::vector<std::string_view>, 128> out;
    for (const std::string_view word : kSensitiveWords) {
      const std::string_view start = word.substr(0, word.find('.'));
      out[static_cast<unsigned char>(start.front())].push_back(start.substr(1));
    }
    return out;
  }();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const std::string_view rest : by_first[static_cast<unsigned char>(lower_ascii(text[i]))]) {
      if (rest.size() >= text.size() - i) continue;
      std::size_t k = 0;
      while (k < rest.size() && lower_ascii(text[i + 1 + k]) == rest[k]) ++k;
      if (k == rest.size()) return true;
    }
  }
  return false;
}

const FixedRegex kTimestamp(R"(^\d{4}-\d{2}-\d{2}T[^\s]{1,32}Z$)", Regex::kDollarEndOnly, kRegexFailure);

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

}  // namespace

bool matches_sensitive_pattern(std::string_view text) {
  if (!may_be_sensitive(text)) return false;
  // A text the engine cannot decide on is treated as sensitive: nothing
  // uncertain leaves the machine.
  return kSensitive.get().matches(text).value_or(true);
}

std::optional<json::Value> otlp_scalar_value(const json::Value& value) {
  switch (value.type()) {
    case json::Type::boolean:
    case json::Type::number:
    case json::Type::string:
      return value;
    case json::Type::object:
      for (auto key : kScalarKeys) {
        const json::Value* inner = value.find(key);
        if (inner && (inner->is_bool() || inner->is_number() || inner->is_string())) return *inner;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// The scalar of an OTLP AnyValue object, where it lies.
const json::Value* otlp_object_scalar(const json::Object& object) {
  for (auto key : kScalarKeys) {
    const json::Value* inner = object.find(key);
    if (inner && (inner->is_bool() || inner->is_number() || inner->is_string())) return inner;
  }
  return nullptr;
}

// As `otlp_scalar_value`, where the scalar lies.
const json::Value* otlp_scalar_in(const json::Value& value) {
  switch (value.type()) {
    case json::Type::boolean:
    case json::Type::number:
    case json::Type::string:
      return &value;
    case json::Type::object:
      return otlp_object_scalar(value.as_object());
    default:
      return nullptr;
  }
}

// Hashes a key given as a string or a view alike, so that a lookup makes no copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Whether a member key is sensitive, remembered per thread: the records of
// one export, and of the next, carry the same few keys, and the pattern is
// the costly part of reading them. Only short keys are kept, and the memory
// is bounded.
bool sensitive_key(std::string_view key) {
  constexpr std::size_t kKeptKeys = 256;
  thread_local std::unordered_map<std::string, bool, KeyHash, std::equal_to<>> known;
  if (key.size() > 64) return matches_sensitive_pattern(key);
  if (const auto it = known.find(key); it != known.end()) return it->second;
  const bool sensitive = matches_sensitive_pattern(key);
  if (known.size() >= kKeptKeys) known.clear();
  known.emplace(std::string(key), sensitive);
  return sensitive;
}

// Whether `key` is allowlisted and not itself sensitive; the allowlist's own
// keys are matched against the pattern once.
bool allowlisted_and_safe(std::string_view key) {
  static const std::unordered_map<std::string_view, bool> safe = [] {
    std::unordered_map<std::string_view, bool> out;
    for (const std::string_view k : kAllowlist) out.emplace(k, !matches_sensitive_pattern(k));
    return out;
  }();
  const auto it = safe.find(key);
  return it != safe.end() && it->second;
}

// An ordered attribute map that reads keys and values where they lie in the
// parsed request instead of copying them: setting an existing key keeps its
// position, as in `AttributeMap`. The few keys made here are kept with it.
// Wide maps keep an index, so a record with thousands of attributes costs
// no more per attribute than a small one.
class AttributeView {
 public:
  struct Entry {
    std::string_view key;
    const json::Value* value;
  };

  // Room for a record's usual attributes and those it inherits, in one allocation.
  AttributeView() { m_entries.reserve(24); }

  void set(std::string_view key, const json::Value* value) {
    if (const auto at = position(key)) {
      m_entries[*at].value = value;
      return;
    }
    m_entries.push_back({key, value});
    if (!m_index.empty()) {
      m_index.emplace(key, m_entries.size() - 1);
    } else if (m_entries.size() > kIndexedAbove) {
      for (std::size_t i = 0; i < m_entries.size(); ++i) m_index.emplace(m_entries[i].key, i);
    }
  }
  // As `set`, for a key made by the caller.
  void set_made(std::string key, const json::Value* value) { set(m_made.emplace_front(std::move(key)), value); }

  [[nodiscard]] const json::Value* find(std::string_view key) const {
    const auto at = position(key);
    return at ? m_entries[*at].value : nullptr;
  }
  [[nodiscard]] const std::vector<Entry>& entries() const { return m_entries; }

 private:
  static constexpr std::size_t kIndexedAbove = 32;

  [[nodiscard]] std::optional<std::size_t> position(std::string_view key) const {
    if (!m_index.empty()) {
      const auto it = m_index.find(key);
      return it == m_index.end() ? std::nullopt : std::optional(it->second);
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      if (m_entries[i].key == key) return i;
    }
    return std::nullopt;
  }

  std::vector<Entry> m_entries;
  std::unordered_map<std::string_view, std::size_t> m_index;
  std::forward_list<std::string> m_made;  // nothing allocated while it is empty
};

// Sets in `map` the attributes of `object` as `flatten_telemetry_attributes`
// reads them, with its "_inherited" member replaced by `inherited` in place,
// or added last when it has none; without `inherited` the object as it is.
// This lets a record be read where it lies instead of copied to set that
// member. Setting them one by one into a map that already holds keys gives
// the order and values that merging a flattened copy would.
void flatten_into(AttributeView& map, const json::Object& object, const json::Object* inherited) {
  if (const json::Value* attributes = object.find("attributes")) {
    if (const json::Array* list = attributes->if_array()) {
      for (const auto& element : *list) {
        const json::Value* key = element.find("key");
        const json::Value* inner = element.find("value");
        if (!key || !key->is_string() || !inner) continue;
        if (const json::Value* scalar = otlp_scalar_in(*inner)) map.set(key->as_string(), scalar);
      }
    } else if (const json::Object* members = attributes->if_object()) {
      for (const auto& [k, v] : *members) {
        if (const json::Value* scalar = otlp_scalar_in(v)) map.set(k, scalar);
      }
    }
  }
  constexpr std::string_view kInherited = "_inherited";
  bool replaced = false;
  for (const auto& [k, v] : object) {
    if (contains(kStructuralKeys, k) || sensitive_key(k)) continue;
    if (inherited && k == kInherited) {
      replaced = true;
      if (const json::Value* scalar = otlp_object_scalar(*inherited)) map.set(kInherited, scalar);
      continue;
    }
    if (const json::Value* scalar = otlp_scalar_in(v)) map.set(k, scalar);
  }
  if (inherited && !replaced) {
    if (const json::Value* scalar = otlp_object_scalar(*inherited)) map.set(kInherited, scalar);
  }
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

// Every alias by its lowercase text: the lists and positions it stands in.
class AliasIndex {
 public:
  struct Use {
    AliasList list;
    std::size_t position;
  };
  static constexpr std::size_t kLongest = 64;

  AliasIndex() {
    for (std::size_t l = 0; l < kAliasLists; ++l) {
      for (std::size_t p = 0; p < kAliasListsInOrder[l].size(); ++p) {
        const std::string_view alias = kAliasListsInOrder[l][p];
        std::string lower(alias);
        for (char& c : lower) c = lower_ascii(c);
        m_lengths[alias.size()] = true;
        m_uses[std::move(lower)].push_back({static_cast<AliasList>(l), p});
      }
    }
  }
  // The uses of `key` ignoring ASCII case; null when it is no alias.
  [[nodiscard]] const std::vector<Use>* find(std::string_view key) const {
    if (key.size() >= m_lengths.size() || !m_lengths[key.size()]) return nullptr;
    std::array<char, kLongest> lower{};
    for (std::size_t i = 0; i < key.size(); ++i) lower[i] = lower_ascii(key[i]);
    const auto it = m_uses.find(std::string_view(lower.data(), key.size()));
    return it == m_uses.end() ? nullptr : &it->second;
  }

 private:
  std::array<bool, kLongest> m_lengths{};
  std::unordered_map<std::string, std::vector<Use>, KeyHash, std::equal_to<>> m_uses;
};

// For each alias list, what an event reads from `map`: the
// value of its first alias present exactly, else of the first key equal to
// one of its aliases ignoring ASCII case. One pass over the map answers
// every list.
std::array<const json::Value*, kAliasLists> match_alias_lists(const AttributeView& map) {
  static const AliasIndex index;
  std::array<const json::Value*, kAliasLists> exact{};
  std::array<std::size_t, kAliasLists> exact_at{};
  std::array<const json::Value*, kAliasLists> folded{};
  for (const auto& entry : map.entries()) {
    const std::vector<AliasIndex::Use>* uses = index.find(entry.key);
    if (!uses) continue;
    for (const AliasIndex::Use& use : *uses) {
      // Keys are unique in the map, so an alias is present exactly at most once.
      if (entry.key == kAliasListsInOrder[use.list][use.position] &&
          (!exact[use.list] || use.position < exact_at[use.list])) {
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

AttributeMap flatten_telemetry_attributes(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (!object) return AttributeMap();
  AttributeView view;
  flatten_into(view, *object, nullptr);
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
    std::string_view text = trim_unicode_whitespace(*s);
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
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.size() > 128 || matches_sensitive_pattern(trimmed)) return fallback;
  return trimmed;
}

json::Value safe_text_value(const json::Value* value, std::string_view fallback) {
  return json::Value(safe_text_view(value, fallback));
}

// The safe text, or null when there is none.
json::Value safe_text_or_null(const json::Value* value) {
  const std::string_view text = safe_text_view(value, "");
  return text.empty() ? json::Value(nullptr) : json::Value(text);
}

}  // namespace

std::string safe_attribute_text(const json::Value* value, std::string_view fallback) {
  return std::string(safe_text_view(value, fallback));
}

std::optional<json::Object> build_usage_event(const json::Value& record, const json::Object& relay_config,
                                              std::string_view client, std::string_view fallback_time) {
  const json::Object* object = record.if_object();
  if (!object) return std::nullopt;
  return build_usage_event(*object, nullptr, relay_config, client, fallback_time);
}

std::optional<json::Object> build_usage_event(const json::Object& record, const json::Object* inherited,
                                              const json::Object& relay_config, std::string_view client,
                                              std::string_view fallback_time) {
  // The record's attributes are looked at where they lie: nothing of the
  // request is copied but what goes into the event.
  AttributeView attrs;
  if (inherited) {
    for (const auto& [k, v] : *inherited) attrs.set(k, &v);
  } else if (const json::Value* own = record.find("_inherited"); own && own->is_object()) {
    for (const auto& [k, v] : own->as_object()) attrs.set(k, &v);
  }
  flatten_into(attrs, record, inherited);
  if (const json::Value* event = record.find("event"); event && event->is_object()) {
    flatten_into(attrs, event->as_object(), nullptr);
  }
  if (const json::Value* usage = record.find("usage"); usage && usage->is_object()) {
    for (const auto& [k, v] : usage->as_object()) {
      if (!matches_sensitive_pattern(k)) attrs.set_made("usage." + std::string(k), &v);
    }
  }
  const std::array<const json::Value*, kAliasLists> found = match_alias_lists(attrs);

  const auto input = parse_token_count(found[kInput]);
  if (!input) return std::nullopt;
  const auto output = parse_token_count(found[kOutput]);
  if (!output) return std::nullopt;

  json::Object attributes;
  attributes.reserve(8);
  for (const auto& [k, v] : attrs.entries()) {
    if (!allowlisted_and_safe(k) || !is_attribute_key(k)) continue;
    const json::Value* scalar = otlp_scalar_in(*v);
    if (!scalar) continue;
    if (const auto s = scalar->if_string()) {
      if (s->size() > 128 || matches_sensitive_pattern(*s)) continue;
    } else if (const auto n = scalar->if_number()) {
      if (n->text.size() > 128) continue;
    }
    // Keys are unique in the view.
    attributes.push_back(k, *scalar);
  }
  attributes.set("relay_source", "local_relay");
  attributes.set("relay_event_name", safe_text_value(found[kEventName], "api_request"));

  std::string_view occurred = safe_text_view(found[kOccurred], "");
  // Timestamps that the engine cannot decide on are not trusted either.
  if (!kTimestamp.get().matches(occurred).value_or(false)) occurred = fallback_time;

  auto config_value = [&](std::string_view key) {
    const json::Value* v = relay_config.find(key);
    return v ? *v : json::Value(nullptr);
  };

  json::Object event;
  // The event's members, and the name the relay may add for some clients.
  event.reserve(20);
  event.push_back("schemaVersion", "agent_usage.v1");
  event.push_back("workspaceId", config_value("workspaceId"));
  event.push_back("sourceClient", client);
  event.push_back("provider", safe_text_value(found[kProvider], provider_for(client)));
  event.push_back("model", safe_text_value(found[kModel], "unknown"));
  event.push_back("deviceIdentityHash", config_value("deviceIdentityHash"));
  event.push_back("sessionId", safe_text_or_null(found[kSession]));
  event.push_back("turnId", safe_text_or_null(found[kTurn]));
  event.push_back("requestId", safe_text_or_null(found[kRequest]));
  event.push_back("mcpCallId", safe_text_or_null(found[kMcpCall]));
  event.push_back("occurredAt", occurred);
  event.push_back("inputTokens", static_cast<unsigned long long>(*input));
  event.push_back("outputTokens", static_cast<unsigned long long>(*output));
  event.push_back("cacheReadTokens", count_or_null(found[kCacheRead]));
  event.push_back("cacheWriteTokens", count_or_null(found[kCacheWrite]));
  event.push_back("estimatedCost", nullptr);
  event.push_back("sourceSchemaVersion", kRelaySchemaVersion);
  event.push_back("attributes", std::move(attributes));
  return event;
}

}  // namespace qm
