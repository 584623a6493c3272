/*
 * Turns the output of the inbox and room status reads into the tray's snapshot, at most one
 * notification per poll, and a saved record of what was already handled. run_attention_tick parses
 * both reads, falls back on the last good projection and hands the result to
 * group_attention_reviews, which sorts entry keys into delivered and pending lists; failed reads
 * can raise an outage notice. AttentionEngine carries the state from call to call, and polls and
 * recorded outcomes save it through persist_attention_state. The engine itself has no lock; only
 * the installed message lookup is guarded by a mutex.
 */
#include "desktop/attention/engine.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/state/origin.hpp"
#include "desktop/attention/notifications.hpp"
#include "desktop/attention/route.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray::attention {

namespace {

// Upper bound on the entries one poll looks at, the room entry included.
constexpr std::size_t kExaminedEntries = 512;
// Marks keys that come from the room status read. It selects the category and also which source's
// baseline applies to the entry.
constexpr std::string_view kRoomStatusPrefix = "room-final:";

// The position is the numeric delivery state, so 3 gives "Notifications blocked by the OS".
// Inserting a line shifts the labels of the states after it.
constexpr std::array<std::string_view, 12> kDeliveryLabels = {
    "Notifications are off",
    "This notification category is off",
    "Quiet hours are active — attention stays in the tray",
    "Notifications blocked by the OS — check notification settings",
    "Notification service unavailable — use the tray menu",
    "Notifications delivered without actions — use the tray menu to review",
    "Notifications are delivered quietly — allow alerts in System Settings",
    "Attention feed disconnected — refresh will retry",
    "Notification delivery rejected — retrying",
    "Attention baseline established",
    "No new notifications",
    "Notification delivered",
};

// The position is the failure kind: 1 is "workspace not connected", the same 1 that the polling
// functions turn into kFeedNotConnected.
constexpr std::array<std::string_view, 11> kFailureLabels = {
    "CLI unavailable",
    "workspace not connected",
    "workspace session expired",
    "session expired — refresh available",
    "session revoked — sign in again",
    "wrong environment",
    "offline — refresh will retry",
    "session refresh failed",
    "feed read timed out",
    "feed unavailable",
    "feed response was unreadable",
};

std::uint8_t state_byte(DeliveryState s) { return static_cast<std::uint8_t>(s); }

NotificationCategory entry_category(const AttentionMenuEntry& e) {
  if (!e.room_activity) return NotificationCategory::human_decision_required;
  // Tested before the prefix, so a final status key that contains "|failure|" counts as a failed
  // agent and not as a completed one. group_attention_reviews keeps the same precedence for a
  // combined notification.
  if (e.key.find("|failure|") != std::string::npos) return NotificationCategory::agent_failed;
  if (e.key.size() >= kRoomStatusPrefix.size() && e.key.starts_with(kRoomStatusPrefix)) {
    return NotificationCategory::watched_agent_completed;
  }
  return NotificationCategory::room_activity;
}

NotificationDestination destination_of(NotificationCategory c) {
  return c == NotificationCategory::human_decision_required ? NotificationDestination::inbox
                                                            : NotificationDestination::room;
}

// The positions of the keys of one delivery list, so that a poll looks each
// entry up once instead of scanning the list.
class RecordIndex {
 public:
  // Keeps a reference to the list and positions in it, so the list must outlive the index and must
  // not be erased from or reordered while the index is in use. For a duplicate key the first
  // record wins, because emplace does not replace.
  explicit RecordIndex(std::vector<DeliveryRecord>& list) : m_list(list) {
    m_positions.reserve(list.size() * 2);
    for (std::size_t i = 0; i < list.size(); ++i) m_positions.emplace(list[i].key, i);
  }
  // The pointer leads into the vector and is valid only until the next append to the same list,
  // which may reallocate.
  DeliveryRecord* find(const std::string& key) {
    const auto it = m_positions.find(key);
    return it == m_positions.end() ? nullptr : &m_list[it->second];
  }
  void append(const std::string& key, std::uint64_t now) {
    // The size before push_back is the new record's position: in a list of 3 it becomes 3.
    m_positions.emplace(key, m_list.size());
    m_list.push_back({key, now});
  }

