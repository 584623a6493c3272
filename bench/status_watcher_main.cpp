// A tray host for the idle benchmark: owns org.kde.StatusNotifierWatcher on
// the session bus until its standard input closes, so that a tray started
// beside it keeps its window closed instead of falling back to the window.
#include <unistd.h>

#include <cstdio>

#include "desktop/tests/fake_status_watcher.hpp"

int main() {
  qm::tray::testing::FakeWatcher watcher;
  std::puts("ready");
  std::fflush(stdout);
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
