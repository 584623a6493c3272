/*
 * Runs the diagnostics session on a thread of its own and controls it from outside.
 * start_diagnostics_reporter fills the one reporter slot of the config and starts the thread,
 * which prepares the outbox, writes a session marker and then loops: it takes signals from the
 * channel, stores them as event files and offers one stored file at a time to the sender.
 * stop_diagnostics raises a shared stop reason, wakes the thread and waits briefly for it.
 * Eligibility is asked again around each slow step, because it can be lost while the thread works.
 * store_fatal_diagnostic_event bypasses channel and thread and writes to the same outbox.
 */
#include "desktop/diagnostics/reporter.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/diagnostics/eligibility.hpp"

namespace qm::diagnostics {
namespace {

// Cap on distinct diagnostics remembered within kRecentWindow; at the cap, new signals are dropped
// until an old entry expires.
constexpr std::size_t kRecentLimit = 256;
constexpr auto kRecentWindow = std::chrono::seconds(60);
// Starting value, not the first delay: attempt() doubles before it waits, so repeated RetryLater
// answers give 10, 20, 40, 80, 160 and then 300 seconds.
constexpr std::uint64_t kInitialBackoff = 5;
constexpr std::uint64_t kMaxBackoff = 300;
constexpr auto kStopWait = std::chrono::milliseconds(250);

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, on which
// run_diagnostics_thread gives up.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A clock set before 1970 counts as 0; the bare cast would turn a negative value into a huge one.
std::uint64_t wall_seconds(const WallClock& wall) {
  const std::int64_t now = wall();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// `index` is a position in kMarkerKeys, so the cases and that array must keep the same order. A
// false result can leave `marker` partly filled; parse_session_marker then discards it.
bool fill_marker_field(std::size_t index, const json::Value& value, SessionMarker& marker) {
  switch (index) {
    case 0:
      return read_json_integer(value, marker.schema);
    case 1:
      // The comma expression assigns only after the type check has passed and makes the whole
      // condition true.
      return value.is_string() && (marker.event_id = value.as_string(), true);
    case 2:
      return value.is_string() && (marker.release = value.as_string(), true);
    case 3:
      return read_json_integer(value, marker.started_at);
    case 4:
      return value.is_string() && parse_word(value.as_string(), marker.platform);
    case 5:
      return value.is_string() && parse_word(value.as_string(), marker.arch);
    default:
      return false;
  }
}

// These must be the names that serialize_session_marker writes: a key that is not found makes the
// whole marker unreadable, and the unclean end it stands for goes unreported.
constexpr std::array<std::string_view, 6> kMarkerKeys = {"schema",     "event_id", "release",
                                                         "started_at", "platform", "arch"};

// What makes two signals the same diagnostic for take(). The exit code is not part of it, so
// signals that differ only there count as repeats.
struct DiagnosticKey {
  DiagnosticComponent component;
  DiagnosticOperation operation;
  DiagnosticCode code;
  DiagnosticSourceFile source_file;
  std::uint32_t source_line;
  friend bool operator==(const DiagnosticKey&, const DiagnosticKey&) = default;
};

// Without a source file the line number means nothing and is set to 0, so that it cannot make
// equal diagnostics look different.
DiagnosticKey key_of(const DiagnosticSignal& signal) {
  return {signal.component, signal.operation, signal.code, signal.source_file,
          signal.source_file == DiagnosticSourceFile::None ? 0U : signal.source_line};
}

// What the thread works from. The shared pointers refer to the same objects as the ReporterHandle,
// while paths and release are copies, so the thread does not need the config or its lock.
struct ThreadContext {
  std::shared_ptr<ReporterChannel> channel;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint8_t>> stop_reason;
  std::shared_ptr<std::mutex> marker_lock;
  std::shared_ptr<std::atomic<bool>> finished;
  std::string outbox;
  std::string state_dir;
  std::string release;
  std::function<void(bool)> on_enabled;
  ReporterOptions options;
};

// The stop reason only rises, None to Exit to Withdraw. If Withdraw (2) is set and Exit (1) is
// requested, the loop is not entered and Withdraw stays. A failed exchange reloads `current`, so a
// higher value set meanwhile also ends the loop.
void raise_stop(std::atomic<std::uint8_t>& reason, StopReason requested) {
  std::uint8_t current = reason.load();
  const auto wanted = static_cast<std::uint8_t>(requested);
  while (current < wanted && !reason.compare_exchange_weak(current, wanted)) {
  }
}

// State of one open session, used by the reporter thread alone, which is why its members have no
// lock. It refers to the ThreadContext, which must outlive it.
class Session {
 public:
  explicit Session(ThreadContext& context) : m_c(context) {}

  bool eligible() const { return diagnostics_eligible(m_c.state_dir); }
  StopReason stop() const { return static_cast<StopReason>(m_c.stop_reason->load()); }
  void store(const DiagnosticSignal& signal) {
    store_diagnostic_event(m_c.outbox, build_diagnostic_event(m_c.release, signal, m_c.options.wall), m_c.options.wall);
  }

  // Ends a session in an orderly way. With `keep_pending`, signals still queued are stored for a
  // later run; otherwise the outbox is purged. The marker goes last in both cases, since one left
  // behind tells the next run that this one ended uncleanly.
  void finish(bool keep_pending) {
    bool purge = !keep_pending;
    if (keep_pending && eligible()) {
      // A zero wait takes what is queued and ends at the first empty read, so the drain does not
      // wait for new signals.
      while (auto message = m_c.channel->receive_for(std::chrono::milliseconds(0))) {
        const auto* signal = std::get_if<DiagnosticSignal>(&*message);
        if (signal == nullptr) continue;
        // Asked for each signal, because an exit can turn into a withdrawal during the drain; what
        // was already stored is then purged too.
        if (stop() == StopReason::Withdraw || !eligible()) {
          purge = true;
          break;
        }
        store(*signal);
      }
    } else {
      purge = true;
    }
    if (purge || stop() == StopReason::Withdraw) purge_diagnostic_outbox(m_c.outbox);
    remove_session_marker(m_c.outbox);
  }

  // Runs the open session until a stop, lost eligibility or a closed channel.
  void run() {
    // Recorders and store_fatal_diagnostic_event check this flag, so signals are accepted only
    // from here on, after the marker has been written.
    m_c.running->store(true);
    if (m_c.on_enabled) m_c.on_enabled(true);
    // Makes the first attempt due at once, so events left by an earlier run need not wait for a
    // new signal.
    m_next_attempt = m_c.options.monotonic();
    while (stop() == StopReason::None) {
      if (!eligible()) {
        finish(false);
        return;
      }
      auto message = m_c.channel->receive_for(m_c.options.receive_wait);
      // An empty result is either a timeout or a closed channel; only the second ends the loop.
      if (!message && m_c.channel->closed_and_empty()) return;
      if (message) {
        if (const auto* signal = std::get_if<DiagnosticSignal>(&*message)) take(*signal);
      }
      // A stop may have arrived during the wait. Leaving here avoids starting a send and lets
      // finish() deal with the rest of the queue.
      if (stop() != StopReason::None) break;
      if (eligible() && m_c.options.monotonic() >= m_next_attempt) attempt();
    }
    finish(stop() == StopReason::Exit);
  }

 private:
  void take(const DiagnosticSignal& signal) {
    const StopReason reason = stop();
    if (reason == StopReason::Withdraw || !eligible()) return;
    // During an exit the repeat filter is skipped, as in the drain of finish().
    if (reason == StopReason::Exit) {
      store(signal);
      return;
    }
    const auto now = m_c.options.monotonic();
    // Entries expire by the time they were stored, and a repeat does not renew them. A fault
    // raised every second is therefore stored at 0 s and again at about 60 s, rather than
    // suppressed for as long as it lasts.
    std::erase_if(m_recent, [&](const auto& entry) { return now - entry.second >= kRecentWindow; });
    if (m_recent.size() >= kRecentLimit) return;
    const DiagnosticKey key = key_of(signal);
    for (const auto& entry : m_recent) {
      if (entry.first == key) return;
    }
    m_recent.emplace_back(key, now);
    store(signal);
  }

  // Offers at most one stored event and sets the time of the next attempt from the answer. The
  // file is removed only once the sender reports it delivered or discarded, so a failed or
  // cancelled send leaves it for later.
  void attempt() {
    prune_diagnostic_outbox(m_c.outbox, m_c.options.wall);
    const auto listed = list_diagnostic_outbox(m_c.outbox);
    if (listed.empty()) return;
    auto event = read_diagnostic_event(listed.front(), m_c.options.wall);
    // The directory work above can take time, so stop and eligibility are asked once more just
    // before anything is sent.
    if (!event || stop() != StopReason::None || !eligible() || !m_c.options.send) return;
    const CrashReportOutcome outcome = m_c.options.send(*event, *m_c.stop_reason);
    std::uint64_t delay = 0;
    switch (outcome.kind) {
      case CrashReportOutcomeKind::Delivered:
      case CrashReportOutcomeKind::Discarded:
      case CrashReportOutcomeKind::DeliveredThrottled:
        (void)::unlink(listed.front().c_str());
        m_backoff = kInitialBackoff;
        delay = outcome.kind == CrashReportOutcomeKind::DeliveredThrottled ? outcome.seconds : 0;
        break;
      case CrashReportOutcomeKind::RetryLater:
      case CrashReportOutcomeKind::RetryAfter:
        // Doubled for RetryAfter as well, although the wait named by the service is used then:
        // after a first RetryAfter, a RetryLater waits 20 seconds, not 10.
        m_backoff = std::min(m_backoff * 2, kMaxBackoff);
        delay = outcome.kind == CrashReportOutcomeKind::RetryAfter ? outcome.seconds : m_backoff;
        break;
      case CrashReportOutcomeKind::Cancelled:
        return;
    }
    // The clock is read after the send, so the delay runs from the answer and a slow send does not
    // use it up.
    m_next_attempt = m_c.options.monotonic() + std::chrono::seconds(delay);
  }

  ThreadContext& m_c;
  std::vector<std::pair<DiagnosticKey, std::chrono::steady_clock::time_point>> m_recent;
  std::chrono::steady_clock::time_point m_next_attempt{};
  std::uint64_t m_backoff = kInitialBackoff;
};

// Brings the session up in a fixed order: parent directory, outbox, old temporaries, marker, loop.
// If a step fails, the thread ends and no session opens.
void run_diagnostics_thread(ThreadContext& c) {
  Session session(c);
  if (session.stop() != StopReason::None || !session.eligible()) return;
  const std::string parent = parent_of(c.outbox);
  if (parent.empty() || !ensure_private_directory(parent) || !ensure_private_directory(c.outbox)) return;
  if (!session.eligible()) {
    purge_diagnostic_outbox(c.outbox);
    return;
  }
  {
    // stop_diagnostics raises the stop reason before it takes this lock to remove the marker. So
    // either the check below sees the stop and no marker is written, or the marker is written
    // first and then removed. Checking outside the lock could leave a marker behind after a stop.
    std::lock_guard lock(*c.marker_lock);
    if (session.stop() != StopReason::None) return;
    // Leftovers of stores and marker writes that were interrupted.
    remove_outbox_temporaries(c.outbox);
    if (!begin_diagnostics_session(c.outbox, c.release, c.options.wall)) return;
  }
  if (session.stop() != StopReason::None || !session.eligible()) {
    session.finish(session.stop() == StopReason::Exit);
    return;
  }
  session.run();
}

}  // namespace

std::string serialize_session_marker(const SessionMarker& marker) {
  json::Object object;
  object["schema"] = json::Value(static_cast<unsigned>(marker.schema));
  object["event_id"] = json::Value(marker.event_id);
  object["release"] = json::Value(marker.release);
  object["started_at"] = json::Value(static_cast<unsigned long long>(marker.started_at));
  object["platform"] = json::Value(word(marker.platform));
  object["arch"] = json::Value(word(marker.arch));
  return json::write_compact(json::Value(std::move(object)));
}

std::optional<SessionMarker> parse_session_marker(std::string_view bytes) {
  json::ParseOptions options;
  // A repeated key would leave open which value counts, so such a marker is refused.
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::nullopt;
  SessionMarker marker;
  if (const json::Array* array = parsed->if_array()) {
    if (array->size() != kMarkerKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!fill_marker_field(i, (*array)[i], marker)) return std::nullopt;
    }
    return marker;
  }
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < kMarkerKeys.size(); ++i) {
    const json::Value* value = object->find(kMarkerKeys[i]);
    if (value == nullptr || !fill_marker_field(i, *value, marker)) return std::nullopt;
  }
  return marker;
}

