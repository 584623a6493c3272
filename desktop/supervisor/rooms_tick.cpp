// The rooms and presence tick: the joined rooms, the wake passes over their
// new events, the notices those passes raise, the joined-rooms projection
// and the once-a-minute presence publish; and the shared records the ticks
// read and write one lock at a time.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "desktop/common/audit_log.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::supervisor {

namespace {

std::uint32_t saturating_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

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
      append_tray_log(c.watcher.state_dir, TrayAuditKind::of(TrayAuditKind::Kind::CursorWriteFailed));
    }
  }
}

}  // namespace

TickContext::TickContext(attention::AttentionEngine restored)
    : engine(std::move(restored)), snapshot(engine.snapshot), unix_now(wall_clock_seconds) {
  engine.state_write_failed = [] {
    record_diagnostic(DiagComponent::native, DiagOperation::notification, DiagCode::worker_failed);
  };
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

namespace {

void projection_changed(TickContext& context) {
  if (context.outlets.reemit_attention) context.outlets.reemit_attention();
}

}  // namespace

void note_joined_rooms_api_base(TickContext& context, const std::string& api_base) {
  if (note_joined_rooms_api_base(context.joined_rooms, api_base)) projection_changed(context);
}

void mark_joined_rooms_unavailable(TickContext& context) {
  if (mark_joined_rooms_unavailable(context.joined_rooms)) projection_changed(context);
}

void publish_joined_rooms_refresh(TickContext& context, const std::string& api_base,
                                  std::vector<JoinedRoomEntry> entries) {
  if (publish_joined_rooms_refresh(context.joined_rooms, api_base, std::move(entries))) projection_changed(context);
}

JoinedRoomsProjection read_joined_rooms(TickContext& context) {
  return read_joined_rooms_snapshot(context.joined_rooms);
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

void TickHooks::run_onboarding_wake(bool setup_complete) {
  WakePasses::OnboardingRun run;
  run.setup_complete = setup_complete;
  run.stop = core->stop_requested.load();
  run.hold = core->paused.load();
  run.cancel = core->cancel_requested;
  // The pass's jobs have the job limit, not the read limit: a claim against a
  // service that does not answer ends with the command's own words for it,
  // which name the failure, instead of being cut without any.
  run.timeout = timing->job_timeout;
  for (auto& [title, body] : m_context->wake->run_onboarding_wake(run)) {
    // The window in front shows the first-run agent's state itself.
    if (m_context->window_shown->load()) continue;
    DesktopNotificationRequest request;
    request.title = std::move(title);
    request.body = std::move(body);
    request.destination = attention::NotificationDestination::tray;
    request.category = attention::NotificationCategory::human_decision_required;
    (void)deliver_notification(request);
  }
}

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
  } else if (auto rooms = refresh_joined_rooms_projection(exited->stdout_text, *source); !rooms) {
    record_diagnostic(DiagComponent::native, DiagOperation::read, DiagCode::protocol_failed);
    mark_joined_rooms_unavailable(c);
  } else {
    {
      std::lock_guard lock(c.watcher_mutex);
      (void)c.watcher.follow_active_workspace();
      c.wake->watcher_pass(c.watcher, *rooms, timing->read_timeout, core->cancel_requested);
    }
    const WakePasses::Outcome passes = c.wake->activation_pass(rooms->entries);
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
    publish_joined_rooms_refresh(c, *source, std::move(rooms->entries));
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
  run_onboarding_wake(false);
  if (outcome == attention::SourcePollResult::failed) schedule.failures = saturating_add_one(schedule.failures);
  if (outcome == attention::SourcePollResult::fresh) schedule.failures = 0;
  schedule.due = now + next_poll_interval(*timing, core->event_stream_connected.load(),
                                          outcome != attention::SourcePollResult::failed, schedule.failures);
}

}  // namespace qm::tray::supervisor
