// The wake fork ledger.
#include "core/agents/wake_forks.hpp"

#include <algorithm>

#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"

namespace qm {

// The strings are the member names in the file, so a renamed one no longer matches ledgers already
// on disk. The table is a local static, built once on the first call.
const record::Table<WakeForkRecord>& WakeForkRecord::table() {
  using namespace record;
  using R = WakeForkRecord;
  static const Table<R> t{
      field<&R::fork_session_id>("fork_session_id"),
      field<&R::parent_session_id>("parent_session_id"),
      field<&R::room_id>("room_id"),
      field<&R::runtime_label>("runtime_label"),
      field<&R::correlation_token>("correlation_token", optional, omit_default),
      field<&R::created_at>("created_at"),
      field<&R::superseded_at>("superseded_at", optional, omit_default),
  };
  return t;
}

const record::Table<WakeForkLedger>& WakeForkLedger::table() {
  using namespace record;
  static const Table<WakeForkLedger> t{
      field<&WakeForkLedger::schema>("schema", optional),
      field<&WakeForkLedger::records>("records", optional),
  };
  return t;
}

WakeForkLedger load_wake_fork_ledger(const std::string& path) {
  auto ledger = read_ledger_record<WakeForkLedger>(path, kWakeForksMaxBytes);
  // The cause of a failure is dropped here, so callers cannot tell a missing, damaged or
  // foreign-schema file from an empty ledger.
  if (!ledger || ledger->schema != 1) return WakeForkLedger{};
  return std::move(*ledger);
}

std::expected<std::vector<WakeForkRecord>, json::ParseError> deserialize_wake_fork_records(const json::Value& records,
                                                                                           const json::Span* span) {
  record::ReadContext ctx;
  ctx.key = "records";
  std::vector<WakeForkRecord> out;
  // If an element fails, whatever was already read into the local vector is discarded and only the
  // error is returned.
  if (!record::Codec<std::vector<WakeForkRecord>>::read(records, span, out, ctx)) {
    return std::unexpected(std::move(ctx.error));
  }
  return out;
}

IoResult<void> save_wake_fork_ledger(const std::string& path, const WakeForkLedger& ledger) {
  return save_ledger_record(path, ledger);
}

IoResult<WakeForkLedger> update_wake_fork_ledger(const std::string& path,
                                                 const std::function<void(WakeForkLedger&)>& change) {
  // The lock is held until the function returns. Loading before taking it could miss another
  // process's records, which the save would then erase.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  // A file that cannot be read yields the empty ledger, so the save below replaces it with just
  // what the change adds.
  WakeForkLedger ledger = load_wake_fork_ledger(path);
  change(ledger);
  QM_TRY(save_wake_fork_ledger(path, ledger));
  return ledger;
}

void upsert_wake_fork_record(WakeForkLedger& ledger, WakeForkRecord record) {
  auto it = std::find_if(ledger.records.begin(), ledger.records.end(),
                         [&](const WakeForkRecord& r) { return r.fork_session_id == record.fork_session_id; });
  // Replacing keeps the position and the size, so the cap needs no check.
  if (it != ledger.records.end()) {
    *it = std::move(record);
    return;
  }
  ledger.records.push_back(std::move(record));
  if (ledger.records.size() > kWakeForkCap) {
    // Sorting happens only past the cap. With 257 records one is erased, the oldest by created_at,
    // which can be the record just added if its time is the earliest.
    std::stable_sort(ledger.records.begin(), ledger.records.end(),
                     [](const WakeForkRecord& a, const WakeForkRecord& b) { return a.created_at < b.created_at; });
    ledger.records.erase(ledger.records.begin(), ledger.records.end() - static_cast<std::ptrdiff_t>(kWakeForkCap));
  }
}

}  // namespace qm