 private:
  std::vector<DeliveryRecord>& m_list;
  std::unordered_map<std::string, std::size_t> m_positions;
};

void diagnostic(AttentionEngine& e, NotificationCategory c, NotificationReason r, std::uint64_t now,
                std::optional<std::uint64_t> next = std::nullopt) {
  add_diagnostic_row(e.state.notification_diagnostics, {now, c, r, next});
}

void history(AttentionEngine& e, NotificationCategory c, NotificationDestination d, NotificationStatus s,
             NotificationReason r, std::uint64_t now) {
  add_history_row(e.state.notification_history, {now, c, s, d, r});
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

std::mutex g_lookup_mutex;
AttentionMessageLookup g_lookup;

// Message `id` with `counts` from the installed lookup, else none.
std::optional<std::string> looked_up(std::string_view id, const AttentionMessageCounts& counts) {
  // The lookup is copied under the lock and called after it is released, so a lookup that itself
  // calls set_attention_message_lookup does not deadlock.
  AttentionMessageLookup lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_lookup;
  }
  if (!lookup) return std::nullopt;
  return lookup(id, counts);
}

// The installed lookup is asked first for the single-kind titles, and the English text is the
// fallback: 1 item gives "1 item needs you", 3 rooms give "New activity in 3 rooms". A mix of both
// has a fixed title without counts.
std::string review_title(std::uint64_t items, std::uint64_t rooms) {
  if (rooms == 0) {
    if (auto text = looked_up("needs-you", {{"count", items}})) return *text;
    return items == 1 ? "1 item needs you" : std::to_string(items) + " items need you";
  }
  if (items > 0) return "New needs-you and room activity";
  if (auto text = looked_up("new-thread-activity", {{"count", rooms}})) return *text;
  return rooms == 1 ? "New room activity" : "New activity in " + std::to_string(rooms) + " rooms";
}

std::string review_body(const std::vector<AttentionMenuEntry>& announced, std::uint64_t items, std::uint64_t rooms) {
  // Only a lone entry shows its own headline, first sanitized and then redacted. With several
  // entries the body holds counts alone, so no single headline stands for the rest.
  if (announced.size() == 1 && announced.front().headline) {
    const auto cleaned = sanitize_shown_text(*announced.front().headline, 160, 120);
    std::string text = cleaned ? redact_notification_text(*cleaned) : "New activity";
    // Redaction can leave nothing, for instance when the headline is all spaces, and the sentence
    // would then start with the dash.
    if (text.empty()) text = "New activity";
    return text + " — open Quillmesh to review.";
  }
  if (rooms == 0) {
    if (auto text = looked_up("needs-you-review", {{"count", items}})) return *text;
    return std::to_string(items) + " needs-you " + plural(items, "item", "items") + " — open Quillmesh to review.";
  }
  if (items == 0) {
    if (auto text = looked_up("thread-updates-review", {{"count", rooms}})) return *text;
    return std::to_string(rooms) + " room " + plural(rooms, "update", "updates") + " — open Quillmesh to review.";
  }
  if (auto text = looked_up("mixed-attention-review", {{"items", items}, {"threads", rooms}})) return *text;
  return std::to_string(items) + " needs-you " + plural(items, "item", "items") + " and " + std::to_string(rooms) +
         " room " + plural(rooms, "update", "updates") + " — open Quillmesh to review.";
}

// Forgets what belongs to one server and workspace. The enabled switch, preferences, history and
// diagnostics stay. With both baselines false, the next fresh read records its entries as
// delivered instead of announcing them all.
void clear_origin_bound_state(AttentionEngine& e) {
  e.state.scope.reset();
  e.state.projection.reset();
  e.last_inbox_projection.reset();
  e.last_room_entry.reset();
  e.state.inbox_baseline = false;
  e.state.room_baseline = false;
  e.state.delivered.clear();
  e.state.pending.clear();
  e.state.last_failure_notice_at.reset();
  e.state.pending_failure_notice_at.reset();
}

bool alnum_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Letters and digits beyond ASCII: everything but spaces and the general
  // punctuation and symbol blocks.
  return !is_unicode_space(c) && !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F) &&
         !is_control_code_point(c);
}

}  // namespace

std::string_view delivery_state_label(std::uint8_t state) {
  return state < kDeliveryLabels.size() ? kDeliveryLabels[state] : std::string_view("Notification status unknown");
}

std::string_view feed_failure_label(std::uint8_t kind) {
  return kind < kFailureLabels.size() ? kFailureLabels[kind] : std::string_view("feed unavailable");
}

std::string_view feed_failure_reason(std::uint8_t kind, bool workspace_feed_missing) {
  // The flag matters only for kind 5, which would otherwise read "wrong environment".
  if (workspace_feed_missing && kind == 5) return "workspace feed not found";
  return feed_failure_label(kind);
}

std::string redact_notification_text(std::string_view text) {
  std::vector<std::pair<char32_t, std::size_t>> points;  // code point, byte offset
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_code_point(text, pos);
    if (!c) {
      // An undecodable byte advances by exactly one byte, so the loop ends on malformed text too,
      // and it still gets an entry with its own offset.
      pos = start + 1;
      points.emplace_back(0xFFFD, start);
      continue;
    }
    points.emplace_back(*c, start);
  }
  std::string replaced(text);
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const char32_t c = points[i].first;
    if ((c == '@' || c == '.') && alnum_code_point(points[i - 1].first) && alnum_code_point(points[i + 1].first)) {
      // Both marks are a single byte in UTF-8, so overwriting in place leaves the recorded offsets
      // of later characters valid.
      replaced[points[i].second] = ' ';
    }
  }
  std::string out;
  bool space = false;
  for (const char c : replaced) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only remembered here and written before the next visible character, so
      // leading and trailing whitespace disappears: " a \n b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Copies the engine's notification facts into the snapshot. Quiet hours depend on `now`, so these
