// The wake monitor's own thread: once per interval (a second in the tray) it
// runs one refresh-and-settle turn, whatever the supervisor worker is doing,
// until it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qm::tray::wake {

class WakeMonitorThread {
 public:
  // Starts the thread; it waits `interval`, runs `turn`, and repeats until
  // `stop`. A failure to start the thread is reported on standard error and
  // leaves the monitor without a thread: the tray runs on.
  WakeMonitorThread(std::function<void()> turn, std::chrono::milliseconds interval);
  ~WakeMonitorThread() { stop(); }
  WakeMonitorThread(const WakeMonitorThread&) = delete;
  WakeMonitorThread& operator=(const WakeMonitorThread&) = delete;

  // Asks the thread to end and joins it; a turn under way finishes first.
  // Later calls do nothing.
  void stop();
  [[nodiscard]] bool running() const { return m_thread.joinable(); }

 private:
  void loop();

  std::function<void()> m_turn;
  std::chrono::milliseconds m_interval;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::mutex m_join_mutex;
  std::thread m_thread;
};

}  // namespace qm::tray::wake
