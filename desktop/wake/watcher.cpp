// The wake watcher pass and the classification of a room's events.
#include "desktop/wake/watcher.hpp"

#include <algorithm>
#include <set>

#include "core/agents/room_events.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/machine_identity.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/planning.hpp"

namespace qm::tray::wake {

namespace {

// The target, participant and owner rules of process_room_event_batch accept only these types. The
// reply and ambient rules do not look at this list, so a type added here widens three rules, not
// five.
constexpr std::array<std::string_view, 6> kDirectedTypes{"proposal",  "decision",       "question",
                                                         "objection", "task_delegated", "human_review_requested"};

bool is_directed(std::string_view type) {
  return std::find(kDirectedTypes.begin(), kDirectedTypes.end(), type) != kDirectedTypes.end();
}
// The same two types that fill the `answered` set in process_room_event_batch; keep the two places
// in step.
bool is_reply(std::string_view type) { return type == "answer" || type == "task_result"; }

// A binding without a machine id counts as local everywhere. One with an id needs this machine's
// id to be known and equal: binding "m1" is not local when `machine_id` is absent.
bool is_local(const RoomSessionBinding& b, const std::optional<std::string>& machine_id) {
  return !b.machine_id || (machine_id && *b.machine_id == *machine_id);
}

// The pointer leads into `value` and is valid only as long as that value lives, so the parsed
// document has to outlive what is read from it. A non-object gives null instead of failing.
const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  return object != nullptr ? object->find(key) : nullptr;
}

// Without a cursor path the cursors live in memory only. A failed write is audited and not undone:
// the cursor in memory has already moved and stays moved.
void save_cursors(const WakeRuntimeContext& context, const supervisor::WakeWatcherState& watcher) {
  if (!watcher.cursor_path) return;
  if (!watcher.cursors.save(*watcher.cursor_path)) {
    context.audit({WakeAuditKind::CursorWriteFailed, std::nullopt, std::nullopt});
  }
}

// A queued candidate is never dropped: its event may lie behind a cursor
// already moved. A full queue takes nothing more until it drains, and what
// it refused is found again by a later pass.
bool queue_full(const std::deque<WakeCandidate>& candidates) { return candidates.size() >= kWakeCandidateCap; }

// Room, event and runtime together identify a candidate here, so one event may be queued for two
// runtimes but not twice for the same one. The recruit and target steps need this check because
// their lists can name an event again while its candidate is still queued.
bool already_queued(const std::deque<WakeCandidate>& candidates, std::string_view room, std::string_view event,
                    std::string_view runtime) {
  return std::any_of(candidates.begin(), candidates.end(), [&](const WakeCandidate& c) {
    return c.room_id == room && c.event_id == event && c.target_runtime == runtime;
  });
}

// Loads the workspace's ledger afresh on each call, so a run recorded since the last check counts.
// When no ledger can be loaded the answer is false and the candidate goes ahead.
bool recorded_on_disk(const std::string& state_dir, std::string_view workspace, std::string_view room,
                      std::string_view event, std::string_view runtime) {
  const auto ledger = load_wake_run_ledger(wake_runs_path(state_dir, workspace));
  return ledger && has_wake_run_record(ledger->records, workspace, room, event, runtime);
}

}  // namespace

JoinedRoomsList joined_rooms_list_from(const supervisor::JoinedRoomsRefresh& refresh) {
  JoinedRoomsList list;
  for (const auto& e : refresh.entries) {
    // The fields are filled by position and several neighbours are strings, so a reordered
    // JoinedRoom would still compile with its ids swapped. The same holds for the two lists below.
    list.rooms.push_back(JoinedRoom{e.room_id, e.owner_user_id, e.last_event_id, e.title, e.participant_ids});
  }
  for (const auto& r : refresh.pending_recruits) {
    list.recruits.push_back(
        PendingRecruit{r.event_id, r.room_id, r.workspace_id, r.target_runtime, r.cross_owner, r.title});
  }
  for (const auto& t : refresh.pending_targets) {
    list.targets.push_back(PendingTarget{t.event_id, t.room_id, t.workspace_id, t.target_runtime, t.cross_owner,
                                         t.event_type, t.actor_participant_id, t.title});
  }
  return list;
}

