// The attention poll: reads the inbox and the rooms status when each is due,
// runs the attention engine on them, publishes the update and delivers its
// notification; and the single notifications the worker is asked to show.
#include <algorithm>
#include <limits>

#include "desktop/attention/notifications.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::supervisor {

namespace {

using attention::AttentionEngine;
using attention::AttentionSnapshot;
using attention::AttentionUpdate;
using attention::DeliveryState;
using attention::NotificationCategory;
using attention::NotificationDestination;
using attention::SourcePollResult;

// Reads the due sources, feeds them to the engine, and turns its updates into snapshots and
// desktop notifications. poll_attention runs the reads with no lock held, ticks the engine under
// engine_mutex and hands the result to publish_update, which submits the notification and then
// retakes engine_mutex to record what came of it. Without an attention source, signed_out_path
// builds a notice and sends it through the same publish_update. The engine is touched only under
// engine_mutex and the shared snapshot only under snapshot_mutex, while platform and outlet calls
// run with neither held. The remaining TickHooks methods change settings or show a single
// notification, then publish a new snapshot.
constexpr std::uint8_t state_byte(DeliveryState s) { return static_cast<std::uint8_t>(s); }

// At 4294967295 the count stays where it is; wrapping to 0 would make a long outage look like a
// source that had just been read well.
std::uint32_t saturating_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// The delivery state of a settled engine: off, quiet hours, or nothing new.
std::uint8_t settled_state(const AttentionEngine& e, std::uint64_t now) {
  // The switch is tested before the clock, so notifications turned off during quiet hours report
  // preference_off, not quiet_hours.
  if (!e.state.notifications_enabled) return state_byte(DeliveryState::preference_off);
  if (attention::quiet_hours_active(e.state.notification_preferences.quiet_hours, now)) {
    return state_byte(DeliveryState::quiet_hours);
  }
  return state_byte(DeliveryState::no_new_items);
}

// One source's read: its stdout, or the failure kind, or neither when it was
// not polled.
struct SourceRead {
  std::optional<std::string> stdout_text;
  std::uint8_t failure = attention::kNoFailureKind;
  // The presence of the text decides, not its content: a program that exits with 0 and prints
  // nothing counts as polled and not failed.
  bool failed() const { return !stdout_text && failure != attention::kNoFailureKind; }
  bool polled() const { return stdout_text || failure != attention::kNoFailureKind; }
};

SourceRead source_read(const std::optional<CliJobOutput>& output) {
  SourceRead read;
  // No output leaves both fields at their defaults, which outcome_of later reports as not_polled,
  // so the failure count does not change.
  if (!output) return read;
  const auto* exited = std::get_if<JobExited>(&*output);
  // Only exit code 0 keeps the text. A program that prints a document and then exits with 2 has
  // its text dropped and is classified as a failure.
  if (exited != nullptr && exited->exit_code == 0) {
    read.stdout_text = exited->stdout_text;
  } else {
    read.failure = classify_cli_failure(*output);
  }
  return read;
}

// A source's outcome after the engine looked at its document.
SourcePollResult outcome_of(const SourceRead& read, std::uint8_t failure_kind_after) {
  if (!read.polled()) return SourcePollResult::not_polled;
  // A read that exited with 0 still fails here when the engine holds a failure kind for its
  // document, so an unusable document counts like a failed run.
  if (read.failed() || failure_kind_after != attention::kNoFailureKind) return SourcePollResult::failed;
  return SourcePollResult::fresh;
}

}  // namespace

// Works in one pass, so the ampersands it inserts are not escaped again: "a<b & c" becomes "a&lt;b
// &amp; c". Text that is already escaped gets escaped a second time, and quotes pass through
// unchanged.
std::string escape_notification_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The call is recorded before submit_status is returned, so the list also holds attempts whose
// caller is told 0, which publish_update treats as rejected.
std::uint8_t RecordingNotificationPlatform::submit(const std::string& title, const std::string& body,
                                                   const std::string& route, NotificationCategory category) {
  std::lock_guard lock(m_mutex);
  m_shown.push_back(Shown{title, body, route, category});
  return submit_status;
}

