// The uninstall finalizer: finishes an uninstall that the tray prepared, after
// the tray has exited. `finalizer_main` is the program entry; `run_finalizer`
// drives the stages over the hand-off and the transaction lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::finalizer {

// The stage in progress; the name is what the failure line prints.
enum class FinalizerStage : std::uint8_t {
  ValidateHandoff = 0,
  ReadHandoff = 1,
  ClaimTransaction = 2,
  WaitForTrayExit = 3,
  UnloadLaunchAgent = 4,
  InspectPackage = 5,
  RemovePackage = 6,
  RemoveProgram = 7,
  RemoveApplicationData = 8,
  RemoveState = 9,
  RemoveTransaction = 10,
  RemoveHandoff = 11,
};

[[nodiscard]] std::string_view stage_name(FinalizerStage stage);

// The fixed tools and waits. The program uses the defaults; tests point the
// tools at stand-ins and shorten the waits.
struct FinalizerTools {
  std::string pkexec = "/usr/bin/pkexec";
  std::string sudo = "/usr/bin/sudo";
  std::string apt_get = "/usr/bin/apt-get";
  std::string dnf = "/usr/bin/dnf";
  std::string dpkg_query = "/usr/bin/dpkg-query";
  std::string rpm = "/usr/bin/rpm";
  std::chrono::nanoseconds terminal_timeout = std::chrono::seconds(900);
  // The tray wait: this many probes this far apart (about 60 s).
  unsigned tray_probes = 600;
  std::chrono::milliseconds tray_probe_interval{100};
  // The wait for an owner's uninstaller to take its directory away (about 30 s).
  unsigned owner_wait_attempts = 300;
  std::chrono::milliseconds owner_wait_interval{100};
};

// Exit statuses of the program.
enum class FinalizerExit : int { Done = 0, StageFailed = 1, Usage = 2, InternalFault = 101 };

// Runs every stage for the hand-off at `handoff_path` (as the command line
// gave it); `stage` names the stage in progress, so after a failure the failing one.
[[nodiscard]] std::expected<void, std::string> run_finalizer(const std::string& handoff_path,
                                                             const FinalizerTools& tools, FinalizerStage& stage);

// The program: checks `--handoff <path>`, runs the stages and prints the one
// failure line; returns the exit status.
[[nodiscard]] int finalizer_main(int argc, char** argv);

// Replaces the fault (terminate) handler by one that prints only the
// internal-fault line and exits with status 101.
void install_fault_hook();

// 0 when the null signal reaches `pid`, else nonzero (gone or unreachable).
[[nodiscard]] bool process_alive(pid_t pid);

}  // namespace qm::finalizer
