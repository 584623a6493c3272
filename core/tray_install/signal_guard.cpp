// The signal watcher of the tray install.
#include "core/tray_install/signal_guard.hpp"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/release/download.hpp"
#include "core/tray_install/application_update.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/output.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/rollback.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/transaction_slot.hpp"

namespace qm {

namespace {

std::atomic<bool> g_guard_running{false};
std::once_flag g_guard_once;

// Removes the plain install's staging directory; the install thread is held
// at its next step, but a download may still add a file while the tree goes,
// so the removal is tried again.
void remove_staging(const std::string& staging) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (!ec && !std::filesystem::exists(std::filesystem::symlink_status(staging, ec))) return;
  }
}

// Whether the armed transaction is an application update's: its journal
// lies in the update's durable transaction directory.
bool is_application_update(const ActiveTrayTransaction& active) {
  return active.journal_dir == application_update_journal_path();
}

// Rolls the armed transaction back; an application update's rollback also
// quits the new tray it may have started and takes back the toolkit link
// and the hand-shake.
TrayRollbackOutcome roll_back(const ActiveTrayTransaction& active) {
  if (!is_application_update(active)) {
    return rollback_tray_transaction(active.layout, active.journal_dir, active.hooks);
  }
  ApplicationUpdateRollbackOutcome outcome = rollback_application_update_outcome(
      active.layout, active.toolkit_link, active.linked_toolkit, active.previous_link_target);
  if (outcome.link_error) {
    outcome.transaction.restored = false;
    outcome.transaction.unrestored.push_back("could not restore the toolkit link: " + *outcome.link_error);
  }
  return outcome.transaction;
}

// Ends the process by `sig` itself, as an unguarded signal would (128 + its
// number to a shell).
[[noreturn]] void end_by_signal(int sig) {
  std::fflush(stderr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not reached for the default actions of these signals.
  ::_exit(128 + sig);
}

}  // namespace

std::string_view guarded_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    default:
      return "TERM";
  }
}

bool install_signal_guard_running() { return g_guard_running.load(); }

void spawn_install_signal_guard() {
  std::call_once(g_guard_once, [] {
    g_guard_running.store(true);
    const sigset_t set = interrupt_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signal_watcher_thread).detach();
  });
}

void signal_watcher_thread() {
  const sigset_t set = interrupt_signal_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Stop the install thread first: the step in progress finishes, no later
    // step starts, so the rollback sees every file the install wrote.
    TrayStepLock steps = abort_tray_install_steps();
    // A download in progress, and any other child, ends with the command.
    const bool downloading = running_download_child() != 0;
    end_running_download_child();
    end_waited_children();
    const std::optional<std::string> staging = take_tray_staging_dir();
    if (auto active = take_active_tray_transaction()) {
      const TrayRollbackOutcome outcome = roll_back(*active);
      // A journal that was rolled back has nothing left to do; one that was
      // not stays, with its record, for the next command to finish.
      if (outcome.restored && staging) {
        remove_staging(*staging);
        forget_tray_install_journal_in(*staging);
      }
      // A tray quit for the upgrade runs again on the restored install.
      std::optional<std::string> restarted;
      if (outcome.restored && is_application_update(*active)) {
        restarted = relaunch_previous_tray_clause(tray_target_os());
      } else if (outcome.restored) {
        restarted = restart_tray_quit_for_install(active->layout);
      }
      tray_error_out_line(fmt::format("tray install interrupted ({}); {}{}.", guarded_signal_name(sig),
                                      tray_rollback_state_text(outcome), restarted ? "; " + *restarted : ""));
      for (const auto& line : outcome.unrestored) tray_error_out_line(line);
      std::fflush(stderr);
      // As every other command that a signal ends: 128 + its number.
      ::_exit(128 + sig);
    }
    if (const auto completed = completed_tray_install()) {
      // The install was whole before the signal: nothing is rolled back,
      // and the line says what is there. The tray it quit runs the new
      // release; one it started or left running is said as it was.
      if (staging) {
        remove_staging(*staging);
        forget_tray_install_journal_in(*staging);
      }
      const auto layout = current_tray_layout();
      std::optional<std::string> tray = layout ? restart_tray_quit_for_install(*layout) : std::nullopt;
      if (!tray && !completed->tray.empty()) tray = completed->tray;
      tray_error_out_line(
          fmt::format("tray install interrupted ({}) after the install was complete: Quillmesh {} is "
                      "installed{}.",
                      guarded_signal_name(sig), completed->version, tray ? "; " + *tray : ""));
      end_by_signal(sig);
    }
    bool told = false;
    if (staging) {
      remove_staging(*staging);
      forget_tray_install_journal_in(*staging);
      // Downloads come before the install changes anything: that is all
      // the signal left to say.
      if (downloading) {
        tray_error_out_line(fmt::format(
            "tray install interrupted ({}) while it downloaded the release; nothing was installed or changed, and "
            "the partial download was removed.",
            guarded_signal_name(sig)));
        told = true;
      }
    }
    // A tray quit for the upgrade runs again on what is installed now.
    if (const auto layout = current_tray_layout()) {
      if (const auto restarted = restart_tray_quit_for_install(*layout)) {
        tray_error_out_line(fmt::format("tray install interrupted ({}); {}.", guarded_signal_name(sig), *restarted));
        told = true;
      }
    }
    // Nothing was in place yet: a download or a check was cut, and its
    // files are gone with the staging folder. The process then ends by the
    // signal itself, as an unguarded one would (128 + its number to a shell).
    if (!told) {
      tray_error_out_line(
          fmt::format("tray install interrupted ({}); nothing was installed.", guarded_signal_name(sig)));
    }
    end_by_signal(sig);
  }
}

}  // namespace qm