std::vector<RecordingNotificationPlatform::Shown> RecordingNotificationPlatform::shown() const {
  std::lock_guard lock(m_mutex);
  return m_shown;
}

// Takes snapshot_mutex alone, so a reader does not have to wait for an engine tick running under
// engine_mutex.
AttentionSnapshot read_attention_snapshot(TickContext& context) {
  std::lock_guard lock(context.snapshot_mutex);
  return context.snapshot;
}

void TickHooks::publish_snapshot_copy(const AttentionSnapshot& snapshot) {
  {
    std::lock_guard lock(m_context->snapshot_mutex);
    m_context->snapshot = snapshot;
  }
  // Called after the lock's scope has closed, so an outlet that reads the snapshot back can take
  // snapshot_mutex itself.
  if (m_context->outlets.publish_snapshot) m_context->outlets.publish_snapshot(snapshot);
}

// Shows the update's notification if there is one to show now, then settles the result in the
// engine. The snapshot is stored first so that readers see the tick's result while the platform
// calls run. Callers must have released engine_mutex, because recording the outcome takes it.
void TickHooks::publish_update(AttentionUpdate update) {
  TickContext& c = *m_context;
  {
    std::lock_guard lock(c.snapshot_mutex);
    c.snapshot = update.snapshot;
  }
  // Without delivery keys there would be nothing to mark as delivered afterwards, so such a
  // notification is not submitted; only the snapshot goes out.
  if (!update.notification || std::holds_alternative<std::monostate>(update.delivery_keys)) {
    publish_snapshot_copy(update.snapshot);
    return;
  }
  // The window in front shows a feed outage in its Inbox: the notice waits,
  // still pending, for a poll while the window is closed.
  if (std::holds_alternative<std::uint64_t>(update.delivery_keys) && c.window_shown->load()) {
    publish_snapshot_copy(update.snapshot);
    return;
  }
  const std::uint8_t authorization = c.platform->probe_authorization();
  // This value stands when the authorization is 3: neither branch below runs and nothing is
  // submitted. An authorization of 4 or more gives os_denied, also without submitting.
  std::uint8_t outcome = state_byte(DeliveryState::daemon_unavailable);
  if (authorization >= 4) {
    outcome = state_byte(DeliveryState::os_denied);
  } else if (authorization < 3) {
    const std::uint8_t shown = c.platform->submit(update.notification->title, update.notification->body,
                                                  update.notification->route, update.category);
    if (shown == 0) {
      outcome = state_byte(DeliveryState::submission_rejected);
    } else if (shown == 1) {
      outcome = state_byte(DeliveryState::os_denied);
    } else if (shown == 2 || authorization == 2) {
      outcome = state_byte(DeliveryState::actions_unavailable);
    } else if (authorization == 1) {
      outcome = state_byte(DeliveryState::provisional);
    } else {
      outcome = state_byte(DeliveryState::delivered);
    }
  }
  AttentionSnapshot published;
  {
    // The clock is read after the platform calls, so the records carry the time of the delivery
    // and not that of the tick.
    const std::uint64_t now = c.unix_now();
    std::lock_guard lock(c.engine_mutex);
    AttentionEngine& e = c.engine;
    const bool shown = outcome == state_byte(DeliveryState::actions_unavailable) ||
                       outcome == state_byte(DeliveryState::provisional) ||
                       outcome == state_byte(DeliveryState::delivered);
    // Written on every outcome, not only on failure, so the flag clears itself as soon as a later
    // attempt ends in anything but daemon_unavailable.
    e.notification_service_missing = outcome == state_byte(DeliveryState::daemon_unavailable);
    e.snapshot.notification_service_missing = e.notification_service_missing;
    if (shown) {
      e.os_notification_issue = attention::kNoOsIssue;
      e.os_issue_at = 0;
      // A list of keys means attention items: each shown key leaves pending and enters delivered,
      // so it is no longer waiting to be announced.
      if (const auto* keys = std::get_if<std::vector<std::string>>(&update.delivery_keys)) {
        for (const auto& key : *keys) {
          std::erase_if(e.state.pending, [&](const attention::DeliveryRecord& r) { return r.key == key; });
          auto found = std::find_if(e.state.delivered.begin(), e.state.delivered.end(),
                                    [&](const attention::DeliveryRecord& r) { return r.key == key; });
          // A key that was delivered before only gets a new time. This avoids a second record for
          // the same key.
          if (found != e.state.delivered.end()) {
            found->seen_at = now;
          } else {
            e.state.delivered.push_back(attention::DeliveryRecord{key, now});
          }
        }
      } else if (const auto* at = std::get_if<std::uint64_t>(&update.delivery_keys)) {
        // A single number means a feed outage notice, identified by its time. The engine was
        // unlocked during the platform calls, so the pending notice may have changed since; it is
        // settled only if it is still the one that was shown.
        if (e.state.pending_failure_notice_at == *at) {
          e.state.last_failure_notice_at = *at;
          e.state.pending_failure_notice_at.reset();
        }
      }
      attention::prune_delivery_records(e, now);
    } else if (outcome == state_byte(DeliveryState::os_denied)) {
      e.os_notification_issue = 1;
      e.os_issue_at = now;
    }
    e.snapshot.delivery_state = outcome;
    attention::persist_attention_state(e, now);
    attention::record_notification_outcome(e, update.category, update.destination, outcome, now);
    published = e.snapshot;
  }
  publish_snapshot_copy(published);
}

