/*
 * Turns one skills status into what the user sees and what the worker does next. The view settles
 * the notification first, under its own mutex, and then takes one of two branches: with the tray
 * claimed by the window it emits a JSON event, otherwise it refreshes the native tray and may
 * queue a runtime report. Notification and tray work is posted to the main thread, and each posted
 * task looks the supervisor up again, because stopping can begin between the post and the run.
 */
#include "desktop/views/skills_publication.hpp"

#include "core/redaction/display_text.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/presentation/messages.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::views {

namespace {

// Passed as a callback to the notification decision, so the localized wording is supplied from
// here.
std::optional<std::string> update_options_title(std::uint64_t count) {
  return localize_message("update-options-available", {{"count", static_cast<std::int64_t>(count)}});
}

// Hands the notification to the worker without waiting; the worker applies
// the preferences, quiet hours and the desktop's permission.
void deliver_skills_notification(Application& app, const std::optional<supervisor::SkillsNotification>& notification) {
  // Callers pass their decision on unchecked; an empty one means there is nothing to announce.
  if (!notification) return;
  supervisor::DesktopNotificationRequest request;
  request.title = sanitize_display_text(notification->text.title, 160, 120).value_or("Quillmesh");
  // Bodies are fitted by the one rule of every notice body: whole sentences.
  request.body = notify::clean_notice_body(notification->text.body, notify::kFallbackBody);
  request.destination = attention::NotificationDestination::tray;
  // Every category other than skills_updates goes out as auth_system_blocking, so a newly added
  // category would land there too.
  request.category = notification->category == supervisor::SkillsNotificationCategory::skills_updates
                         ? attention::NotificationCategory::skills_updates
                         : attention::NotificationCategory::auth_system_blocking;
  // The task runs after this function has returned, so it owns its request and holds the
  // application by pointer; the application has to outlive the queued task.
  Application* shell = &app;
  app.post_to_main([shell, request = std::move(request)] {
    const auto handle = shell->state().get<SupervisorHandle>();
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!core || handle->stopping || core->stop_requested || !core->commands) return;
    const auto services = shell->state().get<TrayServices>();
    // A missing uninstall flag counts as no uninstall running.
    if (services && services->uninstall_in_progress && services->uninstall_in_progress->load()) return;
    core->commands->send(supervisor::CmdDeliverNotification{
        std::make_shared<const supervisor::DesktopNotificationRequest>(request), nullptr});
  });
}

}  // namespace

// The counters are loaded one after another with no lock around them, so they need not belong to
// the same instant.
supervisor::SkillsSnapshot snapshot_with_counters(const supervisor::SkillsStatus& status,
                                                  const supervisor::TickContext& ticks,
                                                  const supervisor::SupervisorCore& core) {
  return supervisor::build_skills_snapshot(status, ticks.last_skills_refresh_at.load(),
                                           core.skills_check_running.load(), ticks.in_flight_update_count.load());
}

// The snapshot is serialized and parsed back, so the event carries the writer's own JSON shape. If
// either step fails, nothing is emitted.
std::expected<void, std::string> emit_skills_projection(shell::Application& app,
                                                        const supervisor::SkillsSnapshot& snapshot) {
  auto text = supervisor::serialize_skills_snapshot(snapshot);
  if (!text) return std::unexpected(text.error());
  auto payload = json::parse(*text);
  if (!payload) return std::unexpected(payload.error().to_string());
  app.emit(kSkillsProjectionEvent, *payload);
  return {};
}

void TraySkillsView::publish_check_result(Application& app, const TrayServices& services, const SupervisorStatus& shown,
                                          bool /*attended*/) {
  const auto handle = app.state().get<SupervisorHandle>();
  const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
  const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
  // Leaving here, before the decision below, keeps a stopping supervisor from touching the
  // notification state.
  if (!ticks || !core || handle->stopping || core->stop_requested) return;
  // The cast is unchecked: details must be null or point to a SkillsStatus. With null, the status
  // is read from the supervisor instead.
  auto* held = static_cast<const supervisor::SkillsStatus*>(shown.details.get());
  const supervisor::SkillsStatus status = held != nullptr ? *held : supervisor::read_supervisor_state(*ticks);

  std::optional<supervisor::SkillsNotification> notification;
  // A check publishes twice: the held status as it starts (to show it
  // running) and its result as it ends. Only the result is announced, so
  // one check raises one notification.
  if (!core->skills_check_running.load()) {
    std::lock_guard lock(m_mutex);
    notification = supervisor::decide_skills_notification(m_notified, status, ticks->unix_now(), update_options_title);
  }

  // An emit failure is ignored and the notification still goes out. The return also means that no
  // runtime report is queued while the window holds the tray.
  if (core->renderer_claimed) {
    (void)emit_skills_projection(app, snapshot_with_counters(status, *ticks, *core));
    deliver_skills_notification(app, notification);
    return;
  }

  std::optional<supervisor::SkillsDocument> candidate;
  // With any other tag the candidate stays empty, and the function ends after the notification.
  if (status.tag == 5 || status.tag == 6) candidate = status.document;

  const bool unavailable = services.window_unavailable && services.window_unavailable->load();
  Application* shell = &app;
  // The native tray's image, tooltip and menu follow the status just published.
  app.post_to_main([shell, unavailable, shown] {
    // The window may have claimed the tray since the post, in which case the native refresh is
    // dropped.
    const auto h = shell->state().get<SupervisorHandle>();
    const auto c = h ? supervisor::supervisor_core(*h) : nullptr;
    if (!c || c->renderer_claimed || c->stop_requested || h->stopping) return;
    refresh_tray_after_skills_check(*shell, shown, unavailable);
  });

  deliver_skills_notification(app, notification);

  if (!candidate || core->stop_requested || !core->commands) return;
  {
    // The scope ends the ledger lock before the command is sent.
    std::lock_guard lock(ticks->ledger_mutex);
    if (!supervisor::should_queue_runtime_report(ticks->ledger, *candidate, supervisor::Clock::now())) return;
  }
  core->commands->send(supervisor::CmdReportRuntimes{*candidate});
  // A worker that is stopping will not run the report: leave nothing pending.
  if (core->stop_requested) {
    std::lock_guard lock(ticks->ledger_mutex);
    // The comparison leaves a pending entry for a different document alone.
    if (ticks->ledger.pending == *candidate) ticks->ledger.pending.reset();
  }
}

}  // namespace qm::tray::views
