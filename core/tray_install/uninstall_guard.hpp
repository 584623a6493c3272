// What keeps a tray uninstall whole when it is interrupted: the journal that
// says a removal has begun, so that the next tray command finishes it, and
// the hold of the interrupt signals while files go, so that a closed
// terminal, Ctrl-C or SIGTERM lets the removal end before the process does.
#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "core/tray_install/layout.hpp"

namespace qm {

// Writes `text` as the record at `path` inside the tray state directory
// (0600), making that directory 0700 when missing; false when it could not
// be written.
[[nodiscard]] bool write_tray_state_record(const ManagedTrayLayout& layout, const std::string& path,
                                           const std::string& text);

// Removes the record at `path` and then the tray state directory when it is
// empty.
void remove_tray_state_record(const ManagedTrayLayout& layout, const std::string& path);

// "<tray state dir>/uninstall.journal".
[[nodiscard]] std::string tray_uninstall_journal_path(const ManagedTrayLayout& layout);

// Records durably that a removal of the installed tray has begun (the tray
// state directory is made 0700 when missing); false when it could not be
// written, and then nothing may be removed.
[[nodiscard]] bool begin_tray_uninstall_journal(const ManagedTrayLayout& layout);

// Whether a removal began and did not finish.
[[nodiscard]] bool tray_uninstall_journal_exists(const ManagedTrayLayout& layout);

// Removes the journal and then the tray state directory when it is empty.
void end_tray_uninstall_journal(const ManagedTrayLayout& layout);

// Blocks SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE in the calling thread
// for its lifetime; the destructor restores both and leaves a signal that
// arrived meanwhile taken (see `taken`), so it does not end the process.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Takes a held signal that is pending now; the first one taken is kept.
  // Its number, or nothing when none arrived.
  [[nodiscard]] std::optional<int> taken();

 private:
  std::optional<int> m_taken;
  sigset_t m_old_mask{};
  struct sigaction m_old_pipe {};
};

}  // namespace qm
