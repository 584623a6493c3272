// The room session ledger.
#include "core/agents/room_sessions.hpp"

#include <algorithm>
#include <cerrno>

#include "core/agents/ledger_text.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/json.hpp"

namespace qm {

// Built once, on first use. The quoted names are the member names in the file, so renaming one
// cuts off the values already stored under the old name.
const record::Table<RoomSessionBinding>& RoomSessionBinding::table() {
  using namespace record;
  using B = RoomSessionBinding;
  static const Table<B> t{
      field<&B::room_id>("room_id"),
      field<&B::runtime_label>("runtime_label"),
      field<&B::created_session_id>("created_session_id", optional, omit_default),
      field<&B::joined_session_id>("joined_session_id", optional, omit_default),
      field<&B::last_interaction_session_id>("last_interaction_session_id", optional, omit_default),
      field<&B::working_directory>("working_directory", optional, omit_default),
      field<&B::machine_id>("machine_id", optional, omit_default),
      field<&B::participant_id>("participant_id", optional, omit_default),
      field<&B::updated_at>("updated_at"),
  };
  return t;
}

// Both members are optional: a file without `schema` keeps the default 1 and so passes the check
// made on loading.
const record::Table<RoomSessionLedger>& RoomSessionLedger::table() {
  using namespace record;
  static const Table<RoomSessionLedger> t{
      field<&RoomSessionLedger::schema>("schema", optional),
      field<&RoomSessionLedger::bindings>("bindings", optional),
  };
  return t;
}

RoomSessionLedger load_room_session_ledger(const std::string& path) {
  auto bytes = detail::read_ledger_bytes(path, kRoomSessionsMaxBytes);
  if (!bytes) return RoomSessionLedger{};
  // A full ledger reads into bindings reserved for it; text the direct
  // reader does not take is read the general way.
  RoomSessionLedger ledger;
  ledger.bindings.reserve(kRoomSessionCap);
  // A direct read that gives up may leave `ledger` partly filled, so the general parse replaces it
  // whole and adds nothing to it.
  if (!record::read_plain(*bytes, ledger)) {
    auto parsed = record::parse<RoomSessionLedger>(*bytes);
    if (!parsed) return RoomSessionLedger{};
    ledger = std::move(*parsed);
  }
  // Bindings of another schema are dropped rather than read under the rules of this one.
  if (ledger.schema != 1) return RoomSessionLedger{};
  return ledger;
}

IoResult<std::string> room_session_ledger_text(const std::string& path, const RoomSessionLedger& ledger) {
  return room_session_ledger_text(path, ledger, 0);
}

IoResult<std::string> room_session_ledger_text(const std::string& path, const RoomSessionLedger& ledger,
                                               std::size_t capacity) {
  // Comes before the text is built so that a bad directory gets its own message instead of the
  // general encoding error. The other texts are not looked at here.
  for (const RoomSessionBinding& binding : ledger.bindings) {
    if (binding.working_directory && !json::is_valid_utf8(*binding.working_directory)) {
      return std::unexpected(IoError::with_message(EINVAL, "path contains invalid UTF-8 characters"));
    }
  }
  return ledger_text_within(path, ledger, capacity);
}

// The whole text exists before the file is touched, so a ledger that cannot be encoded never
// reaches the write.
IoResult<void> save_room_session_ledger(const std::string& path, const RoomSessionLedger& ledger) {
  QM_TRY_ASSIGN(const std::string text, room_session_ledger_text(path, ledger));
  return detail::save_ledger_text(path, text);
}

IoResult<RoomSessionLedger> update_room_session_ledger(const std::string& path,
                                                       const std::function<void(RoomSessionLedger&)>& change) {
  // The lock is taken before the load and held until return. Taken later, two updaters could load
  // the same ledger and the second save would drop the first one's change.
  QM_TRY_ASSIGN(FileLock lock, lock_record_file(path));
  // An unreadable file gives the empty ledger here too, so the save then writes just what `change`
  // puts in.
  RoomSessionLedger ledger = load_room_session_ledger(path);
  change(ledger);
  QM_TRY(save_room_session_ledger(path, ledger));
  return ledger;
}

// Calls for the same pair share one binding, so a session that opens a room and another that joins
// it under the same runtime label end up side by side. This changes memory alone; the caller
// saves, for example by running it inside update_room_session_ledger().
void upsert_room_session_binding(RoomSessionLedger& ledger, const RoomSessionUpdate& update) {
  auto it = std::find_if(ledger.bindings.begin(), ledger.bindings.end(), [&](const RoomSessionBinding& b) {
    return b.room_id == update.room_id && b.runtime_label == update.runtime_label;
  });
  if (it == ledger.bindings.end()) {
    RoomSessionBinding binding;
    binding.room_id = update.room_id;
    binding.runtime_label = update.runtime_label;
    binding.updated_at = update.now;
    ledger.bindings.push_back(std::move(binding));
    // push_back() may move the vector's storage and invalidate `it`, so it is taken again.
    it = ledger.bindings.end() - 1;
  }
  RoomSessionBinding& binding = *it;
  // One role writes one field; the session ids of the other two roles stay as they were.
  switch (update.role) {
    case RoomSessionRole::created:
      binding.created_session_id = update.session_id;
      break;
    case RoomSessionRole::joined:
      binding.joined_session_id = update.session_id;
      break;
    case RoomSessionRole::interaction:
      binding.last_interaction_session_id = update.session_id;
      break;
  }
  // Guarded so that a call that does not know a value keeps the one learned earlier.
  if (update.working_directory) binding.working_directory = update.working_directory;
  if (update.machine_id) binding.machine_id = update.machine_id;
  if (update.participant_id) binding.participant_id = update.participant_id;
  binding.updated_at = update.now;

  // Runs after `updated_at` is set, so the binding just touched competes with its new time. At 513
  // bindings the list is sorted newest first and the last one goes; equal times keep their present
  // order. Below the cap the order is left alone. Sorting moves elements, so `binding` must not be
  // used after this point.
  if (ledger.bindings.size() > kRoomSessionCap) {
    std::stable_sort(
        ledger.bindings.begin(), ledger.bindings.end(),
        [](const RoomSessionBinding& a, const RoomSessionBinding& b) { return a.updated_at > b.updated_at; });
    ledger.bindings.resize(kRoomSessionCap);
  }
}

// The pointer leads into `ledger.bindings`; adding, sorting or removing bindings invalidates it.
// Null when the pair has no binding.
const RoomSessionBinding* find_room_session_binding(const RoomSessionLedger& ledger, std::string_view room_id,
                                                    std::string_view runtime_label) {
  for (const RoomSessionBinding& binding : ledger.bindings) {
    if (binding.room_id == room_id && binding.runtime_label == runtime_label) return &binding;
  }
  return nullptr;
}

}  // namespace qm