// Stands in for the reads when there is no attention source. It derives a notice from the
// supervisor state, publishes it, and then counts each due source as failed. A tag outside 1 to 4
// publishes nothing but still moves the due times.
void TickHooks::signed_out_path(AttentionSchedule& schedule, bool inbox_due, bool room_due, Clock::time_point now) {
  TickContext& c = *m_context;
  SkillsStatus status = read_supervisor_state(c);
  std::optional<std::pair<std::uint8_t, std::uint8_t>> reason_and_code;
  switch (status.tag) {
    case 1:
      reason_and_code = std::pair<std::uint8_t, std::uint8_t>{0, 0};
      break;
    case 2: {
      const std::uint8_t d = status.kind;
      // The first number picks the notice, the second becomes the snapshot's feed_code. Kinds 0
      // and 1 both give reason 1 with kFeedNotConnected, while a kind of 5 gives 5 for both.
      const std::uint8_t reason = d <= 1 ? 1 : d;
      reason_and_code = std::pair<std::uint8_t, std::uint8_t>{reason, d <= 1 ? attention::kFeedNotConnected : d};
      break;
    }
    case 3:
      reason_and_code = std::pair<std::uint8_t, std::uint8_t>{9, 9};
      break;
    case 4:
      reason_and_code = std::pair<std::uint8_t, std::uint8_t>{10, 10};
      break;
    default:
      break;
  }
  if (reason_and_code) {
    AttentionUpdate update;
    {
      const std::uint64_t unix_now = c.unix_now();
      std::lock_guard lock(c.engine_mutex);
      AttentionEngine& e = c.engine;
      e.inbox_source_ok = false;
      e.room_source_ok = false;
      e.snapshot.feed_code = reason_and_code->second;
      e.snapshot.workspace_feed_missing = false;
      e.snapshot.notifications_enabled = e.state.notifications_enabled;
      // Three causes can apply at once and one is shown: the user's switch comes first, then a
      // block by the operating system, then the disconnected feed.
      if (!e.state.notifications_enabled) {
        e.snapshot.delivery_state = state_byte(DeliveryState::preference_off);
      } else if (e.os_notification_issue == attention::kNoOsIssue) {
        e.snapshot.delivery_state = state_byte(DeliveryState::feed_disconnected);
      } else {
        e.snapshot.delivery_state = state_byte(DeliveryState::os_denied);
      }
      update.notification = attention::build_feed_unavailable_notice(e, reason_and_code->first, unix_now);
      // When no notice is built, publish_update contacts no platform but still publishes the
      // snapshot with its new feed_code.
      if (update.notification) {
        // This is the same time the notice was built with; publish_update compares it with
        // pending_failure_notice_at to recognise the notice.
        update.delivery_keys = unix_now;
        update.destination = NotificationDestination::inbox;
        update.category = NotificationCategory::auth_system_blocking;
      }
      attention::persist_attention_state(e, unix_now);
      update.snapshot = e.snapshot;
    }
    publish_update(std::move(update));
  }
  const bool stream = core->event_stream_connected.load();
  if (inbox_due) {
    // Counted before the interval is computed, so the first failure already passes 1 to
    // next_poll_interval.
    schedule.inbox_failures = saturating_add_one(schedule.inbox_failures);
    schedule.inbox_due = now + next_poll_interval(*timing, stream, false, schedule.inbox_failures);
  }
  if (room_due) {
    schedule.room_status_failures = saturating_add_one(schedule.room_status_failures);
    schedule.room_status_due = now + next_poll_interval(*timing, stream, false, schedule.room_status_failures);
  }
}

