// Cross-process session lock.
#include "core/auth/session_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process_identity.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr double kUnreadableOwnerGrace = 5.0;
constexpr double kLiveOwnerLimit = 120.0;
constexpr std::chrono::milliseconds kDefaultHeartbeat{10000};

// How often a holder touches its lock directory; well under the 120 s after
// which a live holder's lock counts as stale. Tests shorten it.
std::chrono::milliseconds heartbeat_interval() {
  static const std::chrono::milliseconds interval = [] {
#if defined(QM_TEST_HOOKS)
    if (auto value = env_var("QM_AUTH_TEST_LOCK_HEARTBEAT_MS")) {
      int ms = 0;
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
      if (ec == std::errc() && ptr == value->data() + value->size() && ms > 0) return std::chrono::milliseconds(ms);
    }
#endif
    return kDefaultHeartbeat;
  }();
  return interval;
}

// A pause between judging a lock stale and taking it over, so that tests can
// make waiters race for one stale lock; none unless the test hook is set.
std::chrono::milliseconds stale_takeover_pause() {
  static const std::chrono::milliseconds pause = [] {
#if defined(QM_TEST_HOOKS)
    if (auto value = env_var("QM_AUTH_TEST_STALE_PAUSE_MS")) {
      int ms = 0;
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
      if (ec == std::errc() && ptr == value->data() + value->size() && ms > 0) return std::chrono::milliseconds(ms);
    }
#endif
    return std::chrono::milliseconds(0);
  }();
  return pause;
}

// The locks this process holds, by the canonical path of their directory: a
// second acquisition of one of them fails at once instead of waiting for
// itself.
std::mutex g_held_mutex;
std::set<std::string>& held_locks() {
  static std::set<std::string> locks;
  return locks;
}

// Held while this process makes a lock directory and its records, so that a
// signalled process's exit never leaves one half made.
std::mutex g_making_mutex;

std::string lock_key(const std::string& root, const std::string& lock_dir) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) return lock_dir;
  std::string key = join_path(resolved, file_name(lock_dir));
  std::free(resolved);
  return key;
}

std::optional<int> parse_owner_pid(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\v' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int pid = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return pid;
}

// What an acquirer saw of an existing lock directory when it judged it.
struct LockSighting {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::optional<std::string> owner;    // the owner file's bytes, when readable
  std::optional<std::string> command;  // the command record's bytes, when readable
  friend bool same_lock(const LockSighting& a, const LockSighting& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.owner == b.owner && a.command == b.command;
  }
};

std::optional<LockSighting> sight(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  LockSighting s{st.st_dev, st.st_ino, st.st_mtim, std::nullopt, std::nullopt};
  if (auto bytes = read_file(join_path(dir, "owner"))) s.owner = std::move(*bytes);
  if (auto bytes = read_file(join_path(dir, "command"), 4096)) s.command = std::move(*bytes);
  return s;
}

bool is_stale(const LockSighting& s, const LockClock& clock) {
  double age =
      clock.wall_seconds() - (static_cast<double>(s.mtime.tv_sec) + static_cast<double>(s.mtime.tv_nsec) / 1e9);
  if (age < 0) age = 0;
  const std::optional<int> pid = s.owner ? parse_owner_pid(*s.owner) : std::nullopt;
  if (!pid || *pid <= 0) return age > kUnreadableOwnerGrace;
  // This process never waits for itself (a lock it holds is refused before
  // any wait): its own pid in the record is an earlier process's.
  if (*pid == ::getpid()) return true;
  const auto process = sight_process(*pid);
  if (!process) return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH ? true : age > kLiveOwnerLimit;
  // A holder that has ended but is not yet reaped holds nothing.
  if (process->state == 'Z' || process->state == 'X' || process->state == 'x') return true;
  // The pid now names another process than the one that took the lock.
  if (s.command) {
    if (const auto started = recorded_start(*s.command, *pid); started && *started != process->start_ticks) {
      return true;
    }
  }
  return age > kLiveOwnerLimit;
}

