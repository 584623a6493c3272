#include "core/release/download.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

constexpr std::string_view kDefaultTimeLimit = "300";

// The time limit in seconds as the user wrote it: QM_TRAY_DOWNLOAD_TIMEOUT when
// set and valid UTF-8 (curl judges whether it is a number), else 300.
std::string time_limit_text() {
  auto value = env_var("QM_TRAY_DOWNLOAD_TIMEOUT");
  if (value && json::is_valid_utf8(*value)) return *value;
  return std::string(kDefaultTimeLimit);
}

// The time limit as a positive number of seconds, as curl would read it.
std::optional<double> parse_seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

// How a finished child ended, in the usual words ("exit status: 22",
// "signal: 9 (SIGKILL)").
std::string describe_exit(const ProcessResult& result) {
  if (result.term_signal != 0) {
    const char* name = sigabbrev_np(result.term_signal);
    if (name == nullptr) return fmt::format("signal: {}", result.term_signal);
    return fmt::format("signal: {} (SIG{})", result.term_signal, name);
  }
  return fmt::format("exit status: {}", result.exit_code);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A path segment that URL rules read as "." or ".." (also when escaped).
int dot_segment(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  if (lower == "." || lower == "%2e") return 1;
  if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") return 2;
  return 0;
}

// The downloader's own reason for a failure: the last line it wrote to
// standard error without curl's "curl: (N) " lead, or nothing.
std::string downloader_reason(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  const std::size_t nl = err.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? err : err.substr(nl + 1);
  if (line.starts_with("curl: (")) {
    if (const std::size_t close = line.find(") "); close != std::string_view::npos) line.remove_prefix(close + 2);
  }
  return std::string(line);
}

// Stores `url` at `destination`: nothing on success, else the cause. Prints nothing.
std::optional<std::string> store(std::string_view url, const std::string& destination,
                                 const std::optional<std::chrono::milliseconds>& time_limit,
                                 const DownloadWaitNotice& notice = {}) {
  if (auto local = file_url_to_path(url)) {
    auto copied = [&]() -> IoResult<void> {
      QM_TRY_ASSIGN(const std::string bytes, read_file(*local));
      return write_file_atomic(destination, bytes, AtomicWriteOptions{.create_parent = false});
    }();
    if (copied) return std::nullopt;
    const std::string detail = copied.error().code != 0 ? std::strerror(copied.error().code) : copied.error().message;
    return detail;
  }
  return run_downloader_within(url, destination, time_limit, notice);
}

std::string failure_line(std::string_view url, const std::string& cause) {
  return fmt::format("could not download {}: {}", url, cause);
}

}  // namespace

std::string release_download_time_limit() { return time_limit_text(); }

std::optional<std::string> file_url_to_path(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || ascii_lower(url.substr(0, colon)) != "file") return std::nullopt;
  std::string rest(url.substr(colon + 1));
  // The query and fragment are not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string_view path = rest;
  if (path.starts_with("//")) {
    const std::size_t host_end = std::min(path.find('/', 2), path.size());
    const std::string host = ascii_lower(path.substr(2, host_end - 2));
    if (!host.empty() && host != "localhost") return std::nullopt;
    path = path.substr(host_end);
  }

  // Resolve "." and ".." segments as URL parsing does, then decode escapes.
  std::vector<std::string_view> segments;
  std::size_t start = path.starts_with("/") ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    const bool last = slash == path.size();
    const int dots = dot_segment(segment);
    if (dots == 2) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (dots == 1) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string decoded;
  for (const auto segment : segments) {
    decoded.push_back('/');
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
          hex_value(segment[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2])));
        i += 2;
      } else {
        decoded.push_back(segment[i]);
      }
    }
  }
  if (decoded.empty()) decoded = "/";
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<std::string> run_downloader(std::string_view url, const std::string& destination, bool /*quiet*/) {
  auto cause = run_downloader_within(url, destination, std::nullopt);
  if (!cause) return std::nullopt;
  if (cause->starts_with("no downloader found")) return cause;
  return failure_line(url, *cause);
}

