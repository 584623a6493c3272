// Test helper: runs one native tray install under the install signal guard,
// as the tray install command does, and prints its failure lines.
//   qm_tray_install_probe install <install root> <apps dir> <icons dir> <tray state dir>
//                         <journal> <payload root> <toolkit source> <version>
//   qm_tray_install_probe idle    (guard only; waits for a signal)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/tray_install/install.hpp"
#include "core/tray_install/output.hpp"
#include "core/tray_install/signal_guard.hpp"

int main(int argc, char** argv) {
  qm::spawn_install_signal_guard();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode != "install" || argc != 10) return 2;
  qm::ManagedTrayLayout layout{argv[2], argv[3], argv[4], argv[5], {}};
  qm::TrayInstallRequest r;
  r.version = argv[9];
  r.format = "native";
  r.asset = "Quillmesh-Tray-linux-x86_64.deb";
  r.payload_root = argv[7];
  r.files = "quillmesh-tray;quillmesh";
  r.desktop_entry = layout.applications_dir + "/quillmesh-tray.desktop";
  r.executable = layout.install_root + "/quillmesh-tray";
  r.toolkit_source = argv[8];
  r.toolkit = layout.install_root + "/quillmesh";
  r.icon_sources =
      "usr/share/icons/hicolor/128x128/apps/quillmesh-tray.png;usr/share/icons/hicolor/256x256/apps/"
      "quillmesh-tray.png;usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png";
  const auto result = qm::run_tray_install_transaction(layout, argv[6], r, qm::tray_fault_hooks_from_env());
  if (result) {
    qm::tray_out_line("installed");
    return 0;
  }
  for (const auto& line : result.error().lines) qm::tray_out_line(line);
  return 1;
}
