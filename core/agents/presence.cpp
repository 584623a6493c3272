// Presence states, fingerprints, repository names and the publish ledger.
#include "core/agents/presence.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {

// Decides which room bindings have a presence worth reporting and whether a given report is due,
// with a ledger of what was last sent. `collect_presence_states` joins bindings with session
// markers; a caller condenses the values of each state with `presence_fingerprint`, asks
// `presence_publish_due`, and then records success or failure in the ledger. The decisions take
// `now` as an argument and work in memory, so changes to the ledger last only if the caller saves
// it.
const record::Table<PresencePublishEntry>& PresencePublishEntry::table() {
  using namespace record;
  using E = PresencePublishEntry;
  static const record::Table<E> t{
      field<&E::room_id>("room_id"), field<&E::participant_id>("participant_id"), field<&E::fingerprint>("fingerprint"),
      field<&E::live>("live"),       field<&E::published_at>("published_at"),
  };
  return t;
}

const record::Table<PresencePublishLedger>& PresencePublishLedger::table() {
  using namespace record;
  using L = PresencePublishLedger;
  static const record::Table<L> t{
      field<&L::schema>("schema", optional),
      field<&L::entries>("entries", optional),
      field<&L::backoff_until>("backoff_until", optional, omit_default),
  };
  return t;
}

PresencePublishLedger load_presence_publish_ledger(const std::string& path) {
  auto ledger = read_ledger_record<PresencePublishLedger>(path, kPresencePublishedMaxBytes);
  // Falling back to an empty ledger also forgets the backoff and the earlier publishes, so
  // `presence_publish_due` then answers true for every pair.
  if (!ledger || ledger->schema != 1) return PresencePublishLedger{};
  return std::move(*ledger);
}

IoResult<void> save_presence_publish_ledger(const std::string& path, const PresencePublishLedger& ledger) {
  return save_ledger_record(path, ledger);
}

namespace {

// `now - then`, with a time in the future counting as 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Follows the same first-match rule as `find_live_session_marker`, but on a bare marker list,
// which is what `collect_presence_states` receives.
const LiveSessionMarker* first_marker(const std::vector<LiveSessionMarker>& markers, std::string_view session_id,
                                      std::string_view runtime_label) {
  for (const LiveSessionMarker& marker : markers) {
    if (marker.session_id == session_id && marker.runtime_label == runtime_label) return &marker;
  }
  return nullptr;
}

}  // namespace

std::vector<PresenceState> collect_presence_states(const std::vector<RoomSessionBinding>& bindings,
                                                   const std::optional<std::string>& machine_id,
                                                   const std::vector<LiveSessionMarker>& markers, std::uint64_t now,
                                                   std::uint64_t liveness_window_seconds) {
  std::vector<PresenceState> states;
  for (const RoomSessionBinding& binding : bindings) {
    if (!binding.participant_id) continue;
    // A binding that names a machine is skipped when this machine's id is unknown, since it cannot
    // be shown to belong here.
    if (binding.machine_id && (!machine_id || *machine_id != *binding.machine_id)) continue;
    PresenceState state;
    state.room_id = binding.room_id;
    state.participant_id = *binding.participant_id;
    state.runtime_label = binding.runtime_label;
    state.working_directory = binding.working_directory;
    state.updated_at = binding.updated_at;
    // A binding can name up to three sessions, and the same one more than once. Taking the maximum
    // makes repeats harmless, and one recent session is enough to make the state live.
    for (const auto* session :
         {&binding.created_session_id, &binding.joined_session_id, &binding.last_interaction_session_id}) {
      if (!*session) continue;
      const LiveSessionMarker* marker = first_marker(markers, **session, binding.runtime_label);
      if (marker == nullptr) continue;
      state.last_active = std::max(state.last_active.value_or(0), marker->last_used_at);
      // The limit is inclusive: with a window of 1800, a marker used exactly 1800 seconds ago
      // still counts as live. A marker time ahead of `now` has age 0 and counts too.
      if (age(now, marker->last_used_at) <= liveness_window_seconds) state.live = true;
    }
    if (state.live) {
      states.push_back(std::move(state));
      continue;
    }
    // A state that is not live is kept for its latest sign of activity, be it a marker or the
    // binding's own update. A marker last used 20 days ago does not exclude a binding updated 3
    // days ago.
    const std::uint64_t latest =
        state.last_active ? std::max(*state.last_active, binding.updated_at) : binding.updated_at;
    if (age(now, latest) <= kPresenceRecencySeconds) states.push_back(std::move(state));
  }
  return states;
}