namespace {

std::atomic<pid_t> g_download_child{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Set while a downloader is being started and its id is not yet known: a
// signal handler that runs on another thread in that moment waits for the id
// instead of finding none and leaving the new child to run on.
std::atomic<bool> g_download_starting{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The interrupt signals that end a command and, with it, its download.
sigset_t download_interrupt_signals() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&interrupts, sig);
  return interrupts;
}

// Runs the downloader `spec` with its id known while it runs; the interrupt
// signals are held on this thread while the child starts, so that a handler
// never misses a child that has started. A time limit in `spec` is kept here:
// past it the child is ended and the result says it timed out.
std::optional<ProcessResult> run_tracked_downloader(const ProcessSpec& spec) {
  const sigset_t interrupts = download_interrupt_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  g_download_starting.store(true);
  ProcessSpec untimed = spec;
  untimed.timeout.reset();
  auto child = spawn_piped_process(untimed);
  if (child) g_download_child.store(child->pid);
  g_download_starting.store(false);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!child) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      spec.timeout ? std::optional<Clock::time_point>(Clock::now() + *spec.timeout) : std::nullopt;
  ProcessResult result;
  char buffer[4096];
  while (child->stderr_pipe.get() >= 0) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      pollfd ready{child->stderr_pipe.get(), POLLIN, 0};
      const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000))) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        if (Clock::now() < *deadline) continue;
        result.timed_out = true;
        (void)::kill(child->pid, SIGKILL);
        child->stderr_pipe.reset();
        break;
      }
    }
    const ssize_t got = ::read(child->stderr_pipe.get(), buffer, sizeof buffer);
    if (got > 0) {
      // The reason is one short line; more is never needed.
      if (result.err.size() < 65536) result.err.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      child->stderr_pipe.reset();
    }
  }
  int status = 0;
  pid_t reaped = -1;
  // A child that closed its standard error early still ends at the limit.
  while (deadline && !result.timed_out && (reaped = ::waitpid(child->pid, &status, WNOHANG)) == 0) {
    if (Clock::now() >= *deadline) {
      result.timed_out = true;
      (void)::kill(child->pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reaped != child->pid) {
    while ((reaped = ::waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  g_download_child.store(0);
  if (reaped != child->pid) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace

std::optional<ProcessResult> run_download_process(const ProcessSpec& spec) {
  ProcessSpec tracked = spec;
  tracked.capture_stdout = false;
  return run_tracked_downloader(tracked);
}

pid_t running_download_child() { return g_download_starting.load() ? -1 : g_download_child.load(); }

void end_running_download_child() {
  // A child being started on another thread gets its id in a moment; a
  // start that never returns is not waited for past a few seconds.
  for (int waited = 0; g_download_starting.load() && waited < 5000; ++waited) {
    const timespec pause{0, 1'000'000};
    (void)::nanosleep(&pause, nullptr);
  }
  const pid_t child = g_download_child.exchange(0);
  if (child <= 0) return;
  (void)::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> run_downloader_within(std::string_view url, const std::string& destination,
                                                 const std::optional<std::chrono::milliseconds>& time_limit,
                                                 const DownloadWaitNotice& notice) {
  const std::string limit =
      time_limit ? fmt::format("{:.3f}", static_cast<double>(time_limit->count()) / 1000.0) : time_limit_text();
  ProcessSpec spec;
  if (auto curl = find_program_on_path("curl")) {
    spec.program = *curl;
    // The URL is given with --url so that it is never read as an option, and
    // neither the request nor a redirect may leave http and https.
    // --no-buffer writes each received block at once, so that the file's
    // size is what was received (the wait notice counts it).
    spec.args = {"-fsSL", "--no-buffer", "--proto",        "=http,https", "--proto-redir", "=http,https", "--max-time",
                 limit,   "--url",       std::string(url), "-o",          destination};
  } else if (auto wget = find_program_on_path("wget")) {
    spec.program = *wget;
    const auto seconds = parse_seconds(limit);
    if (!seconds) {
      return fmt::format("the time limit QM_TRAY_DOWNLOAD_TIMEOUT is not a number of seconds: {}", limit);
    }
    // wget has no limit on the whole transfer: its own timeout bounds each
    // wait, and the process is stopped when the total passes the limit.
    spec.args = {"-qO", destination, fmt::format("--timeout={}", limit), "--", std::string(url)};
    spec.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(*seconds * 1000)));
  } else {
    return std::string("no downloader found: looked for curl and wget on PATH; install curl or wget");
  }
  // The downloader's messages never reach the user as they are: its reason
  // goes into the one line that names the URL.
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
  if (!result) {
    const int code = ::access(spec.program.c_str(), X_OK) != 0 ? errno : 0;
    const std::string detail = code != 0 ? std::strerror(code) : "the program could not be started";
    return fmt::format("{} could not be started: {}", spec.program, detail);
  }
  if (result->timed_out) return fmt::format("timed out after {} seconds", limit);
  if (!result->success()) return downloader_failure_cause(*result, spec.program);
  return std::nullopt;
}

std::string downloader_failure_cause(const ProcessResult& result, std::string_view program) {
  std::string reason = downloader_reason(result.err);
  if (reason.empty()) reason = fmt::format("{} exited with {}", program, describe_exit(result));
  return reason;
}

std::string release_server_silent_cause() {
  return fmt::format("the release server sent nothing within {} seconds; it is not answering",
                     kReleaseFirstByteLimit.count());
}

DownloadSilenceWatch::DownloadSilenceWatch(const std::string& destination, const DownloadWaitNotice& notice,
                                           std::chrono::milliseconds first_byte_limit) {
  // The watch never takes an interrupt signal meant for the command: a
  // handler then runs on the thread that starts and waits for the download.
  const sigset_t interrupts = download_interrupt_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
  m_thread = std::jthread([this, destination, notice, first_byte_limit](std::stop_token stop) {
    watch(stop, destination, notice, first_byte_limit);
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

DownloadSilenceWatch::~DownloadSilenceWatch() {
  if (!m_thread.joinable()) return;
  m_thread.request_stop();
  m_wake.notify_all();
  m_thread.join();
}

void DownloadSilenceWatch::watch(const std::stop_token& stop, const std::string& destination,
                                 const DownloadWaitNotice& notice, std::chrono::milliseconds first_byte_limit) {
  using Clock = std::chrono::steady_clock;
  const auto poll = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), notice.after);
  std::uint64_t received = 0;
  const auto started = Clock::now();
  auto last_growth = started;
  auto next_notice = last_growth + notice.after;
  bool begun = false;
  std::unique_lock lock(m_mutex);
  for (;;) {
    (void)m_wake.wait_for(lock, stop, poll, [] { return false; });
    if (stop.stop_requested()) return;
    struct stat st {};
    const std::uint64_t size =
        ::stat(destination.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0};
    const auto now = Clock::now();
    if (size != received) {
      received = size;
      begun = true;
      last_growth = now;
      next_notice = now + notice.after;
      continue;
    }
    if (!begun && now - started >= first_byte_limit) {
      // Nothing at all has come: the server is not answering. The child is
      // ended; the thread that waits for it reaps it and says why.
      const pid_t child = g_download_child.load();
      if (child > 0) {
        m_ended_silent.store(true);
        (void)::kill(child, SIGKILL);
        return;
      }
    }
    if (!notice.tell || now < next_notice) continue;
    notice.tell(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_growth), received);
    next_notice = now + notice.every;
  }
}

std::string download_wait_line(std::string_view file, std::chrono::milliseconds silent, std::uint64_t received) {
  std::string limit = release_download_time_limit();
  if (received == 0) {
    const auto whole = parse_seconds(limit);
    if (!whole || *whole >= static_cast<double>(kReleaseFirstByteLimit.count())) {
      limit = std::to_string(kReleaseFirstByteLimit.count());
    }
  }
  return fmt::format(
      "still waiting for {}: nothing received for {} s ({} bytes so far; the download gives up after {} s)", file,
      std::chrono::duration_cast<std::chrono::seconds>(silent).count(), received, limit);
}

std::optional<std::string> fetch_to_file(std::string_view url, const std::string& destination,
                                         std::optional<std::chrono::milliseconds> time_limit,
                                         const DownloadWaitNotice& notice) {
  return store(url, destination, time_limit, notice);
}

bool download_to_file(std::string_view url, const std::string& destination) {
  const auto cause = store(url, destination, std::nullopt);
  if (cause) std::fprintf(stderr, "error: %s\n", failure_line(url, *cause).c_str());
  return !cause;
}

bool try_download_to_file(std::string_view url, const std::string& destination) {
  return !store(url, destination, std::nullopt);
}

}  // namespace qm
