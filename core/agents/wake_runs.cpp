// The wake run ledger.
#include "core/agents/wake_runs.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {

// Like the other factories, it starts from an empty outcome and fills one reason, so the reasons
// that belong to other states stay unset.
WakeRunOutcome WakeRunOutcome::waiting_for_user(WakeWaitReason reason) {
  WakeRunOutcome out;
  out.state = WakeRunState::waiting_for_user;
  out.wait_reason = reason;
  return out;
}

WakeRunOutcome WakeRunOutcome::skipped(WakeSkipReason reason) {
  WakeRunOutcome out;
  out.state = WakeRunState::skipped;
  out.skip_reason = reason;
  return out;
}

WakeRunOutcome WakeRunOutcome::failed(WakeFailureReason reason) {
  WakeRunOutcome out;
  out.state = WakeRunState::failed;
  out.failure_reason = reason;
  return out;
}

// The state is not checked. An outcome built here as `failed`, for example, would be written
// without a reason, and `Codec<WakeRunOutcome>::read` would then reject it.
WakeRunOutcome WakeRunOutcome::of(WakeRunState state) {
  WakeRunOutcome out;
  out.state = state;
  return out;
}

json::Object wake_run_outcome_json(const WakeRunOutcome& outcome) {
  json::Object out;
  out.push_back("state", json::Value(record::enum_name(outcome.state)));
  std::optional<std::string_view> reason;
  // The state alone selects which reason is written; a reason left in another field is ignored. A
  // run skipped for `concurrent_run` gives state "skipped" and reason "concurrent_run", while a
  // queued run gives the state alone.
  switch (outcome.state) {
    case WakeRunState::waiting_for_user:
      if (outcome.wait_reason) reason = record::enum_name(*outcome.wait_reason);
      break;
    case WakeRunState::skipped:
      if (outcome.skip_reason) reason = record::enum_name(*outcome.skip_reason);
      break;
    case WakeRunState::failed:
      if (outcome.failure_reason) reason = record::enum_name(*outcome.failure_reason);
      break;
    default:
      break;
  }
  if (reason) out.push_back("reason", json::Value(*reason));
  return out;
}

}  // namespace qm

namespace qm::record {

namespace {

template <typename E>
bool read_reason(const json::Value* reason, const json::Span* span, std::optional<E>& out, ReadContext& ctx) {
  // An explicit null counts as a missing reason. States that carry no reason accept null, so the
  // two cases differ only in which of them is an error.
  if (reason == nullptr || reason->is_null()) return ctx.value_error(span, "this state needs a reason");
  // Decoding goes into a local, so `out` stays unset when the text names no value of `E`.
  E value{};
  if (!Codec<E>::read(*reason, span, value, ctx)) return false;
  out = value;
  return true;
}

}  // namespace

// The outcome is decoded by hand because the state decides which enum the "reason" text belongs
// to: "policy_ask" is valid for a waiting run but not for a skipped one.
bool Codec<WakeRunOutcome>::read(const json::Value& v, const json::Span* s, WakeRunOutcome& out, ReadContext& ctx) {
  const json::Object* object = v.if_object();
  if (object == nullptr) return ctx.type_error(v, s, "an object");
  if (s != nullptr) {
    // Only repeats of the two keys used here are errors. They can be detected only when spans were
    // supplied, as the duplicates are listed there.
    for (const json::DuplicateKey& dup : s->duplicates) {
      if (dup.key == "state" || dup.key == "reason") return ctx.fail("duplicate field `" + dup.key + "`", dup.offset);
    }
  }
  const json::Value* state = nullptr;
  const json::Value* reason = nullptr;
  const json::Span* state_span = nullptr;
  const json::Span* reason_span = nullptr;
  const auto& members = object->members();
  // Both members are collected before either is decoded, since "reason" may come before "state" in
  // the file. Other keys are ignored. Spans pair with members by index, and a member without one
  // gets a null span.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Span* span = s != nullptr && i < s->children.size() ? &s->children[i] : nullptr;
    if (members[i].first == "state") {
      state = &members[i].second;
      state_span = span;
    } else if (members[i].first == "reason") {
      reason = &members[i].second;
      reason_span = span;
    }
  }
  // The error points at the object's last byte: a span ending at 40 reports offset 39. Without
  // spans it reports 0.
  if (state == nullptr) return ctx.fail("missing field `state`", s ? s->end - 1 : 0);
  // Resetting first removes any reason `out` held before; a leftover would go unwritten but still
  // break comparison with an equal outcome.
  out = WakeRunOutcome{};
  if (!Codec<WakeRunState>::read(*state, state_span, out.state, ctx)) return false;
  switch (out.state) {
    case WakeRunState::waiting_for_user:
      return read_reason(reason, reason_span, out.wait_reason, ctx);
    case WakeRunState::skipped:
      return read_reason(reason, reason_span, out.skip_reason, ctx);
    case WakeRunState::failed:
      return read_reason(reason, reason_span, out.failure_reason, ctx);
    default:
      if (reason != nullptr && !reason->is_null()) return ctx.value_error(reason_span, "this state has no reason");
      return true;
  }
}

