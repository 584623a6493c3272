#include "core/tray_install/uninstall_guard.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/install/tray_dirs.hpp"

namespace qm {

std::string tray_uninstall_journal_path(const ManagedTrayLayout& layout) {
  return join_path(layout.tray_state_dir, "uninstall.journal");
}

bool write_tray_state_record(const ManagedTrayLayout& layout, const std::string& path, const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::exists(layout.tray_state_dir, ec)) {
    std::filesystem::create_directories(layout.tray_state_dir, ec);
    if (ec) return false;
    (void)::chmod(layout.tray_state_dir.c_str(), 0700);
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  return write_file_atomic(path, text, options).has_value();
}

void remove_tray_state_record(const ManagedTrayLayout& layout, const std::string& path) {
  (void)::unlink(path.c_str());
  (void)::rmdir(layout.tray_state_dir.c_str());  // only when nothing else is in it
}

bool begin_tray_uninstall_journal(const ManagedTrayLayout& layout) {
  // The pid says which run began it; the next command finishes the removal
  // whichever run it was.
  return write_tray_state_record(layout, tray_uninstall_journal_path(layout),
                                 "tray uninstall begun by process " + std::to_string(::getpid()) + "\n");
}

bool tray_uninstall_journal_exists(const ManagedTrayLayout& layout) {
  return path_entry_exists(tray_uninstall_journal_path(layout));
}

void end_tray_uninstall_journal(const ManagedTrayLayout& layout) {
  remove_tray_state_record(layout, tray_uninstall_journal_path(layout));
}

InterruptHold::InterruptHold() {
  const sigset_t set = interrupt_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &m_old_mask);
  // A reader that went away (a closed pipe) must not end the removal half
  // way: a write then fails instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &m_old_pipe);
}

std::optional<int> InterruptHold::taken() {
  const sigset_t set = interrupt_signal_set();
  const timespec now{0, 0};
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig <= 0) break;
    if (!m_taken) m_taken = sig;
  }
  return m_taken;
}

InterruptHold::~InterruptHold() {
  // Whatever arrived is taken first, so that unblocking does not deliver it.
  (void)taken();
  ::sigaction(SIGPIPE, &m_old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
}

}  // namespace qm
