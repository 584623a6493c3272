// `agent wake report`, which tells the service how far a local wake got, and
// `agent wake get|set`, which read and change the local wake policy store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace qm::cli {

// The options of `agent wake get|set`.
struct WakeLimitOptions {
  std::string workspace;
  std::optional<std::string> room;
  bool json = false;
  std::optional<std::uint32_t> max_auto_wakes;
  std::optional<std::uint64_t> window_seconds;
  std::optional<std::uint32_t> max_consecutive_auto;
  std::optional<std::uint64_t> timeout_seconds;
};

// The policy options of `words`; limit options only when `allow_limits`.
// Nothing when the words are not acceptable.
[[nodiscard]] std::optional<WakeLimitOptions> parse_wake_limit_options(const std::vector<std::string_view>& words,
                                                                       bool allow_limits);

// `agent wake report` with the words after it.
[[nodiscard]] CommandOutput cmd_agent_wake_report(const std::vector<std::string_view>& words, bool refresh_forbidden);

// `agent wake get|set` with the words starting at "get" or "set", on the
// store in `state_dir`.
[[nodiscard]] CommandOutput cmd_agent_wake_policy(const std::vector<std::string_view>& words,
                                                  const std::string& state_dir);

}  // namespace qm::cli
