// Wake activation as the tray shell and the supervisor reach it: the wake
// monitor that setup starts (its activation carries the runtime context),
// the step the supervisor's rooms tick runs (watcher pass, activation pass,
// cursor commit) and the room-events reader over the command-line program.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/wake/activation_pass.hpp"
#include "desktop/wake/lease_tasks.hpp"
#include "desktop/wake/monitor_thread.hpp"
#include "desktop/wake/wake_passes.hpp"
#include "desktop/wake/watcher.hpp"

namespace qm::tray::wake {

// The shell's wake activation: the context every wake step works through,
// and the wake side of the supervisor's rooms tick on it.
class WakeService final : public tray::WakeActivation, public WakeRoomsPasses {
 public:
  explicit WakeService(WakeRuntimeContext context, ReaderFactory reader = {})
      : WakeRoomsPasses(m_context, std::move(reader)),
        m_context(std::move(context)),
        m_onboarding_jobs(onboarding_cli_jobs(m_context.home_dir)),
        m_import_jobs(document_import_cli_jobs()) {}
  // The last holder gone, the monitor thread stops and wake activation shuts
  // down as at exit.
  ~WakeService() override {
    if (m_monitor) m_monitor->stop();
    shutdown();
  }
  WakeService(const WakeService&) = delete;
  WakeService& operator=(const WakeService&) = delete;
  [[nodiscard]] const WakeRuntimeContext& context() const { return m_context; }
  // Ends every live launch and writes the ledger; later calls do nothing.
  // The monitor thread keeps running until the service is destroyed.
  void shutdown();
  // Starts the monitor thread (a refresh-and-settle turn every `interval`)
  // when the context has a state directory; a second call does nothing.
  void start_monitor(std::chrono::milliseconds interval);
  [[nodiscard]] bool monitor_running() const { return m_monitor && m_monitor->running(); }

  // The onboarding pass of the supervisor worker.
  std::vector<std::pair<std::string, std::string>> run_onboarding_wake(const OnboardingRun& run) override;

  // The command-line jobs of the onboarding and document-import wakes;
  // tests replace them before the service is shared.
  [[nodiscard]] const OnboardingWakeJobs& onboarding_jobs() const { return m_onboarding_jobs; }
  [[nodiscard]] const DocumentImportJobs& import_jobs() const { return m_import_jobs; }
  void set_jobs(OnboardingWakeJobs onboarding, DocumentImportJobs import) {
    m_onboarding_jobs = std::move(onboarding);
    m_import_jobs = std::move(import);
  }

 private:
  WakeRuntimeContext m_context;
  OnboardingWakeJobs m_onboarding_jobs;
  DocumentImportJobs m_import_jobs;
  std::unique_ptr<WakeMonitorThread> m_monitor;
  std::atomic<bool> m_shut_down{false};
};

// The context of the shell's activation, when it is wake activation's.
[[nodiscard]] const WakeRuntimeContext* wake_context_of(const tray::WakeActivation* activation);

// The wake monitor of the tray shell: `start` builds the production context
// for the state directory (ledger loaded, nothing running yet).
[[nodiscard]] std::shared_ptr<tray::WakeMonitor> make_wake_monitor();

// The reader of a room's events through `quillmesh rooms events`.
[[nodiscard]] RoomEventsReader room_events_reader(std::chrono::milliseconds timeout,
                                                  const supervisor::CancelFlag& cancel);

// The wake part of one rooms tick, after the joined-rooms list was read: the
// watcher pass, the activation pass over the queued candidates, and, when
// the ledger was written, the commit and save of the pending cursors.
// Returns the notices for desktop notifications.
[[nodiscard]] std::vector<WakeNotice> run_wake_rooms_step(
    const WakeRuntimeContext& context, supervisor::WakeWatcherState& watcher, std::deque<WakeCandidate>& candidates,
    const JoinedRoomsList& list, const RoomEventsReader& read_events, const std::atomic<bool>* stop);

// Sets `room_outcome_seen` of the live launches whose participant joined the
// room (an "agent_joined" event of that participant in `reply_text`).
void note_agent_joined(const WakeRuntimeContext& context, const std::string& room_id, std::string_view reply_text);

}  // namespace qm::tray::wake
