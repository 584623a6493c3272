/*
 * Serialises changes to one state directory and finishes what a killed tray install left behind. A
 * change takes a file lock first, then reads two small records in the tray state directory: one
 * names the journal of the install in progress, the other the tray that was quit for it. An armed
 * journal is rolled back, and only after a verified rollback are the staging directory and its
 * record removed. The quit tray is started again once the installed files are settled. The lock
 * depth is shared by the whole process, so nested work can take the lock again.
 */
#include "core/tray_install/interrupted_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/rollback.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/uninstall_guard.hpp"

namespace qm {
namespace {

// How many locks this process holds on the install lock file.
std::atomic<int> g_lock_depth{0};

// lstat looks at the entry itself, so a symlink fails even when it leads to a directory of this
// user. Recovery deletes the parent of a journal that passes, which is why type and owner are both
// checked.
bool is_owned_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A variable that is set but empty counts as no session.
bool graphical_session() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const auto value = env_var(name); value && !value->empty()) return true;
  }
  return false;
}

// The recovery's report, with the text of a restarted tray after its line.
void report_recovery(TrayReport& report, const std::optional<std::string>& restarted, bool started) {
  if (!restarted) return;
  if (started) {
    report.ok(*restarted);
  } else {
    report.warn(*restarted);
  }
}

}  // namespace

TrayInstallLock::~TrayInstallLock() {
  // A nested holder has no descriptor and only gives its count back; the file and the flock stay
  // with the outermost holder. A moved-from lock has neither mark, so destroying it changes
  // nothing.
  if (m_nested) --g_lock_depth;
  if (m_fd < 0) return;
  --g_lock_depth;
  // Unlinked before the release: a waiter that then locks the old file sees
  // that the path no longer names it and opens the path again.
  (void)::unlink(m_path.c_str());
  ::close(m_fd);
}

std::string tray_install_lock_path(const ManagedTrayLayout& layout) {
  // The lock lies beside the tray state directory, not in it: "/s/tray" gives
  // "/s/.tray-install.lock". A relative name without a parent uses the current directory.
  const std::string state = parent_path(layout.tray_state_dir);
  return join_path(state.empty() ? std::string(".") : state, ".tray-install.lock");
}

std::expected<TrayInstallLock, std::string> TrayInstallLock::acquire(const ManagedTrayLayout& layout, bool wait) {
  const std::string path = tray_install_lock_path(layout);
  // flock belongs to the open file, so a second open in this process would conflict with the
  // first. While the depth is above zero a holder without a descriptor is returned instead: the
  // outer lock makes the depth 1, a nested one 2, and its end brings it back to 1.
  if (g_lock_depth.load() > 0) {
    ++g_lock_depth;
    return TrayInstallLock(-1, true, path);
  }
  std::error_code ec;
  const std::string state = parent_path(path);
  if (!state.empty() && !std::filesystem::exists(state, ec)) {
    std::filesystem::create_directories(state, ec);
    // Only a directory created here is narrowed to 0700; one that exists keeps its mode.
    if (!ec) (void)::chmod(state.c_str(), 0700);
  }
  // A pass is repeated only when the locked file is no longer the one at the path; the bound turns
  // an endless race into an error.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("could not open the tray install lock " + path + ": " + std::strerror(errno));
    int rc = 0;
    do {
      rc = ::flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::unexpected(std::string(kTrayInstallBusyMessage));
      return std::unexpected("could not take the tray install lock " + path + ": " + std::strerror(code));
    }
    // Example: A holds inode 10 and B waits on it; A unlinks the file, and C creates and locks
    // inode 11. B then gets inode 10 while the path names 11, so it must open again, or B and C
    // would both believe they hold the lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      ++g_lock_depth;
      return TrayInstallLock(fd, false, path);
    }
    ::close(fd);  // the holder before us removed this file; take the new one
  }
  return std::unexpected("could not take the tray install lock " + path);
}

std::string tray_install_journal_record_path(const ManagedTrayLayout& layout) {
  return join_path(layout.tray_state_dir, "install.journal");
}

bool record_tray_install_journal(const ManagedTrayLayout& layout, const std::string& journal_dir) {
  return write_tray_state_record(layout, tray_install_journal_record_path(layout), journal_dir + "\n");
}

