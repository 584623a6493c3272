// Wake activation in the supervisor's rooms tick: the watcher and activation
// passes run together under the wake watcher lock, which moves the room
// cursors on once the wake records are written, and the wake tick on every
// turn of the worker.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/supervisor/ticks.hpp"
#include "desktop/wake/watcher.hpp"

namespace qm::tray::wake {

// The supervisor's notice for `notice`, titled from the joined rooms.
[[nodiscard]] supervisor::WakeNotice supervisor_notice(const WakeNotice& notice,
                                                       const std::vector<supervisor::JoinedRoomEntry>& rooms);

class WakeRoomsPasses : public supervisor::WakePasses {
 public:
  using ReaderFactory = std::function<RoomEventsReader(std::chrono::milliseconds, const supervisor::CancelFlag&)>;
  // `context` outlives the passes; without a reader factory the rooms'
  // events are read through the command-line program.
  explicit WakeRoomsPasses(const WakeRuntimeContext& context, ReaderFactory reader = {});

  void watcher_pass(supervisor::WakeWatcherState& watcher, const supervisor::JoinedRoomsRefresh& rooms,
                    std::chrono::milliseconds timeout, const supervisor::CancelFlag& cancel) override;
  Outcome activation_pass(const std::vector<supervisor::JoinedRoomEntry>& rooms) override;
  void tick() override;

 private:
  const WakeRuntimeContext& m_context;
  ReaderFactory m_reader;
  std::mutex m_mutex;
  std::deque<WakeCandidate> m_candidates;
  std::vector<WakeNotice> m_notices;
};

}  // namespace qm::tray::wake
