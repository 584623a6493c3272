// The stand-in notification service as a program of its own, for a bus that
// starts it on demand: it owns org.freedesktop.Notifications on the bus that
// started it and logs what it was asked (see private_bus.hpp).
//
//   qm_test_notification_service --log FILE [--notify-delay-ms N] [--slow-notifies K] [--slow-title T]
//                                [--no-actions] [--no-body-markup]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop/tests/notification_service.hpp"

int main(int argc, char** argv) {
  std::string log;
  long delay_ms = 0;
  int slow = -1;
  std::string slow_title;
  bool actions = true;
  bool body_markup = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--notify-delay-ms" && i + 1 < argc) {
      delay_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--slow-notifies" && i + 1 < argc) {
      slow = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--slow-title" && i + 1 < argc) {
      slow_title = argv[++i];
    } else if (arg == "--no-actions") {
      actions = false;
    } else if (arg == "--no-body-markup") {
      body_markup = false;
    }
  }
  // A service the bus started reaches that bus through the starter address.
  if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", starter, 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  {
    qm::tray::testing::StandInService service(actions, false, std::chrono::milliseconds(delay_ms), {}, slow, slow_title,
                                              log);
    service.set_lists_body_markup(body_markup);
    if (!service.owns_name()) return 1;
    // Ends on a signal, or once the bus that started it is gone: a bus ended
    // without stopping its services leaves none behind.
    const timespec second{1, 0};
    while (sigtimedwait(&signals, nullptr, &second) < 0 && service.connected()) {
    }
  }
  return 0;
}
