// The wake policy store.
#include "core/agents/wake_policy.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"

namespace qm {

const record::Table<WakeLimits>& WakeLimits::table() {
  using namespace record;
  // The table is a function-local static, built on the first call and shared by later ones, so the
  // returned reference stays valid for the rest of the program. A new field of the struct needs a
  // row here to take part in reading and writing.
  static const Table<WakeLimits> t{
      field<&WakeLimits::max_auto_wakes>("max_auto_wakes", optional),
      field<&WakeLimits::auto_wake_window_seconds>("auto_wake_window_seconds", optional),
      field<&WakeLimits::max_consecutive_auto>("max_consecutive_auto", optional),
      field<&WakeLimits::child_timeout_seconds>("child_timeout_seconds", optional),
  };
  return t;
}

const record::Table<WorkspaceWakePolicy>& WorkspaceWakePolicy::table() {
  using namespace record;
  static const Table<WorkspaceWakePolicy> t{
      field<&WorkspaceWakePolicy::policy>("policy", optional),
      field<&WorkspaceWakePolicy::room_overrides>("room_overrides", optional),
      field<&WorkspaceWakePolicy::limits>("limits", optional),
  };
  return t;
}

const record::Table<WakePolicyStore>& WakePolicyStore::table() {
  using namespace record;
  // `load_failure` has no row on purpose: it describes one load attempt, and a stored copy would
  // make a readable file count as damaged.
  static const Table<WakePolicyStore> t{
      field<&WakePolicyStore::schema>("schema", optional),
      field<&WakePolicyStore::default_policy>("default_policy", optional, omit_default),
      field<&WakePolicyStore::default_limits>("default_limits", optional, omit_default),
      field<&WakePolicyStore::workspaces>("workspaces", optional),
  };
  return t;
}

std::string_view wake_policy_text(WakePolicy policy) { return record::enum_name(policy); }

std::optional<WakePolicy> parse_wake_policy(std::string_view text) { return record::enum_from_name<WakePolicy>(text); }

// The counts get only an upper bound, because 0 is a meaningful value for them, while the two
// durations get a lower bound too. For example, counts of 150 and 0 become 100 and 0, a window of
// 0 becomes 60 and a timeout of 5000 becomes 3600.
WakeLimits clamp_wake_limits(WakeLimits limits) {
  limits.max_auto_wakes = std::min<std::uint32_t>(limits.max_auto_wakes, 100);
  limits.auto_wake_window_seconds = std::clamp<std::uint64_t>(limits.auto_wake_window_seconds, 60, 604800);
  limits.max_consecutive_auto = std::min<std::uint32_t>(limits.max_consecutive_auto, 20);
  limits.child_timeout_seconds = std::clamp<std::uint64_t>(limits.child_timeout_seconds, 10, 3600);
  return limits;
}

namespace {

// The store as read, or why it could not be; a missing file is the empty store.
std::expected<WakePolicyStore, std::string> read_store(const std::string& path) {
  auto store = read_ledger_record<WakePolicyStore>(path, kWakePolicyMaxBytes);
  if (!store) {
    // Absence is the one failure turned into a usable store. The others must stay errors, since an
    // empty store answers "auto" and would hide a saved "ask" or "off".
    if (store.error().failure == LedgerReadFailure::missing) return WakePolicyStore{};
    return std::unexpected(store.error().message);
  }
  if (store->schema != 1) return std::unexpected(fmt::format("unsupported wake policy schema {}", store->schema));
  return std::move(*store);
}

IoError refusal(const std::string& path, const std::string& why) {
  return IoError::with_message(
      EINVAL, fmt::format("the wake policy {} was left unchanged because it could not be loaded: {}; repair or "
                          "remove it first",
                          path, why));
}

}  // namespace

WakePolicyStore load_wake_policy_store(const std::string& path) {
  auto store = read_store(path);
  if (!store) {
    // Only `load_failure` is set, so the workspaces and defaults stay empty; callers have to test
    // that field to tell this store from one whose file is missing.
    WakePolicyStore damaged;
    damaged.load_failure = std::move(store).error();
    return damaged;
  }
  // Limits edited by hand are brought into range here, so a file with `max_auto_wakes` 5000 loads
  // as 100, and a later update writes 100 back.
  for (auto& [id, entry] : store->workspaces) entry.limits = clamp_wake_limits(entry.limits);
  // Absent defaults stay absent, so loading and saving does not add them to the file.
  if (store->default_limits) store->default_limits = clamp_wake_limits(*store->default_limits);
  return std::move(*store);
}

IoResult<void> save_wake_policy_store(const std::string& path, const WakePolicyStore& store) {
  // This is tested apart from the file itself: if the damaged file was deleted after the load, the
  // check below would pass, yet this store still holds none of the user's settings.
  if (store.load_failure) return std::unexpected(refusal(path, *store.load_failure));
  // The file is read again because it may have been damaged since `store` was loaded. A missing
  // file passes, as `read_store` returns an empty store for it, so a first save works.
  if (auto existing = read_store(path); !existing) return std::unexpected(refusal(path, existing.error()));
  WakePolicyStore written = store;
  // `read_store` refuses any schema but 1, so the number is set on a copy, whatever the caller's
  // store holds.
  written.schema = 1;
  return save_ledger_record(path, written);
}

IoResult<WakePolicyStore> update_wake_policy_store(const std::string& path,
                                                   const std::function<void(WakePolicyStore&)>& change) {
  // The lock is taken before the load and held until the function returns. Locking only around the
  // save would let two updates start from the same content and the later one drop the earlier
  // one's change.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  WakePolicyStore store = load_wake_policy_store(path);
  if (store.load_failure) return std::unexpected(refusal(path, *store.load_failure));
  change(store);
  QM_TRY(save_wake_policy_store(path, store));
  return store;
}

void set_workspace_wake_policy(WakePolicyStore& store, const std::string& workspace_id, WakePolicy policy) {
  // Only the workspace-level policy changes. Existing room overrides stay and still win over it in
  // `effective_wake_policy`.
  store.workspaces[workspace_id].policy = policy;
}

void set_room_wake_policy(WakePolicyStore& store, const std::string& workspace_id, const std::string& room_id,
                          WakePolicy policy) {
  // A new entry starts from the store's effective default, so a room-level
  // change never switches the rest of the workspace to automatic wakes.
  if (!store.workspaces.contains(workspace_id)) {
    WorkspaceWakePolicy entry;
    entry.policy = store.default_policy.value_or(WakePolicy::auto_wake);
    // The limits are copied as well, because once an entry exists `effective_wake_policy` takes
    // limits from it alone. The copy is a snapshot: later changes to the store's defaults do not
    // reach this workspace.
    entry.limits = store.default_limits.value_or(WakeLimits{});
    store.workspaces.emplace(workspace_id, std::move(entry));
  }
  store.workspaces[workspace_id].room_overrides[room_id] = policy;
}

void set_workspace_wake_limits(WakePolicyStore& store, const std::string& workspace_id, const WakeLimits& limits) {
  store.workspaces[workspace_id].limits = clamp_wake_limits(limits);
}

WorkspaceWakePolicy workspace_wake_policy(const WakePolicyStore& store, const std::string& workspace_id) {
  const auto it = store.workspaces.find(workspace_id);
  // The store-wide defaults play no part in this result; `effective_wake_policy` is the function
  // that applies them.
  if (it == store.workspaces.end()) return WorkspaceWakePolicy{};
  return it->second;
}

EffectiveWakePolicy effective_wake_policy(const WakePolicyStore& store, const std::string& workspace_id,
                                          const std::string& room_id) {
  EffectiveWakePolicy base{store.default_policy.value_or(WakePolicy::auto_wake),
                           clamp_wake_limits(store.default_limits.value_or(WakeLimits{}))};
  // A damaged file must never turn a user's "off" into automatic launches.
  if (store.load_failure) return EffectiveWakePolicy{WakePolicy::ask, base.limits};
  if (workspace_id.empty()) return base;
  const auto it = store.workspaces.find(workspace_id);
  if (it == store.workspaces.end()) return base;
  const WorkspaceWakePolicy& entry = it->second;
  const auto room = entry.room_overrides.find(room_id);
  // With a workspace policy of "off" and an override "auto" for one room, that room gets "auto"
  // and every other room "off". Limits exist per workspace only, and are clamped again because a
  // caller can change the store's fields directly after loading.
  return EffectiveWakePolicy{room != entry.room_overrides.end() ? room->second : entry.policy,
                             clamp_wake_limits(entry.limits)};
}

}  // namespace qm