// fields age and are recomputed on each save. An issue other than kNoOsIssue and 2 gets the
// general system settings text.
void refresh_snapshot_facts(AttentionEngine& e, std::uint64_t now) {
  AttentionSnapshot& s = e.snapshot;
  s.notifications_authorized = e.os_notification_issue == kNoOsIssue;
  s.notification_service_missing = e.notification_service_missing;
  if (e.os_notification_issue == kNoOsIssue) {
    s.notifications_blocked_label.reset();
  } else if (e.os_notification_issue == 2) {
    s.notifications_blocked_label =
        "Notifications unavailable — this desktop's notification daemon cannot show clickable actions";
  } else {
    s.notifications_blocked_label = "Notifications blocked by the system — allow them in System Settings";
  }
  const QuietHours& quiet = e.state.notification_preferences.quiet_hours;
  s.preferences = e.state.notification_preferences;
  s.history = e.state.notification_history;
  s.diagnostics = e.state.notification_diagnostics;
  s.quiet_hours_active = quiet_hours_active(quiet, now);
  s.quiet_hours_next_delivery_at = quiet_hours_end_after(quiet, now);
  s.quiet_hours_explanation = quiet_hours_explanation_text(quiet, now);
}

void persist_attention_state(AttentionEngine& e, std::uint64_t now) {
  // Done before the path test, so an engine without a state file still gets a current snapshot. In
  // that case the persisted flags are left as they are.
  refresh_snapshot_facts(e, now);
  if (!e.state_path) return;
  const bool ok = write_attention_state_file(*e.state_path, e.state).has_value();
  e.state_persisted = ok;
  e.snapshot.state_persisted = ok;
  // A failed write is reported through the flags and the callback, and the state in memory stays
  // in use, so the caller carries on normally.
  if (!ok && e.state_write_failed) e.state_write_failed();
}

void prune_delivery_records(AttentionEngine& e, std::uint64_t now) {
  prune_delivery_list(e.state.delivered, now);
  prune_delivery_list(e.state.pending, now);
}

AttentionEngine restore_attention_engine(const std::optional<std::string>& state_text,
                                         std::optional<std::string> state_path, std::uint64_t now) {
  AttentionEngine e;
  e.state_path = std::move(state_path);
  if (state_text) {
    // Missing or unparsable text leaves the default state. Parsed preferences are normalized and
    // the row lists cut below, because the file may hold more than the current limits.
    if (auto parsed = parse_attention_state_text(*state_text)) e.state = std::move(*parsed);
  }
  e.state.notification_preferences = normalize_notification_preferences(e.state.notification_preferences);
  if (e.state.notification_history.size() > kMaxHistoryRows) e.state.notification_history.resize(kMaxHistoryRows);
  if (e.state.notification_diagnostics.size() > kMaxDiagnosticRows) {
    e.state.notification_diagnostics.resize(kMaxDiagnosticRows);
  }
  AttentionSnapshot& s = e.snapshot;
  if (const auto& p = e.state.projection) {
    // The last good projection: a feed that fails right after the start
    // keeps showing it, and raises the outage notice against it.
    e.last_inbox_projection =
        InboxProjection{p->workspace_id, p->api_base, p->entries, p->inbox_route, p->total_count, p->item_count};
    e.last_room_entry = p->room;
    s.workspace_id = p->workspace_id;
    s.api_base = p->api_base;
    s.inbox_route = p->inbox_route;
    // The room entry goes first, as in a live poll, and therefore keeps its place when the limit
    // cuts the list.
    if (p->room) s.entries.push_back(*p->room);
    for (const auto& entry : p->entries) {
      if (s.entries.size() >= kMaxPersistedEntries) break;
      s.entries.push_back(entry);
    }
    const std::uint64_t room = p->room ? 1 : 0;
    // The addition saturates: a stored count of 4 with a room gives 5, and UINT64_MAX stays where
    // it is.
    s.total_count = p->total_count > UINT64_MAX - room ? UINT64_MAX : p->total_count + room;
    s.item_count = p->item_count;
  }
  // A stored notice time means the last run ended during an outage. Both sources then start as
  // failed, since group_attention_reviews clears those times once both are good. Starting them as
  // good would let a poll that reads one source clear the times, and the same outage could be
  // announced again.
  const bool notices = e.state.last_failure_notice_at || e.state.pending_failure_notice_at;
  e.inbox_source_ok = !notices;
  e.room_source_ok = !notices;
  s.notifications_enabled = e.state.notifications_enabled;
  s.feed_code = kFeedChecking;
  s.delivery_state =
      state_byte(e.state.notifications_enabled ? DeliveryState::baseline : DeliveryState::preference_off);
  refresh_snapshot_facts(e, now);
  return e;
}

