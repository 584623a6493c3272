// Test helper: runs one native tray install under the install signal guard,
// as the tray install command does, and prints its failure lines.
//   qm_tray_install_probe install <install root> <apps dir> <icons dir> <tray state dir>
//                         <journal> <payload root> <toolkit source> <version>
//   qm_tray_install_probe idle    (guard only; waits for a signal)
//   qm_tray_install_probe release <feed base> <staging>
//                         (a plain install of the native x86_64 deb without
//                         relaunch, staged as the tray install command does)
//   qm_tray_install_probe update <feed base> <key id> <public key> <hand-shake ms>
//                         (an application update of the native x86_64 deb
//                         from the durable transaction directory, which it
//                         leaves behind as a helper that died would)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/tray_install/application_update.hpp"
#include "core/tray_install/install.hpp"
#include "core/tray_install/output.hpp"
#include "core/tray_install/release_install.hpp"
#include "core/tray_install/signal_guard.hpp"
#include "core/tray_install/transaction_slot.hpp"

int main(int argc, char** argv) {
  qm::spawn_install_signal_guard();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "update" && argc == 6) {
    const std::string staging = qm::application_update_journal_path();
    std::filesystem::create_directories(staging);
    qm::TrayReleaseRequest request{.staging = staging,
                                   .tag = "",
                                   .platform = "linux",
                                   .arch = "x86_64",
                                   .format = "native",
                                   .asset = "Quillmesh-Tray-linux-x86_64.deb",
                                   .asset_kind = "deb",
                                   .base_url = argv[2],
                                   .family = qm::DistroFamily::Deb,
                                   .no_relaunch = false,
                                   .keys = {qm::PinnedSigningKey{argv[3], argv[4]}}};
    request.application_update = true;
    request.handshake_timeout = std::chrono::milliseconds(std::stol(argv[5]));
    qm::TrayReport report;
    const int code = qm::install_tray_release(request, report);
    std::fputs(report.err.c_str(), stdout);
    return code;
  }
  if (mode == "release" && argc == 4) {
    qm::register_tray_staging_dir(argv[3]);
    qm::TrayReleaseRequest request{.staging = argv[3],
                                   .tag = "",
                                   .platform = "linux",
                                   .arch = "x86_64",
                                   .format = "native",
                                   .asset = "Quillmesh-Tray-linux-x86_64.deb",
                                   .asset_kind = "deb",
                                   .base_url = argv[2],
                                   .family = qm::DistroFamily::Deb,
                                   .no_relaunch = true,
                                   .keys = {}};
    qm::TrayReport report;
    const int code = qm::install_tray_release(request, report);
    std::fputs(report.err.c_str(), stdout);
    return code;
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
