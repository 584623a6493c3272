// The needs-you inbox: the active workspace's feed fetched within one fixed
// budget, with a per-workspace conditional-request cache (ETag and body) and
// a substitute object when there is no feed (not connected, unresolved
// workspace, offline), always finished with the workspace label, the cache
// outcome and the phase timings. The tray's attention feed reads this object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

using InboxClock = std::chrono::steady_clock;

// How long each phase took; a phase that did not run stays zero.
struct InboxTimings {
  InboxClock::duration auth{};
  InboxClock::duration workspace_info{};
  InboxClock::duration needs_you_request{};
};

// The command's time limits.
struct InboxBudget {
  std::chrono::milliseconds total{5000};
  // The first feed attempt while a cached feed exists.
  std::chrono::milliseconds cached_first_attempt{1000};
};

// The `connection_state` of a credential that could not be resolved.
[[nodiscard]] std::string_view inbox_connection_state(CredentialState kind);

// "needs-you.cache" in the per-workspace state directory of the active environment.
[[nodiscard]] std::string needs_you_cache_path();

// A valid cache file: the ETag line and the body after it.
struct NeedsYouCache {
  std::string etag;
  std::string body;
};

// The cache at `path`, when the file reads as UTF-8 text of a non-empty
// first line, a line feed and at least one more byte.
[[nodiscard]] std::optional<NeedsYouCache> read_needs_you_cache(const std::string& path);

// The finished not-connected object: schema 2, `not_connected`, the state,
// `workspace_id`, empty items and digests, and `environment_profile` when known.
[[nodiscard]] CommandOutput not_connected_inbox_json(std::string_view workspace_id, std::string_view connection_state,
                                                     const std::optional<std::string>& environment_profile,
                                                     const InboxTimings& timings, InboxClock::time_point start);

// Sets `workspaceLabel`, `cache` and `timings` on the object `value` (in
// place when present) and prints it; a value that is not an object fails.
[[nodiscard]] CommandOutput finish_inbox_json(json::Value value, std::string_view cache, const InboxTimings& timings,
                                              InboxClock::time_point start);

// The inbox object of the active workspace (exit 0), or an error line (exit 1).
[[nodiscard]] CommandOutput cmd_inbox(bool refresh_forbidden);

// `cmd_inbox` within `budget`.
[[nodiscard]] CommandOutput cmd_inbox_within(bool refresh_forbidden, const InboxBudget& budget);

}  // namespace qm::cli