void clear_tray_install_journal(const ManagedTrayLayout& layout) {
  remove_tray_state_record(layout, tray_install_journal_record_path(layout));
}

std::string tray_quit_record_path(const ManagedTrayLayout& layout) {
  return join_path(layout.tray_state_dir, "install.quit-tray");
}

bool record_tray_quit_for_install(const ManagedTrayLayout& layout, std::string_view os, const std::string& executable) {
  // The record is read back by line number, so a line feed inside either value would shift the
  // fields.
  if (os.find('\n') != std::string_view::npos || executable.find('\n') != std::string::npos) return false;
  return write_tray_state_record(layout, tray_quit_record_path(layout), std::string(os) + "\n" + executable + "\n");
}

void forget_tray_quit_for_install(const ManagedTrayLayout& layout) {
  remove_tray_state_record(layout, tray_quit_record_path(layout));
}

std::optional<std::string> restart_tray_quit_for_install(const ManagedTrayLayout& layout) {
  const auto text = read_file(tray_quit_record_path(layout), 8192);
  if (!text) return std::nullopt;
  // Taken away before any attempt: the restart is tried once at most, and a second call in the
  // same recovery finds nothing to do.
  forget_tray_quit_for_install(layout);
  const std::vector<std::string> lines =
      json::is_valid_utf8(*text) ? split_journal_lines(*text) : std::vector<std::string>{};
  // A record that is empty or not UTF-8 yields no lines; the platform then falls back to "linux"
  // and there is no earlier executable to fall back on.
  const std::string os = lines.empty() || lines[0].empty() ? std::string("linux") : lines[0];
  const std::string ran = lines.size() > 1 && lines[1].starts_with('/') ? lines[1] : std::string();
  std::string target = managed_tray_executable(layout, os);
  if (target.empty() || !is_executable_file(target)) target = ran;
  // Both the platform's tray and the executable that ran are looked for, so that a tray the user
  // has started meanwhile does not get a second copy.
  if (!find_running_tray_pids(os).empty() || (!ran.empty() && !find_tray_pids_of(os, ran).empty())) {
    return std::nullopt;
  }
  if (target.empty() || !is_executable_file(target)) {
    return std::string(
        "the tray quit for the upgrade has no installed release to start again; reinstall it with: "
        "quillmesh tray install");
  }
  if (os == "linux" && !graphical_session()) {
    return std::string(
        "the tray quit for the upgrade was not started again: there is no graphical session here "
        "(DISPLAY and WAYLAND_DISPLAY are unset) — start Quillmesh from your app menu");
  }
  if (!launch_detached(os, target, {})) {
    return std::string("the tray quit for the upgrade could not be started again — start Quillmesh from your app menu");
  }
  return std::string("the tray quit for the upgrade was started again");
}

void forget_tray_install_journal_in(const std::string& staging) {
  const auto layout = current_tray_layout();
  if (!layout) return;
  const auto text = read_file(tray_install_journal_record_path(*layout), 8192);
  // Compared with this install's own journal path, so the record of another install stays in
  // place.
  if (text && trim_unicode_whitespace(*text) == join_path(staging, "transaction")) clear_tray_install_journal(*layout);
}

bool is_tray_staging_name(std::string_view name) {
  for (const std::string_view prefix : {std::string_view("qm-tray."), std::string_view("quillmesh-tray-install.")}) {
    // The suffix must be exactly six characters: "qm-tray.Ab12Cd" has 8 + 6 = 14 and passes,
    // "qm-tray.old" has 11 and does not.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) return true;
  }
  return false;
}

