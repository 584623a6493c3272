// The tray's writes of the wake records.
#include "desktop/wake/ledgers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/environment_profiles.hpp"
#include "desktop/common/audit_log.hpp"

namespace qm::tray::wake {

namespace {

bool same_identity(const WakeRunRecord& a, const WakeRunRecord& b) {
  return a.workspace_id == b.workspace_id && a.room_id == b.room_id && a.event_id == b.event_id &&
         a.target_runtime == b.target_runtime;
}

bool changed_since_written(const WakeRunRecord& record, const WakeRunLedger& written) {
  const auto it = std::find_if(written.records.begin(), written.records.end(),
                               [&](const WakeRunRecord& w) { return same_identity(w, record); });
  return it == written.records.end() || !(*it == record);
}

// Paths compared component by component, as the groups are ordered.
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const auto ca = path_components(a);
    const auto cb = path_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  }
};

// The most bytes of the tray log kept; older lines go first.

// The identity of a record as one text.
std::string identity_key(const WakeRunRecord& r) {
  std::string key;
  key.reserve(r.workspace_id.size() + r.room_id.size() + r.event_id.size() + r.target_runtime.size() + 3);
  for (const std::string* part : {&r.workspace_id, &r.room_id, &r.event_id, &r.target_runtime}) {
    key += *part;
    key.push_back('\0');
  }
  return key;
}

// The upsert of every record of `records` in order, at once: since each
// upsert removes the record's identity and appends it, dropping the oldest
// past the cap, the result is the file's other records followed by
// `records`, of which the last 256 stay.
void upsert_all(WakeRunLedger& file, const std::vector<const WakeRunRecord*>& records) {
  std::set<std::string> incoming;
  for (const auto* record : records) incoming.insert(identity_key(*record));
  std::erase_if(file.records, [&](const WakeRunRecord& r) { return incoming.contains(identity_key(r)); });
  for (const auto* record : records) file.records.push_back(*record);
  if (file.records.size() > kWakeRunCap) {
    file.records.erase(file.records.begin(), file.records.end() - static_cast<std::ptrdiff_t>(kWakeRunCap));
  }
}

}  // namespace

bool has_wake_run_record(const std::vector<WakeRunRecord>& records, std::string_view workspace_id,
                         std::string_view room_id, std::string_view event_id, std::string_view target_runtime) {
  return std::any_of(records.begin(), records.end(), [&](const WakeRunRecord& r) {
    return r.workspace_id == workspace_id && r.room_id == room_id && r.event_id == event_id &&
           r.target_runtime == target_runtime;
  });
}

bool write_wake_run_ledger(WakeActivationState& state, const WakeRuntimeContext& context) {
  if (!context.state_dir) return false;
  const std::string& state_dir = *context.state_dir;
  std::map<std::string, std::vector<const WakeRunRecord*>, PathOrder> groups;
  const WakeRunRecord* last_changed = nullptr;
  // The path of each workspace, looked up (and its older file moved) once.
  std::map<std::string, std::string> paths;
  for (const auto& record : state.ledger.records) {
    if (!changed_since_written(record, state.written)) continue;
    auto path = paths.find(record.workspace_id);
    if (path == paths.end()) {
      path = paths.emplace(record.workspace_id, wake_runs_path(state_dir, record.workspace_id)).first;
    }
    groups[path->second].push_back(&record);
    last_changed = &record;
  }
  bool complete = true;
  for (const auto& [path, records] : groups) {
    WakeRunLedger file;
    if (auto loaded = load_wake_run_ledger(path)) {
      file = std::move(*loaded);
    } else if (loaded.error().kind != WakeAuditError::Kind::Missing) {
      // A file that exists but cannot be read stays as it is: replacing it
      // would erase the workspace's audit trail.
      context.audit({WakeAuditKind::AuditReadFailed, std::nullopt, std::nullopt});
      complete = false;
      continue;
    }
    upsert_all(file, records);
    if (!create_directories(parent_path(path)) || !save_wake_run_ledger(path, file)) {
      complete = false;
      break;
    }
  }
  if (!complete) {
    context.audit({WakeAuditKind::AuditWriteFailed, std::nullopt, std::nullopt});
    return false;
  }
  if (last_changed != nullptr) {
    state.ledger_path = paths.at(last_changed->workspace_id);
    context.audit({WakeAuditKind::AuditWritten, last_changed->outcome, std::nullopt});
  }
  state.written = state.ledger;
  return true;
}