// An unknown dirty count differs from a count of zero: a live "box" on repo "app", branch "main",
// without a sha gives "1|box|app|main||0" for zero and "1|box|app|main||" for unknown. Changing
// this format makes stored fingerprints differ, so unchanged states would be sent again.
std::string presence_fingerprint(const PresenceValues& values) {
  return fmt::format("{}|{}|{}|{}|{}|{}", values.live ? "1" : "0", values.machine_label, values.repo.value_or(""),
                     values.branch.value_or(""), values.head_sha.value_or(""),
                     values.dirty_files ? std::to_string(*values.dirty_files) : std::string());
}

// Takes the last component and drops one ".git": "git@host:team/app.git" gives "app", and so does
// "/src/app/". The view `name` points into `valid` until the copy at the end, so `valid` must stay
// alive throughout.
std::optional<std::string> repository_name(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string_view name = trim_unicode_whitespace(valid);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // The colon is a separator too, for addresses such as "host:app.git" that have no slash before
  // the name.
  const std::size_t cut = name.find_last_of("/\\:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  name = trim_unicode_whitespace(name);
  if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);
  // Checked after the suffix is gone, so a bare ".git" gives none and the limit of 120 bytes
  // applies to the shortened name.
  if (name.empty() || name.size() > 120) return std::nullopt;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

// The end is exclusive: publishing resumes at the very second stored in `backoff_until`.
bool presence_publishing_paused(const PresencePublishLedger& ledger, std::uint64_t now) {
  return ledger.backoff_until && now < *ledger.backoff_until;
}

bool presence_publish_due(const PresencePublishLedger& ledger, std::string_view room_id,
                          std::string_view participant_id, std::string_view fingerprint, bool live, std::uint64_t now) {
  for (const PresencePublishEntry& entry : ledger.entries) {
    if (entry.room_id != room_id || entry.participant_id != participant_id) continue;
    const std::uint64_t since = age(now, entry.published_at);
    // Comes before the fingerprint check, so even a changed state waits. For an entry published at
    // 1000, a change seen at 1059 is held back and one seen at 1060 is due.
    if (since < kPresenceMinResendSeconds) return false;
    // An unchanged live state published at 1000 is due again at 1600. An unchanged state that is
    // not live is not repeated while its entry remains.
    if (entry.fingerprint == fingerprint && entry.live == live) return live && since >= kPresenceLiveRefreshSeconds;
    return true;
  }
  return true;
}

void record_presence_published(PresencePublishLedger& ledger, std::string_view room_id, std::string_view participant_id,
                               std::string_view fingerprint, bool live, std::uint64_t now) {
  auto it = std::find_if(ledger.entries.begin(), ledger.entries.end(), [&](const PresencePublishEntry& e) {
    return e.room_id == room_id && e.participant_id == participant_id;
  });
  if (it == ledger.entries.end()) {
    ledger.entries.push_back(
        PresencePublishEntry{std::string(room_id), std::string(participant_id), std::string(fingerprint), live, now});
  } else {
    it->fingerprint = std::string(fingerprint);
    it->live = live;
    it->published_at = now;
  }
  // One success ends the pause for the whole ledger, not just for this pair.
  ledger.backoff_until.reset();
  // The entries published longest ago go first. A pair whose entry was cut counts as unpublished
  // and is due at once if it turns up again.
  if (ledger.entries.size() > kPresencePublishCap) {
    std::stable_sort(
        ledger.entries.begin(), ledger.entries.end(),
        [](const PresencePublishEntry& a, const PresencePublishEntry& b) { return a.published_at > b.published_at; });
    ledger.entries.resize(kPresencePublishCap);
  }
}

void record_presence_publish_failure(PresencePublishLedger& ledger, std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests before adding because the unsigned sum would wrap to a small number and end the pause
  // immediately; near the top of the range the value stays at the maximum.
  ledger.backoff_until = now > kMax - kPresenceBackoffSeconds ? kMax : now + kPresenceBackoffSeconds;
}

}  // namespace qm
