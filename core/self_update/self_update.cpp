#include "core/self_update/self_update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/base/version.hpp"
#include "core/install/owner_proofs.hpp"
#include "core/release/checksum.hpp"
#include "core/release/download.hpp"
#include "core/release/release_keys.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {

namespace {

// The file system's own text of an error.
std::string error_text(const IoError& error) {
  return error.code != 0 ? std::string(std::strerror(error.code)) : error.message;
}

constexpr std::string_view kWorkDirPrefix = "qm-cli-update.";

std::string temp_base() {
  if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

void lock_wait(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// A private work directory: a fresh random name, mode 0700, never one that
// was there before, so nobody else can plant or swap files in it. The run
// holds a lock on it, which tells a later run's clean-up that it is in use;
// one removed by such a clean-up before the lock was taken is made anew.
struct WorkDir {
  std::string path;
  UniqueFd lock;
};

std::optional<WorkDir> make_work_dir() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = temp_base() + "/" + std::string(kWorkDirPrefix) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return std::nullopt;
    UniqueFd fd(::open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    lock_wait(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return WorkDir{std::string(buffer.data()), std::move(fd)};
  }
  return std::nullopt;
}

// Whether `name` is a work directory name as `make_work_dir` makes them.
bool is_work_dir_name(std::string_view name) {
  if (!name.starts_with(kWorkDirPrefix) || name.size() != kWorkDirPrefix.size() + 6) return false;
  for (const char c : name.substr(kWorkDirPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Removes the work directories that runs of this user left when they were
// killed: this user's, and locked by no run that still lives.
void remove_stale_work_dirs() {
  const std::string base = temp_base();
  DirectoryListing listing(base);
  if (!listing.is_open()) return;
  while (auto name = listing.next_name()) {
    if (!is_work_dir_name(*name)) continue;
    const std::string path = join_path(base, *name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_tree(path);
  }
}

// Fetches one release file: a file: URL is copied; any other goes to curl
// (else wget) limited to HTTPS, also across redirects, with the URL as the
// one argument after "--". The whole transfer has the release download time
// limit, the connection a shorter one of its own, and `max_bytes` (when
// given) stops a larger body as soon as the downloader sees it. Nothing on
// success, else the cause, for the caller's one line that names the URL; the
// downloader's own output never reaches the user.
std::optional<std::string> fetch_release_file(std::string_view url, const std::string& destination,
                                              std::optional<std::uint64_t> max_bytes = std::nullopt,
                                              const DownloadWaitNotice& notice = {}) {
  if (file_url_to_path(url)) return fetch_to_file(url, destination);
  const std::string limit = release_download_time_limit();
  ProcessSpec spec;
  if (auto curl = find_program_on_path("curl")) {
    spec.program = *curl;
    // --no-buffer writes each received block at once: the wait notice counts
    // the file's size as what was received.
    spec.args = {"-fsSL",         "--no-buffer", "--proto",           "=https",
                 "--proto-redir", "=https",      "--connect-timeout", std::string(kReleaseConnectTimeLimit),
                 "--max-time",    limit};
    if (max_bytes) {
      spec.args.emplace_back("--max-filesize");
      spec.args.push_back(std::to_string(*max_bytes));
    }
    for (const std::string& arg : {std::string("-o"), destination, std::string("--"), std::string(url)}) {
      spec.args.push_back(arg);
    }
  } else if (auto wget = find_program_on_path("wget")) {
    spec.program = *wget;
    spec.args = {"-q",
                 "--https-only",
                 fmt::format("--connect-timeout={}", kReleaseConnectTimeLimit),
                 fmt::format("--timeout={}", limit),
                 "-O",
                 destination,
                 "--",
                 std::string(url)};
    const double seconds = std::strtod(limit.c_str(), nullptr);
    spec.timeout = std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(seconds * 1000) : 300'000);
  } else {
    return std::string("no downloader found: looked for curl and wget on PATH; install curl or wget");
  }
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  bool silent = false;
  const auto result = [&] {
    const DownloadSilenceWatch watch(destination, notice);
    auto ran = run_download_process(spec);
    silent = watch.ended_silent_download();
    return ran;
  }();
  if (silent) return release_server_silent_cause();
  if (!result) return fmt::format("{} could not be started: {}", spec.program, program_start_failure(spec.program));
  if (result->timed_out) return fmt::format("timed out after {} seconds", limit);
  if (!result->success()) return downloader_failure_cause(*result, spec.program);
  return std::nullopt;
}

// Fault injection for tests: QM_TEST_SELF_UPDATE_KILL_AT names a step at
// which the process sends itself SIGKILL, as a power cut would, or the
// signal QM_TEST_SELF_UPDATE_KILL_SIGNAL names by number, as a user would.
// Test builds only: a shipped program ignores the switches.
void kill_point([[maybe_unused]] std::string_view step) {
#if defined(QM_TEST_HOOKS)
  auto at = env_var("QM_TEST_SELF_UPDATE_KILL_AT");
  if (!at || *at != step) return;
  int sig = SIGKILL;
  if (auto named = env_var("QM_TEST_SELF_UPDATE_KILL_SIGNAL"); named && !named->empty())
    sig = std::atoi(named->c_str());
  ::raise(sig);
#endif
}

// What the signal handler needs to undo an install that a signal cut short.
// Only async-signal-safe calls use it, with paths laid out before it is armed.
struct InterruptState {
  volatile sig_atomic_t downloading = 0;  // the release asset is being downloaded
  volatile sig_atomic_t swapped = 0;      // the staged binary may have replaced the active one
  volatile pid_t probe_group = 0;         // the health probe's process group while it runs
  bool had_active = false;
  const char* active = nullptr;
  const char* staged = nullptr;
  const char* rollback = nullptr;  // a link to the previous binary; null without one
  const char* marker = nullptr;
  std::array<const char*, 5> work_files{};
  const char* work_dir = nullptr;
};

InterruptState g_interrupt;

// The signals a user or a closing terminal sends; each rolls an unaccepted
// install back before the process ends as the signal says.
constexpr std::array<int, 4> kInterruptSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void write_stderr(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t put = ::write(STDERR_FILENO, text, left);
    if (put <= 0) return;
    text += put;
    left -= static_cast<std::size_t>(put);
  }
}

// The signal's short name, for the line that says what an interruption left.
const char* interrupt_signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    default:
      return "TERM";
  }
}

extern "C" void undo_interrupted_install(int sig) {
  // The raised signal stays blocked until the handler returns, so the
  // interrupted code may run on for a moment: leave its errno as it was.
  const int saved_errno = errno;
  const InterruptState& s = g_interrupt;
  if (s.probe_group > 0) {
    // The probe ends with the command, and is waited for: nothing of ours
    // outlives the command.
    const pid_t group = s.probe_group;
    ::kill(-group, SIGKILL);
    while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  // The download ends with the command: its child never writes on into the
  // removed work folder.
  end_running_download_child();
  if (s.downloading) {
    write_stderr("error: the update was interrupted (");
    write_stderr(interrupt_signal_name(sig));
    write_stderr(
        ") while it downloaded the new binary; nothing was installed, the active binary was not changed, and the "
        "partial download was removed.\n");
  } else if (s.swapped) {
    if (s.had_active && s.rollback != nullptr) {
      if (rename_file_in_signal_handler(s.rollback, s.active)) ::unlink(s.marker);
    } else if (!s.had_active) {
      ::unlink(s.active);
      ::unlink(s.marker);
    }
    write_stderr(
        "error: the update was interrupted before the new binary was accepted; the previous binary is "
        "active again.\n");
  } else {
    write_stderr(
        "error: the update was interrupted before the new binary was installed; the active binary was not "
        "changed.\n");
  }
  if (s.staged != nullptr) ::unlink(s.staged);
  if (!s.swapped && s.rollback != nullptr) ::unlink(s.rollback);
  if (!s.swapped && s.marker != nullptr) ::unlink(s.marker);
  for (const char* file : s.work_files) {
    if (file != nullptr) ::unlink(file);
  }
  if (s.work_dir != nullptr) ::rmdir(s.work_dir);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

// Catches the interrupt signals for the install steps; `hold` blocks them
// once the outcome is decided, and the destructor puts the old actions back
// and lets a held signal end the process as it would have.
class InterruptGuard {
 public:
  InterruptGuard() {
    sigemptyset(&m_set);
    for (const int sig : kInterruptSignals) sigaddset(&m_set, sig);
    struct sigaction action {};
    action.sa_handler = undo_interrupted_install;
    action.sa_mask = m_set;
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
      struct sigaction old {};
      ::sigaction(kInterruptSignals[i], nullptr, &old);
      m_previous[i] = old;
      // A signal the user chose to ignore (nohup) stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      ::sigaction(kInterruptSignals[i], &action, nullptr);
      m_installed[i] = true;
    }
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  ~InterruptGuard() {
    hold();
    // A signal that came once the update was whole ends the command as the
    // signal says, after a line that tells what is done.
    if (!m_complete.empty()) {
      sigset_t pending;
      sigemptyset(&pending);
      if (::sigpending(&pending) == 0) {
        for (const int sig : kInterruptSignals) {
          if (sigismember(&pending, sig) == 1) {
            write_stderr(fmt::format("error: the update was interrupted ({}) after it was complete: {}.\n",
                                     interrupt_signal_name(sig), m_complete)
                             .c_str());
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
      if (m_installed[i]) ::sigaction(kInterruptSignals[i], &m_previous[i], nullptr);
    }
    g_interrupt = InterruptState{};
    ::sigprocmask(SIG_SETMASK, &m_old_mask, nullptr);
  }
  // Blocks the signals from here on.
  void hold() {
    if (m_held) return;
    ::sigprocmask(SIG_BLOCK, &m_set, &m_old_mask);
    m_held = true;
  }
  // The update is whole: `what` says what is installed, for a signal that
  // is held now.
  void complete(std::string what) { m_complete = std::move(what); }

 private:
  sigset_t m_set{};
  sigset_t m_old_mask{};
  std::array<struct sigaction, kInterruptSignals.size()> m_previous{};
  std::array<bool, kInterruptSignals.size()> m_installed{};
  bool m_held = false;
  std::string m_complete;
};

// `<binary> version --json` in a process group of its own under the probe
// deadline; healthy when it exits 0 with the expected version and build sha.
// The group is known to the signal handler while it runs, and the whole group
// is killed at the deadline, so nothing the binary started outlives the probe.
bool probe_binary(const std::string& path, const std::string& version, const std::string& build_sha) {
  ProcessSpec spec;
  spec.program = path;
  spec.args = {"version", "--json"};
  spec.capture_stdout = true;
  spec.capture_stderr = false;
  spec.new_process_group = true;
  sigset_t set, old;
  sigemptyset(&set);
  for (const int sig : kInterruptSignals) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old);
  auto child = spawn_piped_process(spec);
  if (child) g_interrupt.probe_group = child->pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!child) return false;

  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  while (child->stdout_pipe.get() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{child->stdout_pipe.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(child->stdout_pipe.get(), buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      if (out.size() > 65536) break;  // no version record is this long
    } else if (got == 0 || errno != EINTR) {
      child->stdout_pipe.reset();
    }
  }
  int status = 0;
  bool exited = false;
  bool ours = true;
  while (!timed_out) {
    // Seen without reaping it: until it is reaped the probe keeps its pid, so
    // the group ended below cannot be another process's of the same number.
    siginfo_t info{};
    const int got = ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (got == 0 && info.si_pid == child->pid) {
      exited = true;
      break;
    }
    if (got < 0 && errno != EINTR) {
      ours = false;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(10'000);
  }
  if (ours) ::kill(-child->pid, SIGKILL);
  g_interrupt.probe_group = 0;
  if (ours) {
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out || !exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  auto parsed = json::parse(out);
  if (!parsed || !parsed->is_object()) return false;
  const auto* reported_version = parsed->find("version");
  const auto* reported_sha = parsed->find("build_sha");
  if (reported_version == nullptr || reported_sha == nullptr) return false;
  const auto v = reported_version->if_string();
  const auto sha = reported_sha->if_string();
  return v && sha && !sha->empty() && *v == version && *sha == build_sha;
}

// The update lock of a managed toolkit root: held from staging to the end of
// the install, so that runs against one root take turns with the rollback
// copies. Waits, saying so, when another run holds it.
class UpdateLock {
 public:
  static IoResult<UpdateLock> acquire(const std::string& path, const SelfUpdateReport& report, bool wait) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open " + path));
    UpdateLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK || !wait) return std::unexpected(IoError::from_errno(errno, "could not lock " + path));
    if (report.print) report.print("waiting for another update of this toolkit to finish");
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "could not lock " + path));
    }
    return lock;
  }
  UpdateLock(UpdateLock&& other) noexcept : m_fd(std::move(other.m_fd)) {}
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() = default;

 private:
  explicit UpdateLock(int fd) : m_fd(fd) {}
  UniqueFd m_fd;
};

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes `bytes` to `path` through the atomic writer: a reader (or a crash)
// sees the old file or the whole new one, never a part.
IoResult<void> place_binary(const std::string& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{.mode = 0755, .create_parent = false});
}

// The files of the managed toolkit root's binary directory.
struct ToolkitPaths {
  std::string root, bin, active, prev, prev2, floor, lock, marker;
};

ToolkitPaths toolkit_paths() {
  ToolkitPaths p;
  p.root = join_path(state_dir_or_dot(), "cli");
  p.bin = join_path(p.root, "bin");
  p.active = join_path(p.bin, "quillmesh");
  p.prev = join_path(p.bin, "quillmesh.prev");
  p.prev2 = join_path(p.bin, "quillmesh.prev2");
  p.floor = join_path(p.root, "sequence.floor");
  p.lock = join_path(p.root, "update.lock");
  // Written before the new binary replaces the active one and removed once
  // it is accepted or rolled back: while it is there, the active binary may
  // be one that never passed its health check.
  p.marker = join_path(p.bin, "quillmesh.update-pending");
  return p;
}

constexpr std::string_view kStagedPrefix = "quillmesh.staged.";
constexpr std::string_view kRollbackPrefix = "quillmesh.rollback.";

// Under the update lock: puts the previous binary back when a run died
// between the swap and the acceptance of the new one, then removes what
// killed runs left in the binary directory. Returns what it restored.
std::optional<std::string> recover_locked(const ToolkitPaths& p) {
  std::optional<std::string> restored;
  if (auto marker = read_file(p.marker); marker) {
    auto parsed = json::parse(*marker);
    const json::Value* digest = parsed && parsed->is_object() ? parsed->find("sha256") : nullptr;
    const json::Value* had = parsed && parsed->is_object() ? parsed->find("had_active") : nullptr;
    const json::Value* rollback_name = parsed && parsed->is_object() ? parsed->find("rollback") : nullptr;
    auto active_bytes = read_file(p.active);
    const bool unaccepted =
        digest != nullptr && digest->if_string() && active_bytes && sha256_hex(*active_bytes) == *digest->if_string();
    bool done = true;
    if (unaccepted) {
      const bool had_active = had != nullptr && had->is_bool() && had->as_bool();
      if (!had_active) {
        (void)::unlink(p.active.c_str());
        restored = fmt::format("an interrupted update left an unverified binary at {}; it was removed", p.active);
      } else {
        std::string link;
        if (rollback_name != nullptr && rollback_name->if_string()) {
          link = join_path(p.bin, std::string(*rollback_name->if_string()));
        }
        if (!link.empty() && exists_no_follow(link) && rename_file(link, p.active)) {
          restored = fmt::format(
              "an interrupted update left an unverified binary at {}; the previous binary is active again", p.active);
        } else if (auto bytes = read_file(p.prev); bytes && place_binary(p.active, *bytes)) {
          restored = fmt::format(
              "an interrupted update left an unverified binary at {}; the previous binary is active again", p.active);
        } else {
          done = false;  // nothing to restore from: keep the marker for a later try
        }
      }
    }
    if (done) (void)::unlink(p.marker.c_str());
  }
  DirectoryListing listing(p.bin);
  if (listing.is_open()) {
    while (auto name = listing.next_name()) {
      if (!name->starts_with(kStagedPrefix) && !name->starts_with(kRollbackPrefix)) continue;
      const std::string path = join_path(p.bin, *name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
    }
  }
  return restored;
}

}  // namespace

std::optional<SelfUpdateRecovery> recover_interrupted_self_update() {
  const ToolkitPaths p = toolkit_paths();
  // The common case costs one failed lstat.
  if (!exists_no_follow(p.marker)) return std::nullopt;
  auto lock = UpdateLock::acquire(p.lock, SelfUpdateReport{}, false);
  if (!lock) return std::nullopt;  // a run is still at work, or the root cannot be locked
  struct stat running {};
  struct stat active {};
  const bool runs_active = ::stat("/proc/self/exe", &running) == 0 && ::stat(p.active.c_str(), &active) == 0 &&
                           running.st_dev == active.st_dev && running.st_ino == active.st_ino;
  auto restored = recover_locked(p);
  if (!restored) return std::nullopt;
  SelfUpdateRecovery recovery{std::move(*restored), std::nullopt};
  if (runs_active && exists_no_follow(p.active)) recovery.rerun = p.active;
  return recovery;
}

CliTarget this_cli_target() { return CliTarget{"linux", std::string(kBuildArchitecture)}; }

std::string install_settings_address() {
  return fmt::format("{}/?view=settings&section=install", production_web_origin());
}

SelfUpdateOutcome run_self_update_outcome(std::string_view origin, const SelfUpdateReport& report,
                                          const ToolkitProbe& probe) {
  const auto fail = [&](const std::string& message) {
    if (report.error) report.error(message);
    return SelfUpdateOutcome{1, std::nullopt};
  };
  const auto print = [&](const std::string& line) {
    if (report.print) report.print(line);
  };

  const ToolkitPaths paths = toolkit_paths();
  const std::string& bin = paths.bin;
  const std::string& active = paths.active;
  const std::string& prev = paths.prev;
  const std::string& prev2 = paths.prev2;
  const std::string& floor_path = paths.floor;

  auto floor = read_sequence_floor(floor_path);
  if (!floor) return fail(floor.error());

  const std::vector<PinnedSigningKey> keys = cli_signing_keys();
  if (keys.empty()) {
    return fail(
        fmt::format("no pinned signing key: this build cannot verify an update. Open {} and install the current "
                    "signed release from Settings > Install.",
                    install_settings_address()));
  }

  const ReleaseFeed feed = cli_release_base_url(origin);
  if (!feed.base.starts_with("https://") && !feed.base.starts_with("file://")) {
    return fail("the update channel must use HTTPS. Plain HTTP cannot fetch update assets.");
  }

  remove_stale_work_dirs();
  auto work = make_work_dir();
  if (!work) return fail("could not create a temp dir for the update.");
  const std::string& w = work->path;
  const auto fail_clean = [&](const std::string& message) {
    remove_tree(w);
    return fail(message);
  };

  // Fetch and verify.
  const std::string manifest_path = join_path(w, "cli-manifest.json");
  if (auto cause = fetch_release_file(feed.manifest_url, manifest_path)) {
    return fail_clean(fmt::format("could not fetch the signed manifest: {}: {}", feed.manifest_url, *cause));
  }
  auto manifest_bytes = read_file(manifest_path);
  if (!manifest_bytes) {
    return fail_clean(fmt::format("could not read the signed manifest: {}", error_text(manifest_bytes.error())));
  }
  const std::string signature_path = join_path(w, "cli-manifest.json.minisig");
  if (auto cause = fetch_release_file(feed.signature_url, signature_path)) {
    return fail_clean(fmt::format("could not fetch the manifest signature: {}: {}", feed.signature_url, *cause));
  }
  std::vector<CliSignaturePair> pairs;
  pairs.push_back(CliSignaturePair{read_file(signature_path).value_or(std::string()), keys[0]});
  const std::string next_path = join_path(w, "cli-manifest.json.minisig.next");
  if (keys.size() >= 2) {
    // The next key's signature is optional: a failure to fetch it says nothing.
    if (!fetch_release_file(feed.next_signature_url, next_path)) {
      if (auto next = read_file(next_path)) pairs.push_back(CliSignaturePair{std::move(*next), keys[1]});
    }
  }
  auto manifest = verify_cli_manifest(*manifest_bytes, pairs, *floor);
  if (!manifest) {
    if (manifest.error().kind == CliManifestError::Kind::NoPinnedKeyVerifies) {
      return fail_clean(
          fmt::format("no pinned key verifies the published signature. Open {} and install the current signed "
                      "release from Settings > Install.",
                      install_settings_address()));
    }
    return fail_clean(display_cli_manifest_error(manifest.error()));
  }
  if (manifest->sequence == *floor) {
    print(fmt::format("already up to date ({})", manifest->version));
    remove_tree(w);
    return SelfUpdateOutcome{0, std::nullopt};
  }
  const CliTarget target = this_cli_target();
  const std::string target_text = target.platform + "-" + target.architecture;
  auto asset = find_cli_asset_for_target(manifest->assets, target);
  if (!asset) return fail_clean(fmt::format("the signed manifest publishes no asset for {}.", target_text));
  const std::string asset_url = feed.flat ? fmt::format("{}/{}", feed.base, asset->name)
                                          : fmt::format("{}/download/{}/{}", feed.base, manifest->tag, asset->name);
  const std::string asset_path = join_path(w, asset->name);
  // From the download on, an interrupt signal removes what the run fetched
  // and says so before the process ends as the signal says (128 + signal).
  InterruptGuard guard;
  g_interrupt.work_files = {manifest_path.c_str(), signature_path.c_str(), next_path.c_str(), asset_path.c_str(),
                            nullptr};
  g_interrupt.work_dir = w.c_str();
  g_interrupt.downloading = 1;
  print(fmt::format("downloading {} ({} bytes) from {}", asset->name, asset->size, asset_url));
  // A download that goes silent is told about while it waits.
  DownloadWaitNotice notice;
  notice.after = report.silence_notice_after;
  notice.every = 2 * report.silence_notice_after;
  notice.tell = [&report, name = asset->name](std::chrono::milliseconds silent, std::uint64_t received) {
    if (report.print) report.print(download_wait_line(name, silent, received));
  };
  const auto cause = fetch_release_file(asset_url, asset_path, asset->size, notice);
  g_interrupt.downloading = 0;
  if (cause) return fail_clean(fmt::format("could not download the release asset: {}: {}", asset_url, *cause));
  auto asset_bytes = read_file(asset_path);
  if (!asset_bytes) {
    return fail_clean(fmt::format("could not read {}: {}", asset_path, error_text(asset_bytes.error())));
  }
  if (auto checked = verify_cli_asset_download(*asset, target, *asset_bytes); !checked) {
    std::string detail;
    switch (checked.error().kind) {
      case CliAssetMismatch::Kind::WrongAsset:
        detail = fmt::format("{} does not match {}", asset->name, target_text);
        break;
      case CliAssetMismatch::Kind::SizeMismatch:
        detail = fmt::format("downloaded {} bytes, but the signed manifest requires {}", checked.error().actual,
                             checked.error().expected);
        break;
      case CliAssetMismatch::Kind::DigestMismatch:
        detail = "the download does not match the signed digest";
        break;
    }
    return fail_clean(fmt::format("verification failed for {}: {}; nothing was installed.", asset->name, detail));
  }
  print(fmt::format("signature, sequence, and digest verified for {} (sequence {})", asset->name, manifest->sequence));

  // Install. The bytes staged are the ones just verified in memory, never the
  // downloaded file read a second time.
  if (auto made = create_directories(bin); !made) {
    return fail_clean(fmt::format("could not create {}: {}", bin, error_text(made.error())));
  }
  auto lock = UpdateLock::acquire(paths.lock, report, true);
  if (!lock) return fail_clean(fmt::format("could not lock {}: {}", paths.lock, error_text(lock.error())));
  if (auto restored = recover_locked(paths)) print(fmt::format("warning: {}", *restored));
  // Another run may have installed a release while this one downloaded.
  auto floor_now = read_sequence_floor(floor_path);
  if (!floor_now) return fail_clean(floor_now.error());
  if (manifest->sequence == *floor_now) {
    print(fmt::format("already up to date ({})", manifest->version));
    remove_tree(w);
    return SelfUpdateOutcome{0, std::nullopt};
  }
  if (manifest->sequence < *floor_now) {
    return fail_clean(display_cli_manifest_error(CliManifestError{
        .kind = CliManifestError::Kind::SequenceBelowFloor, .sequence = manifest->sequence, .floor = *floor_now}));
  }

  const bool had_active = exists_no_follow(active);
  const std::string staged = fmt::format("{}.staged.{}", active, ::getpid());
  const std::string rollback = join_path(bin, fmt::format("{}{}", kRollbackPrefix, ::getpid()));
  const auto check = [&](const std::string& path) {
    return probe ? probe(path, manifest->version, manifest->build_sha)
                 : probe_binary(path, manifest->version, manifest->build_sha);
  };
  g_interrupt.had_active = had_active;
  g_interrupt.active = active.c_str();
  g_interrupt.staged = staged.c_str();
  g_interrupt.marker = paths.marker.c_str();
  const auto remove_install_files = [&] {
    ::unlink(staged.c_str());
    ::unlink(rollback.c_str());
    ::unlink(paths.marker.c_str());
  };

  if (auto placed = place_binary(staged, *asset_bytes); !placed) {
    ::unlink(staged.c_str());
    return fail_clean(fmt::format("could not stage the new binary: {}", error_text(placed.error())));
  }
  kill_point("staged");
  if (had_active) {
    if (exists_no_follow(prev)) (void)rename_file(prev, prev2);
    kill_point("rotated");
    auto backed_up = [&]() -> IoResult<void> {
      QM_TRY_ASSIGN(const std::string bytes, read_file(active));
      return place_binary(prev, bytes);
    }();
    if (!backed_up) {
      ::unlink(staged.c_str());
      return fail_clean(fmt::format("could not back up the active binary: {}", error_text(backed_up.error())));
    }
  }
  kill_point("backed-up");

  // The new binary must answer before it becomes the active one, so that no
  // interruption can leave a binary active that never ran.
  print(fmt::format("checking that the new binary runs (up to {} s)",
                    std::chrono::duration_cast<std::chrono::seconds>(kProbeDeadline).count()));
  const bool staged_healthy = check(staged);
  kill_point("checked");
  if (!staged_healthy) {
    ::unlink(staged.c_str());
    // Nothing was swapped in yet: there is nothing to roll back.
    return fail_clean(had_active ? "the new binary failed its health check before it was installed; nothing was "
                                   "installed and the active binary was not changed."
                                 : "the new binary failed its health check before it was installed; nothing was "
                                   "installed.");
  }

  // The previous binary, ready to be renamed back in one step by the signal
  // handler or by a later run: a second link to the rollback copy.
  if (had_active) {
    if (::link(prev.c_str(), rollback.c_str()) != 0) {
      auto copied = [&]() -> IoResult<void> {
        QM_TRY_ASSIGN(const std::string bytes, read_file(prev));
        return place_binary(rollback, bytes);
      }();
      if (!copied) {
        remove_install_files();
        return fail_clean(fmt::format("could not back up the active binary: {}", error_text(copied.error())));
      }
    }
    g_interrupt.rollback = rollback.c_str();
  }
  json::Object marker{{"pid", static_cast<long long>(::getpid())},
                      {"version", manifest->version},
                      {"sha256", sha256_hex(*asset_bytes)},
                      {"had_active", had_active},
                      {"rollback", had_active ? rollback.substr(bin.size() + 1) : std::string()}};
  if (auto marked = write_file_atomic(paths.marker, json::write_pretty(marker) + "\n",
                                      AtomicWriteOptions{.mode = 0600, .create_parent = false});
      !marked) {
    remove_install_files();
    return fail_clean(fmt::format("could not swap in the new binary: {}", error_text(marked.error())));
  }
  kill_point("marked");
  g_interrupt.swapped = 1;
  if (auto swapped = rename_file(staged, active); !swapped) {
    g_interrupt.swapped = 0;
    remove_install_files();
    return fail_clean(fmt::format("could not swap in the new binary: {}", error_text(swapped.error())));
  }
  kill_point("swapped");

  print("checking the installed binary");
  const bool healthy = check(active);
  kill_point("probed");
  // Decided: a signal from here on waits until the outcome is on disk.
  guard.hold();
  if (!healthy) {
    if (!had_active) {
      ::unlink(active.c_str());
      remove_install_files();
      return fail_clean("the new binary failed its post-install health check; no previous binary to roll back to.");
    }
    // The previous binary comes back whole or not at all: a copy beside it,
    // then a rename over the active one.
    auto restored = [&]() -> IoResult<void> {
      QM_TRY_ASSIGN(const std::string bytes, read_file(prev));
      return place_binary(active, bytes);
    }();
    if (!restored) {
      // The marker stays: the next run puts the previous binary back.
      ::unlink(staged.c_str());
      return fail_clean(fmt::format(
          "the new binary failed its post-install health check, and the rollback failed: {}; the previous binary is "
          "at {}.",
          error_text(restored.error()), prev));
    }
    remove_install_files();
    return fail_clean("the new binary failed its post-install health check; rolled back to the previous binary.");
  }

  if (auto written = write_sequence_floor(floor_path, manifest->sequence); !written) {
    remove_install_files();
    return fail_clean(
        fmt::format("installed the update but could not persist the sequence floor: {}", error_text(written.error())));
  }
  remove_install_files();
  print(fmt::format("updated to {} (sequence {})", manifest->version, manifest->sequence));
  remove_tree(w);
  const InstalledRelease installed{manifest->version, manifest->build_sha};
  guard.complete(fmt::format("quillmesh {} is installed", manifest->version));
  if (report.record_installed) {
    if (auto failed = report.record_installed(installed)) return fail(*failed);
    guard.complete(fmt::format("quillmesh {} is installed and recorded", manifest->version));
  }
  kill_point("recorded");
  return SelfUpdateOutcome{0, installed};
}

SelfUpdatePreview preview_self_update(std::string_view origin) {
  const auto cannot = [](std::string text) { return SelfUpdatePreview{false, std::move(text)}; };
  const ToolkitPaths paths = toolkit_paths();
  auto floor = read_sequence_floor(paths.floor);
  if (!floor) return cannot(floor.error());
  const std::vector<PinnedSigningKey> keys = cli_signing_keys();
  if (keys.empty()) {
    return cannot(
        "no pinned signing key: this build cannot verify an update, so the release feed was not read. Set "
        "QM_CLI_SIGNING_KEY_ID and QM_CLI_SIGNING_PUBKEY to the published key.");
  }
  const ReleaseFeed feed = cli_release_base_url(origin);
  if (!feed.base.starts_with("https://") && !feed.base.starts_with("file://")) {
    return cannot("the update channel must use HTTPS. Plain HTTP cannot fetch update assets.");
  }
  remove_stale_work_dirs();
  auto work = make_work_dir();
  if (!work) return cannot("could not create a temp dir to read the release feed.");
  const std::string& w = work->path;
  const auto finish = [&](SelfUpdatePreview preview) {
    remove_tree(w);
    return preview;
  };
  // The same manifest and signatures as the update reads, and the same
  // checks: only the download of the binary and the install are left out.
  const std::string manifest_path = join_path(w, "cli-manifest.json");
  if (auto cause = fetch_release_file(feed.manifest_url, manifest_path)) {
    return finish(cannot(fmt::format("the release feed cannot be read: {}: {}", feed.manifest_url, *cause)));
  }
  const std::string signature_path = join_path(w, "cli-manifest.json.minisig");
  if (auto cause = fetch_release_file(feed.signature_url, signature_path)) {
    return finish(cannot(fmt::format("the release feed cannot be read: {}: {}", feed.signature_url, *cause)));
  }
  std::vector<CliSignaturePair> pairs;
  pairs.push_back(CliSignaturePair{read_file(signature_path).value_or(std::string()), keys[0]});
  const std::string next_path = join_path(w, "cli-manifest.json.minisig.next");
  if (keys.size() >= 2 && !fetch_release_file(feed.next_signature_url, next_path)) {
    if (auto next = read_file(next_path)) pairs.push_back(CliSignaturePair{std::move(*next), keys[1]});
  }
  auto manifest = verify_cli_manifest(read_file(manifest_path).value_or(std::string()), pairs, *floor);
  if (!manifest) {
    if (manifest.error().kind == CliManifestError::Kind::NoPinnedKeyVerifies) {
      return finish(cannot("no pinned key verifies the published signature: nothing would be installed."));
    }
    return finish(cannot(display_cli_manifest_error(manifest.error())));
  }
  if (manifest->sequence == *floor) {
    return finish(SelfUpdatePreview{true, fmt::format("already up to date ({})", manifest->version)});
  }
  const CliTarget target = this_cli_target();
  auto asset = find_cli_asset_for_target(manifest->assets, target);
  if (!asset) {
    return finish(
        cannot(fmt::format("the signed manifest publishes no asset for {}-{}.", target.platform, target.architecture)));
  }
  const std::string asset_url = feed.flat ? fmt::format("{}/{}", feed.base, asset->name)
                                          : fmt::format("{}/download/{}/{}", feed.base, manifest->tag, asset->name);
  return finish(
      SelfUpdatePreview{true, fmt::format("would install {} (sequence {}): {} ({} bytes) from {}", manifest->version,
                                          manifest->sequence, asset->name, asset->size, asset_url)});
}

}  // namespace qm