void upsert_tray_wake_fork(WakeForkLedger& ledger, const std::string& fork_session_id,
                           const std::string& parent_session_id, const std::string& room_id,
                           const std::string& runtime_label, std::uint64_t created_at) {
  auto it = std::find_if(ledger.records.begin(), ledger.records.end(),
                         [&](const WakeForkRecord& r) { return r.fork_session_id == fork_session_id; });
  if (it != ledger.records.end()) {
    it->parent_session_id = parent_session_id;
    it->room_id = room_id;
    it->runtime_label = runtime_label;
    it->created_at = created_at;
    it->correlation_token.reset();
    it->superseded_at.reset();
  } else {
    ledger.records.push_back(
        {fork_session_id, parent_session_id, room_id, runtime_label, std::nullopt, created_at, std::nullopt});
  }
  if (ledger.records.size() <= kWakeForkCap) return;
  std::stable_sort(ledger.records.begin(), ledger.records.end(), [](const WakeForkRecord& a, const WakeForkRecord& b) {
    const bool a_live = !a.superseded_at.has_value();
    const bool b_live = !b.superseded_at.has_value();
    if (a_live != b_live) return !a_live;
    return a.created_at < b.created_at;
  });
  ledger.records.erase(ledger.records.begin(), ledger.records.end() - static_cast<std::ptrdiff_t>(kWakeForkCap));
}

void record_tray_wake_fork(const WakeRuntimeContext& context, const std::string& path,
                           const std::string& fork_session_id, const std::string& parent_session_id,
                           const std::string& room_id, const std::string& runtime_label, std::uint64_t now) {
  auto saved = update_wake_fork_ledger(path, [&](WakeForkLedger& ledger) {
    upsert_tray_wake_fork(ledger, fork_session_id, parent_session_id, room_id, runtime_label, now);
  });
  if (!saved) context.audit({WakeAuditKind::ForkLedgerWriteFailed, std::nullopt, std::nullopt});
}

void mark_wake_forks_superseded(const WakeRuntimeContext& context, const LiveWakeLaunch& launch, std::uint64_t now) {
  if (!context.fork_ledger_path || !launch.agent_session) return;
  const auto supersedes = [&](const WakeForkRecord& r) {
    return !r.superseded_at && r.room_id == launch.candidate.room_id &&
           r.runtime_label == launch.candidate.target_runtime && r.fork_session_id != *launch.agent_session;
  };
  // Looked at first without the lock so that a pass with nothing to mark
  // never rewrites the file the hook command also writes.
  const WakeForkLedger current = load_wake_fork_ledger(*context.fork_ledger_path);
  if (std::none_of(current.records.begin(), current.records.end(), supersedes)) return;
  auto saved = update_wake_fork_ledger(*context.fork_ledger_path, [&](WakeForkLedger& ledger) {
    for (auto& record : ledger.records) {
      if (supersedes(record)) record.superseded_at = now;
    }
  });
  if (!saved) context.audit({WakeAuditKind::ForkLedgerWriteFailed, std::nullopt, std::nullopt});
}

void append_tray_log(const std::optional<std::string>& state_dir, const WakeAuditEvent& event, std::uint64_t now) {
  // The tray's one log writer: its lock, rotation, modes and echo.
  const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX));
  append_tray_log_message(state_dir, wake_audit_message(event), [seconds] { return seconds; });
}

}  // namespace qm::tray::wake
