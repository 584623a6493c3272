// Usage events of the telemetry relay.
#include "core/telemetry/usage_event.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/regex.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

constexpr const char* kRegexFailure = "constant telemetry regex";

const FixedRegex kSensitive(
    "(?:prompt|assistant|tool.?result|tool.?arguments|tool.?input|file.?content|document.?content|authorization|"
    "cookie|bearer|secret|api.?key|access.?token|refresh.?token|message|body|transcript|screen|terminal|reasoning|"
    "completion)",
    Regex::kCaseless, kRegexFailure);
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

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view provider_for(std::string_view client) {
  if (client == "claude") return "anthropic";
  if (client == "codex") return "openai";
  if (client == "grok") return "xai";
  return "unknown";
}

json::Value text_or_null(std::string text) {
  if (text.empty()) return json::Value(nullptr);
  return json::Value(std::move(text));
}

json::Value count_or_null(const json::Value* value) {
  const auto count = parse_token_count(value);
  return count ? json::Value(static_cast<unsigned long long>(*count)) : json::Value(nullptr);
}

}  // namespace

bool matches_sensitive_pattern(std::string_view text) {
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

// Whether a member key is sensitive, remembered per thread: the records of
// one export, and of the next, carry the same few keys, and the pattern is
// the costly part of reading them. Only short keys are kept, and the memory
// is bounded.
bool sensitive_key(std::string_view key) {
  constexpr std::size_t kKeptKeys = 256;
  thread_local std::unordered_map<std::string, bool> known;
  if (key.size() > 64) return matches_sensitive_pattern(key);
  if (const auto it = known.find(std::string(key)); it != known.end()) return it->second;
  const bool sensitive = matches_sensitive_pattern(key);
  if (known.size() >= kKeptKeys) known.clear();
  known.emplace(std::string(key), sensitive);
  return sensitive;
}

// Whether `key` is allowlisted and not itself sensitive; the allowlist's own
// keys are matched against the pattern once.
bool allowlisted_and_safe(std::string_view key) {
  static const std::array<bool, kAllowlist.size()> safe = [] {
    std::array<bool, kAllowlist.size()> out{};
    for (std::size_t i = 0; i < kAllowlist.size(); ++i) out[i] = !matches_sensitive_pattern(kAllowlist[i]);
    return out;
  }();
  for (std::size_t i = 0; i < kAllowlist.size(); ++i) {
    if (kAllowlist[i] == key) return safe[i];
  }
  return false;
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
  void set_made(std::string key, const json::Value* value) { set(m_made.emplace_back(std::move(key)), value); }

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
  std::deque<std::string> m_made;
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

const json::Value* first_matching(const AttributeView& map, std::span<const std::string_view> aliases) {
  for (auto alias : aliases) {
    if (const json::Value* v = map.find(alias)) return v;
  }
  for (const auto& entry : map.entries()) {
    for (auto alias : aliases) {
      if (ascii_iequal(entry.key, alias)) return entry.value;
    }
  }
  return nullptr;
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

const json::Value* first_matching_attribute(const AttributeMap& map, std::span<const std::string_view> aliases) {
  for (auto alias : aliases) {
    if (const json::Value* v = map.find(alias)) return v;
  }
  for (const auto& [k, v] : map) {
    for (auto alias : aliases) {
      if (ascii_iequal(k, alias)) return &v;
    }
  }
  return nullptr;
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

std::string safe_attribute_text(const json::Value* value, std::string_view fallback) {
  std::string text;
  if (!value) return std::string(fallback);
  if (const auto s = value->if_string()) {
    text = *s;
  } else if (const auto n = value->if_number()) {
    text = n->text;
  } else {
    return std::string(fallback);
  }
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.size() > 128 || matches_sensitive_pattern(trimmed)) return std::string(fallback);
  return std::string(trimmed);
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
  const auto first_matching_attribute = [&attrs](std::span<const std::string_view> aliases) {
    return first_matching(attrs, aliases);
  };

  const auto input = parse_token_count(first_matching_attribute(kInputAliases));
  if (!input) return std::nullopt;
  const auto output = parse_token_count(first_matching_attribute(kOutputAliases));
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
    attributes.push_back(std::string(k), *scalar);
  }
  attributes.set("relay_source", "local_relay");
  attributes.set("relay_event_name", safe_attribute_text(first_matching_attribute(kEventNameAliases), "api_request"));

  std::string occurred = safe_attribute_text(first_matching_attribute(kOccurredAliases), "");
  // Timestamps that the engine cannot decide on are not trusted either.
  if (!kTimestamp.get().matches(occurred).value_or(false)) occurred = std::string(fallback_time);

  auto config_value = [&](std::string_view key) {
    const json::Value* v = relay_config.find(key);
    return v ? *v : json::Value(nullptr);
  };

  json::Object event;
  // The event's members, and the name the relay may add for some clients.
  event.reserve(20);
  event.push_back("schemaVersion", "agent_usage.v1");
  event.push_back("workspaceId", config_value("workspaceId"));
  event.push_back("sourceClient", std::string(client));
  event.push_back("provider", safe_attribute_text(first_matching_attribute(kProviderAliases), provider_for(client)));
  event.push_back("model", safe_attribute_text(first_matching_attribute(kModelAliases), "unknown"));
  event.push_back("deviceIdentityHash", config_value("deviceIdentityHash"));
  event.push_back("sessionId", text_or_null(safe_attribute_text(first_matching_attribute(kSessionAliases), "")));
  event.push_back("turnId", text_or_null(safe_attribute_text(first_matching_attribute(kTurnAliases), "")));
  event.push_back("requestId", text_or_null(safe_attribute_text(first_matching_attribute(kRequestAliases), "")));
  event.push_back("mcpCallId", text_or_null(safe_attribute_text(first_matching_attribute(kMcpCallAliases), "")));
  event.push_back("occurredAt", std::move(occurred));
  event.push_back("inputTokens", static_cast<unsigned long long>(*input));
  event.push_back("outputTokens", static_cast<unsigned long long>(*output));
  event.push_back("cacheReadTokens", count_or_null(first_matching_attribute(kCacheReadAliases)));
  event.push_back("cacheWriteTokens", count_or_null(first_matching_attribute(kCacheWriteAliases)));
  event.push_back("estimatedCost", nullptr);
  event.push_back("sourceSchemaVersion", std::string(kRelaySchemaVersion));
  event.push_back("attributes", std::move(attributes));
  return event;
}

}  // namespace qm
