// Turns one request body that a coding tool sent to the local telemetry relay
// (OTLP JSON logs, traces or metrics, or plain usage objects) into the upload
// body of usage events. Nothing else of the body reaches the service.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

// What the walk of one body left out: the records past the hundredth element
// of an array or past the hundred records one body yields, which are never
// looked at. Records that were looked at but carry no usage are not counted:
// they are not usage data.
struct RelayUsageWalk {
  std::size_t left_out = 0;
};

// The upload body ({"events": [...]}, or for claude {"source": ..., "events":
// [...]} with each event named "api_request"), or one of the fixed failure
// messages. `fallback_time` is the current UTC time as 2025-06-01T12:00:00Z.
// With `walk`, what was left out is counted there.
[[nodiscard]] std::expected<json::Object, std::string> extract_relay_usage_events(const json::Value& payload,
                                                                                  const json::Value& relay_config,
                                                                                  std::string_view client,
                                                                                  std::string_view fallback_time,
                                                                                  RelayUsageWalk* walk = nullptr);

}  // namespace qm