// Starts over for another server: the new snapshot keeps only the enabled switch, and the save at
// the end refills preferences, history and diagnostics from the state that survives
// clear_origin_bound_state.
void reset_attention_for_origin(AttentionEngine& e, std::string_view origin, std::uint64_t now) {
  AttentionSnapshot fresh;
  fresh.api_base = std::string(origin);
  fresh.notifications_enabled = e.state.notifications_enabled;
  fresh.delivery_state = state_byte(DeliveryState::baseline);
  fresh.feed_code = kFeedChecking;
  e.snapshot = std::move(fresh);
  clear_origin_bound_state(e);
  e.inbox_failure_kind = kNoFailureKind;
  e.room_failure_kind = kNoFailureKind;
  persist_attention_state(e, now);
}

void record_notification_suppressed(AttentionEngine& e, NotificationCategory category,
                                    NotificationDestination destination, SuppressionCause cause, std::uint64_t now) {
  const NotificationReason reason = suppression_reason(cause);
  std::optional<std::uint64_t> next;
  // Only quiet hours have a known end, so the other causes leave the next delivery time empty.
  if (cause == SuppressionCause::quiet_hours) {
    next = quiet_hours_end_after(e.state.notification_preferences.quiet_hours, now);
  }
  diagnostic(e, category, reason, now, next);
  history(e, category, destination, NotificationStatus::suppressed, reason, now);
  persist_attention_state(e, now);
}

void record_notification_outcome(AttentionEngine& e, NotificationCategory category, NotificationDestination destination,
                                 std::uint8_t outcome, std::uint64_t now) {
  const auto row = notification_outcome_row(outcome);
  // An outcome code without a row is ignored completely: nothing is added and nothing is saved.
  if (!row) return;
  diagnostic(e, category, row->reason, now);
  history(e, category, destination, row->status, row->reason, now);
  persist_attention_state(e, now);
}

// The preferences are normalized before quiet hours are evaluated, so the mode follows what is
// stored and not the raw input. The snapshot is returned after the save and so carries its result.
AttentionSnapshot refresh_notification_mode(AttentionEngine& e, NotificationPreferences prefs, std::uint64_t now) {
  e.state.notification_preferences = normalize_notification_preferences(std::move(prefs));
  DeliveryState mode = DeliveryState::no_new_items;
  if (!e.state.notifications_enabled) {
    mode = DeliveryState::preference_off;
  } else if (quiet_hours_active(e.state.notification_preferences.quiet_hours, now)) {
    mode = DeliveryState::quiet_hours;
  }
  e.snapshot.delivery_state = state_byte(mode);
  persist_attention_state(e, now);
  return e.snapshot;
}

