// The tray's desktop notifications on Linux: freedesktop notifications over
// the session bus (org.freedesktop.Notifications), each with one action that
// opens its web-app route, and the gate that opens only links of the server
// origin the tray is connected to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/common/subsystems.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::notify {

inline constexpr std::string_view kActionId = "open-quillmesh";
inline constexpr std::string_view kActionLabel = "Open Quillmesh";

// Hands `url` to `open` only when it is a web-app route under `origin`; an
// empty or malformed origin opens nothing. True when it was handed on.
bool open_attention_url(std::string_view origin, const std::string& url,
                        const std::function<void(const std::string&)>& open);

// Whether an activated action key opens the notification's route: a click
// on the body ("default") or the one action.
[[nodiscard]] bool action_opens_route(std::string_view key);

// The sender name a notification carries: the file name of the program at
// `link` (what /proc/self/exe points to), also after an update replaced the
// file under the running program; "quillmesh-tray" when it has none.
[[nodiscard]] std::string sender_name_of_executable(std::string_view link);

// The notification threads alive in this process (at most 16).
[[nodiscard]] int live_notification_threads();

// At quit: ends the watch of every shown notification's actions (the
// notifications stay on screen, as the service keeps them) and waits up to
// `wait` for the notification threads to end, so that none is cut off in the
// middle of its work by the process's exit. False when some are still
// running then (a call to a hung service); no watch starts afterwards.
bool end_notification_watches(std::chrono::milliseconds wait);

struct NotifierTimings {
  // How long a probe or the first part of a delivery is waited for; a
  // delivery that has begun gets as long again.
  std::chrono::milliseconds wait{5000};
  // How long a shown notification lives: its expire timeout, and when the
  // thread closes one that is still open.
  std::chrono::milliseconds lifetime{600000};
};

// A `NotificationPlatform` on the session bus. Every bus call runs on a
// detached thread, so the worker waits at most the timings above.
class FreedesktopNotificationPlatform final : public supervisor::NotificationPlatform {
 public:
  using Opener = std::function<void(const std::string& url)>;
  using OriginSource = std::function<std::string()>;
  // Where failures are recorded (component native, operation notification);
  // called from any thread.
  using DiagnosticSink = std::function<void(const DiagnosticSignal&)>;

  explicit FreedesktopNotificationPlatform(Opener open, NotifierTimings timings = {});

  // 255 shown, 0 not shown.
  std::uint8_t submit(const std::string& title, const std::string& body, const std::string& route,
                      attention::NotificationCategory category) override;
  // 0 when the service answers, 3 when not.
  std::uint8_t reprobe() override;
  // 0 when the service lists "actions", 2 when it answers without, 3 when not.
  std::uint8_t probe_authorization() override;

  // Where the current server origin is read when a route is opened; until it
  // is set, no route opens.
  void set_origin_source(OriginSource source);
  void set_diagnostic_sink(DiagnosticSink sink);
  // Opens `route` through the origin gate (what an activation does).
  void open_route(const std::string& route);

 private:
  struct Gate;
  static void open_through(Gate& gate, const std::string& route);
  std::uint8_t probe(bool actions);
  void report(int code, int line);

  NotifierTimings m_timings;
  std::shared_ptr<Gate> m_gate;
};

}  // namespace qm::tray::notify