void remove_lock_tree(const std::string& dir) {
  // A holder killed while it wrote its command record left the record's
  // temporary file.
  (void)remove_writer_leftovers(dir);
  (void)::unlink(join_path(dir, "command").c_str());
  (void)::unlink(join_path(dir, "owner").c_str());
  (void)::rmdir(dir.c_str());
}

std::atomic<LockWaitHook> g_lock_wait_hook{nullptr};

// The first line of `text` without the blanks around it, at most 200 bytes.
std::string first_line(std::string_view text) {
  text = text.substr(0, std::min(text.find('\n'), std::size_t{200}));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// The holder that a sighting of a lock names.
LockHolder holder_of(const LockSighting& seen) {
  LockHolder holder;
  if (seen.owner) holder.pid = parse_owner_pid(*seen.owner);
  if (const auto& command = seen.command; command && json::is_valid_utf8(*command)) {
    holder.command = first_line(*command);
  }
  if (holder.command.empty() && holder.pid) {
    holder.command = first_line(read_file(fmt::format("/proc/{}/comm", *holder.pid), 4096).value_or(std::string()));
  }
  // Only printable text reaches a line the user reads.
  for (char& c : holder.command) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return holder;
}

std::string tombstone_name(const std::string& lock_dir) {
  thread_local std::mt19937_64 rng(static_cast<std::uint64_t>(::getpid()) ^
                                   static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  return fmt::format("{}.stale.{}.{:012x}", lock_dir, ::getpid(), rng() & 0xFFFFFFFFFFFFULL);
}

// Takes a lock judged stale away. Takeovers of one lock are serialised by a
// short flock on the judged lock directory itself, and the lock is looked at
// again under it: a waiter that judged the old lock stale never removes the
// fresh lock that another waiter has created since. No other lock of the
// state directory is involved, so a takeover never waits on a lock that the
// waiter, or anyone else, holds for other reasons. The directory is then
// renamed to a name of its own and checked once more before it is removed,
// and put back untouched when it is not the lock that was judged (a copy of
// the program that serialises otherwise may have replaced it). Returns true
// when the lock name may be tried again at once.
bool take_over_stale(const std::string& lock_dir, const LockSighting& judged, const LockClock& clock) {
  const UniqueFd judged_fd(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (judged_fd.get() < 0) return errno == ENOENT;
  struct stat st {};
  if (::fstat(judged_fd.get(), &st) != 0) return false;
  // Another lock has taken the name since it was judged: judge that one.
  if (st.st_dev != judged.dev || st.st_ino != judged.ino) return true;
  if (::flock(judged_fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  bool retry = false;
  const auto current = sight(lock_dir);
  if (!current) {
    retry = true;
  } else if (same_lock(*current, judged) && is_stale(*current, clock)) {
    const std::string tomb = tombstone_name(lock_dir);
    if (auto moved_aside = rename_file(lock_dir, tomb); !moved_aside) {
      retry = moved_aside.error().is_not_found();
    } else if (const auto moved = sight(tomb); moved && same_lock(*moved, judged)) {
      remove_lock_tree(tomb);
      retry = true;
    } else if (::renameat2(AT_FDCWD, tomb.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_NOREPLACE) != 0) {
      remove_lock_tree(tomb);
    }
  }
  ::flock(judged_fd.get(), LOCK_UN);
  return retry;
}

}  // namespace

const LockClock& system_lock_clock() {
  static const LockClock clock{
      [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      },
      [] { return Clock::now(); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
  return clock;
}

// The holder's side of a lock: the directory's identity, and the thread that
// keeps its modification time fresh.
struct DirLock::State {
  std::string key;
  int dir_fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread heartbeat;

  void start_heartbeat() {
    // The heartbeat blocks every signal, so that signals meant for the
    // command (and its signal guard) never land on it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    heartbeat = std::thread([this] {
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, heartbeat_interval(), [this] { return stop; })) {
        (void)::futimens(dir_fd, nullptr);
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void stop_heartbeat() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (heartbeat.joinable()) heartbeat.join();
  }
};

DirLock::DirLock(DirLock&& other) noexcept : m_path(std::move(other.m_path)), m_state(std::move(other.m_state)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release_lock_dir(*this);
    m_path = std::move(other.m_path);
    m_state = std::move(other.m_state);
  }
  return *this;
}

DirLock::~DirLock() { release_lock_dir(*this); }

void release_lock_dir(DirLock& lock) {
  if (!lock.m_state) return;
  DirLock::State& state = *lock.m_state;
  state.stop_heartbeat();
  // Only the directory this holder created is removed: one that replaced it
  // belongs to someone else.
  struct stat st {};
  if (::lstat(lock.m_path.c_str(), &st) == 0 && st.st_dev == state.dev && st.st_ino == state.ino) {
    remove_lock_tree(lock.m_path);
  }
  if (state.dir_fd >= 0) ::close(state.dir_fd);
  {
    std::lock_guard held(g_held_mutex);
    held_locks().erase(state.key);
  }
  lock.m_state.reset();
}

std::expected<DirLock, LockFailure> acquire_lock_dir(const std::string& root, const std::string& lock_dir,
                                                     std::optional<Clock::time_point> deadline,
                                                     const LockClock& clock) {
  (void)create_directories(root, 0700);
  const Clock::time_point until = deadline ? *deadline : clock.steady() + kLockDefaultWait;
  const std::string key = lock_key(root, lock_dir);
  {
    std::lock_guard held(g_held_mutex);
    if (!held_locks().insert(key).second) return std::unexpected(LockFailure::held_by_this_process);
  }
  auto give_up = [&](LockFailure failure) {
    std::lock_guard held(g_held_mutex);
    held_locks().erase(key);
    return std::unexpected(failure);
  };

  // The holder the waiting was told of, once it was.
  std::optional<LockHolder> told;
  for (;;) {
    std::unique_lock making(g_making_mutex);
    if (::mkdir(lock_dir.c_str(), 0700) == 0) {
      const std::string owner = join_path(lock_dir, "owner");
      const int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool ok = fd >= 0;
      // Not synced: after a power loss its holder is gone anyway, and an
      // owner that did not reach the disk reads as unreadable, which ages out.
      if (ok) ok = write_all_to_fd(fd, fmt::format("{}\n", ::getpid()), owner).has_value();
      if (fd >= 0) ::close(fd);
      if (ok) {
        // Only for the waiters' words: a lock without it is held all the same.
        // Linked into place whole, so that a waiter never reads it half written.
        AtomicWriteOptions record;
        record.mode = 0600;
        record.create_parent = false;
        record.durable = false;
        // The second line says which process it is beyond its pid, since a
        // pid is reused once its process is gone; readers that know only the
        // first line (the command) are not disturbed by it.
        std::string command = own_command() + "\n";
        if (const std::string identity = process_identity_line(::getpid()); !identity.empty()) {
          command += identity + "\n";
        }
        (void)create_file_exclusive(join_path(lock_dir, "command"), command, record);
      }
      auto state = std::make_unique<DirLock::State>();
      struct stat st {};
      state->dir_fd = ok ? ::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ok = ok && state->dir_fd >= 0 && ::fstat(state->dir_fd, &st) == 0;
      if (!ok) {
        if (state->dir_fd >= 0) ::close(state->dir_fd);
        remove_lock_tree(lock_dir);
        return give_up(LockFailure::io_failure);
      }
      state->key = key;
      state->dev = st.st_dev;
      state->ino = st.st_ino;
      state->start_heartbeat();
      DirLock lock;
      lock.m_path = lock_dir;
      lock.m_state = std::move(state);
      return lock;
    }
    const int made = errno;
    making.unlock();
    if (made != EEXIST) return give_up(LockFailure::io_failure);

    const auto seen = sight(lock_dir);
    const bool stale = seen && is_stale(*seen, clock);
    if (stale) {
      if (stale_takeover_pause().count() > 0) std::this_thread::sleep_for(stale_takeover_pause());
      if (take_over_stale(lock_dir, *seen, clock)) continue;
    }
    const LockWaitHook hook = g_lock_wait_hook.load(std::memory_order_acquire);
    const auto now = clock.steady();
    if (now >= until) {
      // A holder that is gone is never named as the one that kept the lock.
      const LockHolder last = seen && !stale ? holder_of(*seen) : LockHolder{};
      if (hook != nullptr) hook(lock_dir, stale ? last : told.value_or(last), {}, true);
      return give_up(LockFailure::wait_expired);
    }
    // Only a live holder is worth telling of: a stale lock goes at the next look.
    if (!told && seen && !stale && hook != nullptr) {
      told = holder_of(*seen);
      hook(lock_dir, *told, std::chrono::duration_cast<std::chrono::milliseconds>(until - now), false);
    }
    clock.sleep(kPollInterval);
  }
}

void remove_own_lock_dirs_for_exit() {
  // Never given back: the process ends next, and begins no lock after this.
  g_making_mutex.lock();
  std::set<std::string> dirs;
  {
    std::lock_guard held(g_held_mutex);
    dirs = held_locks();
  }
  for (const std::string& dir : dirs) {
    const auto owner = read_file(join_path(dir, "owner"));
    if (!owner || parse_owner_pid(*owner) != static_cast<int>(::getpid())) continue;
    // This process's own temporaries too: it is the writer that goes.
    DirectoryListing listing(dir);
    while (auto name = listing.next_name()) {
      pid_t pid = 0;
      bool link_allowed = false;
      if (is_writer_leftover(*name, pid, link_allowed) && pid == ::getpid()) {
        (void)::unlink(join_path(dir, *name).c_str());
      }
    }
    remove_lock_tree(dir);
  }
}

std::string describe_lock_holder(const LockHolder& holder) {
  const bool ours = holder.command.starts_with("quillmesh");
  std::string text = ours ? "another quillmesh command" : "another process";
  if (holder.pid && !holder.command.empty()) return fmt::format("{} (pid {}: {})", text, *holder.pid, holder.command);
  if (holder.pid) return fmt::format("{} (pid {})", text, *holder.pid);
  if (!holder.command.empty()) return fmt::format("{} ({})", text, holder.command);
  return text;
}

void set_lock_holder_command(std::string command) { set_own_command(std::move(command)); }

void set_lock_wait_hook(LockWaitHook hook) { g_lock_wait_hook.store(hook, std::memory_order_release); }

std::expected<DirLock, std::string> acquire_oauth_session_lock(const std::string& root) {
  const std::string dir = join_path(root, kSessionLockName);
  auto lock = acquire_lock_dir(root, dir);
  if (lock) return std::move(*lock);
  if (lock.error() == LockFailure::wait_expired) {
    const auto seen = sight(dir);
    const LockHolder holder = seen && !is_stale(*seen, system_lock_clock()) ? holder_of(*seen) : LockHolder{};
    return std::unexpected(
        fmt::format("could not acquire OAuth session lock: {} held it for the whole {} second "
                    "wait; try again when it has finished",
                    describe_lock_holder(holder), kLockDefaultWait.count()));
  }
  return std::unexpected(std::string("could not acquire OAuth session lock"));
}

namespace {

std::mutex g_root_mutex;
bool g_root_resolved = false;
std::optional<std::string> g_root;

void resolve_root_locked() {
  if (g_root_resolved) return;
  g_root = non_empty_var("QM_OAUTH_LOCK_ROOT");
  g_root_resolved = true;
}

}  // namespace

void init_oauth_lock_root_from_env() {
  std::lock_guard lock(g_root_mutex);
  resolve_root_locked();
}

void set_oauth_lock_root_env(std::string path) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(path);
  g_root_resolved = true;
}

std::optional<std::string> oauth_lock_root() {
  std::lock_guard lock(g_root_mutex);
  resolve_root_locked();
  return g_root;
}

void reset_oauth_lock_root() {
  std::lock_guard lock(g_root_mutex);
  g_root.reset();
  g_root_resolved = false;
}

std::vector<std::string> with_oauth_lock_root(std::vector<std::string> env) {
  const auto root = oauth_lock_root();
  if (!root) return env;
  const std::string entry = "QM_OAUTH_LOCK_ROOT=" + *root;
  for (std::string& item : env) {
    if (item.starts_with("QM_OAUTH_LOCK_ROOT=")) {
      item = entry;
      return env;
    }
  }
  env.push_back(entry);
  return env;
}

}  // namespace qm
