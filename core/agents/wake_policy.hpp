// The wake policy store `wake-policy.json`: whether a room's activity wakes
// an agent automatically ("auto"), waits for the user ("ask") or does not
// ("off"), per workspace with room overrides and store-wide defaults, and the
// limits on automatic wakes.
//
// The store fails safe: an existing file that cannot be read, does not parse
// or has another schema loads as an empty store marked damaged, which answers
// "ask" everywhere and which `save_wake_policy_store` refuses to write over
// the damaged file. A missing file is the plain empty store ("auto").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/record.hpp"

namespace qm {

enum class WakePolicy : std::uint8_t { auto_wake = 0, ask = 1, off = 2 };

}  // namespace qm

template <>
struct qm::record::EnumNames<qm::WakePolicy> {
  static constexpr std::array<std::string_view, 3> names{"auto", "ask", "off"};
};

namespace qm {

// The limits on automatic wakes; 0 for a count switches its check off.
struct WakeLimits {
  std::uint32_t max_auto_wakes = 15;
  std::uint64_t auto_wake_window_seconds = 3600;
  std::uint32_t max_consecutive_auto = 10;
  std::uint64_t child_timeout_seconds = 900;

  static const record::Table<WakeLimits>& table();
  friend bool operator==(const WakeLimits&, const WakeLimits&) = default;
};

// The entry of one workspace.
struct WorkspaceWakePolicy {
  WakePolicy policy = WakePolicy::auto_wake;
  std::map<std::string, WakePolicy> room_overrides;
  WakeLimits limits;

  static const record::Table<WorkspaceWakePolicy>& table();
  friend bool operator==(const WorkspaceWakePolicy&, const WorkspaceWakePolicy&) = default;
};

struct WakePolicyStore {
  std::uint32_t schema = 1;
  std::optional<WakePolicy> default_policy;
  std::optional<WakeLimits> default_limits;
  std::map<std::string, WorkspaceWakePolicy> workspaces;
  // Not part of the file: why an existing file could not be loaded. A store
  // with a load failure answers "ask" and is never saved over the file.
  std::optional<std::string> load_failure;

  static const record::Table<WakePolicyStore>& table();
  friend bool operator==(const WakePolicyStore&, const WakePolicyStore&) = default;
};

// The answer for one workspace and room; `limits` is always clamped.
struct EffectiveWakePolicy {
  WakePolicy policy = WakePolicy::auto_wake;
  WakeLimits limits;
  friend bool operator==(const EffectiveWakePolicy&, const EffectiveWakePolicy&) = default;
};

inline constexpr std::string_view kWakePolicyFileName = "wake-policy.json";
// The size cap of the store file; a larger file is damaged.
inline constexpr std::size_t kWakePolicyMaxBytes = std::size_t{16} << 20;

// "auto", "ask" or "off".
[[nodiscard]] std::string_view wake_policy_text(WakePolicy policy);
// The policy named by `text` (exact), when it is one.
[[nodiscard]] std::optional<WakePolicy> parse_wake_policy(std::string_view text);

// `limits` within their bounds: window 60..604800, timeout 10..3600, counts at most 100 and 20.
[[nodiscard]] WakeLimits clamp_wake_limits(WakeLimits limits);

// The store at `path`, its limits clamped. A missing file is the empty store;
// any other failure is the empty store with `load_failure` set: also anything
// but a regular file (a FIFO or device is never opened), a file larger than
// `kWakePolicyMaxBytes` and a dangling symbolic link.
[[nodiscard]] WakePolicyStore load_wake_policy_store(const std::string& path);

// Writes `store` to `path` (workspaces and room overrides in byte order),
// through a symbolic link to its file. Refuses a store whose load failed, a
// store holding text that is not UTF-8 (EILSEQ), and to replace an existing
// file that does not load, so that a damaged file is never silently reset.
[[nodiscard]] IoResult<void> save_wake_policy_store(const std::string& path, const WakePolicyStore& store);

// Under the store's update lock: loads, applies `change`, saves; returns the
// saved store. A damaged file ends the cycle with nothing written.
[[nodiscard]] IoResult<WakePolicyStore> update_wake_policy_store(const std::string& path,
                                                                 const std::function<void(WakePolicyStore&)>& change);

// Sets the policy of workspace `workspace_id`, creating its entry when missing.
void set_workspace_wake_policy(WakePolicyStore& store, const std::string& workspace_id, WakePolicy policy);
// Sets the override of room `room_id` in workspace `workspace_id`'s entry.
void set_room_wake_policy(WakePolicyStore& store, const std::string& workspace_id, const std::string& room_id,
                          WakePolicy policy);
// Stores the clamped `limits` in workspace `workspace_id`'s entry.
void set_workspace_wake_limits(WakePolicyStore& store, const std::string& workspace_id, const WakeLimits& limits);

// A copy of the workspace's entry (not clamped), or a new default entry.
[[nodiscard]] WorkspaceWakePolicy workspace_wake_policy(const WakePolicyStore& store, const std::string& workspace_id);

// The policy and clamped limits for `workspace_id` and `room_id`: the room
// override, else the workspace entry, else the store-wide defaults. A store
// whose load failed answers "ask".
[[nodiscard]] EffectiveWakePolicy effective_wake_policy(const WakePolicyStore& store, const std::string& workspace_id,
                                                        const std::string& room_id);

}  // namespace qm