// Runs one pass and returns at once when neither source is due. The time is taken once at the
// start, so the next due times count from there and not from the end of the reads, however long
// those took. A source that is not due is neither read nor rescheduled.
void TickHooks::poll_attention(AttentionSchedule& schedule, bool attended) {
  TickContext& c = *m_context;
  const auto now = Clock::now();
  const bool inbox_due = now >= schedule.inbox_due;
  const bool room_due = now >= schedule.room_status_due;
  if (!inbox_due && !room_due) return;
  if (!c.notification_service_probed) {
    // Set before the probe, so later polls do not repeat it whatever it answers. The probe comes
    // ahead of the source lookup and therefore also happens while signed out.
    c.notification_service_probed = true;
    // A desktop without a notification service is said at once, not only
    // after the first notification fails: the settings show it from the start.
    if (c.platform->reprobe() == 3) {
      AttentionSnapshot snapshot;
      {
        std::lock_guard lock(c.engine_mutex);
        c.engine.notification_service_missing = true;
        c.engine.snapshot.notification_service_missing = true;
        snapshot = c.engine.snapshot;
      }
      publish_snapshot_copy(snapshot);
    }
  }
  const std::optional<std::string> source = read_attention_source(c);
  if (!source) {
    signed_out_path(schedule, inbox_due, room_due, now);
    return;
  }
  SourceRead inbox;
  SourceRead room;
  // While stopping or paused nothing is read. Both results then stay not_polled, which moves the
  // due times on without touching the failure counts.
  if (!core->stop_requested.load() && !core->paused.load()) {
    if (inbox_due) inbox = source_read(run_worker_read(RendererReadKind::Inbox, attended));
    if (room_due) room = source_read(run_worker_read(RendererReadKind::RoomsStatus, attended));
  }
  SourcePollResult inbox_result = SourcePollResult::not_polled;
  SourcePollResult room_result = SourcePollResult::not_polled;
  if (inbox.polled() || room.polled()) {
    // A source that was not read goes in with neither text nor failure kind, which lets the engine
    // tell it from one that failed.
    attention::AttentionTickInput input{inbox.stdout_text, room.stdout_text, *source, inbox.failure, room.failure};
    AttentionUpdate update;
    {
      const std::uint64_t unix_now = c.unix_now();
      std::lock_guard lock(c.engine_mutex);
      update = attention::run_attention_tick(c.engine, input, unix_now);
      // The failure kinds are read under the same lock as the tick, so they belong to this
      // document and not to a later change by another caller.
      inbox_result = outcome_of(inbox, inbox.polled() ? c.engine.inbox_failure_kind : attention::kNoFailureKind);
      room_result = outcome_of(room, room.polled() ? c.engine.room_failure_kind : attention::kNoFailureKind);
    }
    publish_update(std::move(update));

    // While the operating system blocks notifications, ask again now and then.
    bool reprobe = false;
    {
      const std::uint64_t unix_now = c.unix_now();
      std::lock_guard lock(c.engine_mutex);
      const AttentionEngine& e = c.engine;
      // The subtraction is unsigned, so a clock set back must be caught: with a time of 900 and an
      // issue at 1000 this gives 0, not a huge value that would trigger the probe at once.
      const std::uint64_t since = unix_now > e.os_issue_at ? unix_now - e.os_issue_at : 0;
      reprobe = e.os_notification_issue != attention::kNoOsIssue && since >= e.platform_probe_interval;
    }
    if (reprobe) {
      const std::uint8_t code = c.platform->reprobe();
      AttentionSnapshot snapshot;
      {
        const std::uint64_t unix_now = c.unix_now();
        std::lock_guard lock(c.engine_mutex);
        AttentionEngine& e = c.engine;
        if (code == 0 || code == 1) {
          e.os_notification_issue = attention::kNoOsIssue;
          e.os_issue_at = 0;
          e.snapshot.delivery_state = code == 0 ? settled_state(e, unix_now) : state_byte(DeliveryState::provisional);
          attention::persist_attention_state(e, unix_now);
        } else if (e.os_notification_issue != attention::kNoOsIssue) {
          e.os_issue_at = unix_now;
          attention::persist_attention_state(e, unix_now);
        }
        snapshot = e.snapshot;
      }
      publish_snapshot_copy(snapshot);
    }
  }
  const bool stream = core->event_stream_connected.load();
  // Starting from a count of 2, a failed read makes it 3, a fresh one makes it 0, and not_polled
  // leaves it at 2. Only a failed result tells next_poll_interval that the source is not well.
  const auto reschedule = [&](SourcePollResult result, std::uint32_t& failures, Clock::time_point& due) {
    if (result == SourcePollResult::failed) failures = saturating_add_one(failures);
    if (result == SourcePollResult::fresh) failures = 0;
    due = now + next_poll_interval(*timing, stream, result != SourcePollResult::failed, failures);
  };
  if (inbox_due) reschedule(inbox_result, schedule.inbox_failures, schedule.inbox_due);
  if (room_due) reschedule(room_result, schedule.room_status_failures, schedule.room_status_due);
}

