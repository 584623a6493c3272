// The wake monitor thread.
#include "desktop/wake/monitor_thread.hpp"
#include "desktop/common/thread_names.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace qm::tray::wake {

WakeMonitorThread::WakeMonitorThread(std::function<void()> turn, std::chrono::milliseconds interval)
    : m_turn(std::move(turn)), m_interval(interval) {
  try {
    m_thread = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    std::fputs("[quillmesh-tray] wake monitor thread should start\n", stderr);
  }
}

void WakeMonitorThread::loop() {
  // Linux keeps 15 bytes of a thread's name.
  (void)thread_names::name_this_thread(thread_names::kWakeMonitor);
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      if (m_changed.wait_for(lock, m_interval, [this] { return m_stop; })) return;
    }
    try {
      m_turn();
    } catch (const std::exception& error) {
      // A turn that throws leaves the activation lock poisoned; the monitor
      // ends and the rest of the tray goes on.
      std::fprintf(stderr, "[quillmesh-tray] wake activation monitor lock: %s\n", error.what());
      return;
    }
  }
}

void WakeMonitorThread::stop() {
  std::lock_guard join(m_join_mutex);
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace qm::tray::wake
