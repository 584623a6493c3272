#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/tray_install/created_paths.hpp"
#include "finalizer/finalizer.hpp"
#include "finalizer/records.hpp"
#include "finalizer/removal.hpp"

namespace qm::finalizer {
namespace {

using uninstall_handoff::os_error_text;

constexpr const char* kTrayStillRunning = "the tray did not exit within 60 seconds; no program files were removed";
constexpr const char* kOwnerUnconfirmed = "the installation owner did not confirm program removal";
constexpr const char* kPackageUnreadable =
    "The package manager could not be read, so the Quillmesh package was not removed";

// Writes the receipt; the run then fails with `text`, or with the receipt's
// own error when it could not be written.
Outcome fail_with_receipt(const std::string& handoff_path, const FinalizerHandoff& handoff,
                          std::vector<std::string> items, std::string text) {
  sort_unique(items);
  if (auto written = write_failure_receipt(handoff_path, handoff, items); !written) return written;
  return std::unexpected(std::move(text));
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Rewrites the checked lock in place with this process as its holder: the
// lock is handed over, never created, and never opened through a link.
Outcome claim_transaction(const FinalizerHandoff& handoff) {
  const std::string claim = uninstall_handoff::serialize_transaction_lock(
      {.schema = 2, .pid = static_cast<std::uint32_t>(::getpid()), .transaction_id = handoff.transaction_id});
  UniqueFd fd(::open(handoff.transaction_lock.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected("could not claim the uninstall transaction lock: " + os_error_text(errno));
  if (auto written = write_all_to_fd(fd.get(), claim, handoff.transaction_lock); !written) {
    return std::unexpected("could not persist the uninstall transaction claim: " + os_error_text(written.error().code));
  }
  if (!sync_fd(fd.get())) {
    return std::unexpected("could not persist the uninstall transaction claim: " + os_error_text(errno));
  }
  return {};
}

bool wait_for_tray_exit(const FinalizerHandoff& handoff, const FinalizerTools& tools) {
  for (unsigned probe = 0; probe < tools.tray_probes; ++probe) {
    if (!process_alive(static_cast<pid_t>(handoff.expected_tray_pid))) return true;
    std::this_thread::sleep_for(tools.tray_probe_interval);
  }
  return false;
}

void remove_private_copy(const std::string& handoff_path) {
  const std::string dir = parent_path(handoff_path);
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n > 0) {
    const std::string self(buffer.data(), static_cast<std::size_t>(n));
    if (uninstall_handoff::paths_equal(parent_path(self), dir)) (void)::unlink(self.c_str());
  }
  (void)::rmdir(dir.c_str());  // only when nothing else is left in it
}

}  // namespace

std::string_view stage_name(FinalizerStage stage) {
  static constexpr std::array<std::string_view, 12> kNames{
      "ValidateHandoff",       "ReadHandoff",    "ClaimTransaction",  "WaitForTrayExit",
      "UnloadLaunchAgent",     "InspectPackage", "RemovePackage",     "RemoveProgram",
      "RemoveApplicationData", "RemoveState",    "RemoveTransaction", "RemoveHandoff"};
  return kNames.at(static_cast<std::size_t>(stage));
}

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

Outcome run_finalizer(const std::string& handoff_path, const FinalizerTools& tools, FinalizerStage& stage) {
  stage = FinalizerStage::ValidateHandoff;
  if (auto valid = uninstall_handoff::validate_handoff_path(handoff_path); !valid) return valid;
  stage = FinalizerStage::ReadHandoff;
  auto parsed = uninstall_handoff::read_handoff(handoff_path);
  if (!parsed) return std::unexpected(parsed.error());
  const FinalizerHandoff& handoff = *parsed;
  stage = FinalizerStage::ValidateHandoff;
  if (auto valid = uninstall_handoff::validate_handoff_content(handoff); !valid) return valid;

  const auto receipt = [&](std::vector<std::string> items, std::string text) {
    return fail_with_receipt(handoff_path, handoff, std::move(items), std::move(text));
  };

  stage = FinalizerStage::ClaimTransaction;
  if (auto lock = uninstall_handoff::read_transaction_lock(handoff); !lock)
    return receipt({lock.error()}, lock.error());
  if (auto claimed = claim_transaction(handoff); !claimed) return receipt({claimed.error()}, claimed.error());

  stage = FinalizerStage::WaitForTrayExit;
  if (!wait_for_tray_exit(handoff, tools)) {
    // Nothing was removed: the transaction is given up, so that the retry the
    // receipt advises can take the lock again instead of finding it held by
    // a finalizer that is gone. The receipt names every owned path left in
    // place, which the retry removes (or the user, by exactly these paths).
    std::vector<std::string> items{std::string(kTrayStillRunning)};
    append(items, verify_uninstall(handoff, tools, nullptr));
    if (auto released = remove_regular_file_if_present(handoff.transaction_lock); !released) {
      items.push_back("uninstall transaction lock remains at " + handoff.transaction_lock + ": " + released.error());
    }
    return receipt(std::move(items), kTrayStillRunning);
  }

  stage = FinalizerStage::InspectPackage;
  const auto inspection = inspect_tray_package(handoff.owner, tools);
  if (!inspection) {
    if (auto written = write_failure_receipt(handoff_path, handoff, {inspection.error()}); !written) return written;
    if (auto recovered = write_recovery_record(handoff, {kPackageUnreadable, RecoveryKind::Failed}); !recovered) {
      return recovered;
    }
    return std::unexpected(inspection.error());
  }
  const std::vector<std::string>* package_files = *inspection ? &(*inspection)->files : nullptr;

  if (*inspection) {
    stage = FinalizerStage::RemovePackage;
    if (auto removed = remove_tray_package(handoff.owner, tools, (*inspection)->installed); !removed) {
      const auto still = query_tray_package(handoff.owner, tools);
      if (still && !*still) {
        std::vector<std::string> items{removed.error().reason};
        append(items, verify_uninstall(handoff, tools, package_files));
        return receipt(std::move(items), kOwnerUnconfirmed);
      }
      if (auto written = write_failure_receipt(handoff_path, handoff, {removed.error().reason}); !written) {
        return written;
      }
      if (auto recovered = write_recovery_record(handoff, removed.error()); !recovered) return recovered;
      return std::unexpected(std::string(kOwnerUnconfirmed));
    }
  }

  // What the tray install created, as the window's uninstall left it in the
  // install root; read before the program goes.
  const std::string tray_created = read_stashed_created_tray_paths(handoff.install_root);
  stage = FinalizerStage::RemoveProgram;
  std::vector<std::string> remnants;
  if (auto removed = remove_owner_program(handoff, tools); !removed) {
    remnants.push_back(removed.error());
    append(remnants, verify_uninstall(handoff, tools, package_files));
    return receipt(std::move(remnants), kOwnerUnconfirmed);
  }
  // The command line leaves the link to the toolkit for this stage, so that
  // the tray could still be relaunched had it not exited.
  if (auto removed = remove_command_link(handoff); !removed) {
    remnants.push_back(removed.error());
    append(remnants, verify_uninstall(handoff, tools, package_files));
    return receipt(std::move(remnants), kOwnerUnconfirmed);
  }

  stage = FinalizerStage::RemoveApplicationData;
  for (const auto& target : collect_application_data_targets(handoff.native_paths)) {
    if (auto removed = remove_checked_target(target, true); !removed)
      remnants.push_back(target + ": " + removed.error());
  }
  if (!remnants.empty()) {
    append(remnants, verify_uninstall(handoff, tools, package_files));
    return receipt(std::move(remnants), "native application data cleanup did not complete");
  }

  // The folders the tray install made (~/.local/share, ~/.local) go once
  // the program and its data left them empty.
  remove_created_tray_paths_here(tray_created);

  stage = FinalizerStage::RemoveState;
  // The owner record is removed by name first: a custom state root is
  // removed only when nothing else is left in it.
  if (auto removed = remove_owner_record(handoff); !removed) {
    remnants.push_back(removed.error());
  } else if (auto removed_root = remove_state_root(handoff.state_root); !removed_root) {
    remnants.push_back(removed_root.error());
  }
  append(remnants, verify_uninstall(handoff, tools, package_files));
  sort_unique(remnants);
  if (!remnants.empty()) {
    const auto count = remnants.size();
    return receipt(std::move(remnants), format_owned_remnants(count));
  }

  stage = FinalizerStage::RemoveTransaction;
  if (auto removed = remove_regular_file_if_present(handoff.transaction_lock); !removed) {
    return receipt({"uninstall transaction lock remains at " + handoff.transaction_lock + ": " + removed.error()},
                   "could not remove the uninstall transaction lock");
  }

  stage = FinalizerStage::RemoveHandoff;
  if (auto removed = remove_regular_file_if_present(handoff_path); !removed) {
    return receipt({"uninstall handoff remains at " + handoff_path + ": " + removed.error()},
                   "could not remove the uninstall handoff");
  }
  remove_private_copy(handoff_path);
  return {};
}

namespace {

[[noreturn]] void internal_fault() {
  static constexpr char kLine[] = "Quillmesh uninstall finalizer code=InternalFault\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(static_cast<int>(FinalizerExit::InternalFault));
}

}  // namespace

void install_fault_hook() { std::set_terminate(internal_fault); }

int finalizer_main(int argc, char** argv) {
  install_fault_hook();
  if (argc != 3 || std::string_view(argv[1]) != "--handoff") return static_cast<int>(FinalizerExit::Usage);
  FinalizerTools tools;
#if defined(QM_TEST_HOOKS)
  // A test build's switch shortens the wait for a tray that never exits.
  if (const auto ms = env_whole_number("QM_FINALIZER_TEST_TRAY_WAIT_MS"); ms && *ms > 0) {
    const long long probes = *ms / tools.tray_probe_interval.count();
    tools.tray_probes = static_cast<unsigned>(std::clamp<long long>(probes, 1, tools.tray_probes));
  }
#endif
  FinalizerStage stage = FinalizerStage::ValidateHandoff;
  try {
    if (auto done = run_finalizer(argv[2], tools, stage); done) return static_cast<int>(FinalizerExit::Done);
  } catch (...) {
    internal_fault();
  }
  std::fprintf(stderr, "Quillmesh uninstall finalizer code=Failed stage=%.*s\n",
               static_cast<int>(stage_name(stage).size()), stage_name(stage).data());
  return static_cast<int>(FinalizerExit::StageFailed);
}

}  // namespace qm::finalizer