// Shows one requested notification, or records why it was held back, and returns the resulting
// state byte. The engine lock is dropped around the platform calls and retaken to record the
// outcome.
std::uint8_t TickHooks::deliver_notification(const DesktopNotificationRequest& request) {
  TickContext& c = *m_context;
  std::uint64_t now = c.unix_now();
  std::unique_lock lock(c.engine_mutex);
  AttentionEngine& e = c.engine;
  // This refers into the engine's state, so it may be read only while the lock is held; its uses
  // all come before the unlock below.
  const auto& prefs = e.state.notification_preferences;
  std::optional<attention::SuppressionCause> suppressed;
  if (!e.state.notifications_enabled) {
    suppressed = attention::SuppressionCause::notifications_off;
  } else if (!request.bypass_preferences) {
    if (!attention::category_enabled(prefs, request.category)) {
      suppressed = attention::SuppressionCause::category_off;
    } else if (e.os_notification_issue != attention::kNoOsIssue) {
      suppressed = attention::SuppressionCause::os_denied;
    } else if (attention::quiet_hours_active(prefs.quiet_hours, now)) {
      suppressed = attention::SuppressionCause::quiet_hours;
    }
  }
  std::uint8_t state = 0;
  if (suppressed) {
    switch (*suppressed) {
      case attention::SuppressionCause::notifications_off:
        state = state_byte(DeliveryState::preference_off);
        break;
      case attention::SuppressionCause::category_off:
        state = state_byte(DeliveryState::category_off);
        break;
      case attention::SuppressionCause::quiet_hours:
        state = state_byte(DeliveryState::quiet_hours);
        break;
      case attention::SuppressionCause::os_denied:
        state = state_byte(DeliveryState::os_denied);
        break;
    }
    e.snapshot.delivery_state = state;
    attention::record_notification_suppressed(e, request.category, request.destination, *suppressed, now);
  } else {
    lock.unlock();
    const std::uint8_t code = c.platform->probe_authorization();
    // Zero is kept when the code is 3 and nothing is submitted. A code of 4 or more is turned into
    // 1, so it is handled exactly like a denial reported by submit.
    std::uint8_t shown = 0;
    if (code <= 2) {
      shown = c.platform->submit(request.title, request.body, request.route, request.category);
    } else if (code >= 4) {
      shown = 1;
    }
    now = c.unix_now();
    lock.lock();
    if (shown == 0) {
      // A zero has two sources: no submission because the service is missing, or a submission that
      // the platform turned down. The code tells them apart.
      state =
          code == 3 ? state_byte(DeliveryState::daemon_unavailable) : state_byte(DeliveryState::submission_rejected);
    } else if (shown == 1) {
      e.os_notification_issue = 1;
      e.os_issue_at = now;
      state = state_byte(DeliveryState::os_denied);
      attention::persist_attention_state(e, now);
    } else if (shown == 2) {
      state = state_byte(DeliveryState::actions_unavailable);
    } else {
      e.os_notification_issue = attention::kNoOsIssue;
      e.os_issue_at = 0;
      e.snapshot.delivery_state = settled_state(e, now);
      attention::persist_attention_state(e, now);
      state = code == 2   ? state_byte(DeliveryState::actions_unavailable)
              : code == 1 ? state_byte(DeliveryState::provisional)
                          : state_byte(DeliveryState::delivered);
    }
    e.snapshot.delivery_state = state;
    e.notification_service_missing = state == state_byte(DeliveryState::daemon_unavailable);
    e.snapshot.notification_service_missing = e.notification_service_missing;
    attention::persist_attention_state(e, now);
    attention::record_notification_outcome(e, request.category, request.destination, state, now);
  }
  AttentionSnapshot snapshot = e.snapshot;
  {
    // Stored while engine_mutex is still held, so no engine change can slip in between taking the
    // copy and storing it. Both locks are held here, engine_mutex first; code that took them in
    // the opposite order could deadlock. The outlet is called only after both are released.
    std::lock_guard snapshot_lock(c.snapshot_mutex);
    c.snapshot = snapshot;
  }
  lock.unlock();
  if (c.outlets.publish_snapshot) c.outlets.publish_snapshot(snapshot);
  return state;
}