// Sharing `wake_run_outcome_json` keeps the stored form and the displayed form the same.
json::Value Codec<WakeRunOutcome>::write(const WakeRunOutcome& value) {
  return json::Value(wake_run_outcome_json(value));
}

}  // namespace qm::record

namespace qm {

const record::Table<WakeRunRecord>& WakeRunRecord::table() {
  using namespace record;
  using R = WakeRunRecord;
  // The `outcome` row holds a nested object, which the `Codec<WakeRunOutcome>` specialisation
  // above reads and writes.
  static const Table<R> t{
      field<&R::workspace_id>("workspace_id"),
      field<&R::room_id>("room_id"),
      field<&R::event_id>("event_id"),
      field<&R::event_type>("event_type"),
      field<&R::target_runtime>("target_runtime"),
      field<&R::target_participant_id>("target_participant_id", optional, omit_default),
      field<&R::ambient>("ambient", optional, omit_default),
      field<&R::observed_at>("observed_at"),
      field<&R::trigger>("trigger"),
      field<&R::outcome>("outcome"),
      field<&R::started_at>("started_at", optional, omit_default),
      field<&R::finished_at>("finished_at", optional, omit_default),
      field<&R::deferral_attempts>("deferral_attempts", optional, omit_default),
      field<&R::deferral_deadline>("deferral_deadline", optional, omit_default),
      field<&R::join_first>("join_first", optional, omit_default),
      field<&R::divergent_state_dir>("divergent_state_dir", optional, omit_default),
      field<&R::binding_fallback_reason>("binding_fallback_reason", optional, omit_default),
      field<&R::room_outcome_confirmed>("room_outcome_confirmed", optional, omit_default),
  };
  return t;
}

const record::Table<WakeRunLedger>& WakeRunLedger::table() {
  using namespace record;
  static const Table<WakeRunLedger> t{
      field<&WakeRunLedger::schema>("schema", optional),
      field<&WakeRunLedger::records>("records", optional),
  };
  return t;
}

std::string WakeAuditError::to_string() const {
  switch (kind) {
    case Kind::Missing:
      return "the wake audit file does not exist";
    case Kind::Unreadable:
      return "the wake audit file cannot be read";
    case Kind::InvalidJson:
      return "the wake audit file contains invalid JSON";
    case Kind::UnsupportedSchema:
      return fmt::format("the wake audit file uses unsupported schema {}", schema);
  }
  // Each of the four kinds returns inside the switch; this covers a value outside the enum with an
  // empty text.
  return {};
}

namespace {

// Copies the older ledger `old_path` to `target` and renames the old file
// aside. The copy is linked into place complete, and never replaces a ledger
// that another process created in the meantime.
void move_older_ledger(const std::string& old_path, const std::string& target, const std::string& dir) {
  // The directory has to exist first, because the exclusive create below is told not to make it.
  // Every early return leaves the old ledger in place, so a later `wake_runs_path` call can try
  // again.
  if (!create_directories(dir, 0777)) return;
  auto bytes = read_file(old_path, kWakeRunsMaxBytes);
  if (!bytes) return;
  // The old file is renamed only after the copy exists, so a failure in between never loses the
  // records. If that rename fails, both files remain, and later calls find the new ledger and
  // leave the old one alone.
  if (!create_file_exclusive(target, *bytes, AtomicWriteOptions{.create_parent = false})) return;
  (void)rename_file(old_path, old_path + ".migrated");
}

// Whether `dir`, the folder of `workspace`, is the active workspace's: the
// connection manifest names it by its selector (`workspace`) or, after a
// sign-in, by its id (`workspace_id`) as well.
bool is_active_workspace_dir(std::string_view state_dir, const std::string& dir, std::string_view workspace) {
  if (same_path_lexically(dir, active_workspace_state_dir(state_dir))) return true;
  // The directory comparison can miss when `workspace` is given as an id, so the manifest's id is
  // compared as well. An empty id never matches, not even an empty `workspace`.
  const std::string id = read_json_string(join_path(state_dir, "manifest.json"), "workspace_id");
  return !id.empty() && id == workspace;
}

}  // namespace

std::string wake_runs_path(std::string_view state_dir, std::string_view workspace) {
  const std::string dir = workspace_state_dir(state_dir, read_active_environment_raw(state_dir), workspace);
  const std::string path = join_path(dir, kWakeRunsFileName);
  // Only the active workspace may take over the older ledger. When its directory is `state_dir`
  // itself, the old and new paths coincide and there is nothing to move.
  if (!is_active_workspace_dir(state_dir, dir, workspace) || same_path_lexically(dir, state_dir)) return path;
  struct stat st {};
  // Only a ledger that is truly absent is replaced by the older one.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
  const std::string old_path = join_path(state_dir, kWakeRunsFileName);
  // `stat` follows symbolic links, so a link to a regular file qualifies, while a directory or a
  // dangling link does not.
  if (::stat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  move_older_ledger(old_path, path, dir);
  // The new path is returned even if the move failed; with no ledger there, loading it reports
  // `Missing`.
  return path;
}

std::expected<WakeRunLedger, WakeAuditError> load_wake_run_ledger(const std::string& path) {
  using Kind = WakeAuditError::Kind;
  auto ledger = read_ledger_record<WakeRunLedger>(path, kWakeRunsMaxBytes);
  if (!ledger) {
    // Every failure has to return from this switch, because the code after it dereferences
    // `ledger`. A new `LedgerReadFailure` value needs its own case here.
    switch (ledger.error().failure) {
      case LedgerReadFailure::missing:
        return std::unexpected(WakeAuditError{Kind::Missing, 0});
      case LedgerReadFailure::unreadable:
        return std::unexpected(WakeAuditError{Kind::Unreadable, 0});
      case LedgerReadFailure::invalid:
        return std::unexpected(WakeAuditError{Kind::InvalidJson, 0});
    }
  }
  if (ledger->schema != 1) return std::unexpected(WakeAuditError{Kind::UnsupportedSchema, ledger->schema});
  // Records are appended at the end, so the front holds the ones recorded longest ago: of 300
  // records the first 44 go. This trims the loaded copy only; the file keeps them until the next
  // save.
  if (ledger->records.size() > kWakeRunCap) {
    ledger->records.erase(ledger->records.begin(), ledger->records.end() - static_cast<std::ptrdiff_t>(kWakeRunCap));
  }
  return std::move(*ledger);
}

// The ledger is written as given, without trimming; the cap is applied in `load_wake_run_ledger`
// and `record_wake_run`.
IoResult<void> save_wake_run_ledger(const std::string& path, const WakeRunLedger& ledger) {
  return save_ledger_record(path, ledger);
}

void record_wake_run(WakeRunLedger& ledger, WakeRunRecord record) {
  // All four fields must match, so one event that wakes two runtimes keeps two records, while a
  // run going from queued to completed keeps one.
  std::erase_if(ledger.records, [&](const WakeRunRecord& r) {
    return r.workspace_id == record.workspace_id && r.room_id == record.room_id && r.event_id == record.event_id &&
           r.target_runtime == record.target_runtime;
  });
  // Appending after the erase means that updating a run in a full ledger drops nothing: 256
  // becomes 255, then 256 again. A new run makes 257, and the first record goes.
  ledger.records.push_back(std::move(record));
  while (ledger.records.size() > kWakeRunCap) ledger.records.erase(ledger.records.begin());
}

json::Object wake_run_record_json(const WakeRunRecord& record) { return record::to_json(record); }

}  // namespace qm
