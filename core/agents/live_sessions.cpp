// The live session ledger.
#include "core/agents/live_sessions.hpp"

#include <algorithm>

#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"

namespace qm {

// Keeps a capped list of session markers in a file and edits it in memory. The functions that take
// a ledger change just the object handed to them; `update_live_session_ledger` ties such an edit
// to the disk by running it between a load and a save under one file lock. The tables name the
// keys under which the members are stored. Pointers returned by the find functions point into the
// marker vector, so an append, a sort or an erase can leave them dangling.
const record::Table<LiveSessionMarker>& LiveSessionMarker::table() {
  using namespace record;
  static const record::Table<LiveSessionMarker> t{
      field<&LiveSessionMarker::session_id>("session_id"),
      field<&LiveSessionMarker::runtime_label>("runtime_label"),
      field<&LiveSessionMarker::pid>("pid", optional, omit_default),
      field<&LiveSessionMarker::opened_at>("opened_at"),
      field<&LiveSessionMarker::last_used_at>("last_used_at"),
      field<&LiveSessionMarker::submitted_turns>("submitted_turns", optional),
      field<&LiveSessionMarker::completed_turns>("completed_turns", optional),
  };
  return t;
}

const record::Table<LiveSessionLedger>& LiveSessionLedger::table() {
  using namespace record;
  static const record::Table<LiveSessionLedger> t{
      field<&LiveSessionLedger::schema>("schema", optional),
      field<&LiveSessionLedger::markers>("markers", optional),
  };
  return t;
}

LiveSessionLedger load_live_session_ledger(const std::string& path) {
  auto ledger = read_ledger_record<LiveSessionLedger>(path, kLiveSessionsMaxBytes);
  // A failed read and a foreign schema end the same way, so a caller gets no error and cannot tell
  // a damaged file from a new one.
  if (!ledger || ledger->schema != 1) return LiveSessionLedger{};
  return std::move(*ledger);
}

IoResult<void> save_live_session_ledger(const std::string& path, const LiveSessionLedger& ledger) {
  return save_ledger_record(path, ledger);
}

IoResult<LiveSessionLedger> update_live_session_ledger(const std::string& path,
                                                       const std::function<void(LiveSessionLedger&)>& change) {
  // Taken before the load and held until return: two updaters that both started from the same old
  // text would otherwise lose one of the two changes.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  LiveSessionLedger ledger = load_live_session_ledger(path);
  change(ledger);
  // A failed save returns its error from here, so the caller gets the changed ledger back only
  // once it has been written.
  QM_TRY(save_live_session_ledger(path, ledger));
  return ledger;
}

namespace {

// At or below the cap the markers keep their order. Past it they are left sorted by last use,
// newest first: with 257 markers, the one that sorts last is cut.
void apply_cap(LiveSessionLedger& ledger) {
  if (ledger.markers.size() <= kLiveSessionCap) return;
  std::stable_sort(
      ledger.markers.begin(), ledger.markers.end(),
      [](const LiveSessionMarker& a, const LiveSessionMarker& b) { return a.last_used_at > b.last_used_at; });
  ledger.markers.resize(kLiveSessionCap);
}

// Looks for no duplicate and applies no cap; both callers search for the pair first and call
// `apply_cap` afterwards. The turn counters start at 0.
void append_marker(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label,
                   std::uint32_t pid, std::uint64_t now) {
  LiveSessionMarker marker;
  marker.session_id = std::string(session_id);
  marker.runtime_label = std::string(runtime_label);
  marker.pid = pid;
  marker.opened_at = now;
  marker.last_used_at = now;
  ledger.markers.push_back(std::move(marker));
}

}  // namespace

void open_live_session_marker(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label,
                              std::uint32_t pid, std::uint64_t now) {
  if (LiveSessionMarker* marker = find_live_session_marker(ledger, session_id, runtime_label)) {
    // These writes through `marker` must come before `apply_cap`, whose sort may move another
    // marker into its place.
    marker->pid = pid;
    marker->opened_at = now;
    marker->last_used_at = now;
  } else {
    append_marker(ledger, session_id, runtime_label, pid, now);
  }
  apply_cap(ledger);
}

void upsert_live_session(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label,
                         std::uint32_t pid, std::uint64_t now) {
  if (LiveSessionMarker* marker = find_live_session_marker(ledger, session_id, runtime_label)) {
    marker->last_used_at = now;
    // A known pid is kept even when the caller passes another one; `open_live_session_marker` is
    // the call that replaces it. `opened_at` stays as well.
    if (!marker->pid) marker->pid = pid;
  } else {
    append_marker(ledger, session_id, runtime_label, pid, now);
  }
  apply_cap(ledger);
}

const LiveSessionMarker* find_live_session_marker(const LiveSessionLedger& ledger, std::string_view session_id,
                                                  std::string_view runtime_label) {
  for (const LiveSessionMarker& marker : ledger.markers) {
    if (marker.session_id == session_id && marker.runtime_label == runtime_label) return &marker;
  }
  return nullptr;
}

// The same search as the const overload, for callers that edit the marker in place. Changing
// either identifying string through the pointer changes which later lookups find it.
LiveSessionMarker* find_live_session_marker(LiveSessionLedger& ledger, std::string_view session_id,
                                            std::string_view runtime_label) {
  for (LiveSessionMarker& marker : ledger.markers) {
    if (marker.session_id == session_id && marker.runtime_label == runtime_label) return &marker;
  }
  return nullptr;
}

void drop_live_session_markers(LiveSessionLedger& ledger, std::string_view session_id, std::string_view runtime_label) {
  std::erase_if(ledger.markers, [&](const LiveSessionMarker& m) {
    return m.session_id == session_id && m.runtime_label == runtime_label;
  });
}

}  // namespace qm
