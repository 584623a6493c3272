// The tray's wake monitor and the wake step of the rooms tick.
#include "desktop/wake/wake_monitor.hpp"

#include "core/agents/room_events.hpp"
#include "core/agents/runtime_launch.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_files.hpp"
#include "desktop/supervisor/runners.hpp"
#include "desktop/supervisor/serve_client.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/runtime_ops.hpp"
#include "desktop/wake/settling.hpp"

namespace qm::tray::wake {

namespace {

class TrayWakeMonitor final : public tray::WakeMonitor {
 public:
  std::shared_ptr<tray::WakeActivation> start(const std::optional<std::string>& state_dir) override {
    WakeRuntimeContext context = production_wake_context(state_dir, home_dir());
    if (state_dir) {
      auto checked = check_runtime_registry(join_path(*state_dir, kRuntimeRegistryFileName), agent_cli_search_path());
      if (checked) context.runtime_checks->checks = std::move(*checked);
    }
    auto service = std::make_shared<WakeService>(std::move(context));
    service->start_monitor(std::chrono::seconds(1));
    return service;
  }
  void shutdown(tray::WakeActivation* activation) override {
    if (auto* service = dynamic_cast<WakeService*>(activation)) service->shutdown();
  }
};

}  // namespace

void WakeService::shutdown() {
  if (m_shut_down.exchange(true)) return;
  shutdown_wake_activation(m_context);
}

void WakeService::start_monitor(std::chrono::milliseconds interval) {
  if (m_monitor || !m_context.state_dir) return;
  m_monitor = std::make_unique<WakeMonitorThread>([this] { tick_wake_activation(m_context); }, interval);
}

std::vector<std::pair<std::string, std::string>> WakeService::run_onboarding_wake(const OnboardingRun& run) {
  if (run.setup_complete && !run.stop && m_context.onboarding) m_context.onboarding->setup_complete_pending.store(true);
  const OnboardingPassRun pass{run.stop, run.hold, run.cancel, run.timeout};
  std::vector<std::pair<std::string, std::string>> notices;
  for (auto& n : wake::run_onboarding_wake(m_context, m_onboarding_jobs, pass)) {
    notices.emplace_back(std::move(n.title), std::move(n.body));
  }
  return notices;
}

const WakeRuntimeContext* wake_context_of(const tray::WakeActivation* activation) {
  const auto* service = dynamic_cast<const WakeService*>(activation);
  return service != nullptr ? &service->context() : nullptr;
}

std::shared_ptr<tray::WakeMonitor> make_wake_monitor() { return std::make_shared<TrayWakeMonitor>(); }

RoomEventsReader room_events_reader(std::chrono::milliseconds timeout, const supervisor::CancelFlag& cancel) {
  return [timeout, cancel](const std::string& room_id, const std::string& after) -> std::optional<RoomEventsRead> {
    const supervisor::CliJobOutput output = supervisor::run_room_events(room_id, after, timeout, cancel);
    const auto* exited = std::get_if<supervisor::JobExited>(&output);
    if (exited == nullptr) return std::nullopt;
    return RoomEventsRead{exited->exit_code, exited->stdout_text, exited->stderr_text};
  };
}

std::vector<WakeNotice> run_wake_rooms_step(const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher,
                                            std::deque<WakeCandidate>& candidates, const JoinedRoomsList& list,
                                            const RoomEventsReader& read_events, const std::atomic<bool>* stop) {
  run_wake_watcher_pass(context, watcher, candidates, list, read_events, stop);
  std::vector<WakeCandidate> taken(std::make_move_iterator(candidates.begin()),
                                   std::make_move_iterator(candidates.end()));
  candidates.clear();
  WakePassReport report = run_wake_activation_pass(context, std::move(taken));
  if (report.ledger_written && !watcher.pending_cursors.empty()) {
    for (auto& [room, event] : watcher.pending_cursors) watcher.cursors.set_cursor(room, event);
    watcher.pending_cursors.clear();
    if (watcher.cursor_path && !watcher.cursors.save(*watcher.cursor_path)) {
      context.audit({WakeAuditKind::CursorWriteFailed, std::nullopt, std::nullopt});
    }
  }
  return std::move(report.notices);
}

void note_agent_joined(const WakeRuntimeContext& context, const std::string& room_id, std::string_view reply_text) {
  const auto parsed = json::parse(reply_text);
  const json::Object* object = parsed ? parsed->if_object() : nullptr;
  const json::Value* events = object != nullptr ? object->find("events") : nullptr;
  if (events == nullptr || !events->is_array() || !context.activation) return;
  std::vector<std::string> joined;
  for (const auto& view : room_event_views(events->as_array(), {})) {
    if (view.event_type == "agent_joined" && view.room_id == room_id && !view.actor_participant_id.empty()) {
      joined.push_back(view.actor_participant_id);
    }
  }
  if (joined.empty()) return;
  auto state = context.activation->lock();
  if (!state) return;
  for (auto& [key, launch] : (*state)->live_launches) {
    if (key.room_id == room_id && launch.participant &&
        std::find(joined.begin(), joined.end(), *launch.participant) != joined.end()) {
      launch.room_outcome_seen = true;
    }
  }
}

}  // namespace qm::tray::wake
