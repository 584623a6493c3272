// The names of the tray's own threads, as process tools show them. Linux
// keeps at most 15 bytes of a name and refuses a longer one outright, so
// every name here fits; a thread is named only through `name_this_thread`.
#pragma once

#include <pthread.h>

#include <array>
#include <string_view>

namespace qm::tray::thread_names {

inline constexpr std::string_view kSupervisorWorker = "quillmesh-skill";
inline constexpr std::string_view kEventStream = "qm-event-stream";
inline constexpr std::string_view kTrayHostMonitor = "qm-tray-host";
inline constexpr std::string_view kNotification = "qm-notification";
inline constexpr std::string_view kNotificationExpiry = "qm-notify-ttl";
inline constexpr std::string_view kNotificationProbe = "qm-notify-probe";
inline constexpr std::string_view kWakeMonitor = "qm-wake-monitor";
inline constexpr std::string_view kWakeTerminalDrain = "qm-wake-drain";
inline constexpr std::string_view kTerminalReaper = "qm-term-reaper";
inline constexpr std::string_view kChildReaper = "qm-child-reaper";
inline constexpr std::string_view kJobWatch = "qm-job-watch";
inline constexpr std::string_view kPipeReader = "qm-pipe-reader";
inline constexpr std::string_view kServeReader = "qm-serve-reader";
inline constexpr std::string_view kDiagnosticsReporter = "qm-diagnostics";
inline constexpr std::string_view kWindowDiagnostic = "tray-diagnostic";
inline constexpr std::string_view kUpdateNetwork = "qm-update-net";
inline constexpr std::string_view kApplicationUpdates = "qm-app-updates";
inline constexpr std::string_view kUpdateHelperReaper = "qm-helper-reap";
inline constexpr std::string_view kPackageFollowUp = "qm-pkg-followup";

inline constexpr std::array kAll{kSupervisorWorker,   kEventStream,         kTrayHostMonitor,  kNotification,
                                 kNotificationExpiry, kNotificationProbe,   kWakeMonitor,      kWakeTerminalDrain,
                                 kTerminalReaper,     kChildReaper,         kJobWatch,         kPipeReader,
                                 kServeReader,        kDiagnosticsReporter, kWindowDiagnostic, kUpdateNetwork,
                                 kApplicationUpdates, kUpdateHelperReaper,  kPackageFollowUp};

inline constexpr std::size_t kMaxBytes = 15;

static_assert([] {
  for (const std::string_view name : kAll) {
    if (name.empty() || name.size() > kMaxBytes) return false;
  }
  return true;
}());

// Names the calling thread; false when the system refused the name.
inline bool name_this_thread(std::string_view name) {
  if (name.size() > kMaxBytes) return false;
  std::array<char, kMaxBytes + 1> text{};
  name.copy(text.data(), name.size());
  return ::pthread_setname_np(::pthread_self(), text.data()) == 0;
}

}  // namespace qm::tray::thread_names
