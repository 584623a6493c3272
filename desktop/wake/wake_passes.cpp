// The wake step of the supervisor's rooms tick.
#include "desktop/wake/wake_passes.hpp"

#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::wake {

supervisor::WakeNotice supervisor_notice(const WakeNotice& notice,
                                         const std::vector<supervisor::JoinedRoomEntry>& rooms) {
  supervisor::WakeNotice out;
  switch (notice.kind) {
    case WakeNoticeKind::ApprovalNeeded:
      out.kind = 0;
      break;
    case WakeNoticeKind::OpenSessionWoken:
      out.kind = 1;
      break;
    case WakeNoticeKind::SessionTakenOver:
      out.kind = 2;
      break;
    case WakeNoticeKind::DeferralExpired:
      out.kind = 3;
      break;
  }
  out.other_party = notice.cross_owner;
  out.room_id = notice.room_id;
  out.room_title = notice.room_id;
  for (const auto& room : rooms) {
    if (room.room_id == notice.room_id && !room.title.empty()) out.room_title = room.title;
  }
  out.runtime_label = notice.target_runtime;
  return out;
}

WakeRoomsPasses::WakeRoomsPasses(const WakeRuntimeContext& context, ReaderFactory reader)
    : m_context(context), m_reader(std::move(reader)) {
  if (!m_reader) m_reader = room_events_reader;
}

void WakeRoomsPasses::watcher_pass(supervisor::WakeWatcherState& watcher, const supervisor::JoinedRoomsRefresh& rooms,
                                   std::chrono::milliseconds timeout, const supervisor::CancelFlag& cancel) {
  const JoinedRoomsList list = joined_rooms_list_from(rooms);
  const RoomEventsReader read = m_reader(timeout, cancel);
  // A launch whose agent joined its room has reached the room.
  const RoomEventsReader read_noting_joins = [this, &read](const std::string& room, const std::string& after) {
    auto events = read(room, after);
    if (events && events->exit_code == 0) note_agent_joined(m_context, room, events->stdout_text);
    return events;
  };
  std::lock_guard lock(m_mutex);
  // The caller holds the watcher lock: the cursors move on here, after the
  // activation pass wrote the wake records.
  auto notices = run_wake_rooms_step(m_context, watcher, m_candidates, list, read_noting_joins, cancel.get());
  for (auto& notice : notices) m_notices.push_back(std::move(notice));
}

supervisor::WakePasses::Outcome WakeRoomsPasses::activation_pass(
    const std::vector<supervisor::JoinedRoomEntry>& rooms) {
  std::vector<WakeNotice> taken;
  {
    std::lock_guard lock(m_mutex);
    taken = std::exchange(m_notices, {});
  }
  Outcome outcome;
  for (const auto& notice : taken) outcome.notices.push_back(supervisor_notice(notice, rooms));
  return outcome;
}

void WakeRoomsPasses::tick() { tick_wake_activation(m_context); }

}  // namespace qm::tray::wake
