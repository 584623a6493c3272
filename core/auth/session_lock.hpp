// The cross-process lock on OAuth session files: a directory created
// atomically, with an `owner` file naming the holder's process id and a
// `command` file naming what it runs, for the waiters to tell the user. Stale
// locks (dead owner, unreadable owner after 5 s, any owner after 120 s) are
// taken over through a tombstone rename so that two waiters never both hold
// the lock; a holder touches the directory every few seconds, so a live
// holder never looks stale. Also the process-wide lock root of refreshes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Why an acquisition failed.
enum class LockFailure : std::uint8_t {
  wait_expired,          // the deadline passed while another holder kept the lock
  io_failure,            // any other file-system failure
  held_by_this_process,  // this process holds the lock already (it is not re-entrant)
};

// The name of the session lock directory inside its root.
inline constexpr const char* kSessionLockName = ".oauth-refresh.lock";

// How long an acquisition waits without a deadline of its own.
inline constexpr std::chrono::seconds kLockDefaultWait{30};

// The clocks an acquisition reads: `wall_seconds` (seconds since the epoch),
// against which a lock directory's modification time is aged; `steady`, of the
// deadline; and `sleep`, the pause between two looks at a held lock. Tests
// pass clocks of their own, so that they check what the lock decides at a
// given age instead of how long a loaded machine took.
struct LockClock {
  std::function<double()> wall_seconds;
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The system's clocks.
[[nodiscard]] const LockClock& system_lock_clock();

// A held lock directory; released when destroyed.
class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  // The lock directory.
  [[nodiscard]] const std::string& path() const { return m_path; }
  [[nodiscard]] bool held() const { return m_state != nullptr; }

  struct State;

 private:
  friend std::expected<DirLock, LockFailure> acquire_lock_dir(const std::string&, const std::string&,
                                                              std::optional<std::chrono::steady_clock::time_point>,
                                                              const LockClock&);
  friend void release_lock_dir(DirLock& lock);
  std::string m_path;
  std::unique_ptr<State> m_state;
};

// Who holds a lock, as its record says: the process id of `owner` and the
// command line of `command` (for a holder that wrote none, the name the
// system gives the process); either may be unknown.
struct LockHolder {
  std::optional<int> pid;
  std::string command;
};

// "another quillmesh command (pid 4242: quillmesh setup apply)", or as much
// of it as is known.
[[nodiscard]] std::string describe_lock_holder(const LockHolder& holder);

// Names what this process runs in the `command` file of every lock it takes
// from now on, for example "quillmesh setup apply"; the program's own name
// when never set.
void set_lock_holder_command(std::string command);

// Told, on the thread that waits, when an acquisition of the lock directory
// `lock_dir` finds it held by a live holder (`gave_up` false, with the most it
// will wait) and when it gives up at its deadline (`gave_up` true). Null
// stops it.
using LockWaitHook = void (*)(const std::string& lock_dir, const LockHolder& holder, std::chrono::milliseconds most,
                              bool gave_up);
void set_lock_wait_hook(LockWaitHook hook);

// Creates `root` (0700, errors ignored) and takes the lock directory
// `lock_dir`, waiting until `deadline` (30 s from now when absent) while a
// live holder keeps it; `clock` tells the time.
[[nodiscard]] std::expected<DirLock, LockFailure> acquire_lock_dir(
    const std::string& root, const std::string& lock_dir,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    const LockClock& clock = system_lock_clock());

// Removes the owner file and the lock directory, when they are still the ones
// this holder created. Does nothing for a lock not held.
void release_lock_dir(DirLock& lock);

// Removes every lock directory this process holds, with the temporaries it
// made in them, and lets no thread begin another: for the signal guard, just
// before it ends the process.
void remove_own_lock_dirs_for_exit();

// The session lock `root`/.oauth-refresh.lock with the default wait; the
// error names the holder that kept it, or says that it could not be taken.
[[nodiscard]] std::expected<DirLock, std::string> acquire_oauth_session_lock(const std::string& root);

// Reads QM_OAUTH_LOCK_ROOT into the process-wide lock root. Call it at
// start-up, while the process has one thread.
void init_oauth_lock_root_from_env();

// Records `path` as the lock root of every later refresh of this process. The
// process environment is not changed; children receive the root through
// `with_oauth_lock_root`.
void set_oauth_lock_root_env(std::string path);

// The lock root of refreshes: the recorded root, else QM_OAUTH_LOCK_ROOT when
// set and not empty (read once).
[[nodiscard]] std::optional<std::string> oauth_lock_root();

// Forgets the recorded root; the next read takes the variable again.
void reset_oauth_lock_root();

// `env` ("NAME=value" entries) with QM_OAUTH_LOCK_ROOT set to the recorded
// root, for a child's explicit environment; unchanged without a root.
[[nodiscard]] std::vector<std::string> with_oauth_lock_root(std::vector<std::string> env);

}  // namespace qm