std::uint8_t TickHooks::send_test_notification() {
  const AttentionSnapshot snapshot = read_attention_snapshot(*m_context);
  DesktopNotificationRequest request;
  request.title = "Quillmesh test notification";
  request.body = "Test notification sent. Use the tray menu to review attention items.";
  request.route = snapshot.inbox_route.value_or("");
  // Lets the test through quiet hours and a switched-off category. With notifications turned off
  // altogether it is still held back and returns preference_off.
  request.bypass_preferences = true;
  request.destination = NotificationDestination::tray;
  request.category = NotificationCategory::auth_system_blocking;
  return deliver_notification(request);
}

bool TickHooks::set_attention_notifications(bool enabled) {
  TickContext& c = *m_context;
  AttentionSnapshot snapshot;
  {
    const std::uint64_t now = c.unix_now();
    std::lock_guard lock(c.engine_mutex);
    AttentionEngine& e = c.engine;
    e.state.notifications_enabled = enabled;
    e.snapshot.notifications_enabled = enabled;
    // Has to follow the assignment above, because settled_state reads the switch from the engine's
    // state.
    e.snapshot.delivery_state = settled_state(e, now);
    attention::persist_attention_state(e, now);
    snapshot = e.snapshot;
  }
  publish_snapshot_copy(snapshot);
  // Returns the setting just applied, so false means that notifications are now off and not that
  // the call failed.
  return enabled;
}

bool TickHooks::set_notification_preferences(const attention::NotificationPreferences& preferences) {
  TickContext& c = *m_context;
  AttentionSnapshot snapshot;
  {
    const std::uint64_t now = c.unix_now();
    std::lock_guard lock(c.engine_mutex);
    snapshot = attention::refresh_notification_mode(c.engine, preferences, now);
  }
  publish_snapshot_copy(snapshot);
  return true;
}

bool TickHooks::clear_notification_history() {
  TickContext& c = *m_context;
  AttentionSnapshot snapshot;
  {
    const std::uint64_t now = c.unix_now();
    std::lock_guard lock(c.engine_mutex);
    // Only the history list is emptied. The pending and delivered records stay, so the engine
    // keeps its knowledge of which keys were already shown.
    c.engine.state.notification_history.clear();
    attention::persist_attention_state(c.engine, now);
    snapshot = c.engine.snapshot;
  }
  publish_snapshot_copy(snapshot);
  return true;
}

}  // namespace qm::tray::supervisor