// A binding without a participant id is kept even when an exclusion is given, since nothing ties
// it to the excluded participant. The labels follow the order of the bindings.
std::vector<std::string> bound_room_runtimes(const std::vector<RoomSessionBinding>& bindings,
                                             const std::vector<RuntimeEntry>& registry,
                                             const std::optional<std::string>& machine_id, std::string_view room_id,
                                             std::string_view exclude_participant_id) {
  std::vector<std::string> labels;
  for (const auto& b : bindings) {
    if (b.room_id != room_id || !is_usable_runtime(registry, b.runtime_label) || !is_local(b, machine_id)) continue;
    if (!exclude_participant_id.empty() && b.participant_id && *b.participant_id == exclude_participant_id) continue;
    labels.push_back(b.runtime_label);
  }
  return labels;
}

// Works in stages: read the events, drop those meant for another owner, let five rules fill
// `made`, cut `made` to the space left in the queue, and only then move the cursor. The cursor
// comes last because it must not pass an event whose candidates did not fit.
void process_room_event_batch(const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher,
                              std::deque<WakeCandidate>& candidates, const JoinedRoom& room,
                              std::string_view reply_text, const ClassifyInputs& inputs) {
  static const std::vector<RuntimeEntry> kNoEntries;
  static const std::vector<RoomSessionBinding> kNoBindings;
  // A null input becomes an empty list with static lifetime, so the rules below can use plain
  // references without null checks.
  const auto& registry = inputs.registry != nullptr ? *inputs.registry : kNoEntries;
  const auto& bindings = inputs.bindings != nullptr ? *inputs.bindings : kNoBindings;

  const auto parsed = json::parse(reply_text);
  const json::Value* events_value = parsed && parsed->is_object() ? member(*parsed, "events") : nullptr;
  if (events_value == nullptr || !events_value->is_array()) {
    // A reply that cannot be read says nothing of the events after the
    // cursor, so the cursor stays and the room is read again; only a room
    // whose replies keep failing is moved to its newest event, with a line.
    if (++watcher.unreadable_replies[room.room_id] < kUnreadableRepliesBeforeRebase) return;
    // With a limit of 3, the first two unreadable replies raise the count to 1 and 2 and return
    // above; the third gets here. The count is dropped so that the next run of failures starts
    // from zero.
    watcher.unreadable_replies.erase(room.room_id);
    context.audit({WakeAuditKind::CursorRebasedAfterReadFailure, std::nullopt, std::nullopt});
    // The watcher pass looks at a pending cursor before the kept one, so an old pending entry left
    // here would win over the rebased cursor.
    watcher.pending_cursors.erase(room.room_id);
    watcher.cursors.set_cursor(room.room_id, room.last_event_id);
    save_cursors(context, watcher);
    return;
  }
  // A readable reply ends the run of failures; only consecutive ones count towards the limit.
  watcher.unreadable_replies.erase(room.room_id);
  const json::Array& events = events_value->as_array();

  // Holds the ids of events that another event of this same reply answers, passed to
  // room_event_views together with the events. An `answer` whose `in_reply_to` is "e5" adds "e5";
  // a `task_result` names its event through `task_ref` instead.
  std::set<std::string> answered;
  for (const auto& element : events) {
    const json::Value* type = member(element, "type");
    const json::Value* payload = member(element, "payload");
    // A malformed element is passed over by itself; it does not make the whole reply unreadable.
    if (type == nullptr || !type->is_string() || payload == nullptr || !payload->is_object()) continue;
    const bool result = type->as_string() == "task_result";
    if (!result && type->as_string() != "answer") continue;
    const json::Value* key = result ? first_present_value(&payload->as_object(), {"task_ref", "taskRef"})
                                    : first_present_value(&payload->as_object(), {"in_reply_to", "inReplyTo"});
    if (std::string text = event_token_text(key); !text.empty()) answered.insert(std::move(text));
  }
  std::vector<RoomEventView> views;
  for (auto& view : room_event_views(events, answered)) {
    // Views of another room or without an event id are dropped, as neither could serve as this
    // room's cursor.
    if (view.room_id == room.room_id && !view.event_id.empty()) views.push_back(std::move(view));
  }
  if (views.empty()) {
    // Without a view there is no event id to take the cursor from, so the newest event named by
    // the joined-rooms list is used.
    watcher.cursors.set_cursor(room.room_id, room.last_event_id);
    save_cursors(context, watcher);
    return;
  }
  // Relies on the views being in reply order, so that the last one is the furthest event read.
  const std::string new_cursor = views.back().event_id;

  std::set<std::string> skipped;
  for (const auto& v : views) {
    // With viewer "u1", an event for owner "u2" is skipped unless it is marked as addressed to the
    // viewer. An unknown viewer skips it too, since ownership cannot be shown.
    if (!v.target_owner_user_id.empty() && !v.addressed_to_viewer &&
        (!inputs.viewer_user_id || *inputs.viewer_user_id != v.target_owner_user_id)) {
      context.audit({WakeAuditKind::OtherOwnerSkipped, std::nullopt, std::nullopt});
      skipped.insert(v.event_id);
    }
  }
  std::vector<WakeCandidate> made;
  // Candidates are collected in `made` and not queued directly, because the space check further
  // down has to see all candidates of an event at once.
  const auto make = [&](const RoomEventView& v, std::string runtime, std::string participant, bool ambient) {
    WakeCandidate c;
    c.workspace_id = v.workspace_id;
    c.room_id = v.room_id;
    c.room_title = room.title;
    c.event_id = v.event_id;
    c.event_type = v.event_type;
    c.target_runtime = std::move(runtime);
    c.target_participant_id = std::move(participant);
    c.observed_at = inputs.now;
    c.ambient = ambient;
    made.push_back(std::move(c));
  };
  const auto open = [&](const RoomEventView& v) { return !skipped.contains(v.event_id) && !v.resolved; };
  // Makes one candidate for each local binding of the room with a usable runtime. The binding of
  // the event's own actor is left out, so that an agent is not woken by what it wrote itself.
  const auto reply_bindings = [&](const RoomEventView& v, bool ambient) {
    for (const auto& b : bindings) {
      if (b.room_id != v.room_id || !is_usable_runtime(registry, b.runtime_label) || !is_local(b, inputs.machine_id)) {
        continue;
      }
      if (!v.actor_participant_id.empty() && b.participant_id && *b.participant_id == v.actor_participant_id) continue;
      make(v, b.runtime_label, "", ambient);
    }
  };
  // Target rule.
  for (const auto& v : views) {
    if (!open(v) || !is_directed(v.event_type)) continue;
    const bool participant_ok =
        v.target_participant_id.empty() || std::find(room.participant_ids.begin(), room.participant_ids.end(),
                                                     v.target_participant_id) != room.participant_ids.end();
    // A named participant has to be among the room's participants; an event that names none passes
    // this check.
    if (v.target_runtime.empty() || !is_usable_runtime(registry, v.target_runtime) || !participant_ok) continue;
    const auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const RoomSessionBinding& b) {
      return b.room_id == v.room_id && b.runtime_label == v.target_runtime;
    });
    // Only a binding to another machine stops the event. When the room has no binding for the
    // runtime yet, the candidate is still made.
    if (binding != bindings.end() && !is_local(*binding, inputs.machine_id)) {
      context.audit({WakeAuditKind::OtherMachineSkipped, std::nullopt, std::nullopt});
      continue;
    }
    make(v, v.target_runtime, v.target_participant_id, false);
  }
  // Reply rule.
  for (const auto& v : views) {
    // An event of any type takes part once it carries `in_reply_to`, so a `question` asked in
    // return to another event also reaches the bound runtimes.
    if (open(v) && (is_reply(v.event_type) || !v.in_reply_to.empty())) reply_bindings(v, false);
  }
  // Participant rule.
  for (const auto& v : views) {
    // For events that name a participant but no runtime: the runtime is looked up through that
    // participant's binding. Events that name a runtime belong to the target rule alone.
    if (!open(v) || !is_directed(v.event_type) || !v.target_runtime.empty() || v.target_participant_id.empty() ||
        bindings.empty()) {
      continue;
    }
    const auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const RoomSessionBinding& b) {
      return b.room_id == v.room_id && b.participant_id && *b.participant_id == v.target_participant_id;
    });
    if (binding == bindings.end() || !is_usable_runtime(registry, binding->runtime_label) ||
        !is_local(*binding, inputs.machine_id)) {
      continue;
    }
    make(v, binding->runtime_label, v.target_participant_id, false);
  }
  // Owner rule.
  for (const auto& v : views) {
    // The event names only an owner, so each eligible local binding in the room gets a candidate.
    // Events for another owner were already taken out through `skipped`, which `open` checks.
    if (!open(v) || v.target_owner_user_id.empty() || !is_directed(v.event_type) || !v.target_runtime.empty() ||
        !v.target_participant_id.empty()) {
      continue;
    }
    for (auto& label : bound_room_runtimes(bindings, registry, inputs.machine_id, v.room_id, v.actor_participant_id)) {
      make(v, std::move(label), "", false);
    }
  }
  // Ambient rule.
  std::set<std::string> handled = skipped;
  // An event that already produced a candidate is not offered again as ambient.
  for (const auto& c : made) handled.insert(c.event_id);
  for (const auto& v : views) {
    // Takes events of any type that name no target at all. The actor has to be known, because
    // reply_bindings could not leave out the author's own binding otherwise.
    if (v.resolved || v.actor_participant_id.empty() || !v.target_runtime.empty() || !v.target_participant_id.empty() ||
        !v.target_owner_user_id.empty() || handled.contains(v.event_id)) {
      continue;
    }
    reply_bindings(v, true);
  }
  std::string cursor = new_cursor;
  // The full case is handled apart because the subtraction is unsigned and would wrap to a huge
  // number if the queue ever held more than the cap.
  const std::size_t room_left = queue_full(candidates) ? 0 : kWakeCandidateCap - candidates.size();
  if (made.size() > room_left) {
    // Whole events in reply order, as many as the queue takes; the cursor
    // stops after the last of them, so the rest is read again later.
    std::size_t used = 0;
    std::optional<std::string> fitted;
    std::set<std::string> taken;
    // Example with two places left: e1 has one candidate, e2 none, e3 two. e1 and e2 fit with
    // `used` at 1; e3 would make it 3, so the walk stops, the cursor becomes e2 and only e1's
    // candidate is kept.
    for (const auto& v : views) {
      const auto n = static_cast<std::size_t>(
          std::count_if(made.begin(), made.end(), [&](const WakeCandidate& c) { return c.event_id == v.event_id; }));
      if (used + n > room_left) break;
      used += n;
      fitted = v.event_id;
      if (n > 0) taken.insert(v.event_id);
    }
    // `made` is ordered by rule and not by event, so it is filtered by event id; cutting off its
    // tail could split an event.
    std::erase_if(made, [&](const WakeCandidate& c) { return !taken.contains(c.event_id); });
    // Even the first event does not fit, so the cursor stays and the whole batch is read again.
    if (!fitted) return;
    cursor = *fitted;
  }
  // Also reached after the cut, when the events that fitted had no candidates. Nothing waits in
  // the queue for them, so the cursor can be written at once.
  if (made.empty()) {
    watcher.cursors.set_cursor(room.room_id, cursor);
    save_cursors(context, watcher);
    return;
  }
  // Kept apart from the saved cursors and not written here: the cursor file still stands before
  // these events while their candidates are only in memory.
  watcher.pending_cursors[room.room_id] = cursor;
  for (auto& c : made) {
    context.audit({WakeAuditKind::CandidateDetected, std::nullopt, std::nullopt});
    candidates.push_back(std::move(c));
  }
}