// A new key is settled at once in `delivered`, or put in `pending` to be announced or held.
// Announced keys stay pending here and are returned in `delivery_keys`; while they are pending,
// later polls announce them again. `projection` and `room_entry` must not refer to the engine's
// own last-projection fields, because a scope change resets those before the arguments are used;
// run_attention_tick passes its own copies.
AttentionUpdate group_attention_reviews(AttentionEngine& e, const InboxProjection& projection,
                                        const std::optional<AttentionMenuEntry>& room_entry,
                                        SourcePollResult inbox_result, SourcePollResult room_result,
                                        std::uint64_t now) {
  PersistedAttentionState& st = e.state;
  // An outage ends only when both sources are good; clearing the times lets the next outage raise
  // a notice again.
  if (e.inbox_source_ok && e.room_source_ok) {
    st.last_failure_notice_at.reset();
    st.pending_failure_notice_at.reset();
  }

  // Scope. A placeholder projection (no fresh inbox, so no workspace id) never
  // resets the stored scope: its pending items must survive a poll in which
  // only the room status could be read.
  const bool placeholder = inbox_result != SourcePollResult::fresh && projection.workspace_id.empty();
  if (!placeholder) {
    const auto& scope = st.scope;
    if (scope && scope->origin == projection.api_base && scope->workspace_id == projection.workspace_id) {
      // Same scope: keep everything.
    } else if (scope && scope->origin == projection.api_base && scope->workspace_id.empty() &&
               !projection.workspace_id.empty()) {
      // A scope stored without a workspace id learns it now. This is the same scope, so the
      // baselines and both lists are kept.
      st.scope->workspace_id = projection.workspace_id;
    } else {
      // The clearing comes first because it also resets the scope that is stored next.
      clear_origin_bound_state(e);
      st.scope = AttentionScope{projection.api_base, projection.workspace_id};
    }
  }

  // Stored after the scope step, which may just have wiped both fields.
  e.last_inbox_projection = projection;
  e.last_room_entry = room_entry;

  std::vector<const AttentionMenuEntry*> combined;
  combined.reserve(projection.entries.size() + 1);
  // With the room entry in front, the cut to 512 drops only the tail of the inbox. The pointers
  // refer to the arguments, which stay alive during the whole call.
  if (room_entry) combined.push_back(&*room_entry);
  for (const auto& entry : projection.entries) combined.push_back(&entry);
  if (combined.size() > kExaminedEntries) combined.resize(kExaminedEntries);

  // The old flags are read before this poll sets them, because entries are judged by what was
  // known earlier. If the first fresh inbox read brings 3 entries, all 3 are recorded as delivered
  // without a notification; a fourth one in the next read is announced.
  const bool old_inbox_baseline = st.inbox_baseline;
  const bool old_room_baseline = st.room_baseline;
  bool baseline_poll = false;
  if (inbox_result == SourcePollResult::fresh && !old_inbox_baseline) {
    baseline_poll = true;
  } else if (!old_room_baseline && room_result == SourcePollResult::fresh) {
    baseline_poll = true;
  }
  if (inbox_result == SourcePollResult::fresh) st.inbox_baseline = true;
  if (room_result == SourcePollResult::fresh) st.room_baseline = true;

  const bool notifications_on = st.notifications_enabled;
  const bool os_issue = e.os_notification_issue != kNoOsIssue;
  const bool deliverable = notifications_on && !os_issue;
  const QuietHours& quiet = st.notification_preferences.quiet_hours;
  const bool quiet_now = quiet_hours_active(quiet, now);
  bool quiet_deferral = false;
  bool preference_suppression = false;
  std::vector<AttentionMenuEntry> announce;

  const auto suppress = [&](NotificationCategory c, NotificationDestination d, NotificationReason r) {
    diagnostic(e, c, r, now);
    history(e, c, d, NotificationStatus::suppressed, r, now);
    preference_suppression = true;
  };

  RecordIndex delivered(st.delivered);
  // The two lists are looked up separately and `delivered` goes first, so a key that is already
  // settled is not announced even if it is also pending.
  RecordIndex pending(st.pending);
  // Keys moved from pending to delivered leave the pending list after the walk.
  std::unordered_set<std::string> moved;
  for (const AttentionMenuEntry* entry : combined) {
    const NotificationCategory c = entry_category(*entry);
    const NotificationDestination d = destination_of(c);
    // Each source has its own baseline: a first good room status read does not make inbox entries
    // count as new, nor the other way round.
    const bool source_baseline = entry->key.starts_with(kRoomStatusPrefix) ? old_room_baseline : old_inbox_baseline;
    const bool switch_on = category_enabled(st.notification_preferences, c);

    if (DeliveryRecord* r = delivered.find(entry->key)) {
      r->seen_at = now;
      continue;
    }
    if (DeliveryRecord* r = pending.find(entry->key)) {
      r->seen_at = now;
      // Without a baseline for its source a pending key is neither announced nor settled; it waits
      // for a later poll.
      if (!source_baseline) continue;
      if (!notifications_on || !switch_on) {
        // A held key whose switch is now off is settled, so switching it on again does not bring
        // up old entries. Its removal from `pending` waits until after the walk, since erasing now
        // would shift the positions in the index.
        moved.insert(entry->key);
        delivered.append(entry->key, now);
        suppress(c, d, notifications_on ? NotificationReason::category_disabled : NotificationReason::preference_off);
      } else if (os_issue) {
        diagnostic(e, c, NotificationReason::os_permission_denied, now);
      } else if (quiet_now) {
        // Each poll during quiet hours adds a diagnostic row for a held key, while its history row
        // was written once, when the key was first held.
        diagnostic(e, c, NotificationReason::quiet_hours, now, quiet_hours_end_after(quiet, now));
        quiet_deferral = true;
      } else if (deliverable) {
        announce.push_back(*entry);
      }
      continue;
    }
    // Entries that arrive before the baseline or while notifications are off count as handled, so
    // switching notifications on later does not release a backlog. The missing baseline is the
    // reason recorded when both apply.
    if (!source_baseline || !notifications_on) {
      delivered.append(entry->key, now);
      if (!source_baseline) {
        diagnostic(e, c, NotificationReason::feed_cursor_baseline, now);
      } else {
        suppress(c, d, NotificationReason::preference_off);
      }
    } else if (!switch_on) {
      delivered.append(entry->key, now);
      suppress(c, d, NotificationReason::category_disabled);
    } else if (os_issue) {
      // Held and not settled: the key is announced by the first poll after the system allows
      // notifications, provided the entry is still in the feed and its switch is on.
      pending.append(entry->key, now);
      diagnostic(e, c, NotificationReason::os_permission_denied, now);
    } else if (quiet_now) {
      pending.append(entry->key, now);
      const auto next = quiet_hours_end_after(quiet, now);
      diagnostic(e, c, NotificationReason::quiet_hours, now, next);
      history(e, c, d, NotificationStatus::suppressed, NotificationReason::quiet_hours, now);
      quiet_deferral = true;
    } else {
      // Put in `pending` before it is announced, so a notification that does not get through is
      // tried again by a later poll.
      pending.append(entry->key, now);
      announce.push_back(*entry);
    }
  }
  // The positions in `pending` are wrong from here on, and pruning does the same to `delivered`;
  // neither index is used after this.
  if (!moved.empty()) std::erase_if(st.pending, [&](const DeliveryRecord& p) { return moved.contains(p.key); });

  prune_delivery_records(e, now);

  // The snapshot's projection fields.
  AttentionSnapshot& s = e.snapshot;
  s.workspace_id = projection.workspace_id;
  s.api_base = projection.api_base;
  s.inbox_route = projection.inbox_route;
  s.entries.clear();
  std::uint64_t needs_you = 0;
  for (const AttentionMenuEntry* entry : combined) {
    if (!entry->room_activity) ++needs_you;
    if (s.entries.size() < kMaxPersistedEntries) s.entries.push_back(*entry);
  }
  const std::uint64_t with_room = room_entry
                                      ? (projection.total_count == UINT64_MAX ? UINT64_MAX : projection.total_count + 1)
                                      : projection.total_count;
  // The total is not allowed below the number of entries at hand: a reported 2 plus the room makes
  // 3, but 5 combined entries raise it to 5.
  s.total_count = std::max<std::uint64_t>(with_room, combined.size());
  s.item_count = std::max(projection.item_count, needs_you);
  s.skipped_count = projection.skipped_count;
  s.notifications_enabled = notifications_on;
  // The starting value for an engine without a state file; with one, persist_attention_state
  // overwrites it with the result of the write.
  s.state_persisted = true;
  s.feed_code = kFeedHealthy;
  s.workspace_feed_missing = false;
  PersistedProjection stored;
  stored.workspace_id = projection.workspace_id;
  stored.api_base = projection.api_base;
  stored.inbox_route = projection.inbox_route;
  stored.total_count = projection.total_count;
  stored.item_count = projection.item_count;
  for (const auto& entry : projection.entries) {
    if (stored.entries.size() >= kMaxPersistedEntries) break;
    AttentionMenuEntry kept = entry;
    // Previews of inbox entries stay in the live snapshot and are not written to the state file,
    // so entries restored after a restart have none.
    kept.preview.reset();
    stored.entries.push_back(std::move(kept));
  }
  stored.room = room_entry;
  st.projection = std::move(stored);

  // The first matching reason wins, from the overall switch down to the baseline; an entry held by
  // quiet hours therefore hides others dropped by category.
  DeliveryState delivery = DeliveryState::no_new_items;
  if (!notifications_on) {
    delivery = DeliveryState::preference_off;
  } else if (os_issue) {
    delivery = DeliveryState::os_denied;
  } else if (quiet_deferral) {
    delivery = DeliveryState::quiet_hours;
  } else if (!announce.empty()) {
    // Nothing has been delivered at this point, so an earlier state up to 8 stays visible: 4
    // remains "Notification service unavailable". States from 9 up, such as an earlier
    // "Notification delivered", fall back to no new items.
    delivery = s.delivery_state <= 8 ? static_cast<DeliveryState>(s.delivery_state) : DeliveryState::no_new_items;
  } else if (preference_suppression) {
    delivery = DeliveryState::category_off;
  } else if (baseline_poll) {
    delivery = DeliveryState::baseline;
  }
  s.delivery_state = state_byte(delivery);

  // Saved before the notification is handed out, so a process that ends in between finds the keys
  // still pending and repeats the notice instead of losing it.
  persist_attention_state(e, now);

  AttentionUpdate update;
  if (deliverable && !announce.empty()) {
    std::uint64_t items = 0;
    std::uint64_t rooms = 0;
    const AttentionMenuEntry* first_item = nullptr;
    std::vector<std::string> keys;
    for (const auto& entry : announce) {
      keys.push_back(entry.key);
      if (entry.room_activity) {
        ++rooms;
      } else {
        ++items;
        if (first_item == nullptr) first_item = &entry;
      }
    }
    ReviewNotification note;
    note.title = review_title(items, rooms);
    note.body = review_body(announce, items, rooms);
    // Several items lead to the Inbox that lists them, not to the first one's page.
    if (items > 1 && e.snapshot.inbox_route && !e.snapshot.inbox_route->empty()) {
      note.route = *e.snapshot.inbox_route;
    } else {
      // A single item opens its own page, even when room activity is announced with it; with room
      // activity alone, the first announced entry's route is used.
      note.route = first_item != nullptr ? first_item->route : announce.front().route;
    }
    update.notification = std::move(note);
    update.delivery_keys = std::move(keys);

    const auto has_key = [&](auto pred) { return std::any_of(announce.begin(), announce.end(), pred); };
    // One notification covers the whole group, so it takes the strongest category present: a
    // needs-you item before a failed agent, then a final room status, then other activity.
    if (items > 0) {
      update.category = NotificationCategory::human_decision_required;
    } else if (has_key([](const auto& a) { return a.key.find("|failure|") != std::string::npos; })) {
      update.category = NotificationCategory::agent_failed;
    } else if (has_key([](const auto& a) { return a.key.starts_with(kRoomStatusPrefix); })) {
      update.category = NotificationCategory::watched_agent_completed;
    } else {
      update.category = NotificationCategory::room_activity;
    }
    update.destination = destination_of(update.category);
  }
  update.snapshot = e.snapshot;
  return update;
}