bool recover_interrupted_tray_install(const ManagedTrayLayout& layout, TrayReport& report) {
  const std::string record = tray_install_journal_record_path(layout);
  auto text = read_file(record, 8192);
  const auto restart = [&] {
    const auto restarted = restart_tray_quit_for_install(layout);
    // Success is recognised by the end of the message. The success text must keep ending in
    // "started again", and no other text may; the failed launch, for one, ends in "app menu".
    report_recovery(report, restarted, restarted && restarted->ends_with("started again"));
  };
  if (!text) {
    // Killed after it quit the tray, before its journal or after its commit.
    restart();
    return true;
  }
  std::string journal(trim_unicode_whitespace(*text));
  // The record must look like "/tmp/qm-tray.Ab12Cd/transaction". The checks matter because the
  // whole staging directory is deleted further down, so a damaged record must not be able to name
  // some other directory.
  const std::string staging = parent_path(journal);
  // Only a journal inside one of our own staging directories is acted on.
  if (journal.empty() || !journal.starts_with('/') || !json::is_valid_utf8(journal) ||
      journal.find('\n') != std::string::npos || file_name(journal) != "transaction" ||
      !is_tray_staging_name(file_name(staging)) || !is_owned_directory(journal)) {
    if (!is_owned_directory(journal) && journal.starts_with('/')) {
      // The journal is gone (a reboot cleared the temporary directory):
      // whatever the install wrote is found by the next install's checks.
      report.warn("an interrupted tray install left no journal to roll back (" + lossy_utf8(journal) + ")");
    } else {
      report.warn("ignoring the tray install journal record: it names no tray staging directory (" +
                  lossy_utf8(journal) + ")");
    }
    clear_tray_install_journal(layout);
    restart();
    return true;
  }
  // Without the marker the transaction had not reached the point where installed files may change,
  // so removing the staging directory is enough.
  if (path_entry_exists(join_path(journal, kJournalArmedMarker))) {
    report.warn("an earlier tray install was interrupted; rolling it back");
    const TrayRollbackOutcome outcome = rollback_tray_transaction(layout, journal, {});
    // Returning here keeps the journal, its record and the quit-tray record, so the next command
    // can try the same rollback again.
    if (!outcome.restored) {
      if (outcome.message) report.error(*outcome.message);
      for (const auto& line : outcome.unrestored) report.error(line);
      report.error("  the journal was kept in " + lossy_utf8(journal) + "; re-run the command to retry.");
      return false;
    }
    const auto restarted = restart_tray_quit_for_install(layout);
    const bool started = restarted && restarted->ends_with("started again");
    report.ok("rolled back the interrupted tray install; " + tray_rollback_state_text(outcome) +
              (started ? "; " + *restarted : std::string()));
    if (!started) report_recovery(report, restarted, false);
  }
  std::error_code ec;
  // Staging goes before the record: after a kill between the two, the next run finds a record
  // whose journal is gone and just clears it.
  std::filesystem::remove_all(staging, ec);
  clear_tray_install_journal(layout);
  // After a rollback the quit-tray record is already used up and this does nothing; it acts when
  // the journal was never armed.
  restart();
  return true;
}

void recover_interrupted_tray_install_at_start() {
  const auto layout = current_tray_layout();
  if (!layout) return;
  // Checked before locking, so an ordinary start creates no lock file.
  if (!path_entry_exists(tray_install_journal_record_path(*layout)) &&
      !path_entry_exists(tray_quit_record_path(*layout))) {
    return;
  }
  // An install that runs now holds the lock and its records.
  auto lock = TrayInstallLock::acquire(*layout, false);
  if (!lock) return;
  TrayReport report = TrayReport::for_process();
  report.live = false;
  // Both buffers are written to stderr below, so the colour choice for stderr applies to both.
  report.color = report.err_color;
  (void)recover_interrupted_tray_install(*layout, report);
  // Its warning and errors come first, the line of what it did last.
  if (!report.err.empty()) std::fwrite(report.err.data(), 1, report.err.size(), stderr);
  if (!report.out.empty()) std::fwrite(report.out.data(), 1, report.out.size(), stderr);
  std::fflush(stderr);
}

std::optional<TrayInstallLock> lock_tray_install_for_change(const ManagedTrayLayout& layout, TrayReport& report) {
  auto lock = TrayInstallLock::acquire(layout, false);
  if (!lock) {
    report.error(lock.error());
    return std::nullopt;
  }
  // On failure the local lock is destroyed on return, which releases it and lets a retry take it.
  if (!recover_interrupted_tray_install(layout, report)) return std::nullopt;
  return std::move(*lock);
}

}  // namespace qm