// Platform and architecture keep the defaults of Event; a caller that describes another run, like
// begin_diagnostics_session, overwrites them. The source fields stay absent when the signal names
// no file.
Event build_diagnostic_event(const std::string& release, const DiagnosticSignal& signal, const WallClock& wall) {
  Event event;
  event.event_id = random_event_id();
  event.occurred_at = wall_seconds(wall);
  event.release = release;
  event.component = signal.component;
  event.operation = signal.operation;
  event.code = signal.code;
  event.exit_code = signal.exit_code;
  if (signal.source_file != DiagnosticSourceFile::None) {
    event.source_file = signal.source_file;
    event.source_line = signal.source_line;
  }
  return event;
}

IoResult<void> ensure_private_directory(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused even if it points to a
  // directory.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::with_message(ENOTDIR, path + " is not a directory"));
  } else if (errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "could not examine " + path));
  } else if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, "could not create " + path));
  }
  // Also applied to a directory that already existed, so one with a wider mode is narrowed; for a
  // new one it replaces what the umask left of 0777.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno, "could not protect " + path));
  return {};
}

IoResult<void> begin_diagnostics_session(const std::string& outbox, const std::string& release, const WallClock& wall) {
  const std::string marker_path = outbox + "/" + std::string(kSessionMarkerName);
  const std::uint64_t now = wall_seconds(wall);
  // A marker still present means that the run which wrote it never removed it. A missing,
  // oversized or invalid one yields no event, and the session starts all the same.
  if (auto bytes = read_regular_file_capped(marker_path, 1024)) {
    auto previous = parse_session_marker(*bytes);
    if (previous && previous->schema == 1 && is_valid_release_name(previous->release) &&
        is_lower_hex_id(previous->event_id) && previous->started_at >= kEventEarliest && previous->started_at <= now) {
      DiagnosticSignal signal;
      signal.component = DiagnosticComponent::Native;
      signal.operation = DiagnosticOperation::Startup;
      signal.code = DiagnosticCode::PreviousUnclean;
      Event event = build_diagnostic_event(previous->release, signal, wall);
      // Taken from the marker so that the event keeps one identity: if this run dies before the
      // marker is replaced, the next run builds the event with the same id. The time of the event
      // is now, as the moment of the earlier end is not known.
      event.event_id = previous->event_id;
      event.platform = previous->platform;
      event.arch = previous->arch;
      store_diagnostic_event(outbox, event, wall);
    }
  }
  SessionMarker marker;
  marker.event_id = random_event_id();
  marker.release = release;
  marker.started_at = now;
  struct stat st {};
  if (::lstat(marker_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::with_message(EACCES, marker_path + " is not a regular file"));
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = false;
  return write_file_atomic(marker_path, serialize_session_marker(marker), options);
}

// Can be called more than once, as happens when both finish() and stop_diagnostics run: the result
// of the unlink is ignored, so an absent marker does no harm.
void remove_session_marker(const std::string& outbox) {
  if (!is_usable_outbox_dir(outbox)) return;
  (void)::unlink((outbox + "/" + std::string(kSessionMarkerName)).c_str());
}

void start_diagnostics_reporter(DiagnosticsConfig* config, ReporterOptions options) {
  if (config == nullptr) return;
  if (!diagnostics_eligible(config->state_dir)) {
    // stop_diagnostics takes reporter_lock itself, so this call has to come before the lock below.
    stop_diagnostics(config, StopReason::Withdraw);
    return;
  }
  std::lock_guard lock(config->reporter_lock);
  if (config->poisoned) return;
  if (config->reporter) {
    // A thread that has not finished keeps the slot and this start does nothing. A finished one is
    // joined first, because destroying a joinable std::thread ends the process.
    if (!config->reporter->finished->load()) return;
    if (config->reporter->thread && config->reporter->thread->joinable()) config->reporter->thread->join();
    config->reporter.reset();
  }
  ReporterHandle handle;
  auto context = std::make_shared<ThreadContext>();
  context->channel = handle.sender;
  context->running = handle.running;
  context->stop_reason = handle.stop_reason;
  context->marker_lock = handle.marker_lock;
  context->finished = handle.finished;
  context->outbox = config->outbox_dir;
  context->state_dir = config->state_dir;
  context->release = config->release;
  context->on_enabled = config->on_enabled;
  context->options = std::move(options);
  try {
    // The lambda holds its own reference to the context, which therefore lives as long as the
    // thread does.
    handle.thread = std::make_shared<std::thread>([context] {
      (void)tray::thread_names::name_this_thread(tray::thread_names::kDiagnosticsReporter);
      try {
        run_diagnostics_thread(*context);
      } catch (...) {
        // A fault of the thread ends it like any other way out.
      }
      // `finished` must be set last: once it is true, another thread may join this one and empty
      // the slot.
      context->running->store(false);
      if (context->on_enabled) context->on_enabled(false);
      context->channel->close();
      context->finished->store(true);
    });
  } catch (const std::system_error&) {
    // The slot is still empty here, so a later start can try again.
    return;
  }
  config->reporter = std::move(handle);
}

void stop_diagnostics(DiagnosticsConfig* config, StopReason reason) {
  if (config == nullptr) return;
  {
    std::lock_guard lock(config->reporter_lock);
    if (config->poisoned) return;
    if (config->reporter) {
      ReporterHandle& handle = *config->reporter;
      // The order matters: recorders are turned away first, then the reason is raised, and only
      // then is the thread woken, so that it finds the reason. If the channel is too full for the
      // StopRequest, the queued signals wake it anyway.
      handle.running->store(false);
      raise_stop(*handle.stop_reason, reason);
      (void)handle.sender->try_send(StopRequest{});
      {
        std::lock_guard marker(*handle.marker_lock);
        remove_session_marker(config->outbox_dir);
      }
      // The wait is bounded because the thread may be inside a send or slow file work. If it runs
      // out, the handle stays in the slot, and a later start or stop joins the thread once it has
      // finished.
      const auto deadline = std::chrono::steady_clock::now() + kStopWait;
      while (!handle.finished->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (handle.finished->load()) {
        if (handle.thread && handle.thread->joinable()) handle.thread->join();
        config->reporter.reset();
      }
    }
    // Purges only when no thread is left that could still write to the outbox; one still in its
    // loop purges in finish().
    if (reason == StopReason::Withdraw && !config->reporter) {
      purge_diagnostic_outbox(config->outbox_dir);
      remove_session_marker(config->outbox_dir);
    }
  }
  // Called after the lock is released, so the callback may use the reporter functions. It can hear
  // false twice, as the ending thread reports it too.
  if (config->on_enabled) config->on_enabled(false);
}

bool store_fatal_diagnostic_event(DiagnosticsConfig* config, const DiagnosticSignal& signal,
                                  std::chrono::milliseconds bound) noexcept {
  if (config == nullptr) return false;
  try {
    std::string outbox;
    std::string release;
    {
      // Does not wait, because the failing thread may itself hold this lock. The paths are copied
      // so that it is released before the write.
      std::unique_lock lock(config->reporter_lock, std::try_to_lock);
      if (!lock.owns_lock() || config->poisoned || !config->reporter) return false;
      if (!config->reporter->running || !config->reporter->running->load()) return false;
      outbox = config->outbox_dir;
      release = config->release;
    }
    if (!diagnostics_eligible(config->state_dir)) return false;
    struct Store {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
    };
    // Shared with the writer, which can outlast this call when the bound runs out; a local on this
    // stack would be gone by then.
    auto store = std::make_shared<Store>();
    auto write = [store, outbox, release, signal] {
      store_diagnostic_event(outbox, build_diagnostic_event(release, signal));
      std::lock_guard lock(store->mutex);
      store->done = true;
      store->done_changed.notify_all();
    };
    // The write runs on its own thread so that the wait is bounded; left
    // running past the bound, it ends with the process.
    try {
      std::thread(write).detach();
    } catch (const std::system_error&) {
      write();
    }
    // Locked only after the write has been handed over or has returned, since write() locks the
    // same mutex. If it was quicker than this line, `done` is already true and the wait returns at
    // once.
    std::unique_lock lock(store->mutex);
    return store->done_changed.wait_for(lock, bound, [&] { return store->done; });
  } catch (...) {
    return false;
  }
}

}  // namespace qm::diagnostics
