// The window's wake commands: the drafted replies waiting for approval
// (listed, approved, opened), the automatic-forwarding switch and the two
// automatic-wake limits of the store-wide wake policy, and the runtime and
// wake-audit snapshot of the settings screen.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/wake/wake_state.hpp"

namespace qm::tray::wake {

// One pending approval key as the Inbox lists it: the fields of its oldest
// held wake and the number of wakes held under the key.
struct WakeApproval {
  std::string workspace_id;
  std::string room_id;
  std::string room_title;
  std::string event_type;
  std::string target_runtime;
  std::uint64_t observed_at_ms = 0;  // saturating
  bool ambient = false;
  std::uint64_t queued_events = 0;
  friend bool operator==(const WakeApproval&, const WakeApproval&) = default;
};

// The approvals in key order, entries with no held wake left out.
[[nodiscard]] std::vector<WakeApproval> collect_wake_approvals(const WakeRuntimeContext& context);
[[nodiscard]] json::Value wake_approvals_json(const std::vector<WakeApproval>& approvals);

// Delivers the wakes held under `key` at once, oldest first, with the trigger
// `user_action` (neither the ask policy nor the limits apply; a wake whose
// policy turned off is skipped). Running launches are settled first and the
// ledger written after, all under the activation lock. True when at least
// one wake reached delivery; false without a state directory (nothing done).
[[nodiscard]] bool approve_wake(const WakeRuntimeContext& context, const WakeLaunchKey& key);

// The two counts of `wake-policy.json`'s store defaults (15 and 10 without).
struct WakeLimitSettings {
  std::uint32_t max_auto_wakes = 15;
  std::uint32_t max_consecutive_auto = 10;
  friend bool operator==(const WakeLimitSettings&, const WakeLimitSettings&) = default;
};
[[nodiscard]] json::Value wake_limit_settings_json(const WakeLimitSettings& settings);

// Reads the store defaults below `state_dir`; a damaged store reads as the built-in values.
[[nodiscard]] WakeLimitSettings read_wake_limit_settings(const std::string& state_dir);
// Stores the counts (capped at 100 and 20) as the store defaults, keeping the
// window and child time-out (held in bounds) or giving them 3600 and 900.
// A store that exists but does not load is refused and left as it is.
[[nodiscard]] std::expected<WakeLimitSettings, std::string> set_wake_limit_settings(const std::string& state_dir,
                                                                                    std::uint32_t max_auto_wakes,
                                                                                    std::uint32_t max_consecutive);
// Whether the store default policy is "auto" (or absent).
[[nodiscard]] bool read_wake_auto_forward(const std::string& state_dir);
// Sets the store default policy to "auto" or "ask"; the rest stays.
[[nodiscard]] std::expected<bool, std::string> set_wake_auto_forward(const std::string& state_dir, bool enabled);

// The settings screen's runtime document: each registry entry's
// launchability and the latest run of each target runtime in the active
// workspace's wake audit. Replaces the context's runtime checks.
[[nodiscard]] std::expected<json::Value, std::string> wake_runtime_snapshot(const WakeRuntimeContext& context);

// The room URL to open for a drafted reply of `room_id`: the joined room's
// own page, else (with an approval pending for it) the room view under
// `origin`, else `fallback_origin`. None: "unknown drafted reply".
struct JoinedRoomLink {
  std::string room_id;
  std::string url;
};
[[nodiscard]] std::optional<std::string> wake_approval_url(const std::string& room_id, bool approval_pending,
                                                           const std::string& origin,
                                                           const std::vector<JoinedRoomLink>& rooms,
                                                           const std::string& fallback_origin);

// The web application's page for the window's sidebar button, with the
// origin it must lie under: the inbox route under the first known origin
// (attention feed, supervisor, joined rooms), else the inbox view
// "?view=inbox" under the first of them that gives a route. None when no
// origin is known or none gives a route.
struct WebAppTarget {
  std::string url;
  std::string origin;
};
[[nodiscard]] std::optional<WebAppTarget> web_app_target(const std::string& attention_origin,
                                                         const std::optional<std::string>& inbox_route,
                                                         const std::string& supervisor_origin,
                                                         const std::string& rooms_origin);

// The onboarding wake's status and failure code; "idle" and "" without a context.
[[nodiscard]] json::Value onboarding_snapshot_json(const WakeRuntimeContext* context);

// Adds the bodies of the wake and onboarding commands and `tray_open_web_app`; `open` opens a checked web-app URL.
void add_wake_command_bodies(CommandBodies& bodies, std::function<void(const std::string&)> open);

}  // namespace qm::tray::wake
