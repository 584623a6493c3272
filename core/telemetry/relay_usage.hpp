// Turns one request body that a coding tool sent to the local telemetry relay
// (OTLP JSON logs, traces or metrics, or plain usage objects) into the upload
// body of usage events. Nothing else of the body reaches the service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

// The upload body ({"events": [...]}, or for claude {"source": ..., "events":
// [...]} with each event named "api_request"), or one of the fixed failure
// messages. `fallback_time` is the current UTC time as 2025-06-01T12:00:00Z.
[[nodiscard]] std::expected<json::Object, std::string> extract_relay_usage_events(const json::Value& payload,
                                                                                  const json::Value& relay_config,
                                                                                  std::string_view client,
                                                                                  std::string_view fallback_time);

}  // namespace qm
