// The usage event that the telemetry relay forwards to the service, and the
// value rules it is built with: OTLP scalars, attribute flattening, alias
// lookup, token counts and safe text, guarded by the sensitive pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/telemetry/usage_text.hpp"

namespace qm {

// An ordered attribute map: setting an existing key keeps its position.
using AttributeMap = json::Object;

// A boolean, number or string as it is, or the first scalar under the OTLP
// AnyValue keys of an object; nothing otherwise.
[[nodiscard]] std::optional<json::Value> otlp_scalar_value(const json::Value& value);

// The attributes of one resource, scope, record or event object: its
// "attributes" (list or object form), then its own scalar members that are
// neither structural nor sensitive.
[[nodiscard]] AttributeMap flatten_telemetry_attributes(const json::Value& value);

// A token count from 0 to 2,000,000,000, from a number (fractions truncated)
// or an integer string; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_token_count(const json::Value* value);

// The trimmed text of a string or number when it is 1 to 128 bytes and not
// sensitive; `fallback` otherwise.
[[nodiscard]] std::string safe_attribute_text(const json::Value* value, std::string_view fallback);

// The usage event of one record, or nothing when it has no valid input or
// output count. `relay_config` supplies workspaceId and deviceIdentityHash.
[[nodiscard]] std::optional<json::Object> build_usage_event(const json::Value& record, const json::Object& relay_config,
                                                            std::string_view client, std::string_view fallback_time);

// The same for `record` with its "_inherited" member taken to be
// `inherited` when that is given, so that a walk need not copy the record.
[[nodiscard]] std::optional<json::Object> build_usage_event(const json::Object& record, const json::Object* inherited,
                                                            const json::Object& relay_config, std::string_view client,
                                                            std::string_view fallback_time);

// Builds the usage events of one request as `build_usage_event` does, with
// what its events share (the configuration's members, the client, the
// fallback time) prepared once. `client` and `fallback_time` must outlive it.
// With `named`, each event ends with "name": "api_request".
class UsageEventBuilder {
 public:
  UsageEventBuilder(const json::Object& relay_config, std::string_view client, std::string_view fallback_time,
                    bool named = false);

  // The event of `record`, whose "_inherited" member is taken to be
  // `inherited` when that is given; nothing without valid counts.
  [[nodiscard]] std::optional<json::Object> build(const json::Object& record, const json::Object* inherited) const;

 private:
  json::Object m_shape;  // every member in event order, with the shared values set
  std::string_view m_default_provider;
  std::string_view m_fallback_time;
};

}  // namespace qm
