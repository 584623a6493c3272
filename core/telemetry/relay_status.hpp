// The health picture of the local telemetry relay, read from its files and a
// liveness probe of the relay process without changing anything, and its
// text and one-line JSON renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.hpp"

namespace qm {

// The 20-key status object for the configuration at `config_path`; never
// fails. `now` (UTC seconds) decides expiry; the clock when absent.
[[nodiscard]] json::Object telemetry_relay_status(const std::string& config_path,
                                                  std::optional<std::int64_t> now = std::nullopt);

// The human-readable block of `telemetry status`, ending in a line feed.
[[nodiscard]] std::string print_telemetry_status(const json::Value& status);

// One line of canonical JSON for reading: keys sorted by bytes, ", " and ": "
// separators, no final line feed.
[[nodiscard]] std::string render_canonical_json(const json::Value& value);

}  // namespace qm
