// The supervisor worker's wake hooks.
#include "desktop/wake/worker_hooks.hpp"

#include <deque>
#include <variant>

#include "desktop/supervisor/runners.hpp"
#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::wake {

namespace {

// Adds the wake pass in front of the supervisor's own rooms tick. The watcher state is shared and
// used under the watcher lock, while the candidate queue belongs to this object and lives from
// tick to tick.
class WakeWorkerHooks final : public supervisor::WorkerHooks {
 public:
  WakeWorkerHooks(std::shared_ptr<tray::WakeActivation> activation, const WakeRuntimeContext& context,
                  std::mutex& watcher_lock, supervisor::WakeWatcherState& watcher)
      : m_activation(std::move(activation)), m_context(context), m_watcher_lock(watcher_lock), m_watcher(watcher) {}

  void tick_wake_activation() override { wake::tick_wake_activation(m_context); }

  void rooms_tick(supervisor::RoomsSchedule& schedule) override {
    // The schedule is only looked at here; the base tick below receives it unchanged.
    if (schedule.due <= supervisor::Clock::now() && !core->stop_requested.load()) {
      // The list is read before the lock is taken, so other users of the watcher state do not wait
      // for this job.
      const supervisor::CliJobOutput listed = supervisor::run_cli_read(supervisor::RendererReadKind::RoomsList, false,
                                                                       timing->read_timeout, core->cancel_requested);
      const auto* exited = std::get_if<supervisor::JobExited>(&listed);
      if (exited != nullptr && exited->exit_code == 0) {
        if (auto list = parse_joined_rooms_list(exited->stdout_text)) {
          // Held for the whole step, including the event reads of each room, because cursors and
          // candidates change together.
          std::lock_guard lock(m_watcher_lock);
          // The notices become desktop notifications in the supervisor's rooms tick.
          const RoomEventsReader read = room_events_reader(timing->job_timeout, core->cancel_requested);
          // A launch whose agent joined its room has reached the room.
          const RoomEventsReader read_noting_joins = [this, read](const std::string& room, const std::string& after) {
            // Wraps the plain reader so that each successful read is also searched for joined
            // agents before the watcher classifies the same text.
            auto events = read(room, after);
            if (events && events->exit_code == 0) note_agent_joined(m_context, room, events->stdout_text);
            return events;
          };
          (void)run_wake_rooms_step(m_context, m_watcher, m_candidates, *list, read_noting_joins,
                                    &core->stop_requested);
        }
      }
    }
    // Runs on every tick, also when the listing failed or was not due.
    WorkerHooks::rooms_tick(schedule);
  }

 private:
  std::shared_ptr<tray::WakeActivation> m_activation;  // keeps the context alive
  const WakeRuntimeContext& m_context;
  std::mutex& m_watcher_lock;
  supervisor::WakeWatcherState& m_watcher;
  std::deque<WakeCandidate> m_candidates;
};

}  // namespace

std::shared_ptr<supervisor::WorkerHooks> make_wake_worker_hooks(std::shared_ptr<tray::WakeActivation> activation,
                                                                std::mutex& watcher_lock,
                                                                supervisor::WakeWatcherState& watcher) {
  // Fetched before `activation` is moved into the hooks below. Without a context the worker gets
  // the base hooks and no wake pass runs.
  const WakeRuntimeContext* context = wake_context_of(activation.get());
  if (context == nullptr) return std::make_shared<supervisor::WorkerHooks>();
  return std::make_shared<WakeWorkerHooks>(std::move(activation), *context, watcher_lock, watcher);
}

}  // namespace qm::tray::wake