// Gives the outage notice, or nothing when it is suppressed, already shown or has no earlier state
// to refer to. The suppression tests run first and leave a diagnostic and a history row on each
// call.
std::optional<ReviewNotification> build_feed_unavailable_notice(AttentionEngine& e, std::uint8_t failure_kind,
                                                                std::uint64_t now) {
  PersistedAttentionState& st = e.state;
  std::optional<SuppressionCause> cause;
  if (!st.notifications_enabled) {
    cause = SuppressionCause::notifications_off;
  } else if (!st.notification_preferences.auth_system_blocking) {
    cause = SuppressionCause::category_off;
  } else if (e.os_notification_issue != kNoOsIssue) {
    cause = SuppressionCause::os_denied;
  } else if (quiet_hours_active(st.notification_preferences.quiet_hours, now)) {
    cause = SuppressionCause::quiet_hours;
  }
  if (cause) {
    record_notification_suppressed(e, NotificationCategory::auth_system_blocking, NotificationDestination::inbox,
                                   *cause, now);
    return std::nullopt;
  }
  // A last time without a pending one means this outage was already announced. While a pending
  // time is set, the notice is built again on each call.
  if (st.last_failure_notice_at && !st.pending_failure_notice_at) return std::nullopt;
  // The text promises the last good tray state, so there must be one.
  if (!e.last_inbox_projection) return std::nullopt;
  // Callers put the same `now` into `delivery_keys`, so the reported delivery and this pending
  // time carry the same value.
  st.pending_failure_notice_at = now;
  return ReviewNotification{"Quillmesh attention feed unavailable",
                            std::string(feed_failure_reason(failure_kind, e.snapshot.workspace_feed_missing)) +
                                " — showing the last good tray state.",
                            e.last_inbox_projection->inbox_route};
}