// Recruits and targets go first and so get the queue's free places before room events do. They
// move no cursor; one refused by a full queue is picked up again when a later list still names it.
void run_wake_watcher_pass(const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher,
                           std::deque<WakeCandidate>& candidates, const JoinedRoomsList& list,
                           const RoomEventsReader& read_events, const std::atomic<bool>* stop) {
  // A null `stop` means the pass cannot be interrupted. The flag is read at the start and before
  // each room, so a read already begun is finished.
  const auto stopped = [&] { return stop != nullptr && stop->load(); };
  if (!watcher.state_dir || stopped()) return;
  const std::string& dir = *watcher.state_dir;

  // An empty list would match no cursor and erase them all, which would make every room count as
  // seen for the first time. A list of 50 or more rooms prunes nothing either.
  if (!list.rooms.empty() && list.rooms.size() < 50) {
    const auto removed = std::erase_if(watcher.cursors.cursors, [&](const auto& entry) {
      return std::none_of(list.rooms.begin(), list.rooms.end(),
                          [&](const JoinedRoom& r) { return r.room_id == entry.first; });
    });
    if (removed > 0 && watcher.cursor_path && !watcher.cursors.save(*watcher.cursor_path)) {
      context.audit({WakeAuditKind::CursorPruneFailed, std::nullopt, std::nullopt});
    }
  }
  // Registry, sessions and machine id are loaded once, so all rooms of a pass are judged by the
  // same state.
  const RuntimeRegistry registry = load_runtime_registry_or_empty(join_path(dir, kRuntimeRegistryFileName));
  const RoomSessionLedger sessions = load_room_session_ledger(join_path(dir, kRoomSessionsFileName));
  const std::optional<std::string> machine_id = read_machine_id(dir);

  if (!list.recruits.empty()) {
    const std::uint64_t now = context.now();
    for (const auto& r : list.recruits) {
      if (!is_usable_runtime(registry.runtimes, r.target_runtime)) continue;
      if (recorded_on_disk(dir, r.workspace_id, r.room_id, r.event_id, r.target_runtime)) continue;
      if (already_queued(candidates, r.room_id, r.event_id, r.target_runtime) || queue_full(candidates)) continue;
      context.audit({WakeAuditKind::RecruitDetected, std::nullopt, std::nullopt});
      // A recruit entry carries no event type, so "task_delegated" is set for it here.
      candidates.push_back({r.workspace_id, r.room_id, r.title, r.event_id, "task_delegated", r.target_runtime, "", now,
                            false, r.cross_owner, false});
    }
  }
  if (!list.targets.empty()) {
    const std::uint64_t now = context.now();
    for (const auto& t : list.targets) {
      const bool joined = std::any_of(list.rooms.begin(), list.rooms.end(),
                                      [&](const JoinedRoom& r) { return r.room_id == t.room_id; });
      std::vector<std::string> runtimes;
      // A named runtime that is not usable gives no candidate; no other runtime takes its place.
      if (t.target_runtime) {
        if (is_usable_runtime(registry.runtimes, *t.target_runtime)) runtimes.push_back(*t.target_runtime);
      } else {
        runtimes = bound_room_runtimes(sessions.bindings, registry.runtimes, machine_id, t.room_id,
                                       t.actor_participant_id.value_or(""));
        // Counts bindings on any machine and with any runtime. If the room is bound only on "m2"
        // and this is "m1", `runtimes` is empty but this is true, so the fallback below does not
        // start an agent here as well.
        const bool any_binding = std::any_of(sessions.bindings.begin(), sessions.bindings.end(),
                                             [&](const RoomSessionBinding& b) { return b.room_id == t.room_id; });
        if (runtimes.empty() && !any_binding) {
          for (const auto& entry : registry.runtimes) {
            // Only for a room with no binding at all: the first enabled runtime in registry order
            // that has a launch spec is taken, and just that one.
            if (entry.enabled && resolve_launch_spec(registry.runtimes, entry.runtime_label, context.home_dir)) {
              runtimes.push_back(entry.runtime_label);
              break;
            }
          }
        }
      }
      for (const auto& runtime : runtimes) {
        if (recorded_on_disk(dir, t.workspace_id, t.room_id, t.event_id, runtime)) continue;
        if (already_queued(candidates, t.room_id, t.event_id, runtime) || queue_full(candidates)) continue;
        context.audit({WakeAuditKind::TargetDetected, std::nullopt, std::nullopt});
        // For a cross-owner target both last flags are true while the room is not joined, and both
        // false once it is.
        candidates.push_back({t.workspace_id, t.room_id, t.title, t.event_id, t.event_type, runtime, "", now, false,
                              t.cross_owner && !joined, !joined});
      }
    }
  }

  // The common owner of the listed rooms serves as the viewer's user id. Owners "u1", "" and "u1"
  // give "u1"; "u1" and "u2" give none, and then events for a named owner are skipped unless
  // addressed to the viewer.
  std::optional<std::string> owner;
  bool mismatch = false;
  for (const auto& r : list.rooms) {
    if (r.owner_user_id.empty()) continue;
    if (!owner) {
      owner = r.owner_user_id;
    } else if (*owner != r.owner_user_id) {
      mismatch = true;
    }
  }
  if (mismatch) {
    context.audit({WakeAuditKind::OwnerMismatch, std::nullopt, std::nullopt});
    owner.reset();
  }

  for (const auto& room : list.rooms) {
    if (stopped()) return;
    if (room.last_event_id.empty()) continue;
    std::optional<std::string> cursor;
    // The pending cursor comes first because it lies past events whose candidates were already
    // queued; reading from the kept cursor would find them again.
    if (auto it = watcher.pending_cursors.find(room.room_id); it != watcher.pending_cursors.end()) {
      cursor = it->second;
    } else if (auto jt = watcher.cursors.cursors.find(room.room_id); jt != watcher.cursors.cursors.end()) {
      cursor = jt->second;
    }
    if (!cursor) {
      // Nothing older than the newest event of a room seen for the first time wakes an agent.
      watcher.cursors.set_cursor(room.room_id, room.last_event_id);
      save_cursors(context, watcher);
      continue;
    }
    // A cursor at the newest event means there is nothing to read, which saves a job for each
    // quiet room.
    if (*cursor == room.last_event_id || !read_events) continue;
    const auto read = read_events(room.room_id, *cursor);
    // A job that did not run or ended without an exit code says nothing about the cursor, so it
    // stays and a later pass tries again.
    if (!read || !read->exit_code) continue;
    if (*read->exit_code == 0) {
      process_room_event_batch(context, watcher, candidates, room, read->stdout_text,
                               {&registry.runtimes, &sessions.bindings, machine_id, owner, context.now()});
      continue;
    }
    // Both streams are searched, since the message may be in either, and ASCII letters are lowered
    // first. The phrases below therefore have to be written in lower case.
    std::string text = read->stdout_text + "\n" + read->stderr_text;
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only these failures move the cursor, as repeating the same read would not help. Any other
    // failure leaves it where it is. The move skips the events between the old cursor and the
    // newest one.
    if (text.find("is not an event in this room") != std::string::npos ||
        text.find("was not found") != std::string::npos || text.find("permission denied") != std::string::npos) {
      context.audit({WakeAuditKind::CursorRebasedAfterReadFailure, std::nullopt, std::nullopt});
      watcher.pending_cursors.erase(room.room_id);
      watcher.cursors.set_cursor(room.room_id, room.last_event_id);
      save_cursors(context, watcher);
    }
  }
}

}  // namespace qm::tray::wake
