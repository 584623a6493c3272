// The rooms and presence tick: the joined rooms, the wake passes over their
// new events, the notices those passes raise, the joined-rooms projection
// and the once-a-minute presence publish; and the shared records the ticks
// read and write one lock at a time.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "desktop/attention/text_rules.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::supervisor {

namespace {

std::uint32_t saturating_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::string text_member(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Moves the cursors the activation pass let through into the record and the
// file; a failed save is logged and the later rooms are still tried.
void commit_pending_cursors(TickContext& c) {
  std::lock_guard lock(c.watcher_mutex);
  auto pending = std::move(c.watcher.pending_cursors);
  c.watcher.pending_cursors.clear();
  for (auto& [room, event] : pending) {
    c.watcher.cursors.set_cursor(room, event);
    if (!c.watcher.cursor_path) continue;
    if (!c.watcher.cursors.save(*c.watcher.cursor_path)) {
      std::fputs("[quillmesh-tray] wake watcher: could not write the room event cursors\n", stderr);
    }
  }
}

}  // namespace

TickContext::TickContext(attention::AttentionEngine restored)
    : engine(std::move(restored)), snapshot(engine.snapshot), unix_now(wall_clock_seconds) {}

std::optional<JoinedRoomsList> parse_joined_rooms(std::string_view stdout_text) {
  auto doc = json::parse(stdout_text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* rooms = doc->find("rooms");
  if (rooms == nullptr || !rooms->is_array()) return std::nullopt;
  JoinedRoomsList list;
  for (const auto& room : rooms->as_array()) {
    if (!room.is_object()) return std::nullopt;
    JoinedRoom joined;
    joined.room_id = text_member(room, "roomId");
    if (!attention::validated_identifier(joined.room_id)) return std::nullopt;
    joined.title = attention::sanitize_display_text(text_member(room, "title"), 160, 120).value_or(joined.room_id);
    if (const auto* presence = room.find("presence"); presence != nullptr && presence->is_array()) {
      for (const auto& entry : presence->as_array()) {
        if (!entry.is_object()) continue;
        joined.presence.emplace_back(text_member(entry, "participantId"), text_member(entry, "runtime"));
      }
    }
    list.rooms.push_back(std::move(joined));
  }
  for (const auto& [key, target] :
       {std::pair{"pendingRecruits", &list.pending_recruits}, std::pair{"pendingTargets", &list.pending_targets}}) {
    const auto* value = doc->find(key);
    if (value != nullptr && value->is_array()) *target = value->as_array();
  }
  list.document = std::string(stdout_text);
  return list;
}

std::pair<std::string, std::string> wake_notice_texts(const WakeNotice& n) {
  const std::string& runtime = n.runtime_label;
  switch (n.kind) {
    case 0:
      if (n.other_party) {
        return {"Agent recruit needs approval",
                fill("A teammate's agent asked your {} to join a room. Use the tray menu to review.", {runtime})};
      }
      return {"Agent reply needs approval",
              fill("Use the tray menu to draft a {} reply for room {} ({}).", {runtime, n.room_title, n.room_id})};
    case 1:
      return {"Agent room woke your open session",
              fill("Room {} ({}) woke an open {} session. Handle the wake there.", {n.room_title, n.room_id, runtime})};
    case 2:
      return {"Wake session is now yours",
              fill("You opened the {} session that served room {} ({}). The tray stopped its copy; your window is the "
                   "only writer now.",
                   {runtime, n.room_title, n.room_id})};
    default:
      if (n.other_party) {
        return {"Agent wake expired",
                fill("A teammate's room waited {} minutes for a busy {} session. Open the room and reply yourself.",
                     {"15", runtime})};
      }
      return {"Agent wake expired",
              fill("Room {} ({}) waited {} minutes for a busy {} session. Open the room and reply yourself.",
                   {n.room_title, n.room_id, "15", runtime})};
  }
}

std::optional<std::string> read_attention_source(TickContext& context) {
  std::lock_guard lock(context.source_mutex);
  return context.attention_source;
}

void set_attention_source(TickContext& context, const std::string& source) {
  std::lock_guard lock(context.source_mutex);
  context.attention_source = source;
}

void update_joined_rooms_source(TickContext& context, const std::string& api_base) {
  bool changed = false;
  {
    std::lock_guard lock(context.rooms_mutex);
    auto& p = context.joined_rooms;
    if (p.api_base && *p.api_base != api_base) {
      p.rooms.clear();
      p.label = "Rooms — reconnecting";
      changed = true;
    }
    p.api_base = api_base;
  }
  if (changed && context.outlets.rooms_changed) context.outlets.rooms_changed();
}

void mark_joined_rooms_unavailable(TickContext& context) {
  {
    std::lock_guard lock(context.rooms_mutex);
    auto& p = context.joined_rooms;
    p.label = p.rooms.empty() ? "Rooms — unavailable" : "Rooms — stale";
    p.stale = true;
  }
  if (context.outlets.reemit_attention) context.outlets.reemit_attention();
}

JoinedRoomsProjection read_joined_rooms(TickContext& context) {
  std::lock_guard lock(context.rooms_mutex);
  return context.joined_rooms;
}

std::optional<CliJobOutput> TickHooks::run_worker_read(RendererReadKind kind, bool attended) {
  core->cancel_requested->store(false);
  if (core->stop_requested.load() || core->paused.load()) {
    core->cancel_requested->store(true);
    return std::nullopt;
  }
  CliJobOutput output = m_read(kind, attended, timing->read_timeout, core->cancel_requested);
  if (core->stop_requested.load() || core->paused.load() || std::holds_alternative<JobCanceled>(output)) {
    return std::nullopt;
  }
  return output;
}

void TickHooks::tick_wake_activation() { m_context->wake->tick(); }

void TickHooks::run_onboarding_wake() { m_context->wake->run_onboarding_wake(); }

void TickHooks::rooms_tick(RoomsSchedule& schedule) {
  TickContext& c = *m_context;
  const auto now = Clock::now();
  if (now < schedule.due) return;
  attention::SourcePollResult outcome = attention::SourcePollResult::failed;
  const std::optional<std::string> source = read_attention_source(c);
  std::optional<CliJobOutput> read;
  if (!source) {
    mark_joined_rooms_unavailable(c);
  } else if (!(read = run_worker_read(RendererReadKind::RoomsList, false))) {
    outcome = attention::SourcePollResult::not_polled;
  } else if (const auto* exited = std::get_if<JobExited>(&*read); exited == nullptr || exited->exit_code != 0) {
    mark_joined_rooms_unavailable(c);
  } else if (auto rooms = parse_joined_rooms(exited->stdout_text); !rooms) {
    record_diagnostic(DiagComponent::native, DiagOperation::read, DiagCode::protocol_failed);
    mark_joined_rooms_unavailable(c);
  } else {
    {
      std::lock_guard lock(c.watcher_mutex);
      (void)c.watcher.follow_active_workspace();
      c.wake->watcher_pass(c.watcher, *rooms, timing->read_timeout, core->cancel_requested);
    }
    const WakePasses::Outcome passes = c.wake->activation_pass(rooms->rooms);
    if (passes.commit_cursors) commit_pending_cursors(c);
    for (const WakeNotice& notice : passes.notices) {
      auto [title, body] = wake_notice_texts(notice);
      DesktopNotificationRequest request;
      request.title = std::move(title);
      request.body = std::move(body);
      request.destination = attention::NotificationDestination::tray;
      request.category = attention::NotificationCategory::human_decision_required;
      (void)deliver_notification(request);
    }
    {
      std::lock_guard lock(c.rooms_mutex);
      auto& p = c.joined_rooms;
      p.source = *source;
      p.rooms = std::move(rooms->rooms);
      p.label = "Rooms — live";
      p.stale = false;
    }
    if (c.outlets.reemit_attention) c.outlets.reemit_attention();
    bool publish = false;
    {
      std::lock_guard lock(c.presence_mutex);
      const auto current = Clock::now();
      if (!c.last_presence_publish || current - *c.last_presence_publish >= std::chrono::seconds(60)) {
        c.last_presence_publish = current;
        publish = true;
      }
    }
    if (publish) {
      if (c.publish_presence) {
        c.publish_presence();
      } else {
        publish_room_presence();
      }
    }
    outcome = attention::SourcePollResult::fresh;
  }
  run_onboarding_wake();
  if (outcome == attention::SourcePollResult::failed) schedule.failures = saturating_add_one(schedule.failures);
  if (outcome == attention::SourcePollResult::fresh) schedule.failures = 0;
  schedule.due = now + next_poll_interval(*timing, core->event_stream_connected.load(),
                                          outcome != attention::SourcePollResult::failed, schedule.failures);
}

}  // namespace qm::tray::supervisor