AttentionUpdate report_attention_sources_unavailable(AttentionEngine& e, std::uint8_t failure_kind, std::uint64_t now) {
  e.inbox_source_ok = false;
  e.room_source_ok = false;
  AttentionSnapshot& s = e.snapshot;
  s.feed_code = failure_kind == 1 ? kFeedNotConnected : failure_kind;
  // Must be set before the notice is built, because its text reads this flag from the snapshot.
  // The flag comes from the inbox alone, hence the test that the inbox's failure is the one being
  // reported.
  s.workspace_feed_missing = e.inbox_feed_missing && e.inbox_failure_kind == failure_kind;
  s.notifications_enabled = e.state.notifications_enabled;
  if (!e.state.notifications_enabled) {
    s.delivery_state = state_byte(DeliveryState::preference_off);
  } else if (e.os_notification_issue == kNoOsIssue) {
    s.delivery_state = state_byte(DeliveryState::feed_disconnected);
  } else {
    s.delivery_state = state_byte(DeliveryState::os_denied);
  }
  AttentionUpdate update;
  update.notification = build_feed_unavailable_notice(e, failure_kind, now);
  // Saved after the notice is built, so its pending time is written too.
  persist_attention_state(e, now);
  if (update.notification) update.delivery_keys = now;
  update.category = NotificationCategory::auth_system_blocking;
  update.destination = NotificationDestination::inbox;
  update.snapshot = e.snapshot;
  return update;
}

// One poll: parse both outputs, update the health of each source, reset on a changed origin, fill
// gaps from the last good reads, then group or report the outage. A source with neither output nor
// a failure kind counts as not polled and keeps its earlier health.
AttentionUpdate run_attention_tick(AttentionEngine& e, const AttentionTickInput& in, std::uint64_t now) {
  std::optional<InboxProjection> inbox;
  std::uint8_t inbox_failure = in.inbox_read_failure;
  SourcePollResult inbox_result = SourcePollResult::not_polled;
  bool inbox_feed_missing = false;
  if (in.inbox_stdout) {
    auto projected = project_attention_feed(*in.inbox_stdout, in.origin);
    if (auto* p = std::get_if<InboxProjection>(&projected)) {
      inbox = std::move(*p);
      inbox_result = SourcePollResult::fresh;
    } else {
      inbox_feed_missing = std::get<FeedParseFailure>(projected) == FeedParseFailure::workspace_feed_missing;
      inbox_failure = classify_feed_parse_failure(std::get<FeedParseFailure>(projected));
      inbox_result = SourcePollResult::failed;
    }
  } else if (inbox_failure != kNoFailureKind) {
    inbox_result = SourcePollResult::failed;
  }

  std::optional<AttentionMenuEntry> room;
  std::uint8_t room_failure = in.room_read_failure;
  SourcePollResult room_result = SourcePollResult::not_polled;
  if (in.room_status_stdout) {
    auto projected = project_room_status_feed(*in.room_status_stdout, in.origin);
    if (auto* entry = std::get_if<AttentionMenuEntry>(&projected)) {
      room = std::move(*entry);
      room_result = SourcePollResult::fresh;
    } else if (std::holds_alternative<NoRoomEntry>(projected)) {
      // A readable answer without a room entry is a good read, so it sets the room baseline and
      // clears the room's failure.
      room_result = SourcePollResult::fresh;
    } else {
      room_failure = classify_feed_parse_failure(std::get<FeedParseFailure>(projected));
      room_result = SourcePollResult::failed;
    }
  } else if (room_failure != kNoFailureKind) {
    room_result = SourcePollResult::failed;
  }

  // Source health changes only for a source that was read this time.
  if (inbox_result != SourcePollResult::not_polled) {
    e.inbox_source_ok = inbox_result == SourcePollResult::fresh;
    e.inbox_failure_kind = inbox_result == SourcePollResult::failed ? inbox_failure : kNoFailureKind;
    e.inbox_feed_missing = inbox_result == SourcePollResult::failed && inbox_feed_missing;
  }
  if (room_result != SourcePollResult::not_polled) {
    e.room_source_ok = room_result == SourcePollResult::fresh;
    e.room_failure_kind = room_result == SourcePollResult::failed ? room_failure : kNoFailureKind;
  }
  // The inbox failure outranks the room's. A kind remembered from an earlier poll still counts
  // when its source was not read this time.
  const std::uint8_t failure = e.inbox_failure_kind != kNoFailureKind ? e.inbox_failure_kind : e.room_failure_kind;

  // The origin the state belongs to: the parsed server origin, or the
  // configured text as it is when it does not parse.
  const std::string origin = parse_server_origin(in.origin).value_or(in.origin);
  // Must come before the fallbacks below, because the reset clears the last projection and room
  // entry that they would otherwise take from the old origin.
  if (e.state.scope && e.state.scope->origin != origin) reset_attention_for_origin(e, origin, now);

  // What the last good reads left, when it belongs to this origin.
  std::optional<InboxProjection> previous_inbox;
  if (e.last_inbox_projection && e.last_inbox_projection->api_base == origin) previous_inbox = e.last_inbox_projection;
  std::optional<AttentionMenuEntry> previous_room;
  if (e.last_room_entry) {
    const std::string& route = e.last_room_entry->route;
    const auto cut = route.find("/?");
    // The part of the route before "/?" is parsed as the entry's origin; a text that does not
    // parse gives no value, which is unequal to `origin`, so the entry is dropped.
    if (parse_server_origin(route.substr(0, cut)) == origin) previous_room = e.last_room_entry;
  }
  if (!inbox) inbox = std::move(previous_inbox);
  if (room_result == SourcePollResult::fresh && !room && e.last_room_entry) {
    const auto& key = e.last_room_entry->key;
    const bool delivered = std::any_of(e.state.delivered.begin(), e.state.delivered.end(),
                                       [&](const DeliveryRecord& r) { return r.key == key; });
    // An entry that has left the feed before its key was delivered is kept for this poll, so that
    // its announcement is not lost. Once delivered, it disappears with the feed.
    if (!delivered) room = e.last_room_entry;
  } else if (room_result != SourcePollResult::fresh) {
    room = std::move(previous_room);
  }

  // An old room entry alone is not enough to go on: without an inbox projection or a fresh room
  // read there is nothing to group. If no failure is known either, the snapshot is returned as it
  // is and nothing is saved.
  if (!inbox && room_result != SourcePollResult::fresh) {
    if (failure == kNoFailureKind) {
      AttentionUpdate unchanged;
      unchanged.snapshot = e.snapshot;
      return unchanged;
    }
    return report_attention_sources_unavailable(e, failure, now);
  }

  InboxProjection placeholder;
  if (!inbox) {
    placeholder.api_base = origin;
    placeholder.inbox_route = resolve_web_app_url(origin, "?view=inbox").value_or("");
    // The stored scope's workspace keeps the pending items of a restart
    // whose first inbox read failed.
    if (e.state.scope) placeholder.workspace_id = e.state.scope->workspace_id;
  }
  AttentionUpdate update =
      group_attention_reviews(e, inbox ? *inbox : placeholder, room, inbox_result, room_result, now);
  // The grouping has just marked the feed healthy and saved that, so the failure is laid over it
  // here and the state is saved and copied a second time.
  if (failure != kNoFailureKind) {
    AttentionSnapshot& s = e.snapshot;
    s.feed_code = failure == 1 ? kFeedNotConnected : failure;
    s.workspace_feed_missing = e.inbox_feed_missing && e.inbox_failure_kind == failure;
    if (!e.state.notifications_enabled) {
      s.delivery_state = state_byte(DeliveryState::preference_off);
    } else if (e.os_notification_issue == kNoOsIssue) {
      s.delivery_state = state_byte(DeliveryState::feed_disconnected);
    } else {
      s.delivery_state = state_byte(DeliveryState::os_denied);
    }
    // A poll carries one notification and new entries come first. The outage notice is not marked
    // as pending then, so a later poll without a review can still raise it.
    if (!update.notification) {
      update.notification = build_feed_unavailable_notice(e, failure, now);
      if (update.notification) {
        update.delivery_keys = now;
        update.category = NotificationCategory::auth_system_blocking;
        update.destination = NotificationDestination::tray;
      }
    }
    persist_attention_state(e, now);
    update.snapshot = e.snapshot;
  }
  return update;
}

// Takes effect from the next text lookup; a call already in progress finishes with its own copy.
// An empty lookup brings back the built-in English texts.
void set_attention_message_lookup(AttentionMessageLookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

}  // namespace qm::tray::attention
