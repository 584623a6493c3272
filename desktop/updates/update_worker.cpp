/*
 * Runs updates on one worker thread fed by a command channel, with a second thread that asks for a
 * check when the network returns. Each turn waits for a command or for the next check time,
 * handles the command, then runs a check if one is due; the outcome sets the next check time and
 * may start an automatic apply. Results go through persist into the shared state, the state file
 * and the publisher, while callers wait on promises inside their commands. The busy mutex covers a
 * turn's work, so an uninstall can hold the worker between turns. Stopping raises the flags first,
 * then sends the stop command, then joins both threads.
 */
#include "desktop/updates/update_worker.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/redaction/redaction.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/updates/update_records.hpp"

namespace qm::tray::updates {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using MonoTime = std::chrono::steady_clock::time_point;

// The enum's numeric value is the index, so the durations must be stored in the enum's order.
seconds duration_of(const ApplicationUpdateTiming& timing, UpdateDuration which) {
  return timing.durations[static_cast<std::size_t>(which)];
}

// The scheduling fields belong to the thread inside run and have no lock. What other threads read
// or set lives in the shared part, behind its mutexes and atomics.
class Worker {
 public:
  // The paths are computed from m_inputs because the parameter has been moved from by then; this
  // relies on m_inputs being declared before them.
  Worker(std::shared_ptr<ApplicationUpdateShared> shared, ApplicationUpdateInputs inputs)
      : m_shared(std::move(shared)),
        m_inputs(std::move(inputs)),
        m_state_path(application_update_state_path(m_inputs.state_dir)),
        m_ledger_path(application_update_notice_ledger_path(m_inputs.state_dir)) {}

  // The first check is due immediately, so the first turn does not wait. The ledger must be loaded
  // before any turn, or notices already shown would appear again.
  void run() {
    m_next_check = now();
    {
      std::lock_guard lock(m_ledger_mutex);
      m_ledger = load_notice_ledger(m_ledger_path);
    }
    while (turn()) {
    }
    // Later sends now fail, and commands still queued are destroyed, which wakes their waiting
    // callers with a broken promise.
    m_shared->channel.close();
  }

 private:
  // Next check time and deferral start both come from this clock, so a replacement must not run
  // backwards.
  MonoTime now() const { return m_inputs.monotonic_now ? m_inputs.monotonic_now() : std::chrono::steady_clock::now(); }
  seconds timing(UpdateDuration which) const { return duration_of(m_inputs.timing, which); }
  bool canceled() const { return m_shared->cancel_requested->load(); }

  // One turn; false when the worker ends.
  bool turn() {
    // The flag ends the worker even when the stop command is still queued behind others.
    if (m_shared->stop_requested.load()) return false;
    const MonoTime current = now();
    // An overdue check gives a zero wait, which still picks up a command that is already queued.
    const auto remaining = m_next_check > current ? m_next_check - current : std::chrono::steady_clock::duration(0);
    std::unique_ptr<ApplicationUpdateCommand> command;
    // A deferred command was taken off the channel before those still in it, so it goes first to
    // keep the order of arrival.
    if (!m_deferred.empty()) {
      command = std::move(m_deferred.front());
      m_deferred.pop_front();
    } else {
      command = m_shared->channel.receive_for(remaining);
      // No command can also mean that the wait ran out; only a closed channel ends the loop.
      if (!command && m_shared->channel.closed()) return false;
    }
    // Taken after the wait, so an idle worker does not block a hold. A hold requested during a
    // check or an apply waits until that turn's work is done.
    std::lock_guard busy(m_shared->busy_mutex);
    if (m_shared->held) {
      // The next check is asked for when the hold ends.
      m_next_check = now() + timing(UpdateDuration::check_interval);
      return !command || handle_while_held(*command);
    }
    if (command && !handle(*command)) return false;
    // The clock is read again because handling a command can make a check due at once, and it then
    // runs in this same turn.
    if (now() >= m_next_check) due_check();
    return true;
  }

  // A command while an uninstall holds the worker; false after `Stop`.
  static bool handle_while_held(ApplicationUpdateCommand& command) {
    static const std::string kHeld = "Quillmesh uninstall is running";
    // The reply is fulfilled although nothing is checked, so the caller gets the present state and
    // does not block until the uninstall ends. A request without a reply is simply passed over.
    if (auto* check = std::get_if<CheckCommand>(&command)) {
      if (check->reply) check->reply->set_value();
    } else if (auto* preference = std::get_if<SetPreferenceCommand>(&command)) {
      answer(preference->reply, kHeld);
    } else if (auto* apply = std::get_if<ApplyCommand>(&command)) {
      answer(apply->reply, kHeld);
    } else if (auto* stop = std::get_if<StopCommand>(&command)) {
      if (stop->reply) stop->reply->set_value();
      return false;
    }
    return true;
  }

  // Handles one command; false after `Stop`.
  bool handle(ApplicationUpdateCommand& command) {
    if (auto* check = std::get_if<CheckCommand>(&command)) {
      m_next_check = now();
      // The reply is kept, not answered: due_check fulfils it once the check has finished.
      m_pending_checks.push_back(std::move(check->reply));
    } else if (std::holds_alternative<RequestCheckCommand>(command)) {
      m_next_check = now();
    } else if (auto* preference = std::get_if<SetPreferenceCommand>(&command)) {
      const UpdateCommandResult result = update_command_result(m_inputs.commands->set_update_preference(
          preference->enabled, milliseconds(timing(UpdateDuration::command_timeout)), m_shared->cancel_requested));
      // Success makes a check due so that the state shows the new preference; a failure leaves the
      // schedule as it was.
      if (result.ok) {
        m_next_check = now();
        answer(preference->reply, std::nullopt);
      } else {
        answer(preference->reply, result.text);
      }
    } else if (auto* apply = std::get_if<ApplyCommand>(&command)) {
      answer(apply->reply, explicit_apply());
    } else if (auto* stop = std::get_if<StopCommand>(&command)) {
      if (stop->reply) stop->reply->set_value();
      return false;
    }
    return true;
  }

  static void answer(const ResultReply& reply, std::optional<std::string> failure) {
    if (reply) reply->set_value(std::move(failure));
  }

  ApplicationUpdateProjection snapshot() const {
    std::lock_guard lock(m_shared->state_mutex);
    return m_shared->state;
  }

  // The lock is released before the file is written and the publisher called, so neither delays
  // readers and the publisher may take a snapshot. Publishing comes last because it can end the
  // tray, and the file should hold the state by then.
  void persist(const ApplicationUpdateProjection& projection) {
    {
      std::lock_guard lock(m_shared->state_mutex);
      m_shared->state = projection;
    }
    write_application_update_state(m_state_path, projection);
    if (m_inputs.publish) m_inputs.publish(projection);
  }

  // The ledger decides whether a notice is new, so callers may deliver the same one after each
  // check. It is shown before it is recorded: an end in between repeats the notice and does not
  // lose it.
  void deliver(UpdateNoticeKind kind, const ApplicationUpdateProjection& projection) {
    const std::string key = notice_key(kind, projection);
    std::lock_guard lock(m_ledger_mutex);
    if (std::find(m_ledger.delivered.begin(), m_ledger.delivered.end(), key) != m_ledger.delivered.end()) return;
    if (m_inputs.present_notice) m_inputs.present_notice(kind, projection);
    (void)record_notice_key(m_ledger, key);
    write_notice_ledger(m_ledger_path, m_ledger);
  }

  void record_diagnostic() {
    if (m_inputs.record_diagnostic) m_inputs.record_diagnostic();
  }

  void schedule_after_success() {
    const std::uint64_t jitter = m_inputs.timing.jitter_ms ? m_inputs.timing.jitter_ms() : 0;
    m_next_check =
        now() + check_delay(jitter, timing(UpdateDuration::check_interval), timing(UpdateDuration::check_jitter));
  }

  // Works from the last known state without a new query and, unlike the automatic path, does not
  // ask for a safe point. The returned text is the failure; none means the command succeeded, with
  // or without a handoff.
  std::optional<std::string> explicit_apply() {
    std::optional<std::string> failure;
    ApplicationUpdateProjection current = snapshot();
    if (!current.automatic_apply_supported || !current.update_available) {
      failure = "no app-owned update is available";
    } else {
      current.applying = true;
      current.health = "applying";
      persist(current);
      const UpdateCommandResult result = update_command_result(m_inputs.commands->apply_application_update(
          milliseconds(timing(UpdateDuration::apply_timeout)), m_shared->cancel_requested));
      if (!result.ok) {
        // A canceled command is still answered as a failure but leaves no diagnostic.
        if (!canceled()) record_diagnostic();
        failure = result.text;
      } else if (result.text == kHandoffStarted) {
        ApplicationUpdateProjection handed = snapshot();
        handed.health = "restarting-for-update";
        persist(handed);
      }
    }
    if (failure) deliver(UpdateNoticeKind::needs_attention, snapshot());
    // After a handoff an immediate check would publish over the restarting state. In the other
    // cases the check due now runs in this turn and replaces the "applying" state.
    if (snapshot().health == "restarting-for-update") {
      schedule_after_success();
    } else {
      m_next_check = now();
    }
    return failure;
  }

  // One check serves all the requests collected here. With check, request, preference, check in
  // the channel, the first two are absorbed, the preference is deferred, and the last check stays
  // queued so that it runs after the preference.
  void due_check() {
    while (auto command = m_shared->channel.try_receive()) {
      if (auto* check = std::get_if<CheckCommand>(&*command)) {
        m_pending_checks.push_back(std::move(check->reply));
        continue;
      }
      if (std::holds_alternative<RequestCheckCommand>(*command)) continue;
      m_deferred.push_back(std::move(command));
      break;
    }
    m_shared->cancel_requested->store(false);
    auto checked = run_update_check();
    if (checked) {
      after_success(std::move(*checked));
    } else {
      after_failure(checked.error());
    }
    // Fulfilled after the outcome has been persisted, so a woken caller's snapshot includes it. A
    // failed check fulfils them too; the failure is visible in the state.
    for (auto& reply : m_pending_checks) {
      if (reply) reply->set_value();
    }
    m_pending_checks.clear();
  }

  // Persists just the "checking" mark over the last known state; the resulting projection is
  // returned for the caller to store. An error leaves that mark for after_failure to clear.
  std::expected<ApplicationUpdateProjection, std::string> run_update_check() {
    ApplicationUpdateProjection current = snapshot();
    current.checking = true;
    persist(current);
    const UpdateCommandResult result = update_command_result(m_inputs.commands->query_update_status(
        milliseconds(timing(UpdateDuration::command_timeout)), m_shared->cancel_requested));
    if (!result.ok) return std::unexpected(result.text);
    auto parsed = parse_update_status(result.text, m_inputs.running_version, m_inputs.running_build_sha);
    if (!parsed) return std::unexpected(parsed.error());
    ApplicationUpdateProjection p = std::move(*parsed);
    if (p.update_available) {
      const std::string key = p.installation_owner + ":" + p.latest_version + ":" + p.latest_build_sha;
      // An update that will be applied automatically is not announced as available. The remembered
      // key skips the delivery when later checks find the same version and build.
      const bool automatic = p.automatic_apply_supported && p.application_updates_enabled;
      if (!automatic && key != m_last_announced) {
        m_last_announced = key;
        deliver(UpdateNoticeKind::update_available, p);
      }
      if (automatic) {
        // Set at the first sighting and kept across later checks, so the wait is measured from
        // there until a check finds no update.
        if (!m_deferral_start) m_deferral_start = now();
        p.deferred_since = deferred_since();
      }
    } else {
      m_deferral_start.reset();
    }
    if (p.default_enabled_notice) deliver(UpdateNoticeKind::automatic_on, p);
    if (p.restart_required) deliver(UpdateNoticeKind::restart, p);
    if (p.health == "apply-failed") {
      // Recorded after each check that reports the failure, while the ledger keeps the notice
      // below from repeating.
      record_diagnostic();
      deliver(UpdateNoticeKind::needs_attention, p);
    }
    return p;
  }

  // Gives the wall-clock second at which the deferral began, from the time waited on the monotonic
  // clock: at 1000000 with 3600 seconds waited it is 996400. It is 0 when the result would not be
  // positive. The deferral start must be set before the call.
  std::uint64_t deferred_since() const {
    const auto wall = m_inputs.timing.now ? m_inputs.timing.now() : std::chrono::system_clock::now();
    const auto since_epoch = std::chrono::duration_cast<seconds>(wall.time_since_epoch()).count();
    if (since_epoch < 0) return 0;
    const auto waited = std::chrono::duration_cast<seconds>(now() - *m_deferral_start).count();
    return since_epoch > waited ? static_cast<std::uint64_t>(since_epoch - waited) : 0;
  }

  // An update whose status is "apply-failed" is not applied again automatically; an explicit apply
  // remains possible.
  void after_success(ApplicationUpdateProjection p) {
    if (p.update_available && p.automatic_apply_supported && p.application_updates_enabled &&
        p.health != "apply-failed") {
      // A missing safe_point function counts as not safe, so nothing is applied automatically
      // without one.
      if (m_inputs.safe_point && m_inputs.safe_point()) {
        p.applying = true;
        p.health = "applying";
        persist(p);
        const UpdateCommandResult result = update_command_result(m_inputs.commands->apply_application_update(
            milliseconds(timing(UpdateDuration::apply_timeout)), m_shared->cancel_requested));
        if (!result.ok) {
          if (!canceled()) record_diagnostic();
          p.applying = false;
          p.health = "apply-failed";
          p.diagnostic = result.text;
          persist(p);
          deliver(UpdateNoticeKind::needs_attention, p);
        } else if (result.text == kHandoffStarted) {
          p.health = "restarting-for-update";
          persist(p);
        } else if (auto again = run_update_check()) {
          p = std::move(*again);
          persist(p);
        } else {
          // The apply has succeeded but its result cannot be read, so a restart is assumed to be
          // needed. This is not counted as a failed apply; the query's error is kept as the
          // diagnostic.
          p.applying = false;
          p.restart_required = true;
          p.version_relationship = "restart-required";
          p.update_action_kind = "restart";
          p.health = "restart-required";
          p.diagnostic = again.error();
          persist(p);
          deliver(UpdateNoticeKind::restart, p);
        }
      } else if (m_deferral_start && now() - *m_deferral_start >= seconds(86400)) {
        // Reached when the safe point has been refused and 86400 seconds, one day, have passed
        // since the first sighting.
        deliver(UpdateNoticeKind::waiting, p);
      }
    }
    // After a handoff applying is still true and that state has already been published; the test
    // keeps it from being published, and the exit requested, a second time. When no apply was
    // tried, this is where the check's result is stored.
    if (!p.applying) persist(p);
    schedule_after_success();
    m_failures = 0;
  }

  void after_failure(const std::string& message) {
    // Stops at the maximum, since wrapping to 0 would bring back the shortest retry delay.
    if (m_failures < UINT32_MAX) ++m_failures;
    // Tests for exactly three, so one unbroken run of failures records at most one diagnostic
    // here.
    if (m_failures == 3 && !canceled()) record_diagnostic();
    // Starts from the last state so that details of the last good check survive; the time of that
    // check decides between "stale" and "unknown".
    ApplicationUpdateProjection p = snapshot();
    p.update_available = false;
    p.checking = false;
    p.applying = false;
    p.freshness = p.checked_at.empty() ? "unknown" : "stale";
    p.version_relationship = "unavailable";
    p.health = "check-failed";
    // The message goes to the state file and the window, so it is redacted before it is stored.
    p.diagnostic = redact_text(message);
    persist(p);
    m_next_check =
        now() + retry_delay(m_failures, timing(UpdateDuration::retry_base), timing(UpdateDuration::retry_cap));
  }

  std::shared_ptr<ApplicationUpdateShared> m_shared;
  ApplicationUpdateInputs m_inputs;
  std::optional<std::string> m_state_path;
  std::optional<std::string> m_ledger_path;
  MonoTime m_next_check{};
  std::uint32_t m_failures = 0;
  // Empty while no automatic update has been waiting.
  std::optional<MonoTime> m_deferral_start;
  std::string m_last_announced;
  // Replies owed to callers waiting for a check; emptied at the end of each due_check.
  std::vector<EmptyReply> m_pending_checks;
  // Holds one command at most: a turn takes it out before due_check can put in another.
  std::deque<std::unique_ptr<ApplicationUpdateCommand>> m_deferred;
  std::mutex m_ledger_mutex;  // "application update notice ledger"
  ApplicationUpdateNoticeLedger m_ledger;
};

void run_network_watcher(const std::shared_ptr<ApplicationUpdateShared>& shared, const std::function<bool()>& probe,
                         milliseconds step) {
  // The first probe only sets the starting point; a network that is reachable from the beginning
  // triggers no check.
  bool reachable = probe();
  while (true) {
    if (shared->stop_requested.load()) return;
    const bool previous = reachable;
    // The pause is cut into 30 steps so that a stop is noticed within one step. With a step of 1
    // second, probes are about 30 seconds apart.
    for (int i = 0; i < 30; ++i) {
      if (shared->stop_requested.load()) return;
      std::this_thread::sleep_for(step);
    }
    reachable = probe();
    // Reacts to the change, not to the level: results false, true, true send one request. A
    // refused send means the worker is gone, so the watcher ends too.
    if (!previous && reachable) {
      if (shared->stop_requested.load() || !shared->channel.send(RequestCheckCommand{})) return;
    }
  }
}

}  // namespace

bool UpdateCommandChannel::send(ApplicationUpdateCommand command) {
  {
    std::lock_guard lock(m_mutex);
    // The refused command is destroyed on return, together with any promise it alone owns.
    if (m_closed) return false;
    m_queue.push_back(std::make_unique<ApplicationUpdateCommand>(std::move(command)));
  }
  m_ready.notify_one();
  return true;
}

std::unique_ptr<ApplicationUpdateCommand> UpdateCommandChannel::receive_for(
    std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(m_mutex);
  // The condition is tested under the lock, so a spurious wake-up goes back to waiting and a
  // command sent before the wait is not missed.
  m_ready.wait_for(lock, timeout, [this] { return !m_queue.empty() || m_closed; });
  if (m_queue.empty()) return nullptr;
  std::unique_ptr<ApplicationUpdateCommand> command = std::move(m_queue.front());
  m_queue.pop_front();
  return command;
}

std::unique_ptr<ApplicationUpdateCommand> UpdateCommandChannel::try_receive() {
  std::lock_guard lock(m_mutex);
  if (m_queue.empty()) return nullptr;
  std::unique_ptr<ApplicationUpdateCommand> command = std::move(m_queue.front());
  m_queue.pop_front();
  return command;
}

void UpdateCommandChannel::close() {
  // The queue is emptied under the lock, but its commands are destroyed when this function
  // returns, so callers woken by broken promises do not run into a held mutex.
  std::deque<std::unique_ptr<ApplicationUpdateCommand>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_queue);
  }
  m_ready.notify_all();
}

bool UpdateCommandChannel::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

// After an explicit stop this returns at once, because the stop flag is already set.
ApplicationUpdateHandle::~ApplicationUpdateHandle() { stop_application_updates(*this); }

std::shared_ptr<ApplicationUpdateHandle> start_application_updates(ApplicationUpdateInputs inputs) {
  auto shared = std::make_shared<ApplicationUpdateShared>();
  ApplicationUpdateProjection state = load_application_update_state(application_update_state_path(inputs.state_dir));
  // The file may come from another build, so the running version and the passing flags are
  // replaced; the last known details of the installation remain.
  state.running_version = inputs.running_version;
  state.running_build_sha = inputs.running_build_sha;
  state.restart_required = false;
  state.update_available = false;
  state.checking = true;
  state.applying = false;
  state.version_relationship = "unavailable";
  state.freshness = state.checked_at.empty() ? "unknown" : "stale";
  if (!state.checked_at.empty()) {
    state.health = "checking-with-last-known-state";
  } else if (state.health == "applying" || state.health == "restarting-for-update") {
    // The words of an apply that a previous run left: kept, the first publish
    // would end this tray again.
    state.health = "checking";
  }
  // No lock is needed here, as neither thread has started.
  shared->state = std::move(state);

  if (inputs.probe_app_host) {
    try {
      // The thread owns copies of what it uses, so it does not depend on the handle. The probe is
      // copied before the inputs are moved into the worker below.
      shared->network_watcher.emplace([shared, probe = inputs.probe_app_host, step = inputs.watcher_step] {
        (void)thread_names::name_this_thread(thread_names::kUpdateNetwork);
        run_network_watcher(shared, probe, step);
      });
    } catch (const std::system_error&) {
      // Without the watcher, reachability changes trigger nothing.
    }
  }
  try {
    auto worker = std::make_shared<Worker>(shared, std::move(inputs));
    shared->worker.emplace([worker] {
      (void)thread_names::name_this_thread(thread_names::kApplicationUpdates);
      worker->run();
    });
  } catch (const std::system_error&) {
    // Without the worker every send fails and snapshots keep the last-known state.
    shared->channel.close();
  }
  return std::make_shared<ApplicationUpdateHandle>(std::move(shared));
}

void stop_application_updates(ApplicationUpdateHandle& handle) {
  ApplicationUpdateShared& shared = handle.shared();
  // The exchange lets one caller carry out the stop; a later one returns without waiting for the
  // threads.
  if (shared.stop_requested.exchange(true)) return;
  // Set before the stop command is sent, so that an operation in progress can be cut short and
  // does not first run to its time limit.
  shared.cancel_requested->store(true);
  auto reply = std::make_shared<std::promise<void>>();
  auto done = reply->get_future();
  // Goes straight to the channel, because send_application_update_command refuses once the stop
  // flag is set. The command also wakes a worker waiting for its next check.
  if (shared.channel.send(StopCommand{std::move(reply)})) {
    try {
      done.get();
    } catch (const std::future_error&) {
      // The worker ended without answering.
    }
  }
  for (auto [mutex, slot] : {std::pair{&shared.join_mutex, &shared.worker},
                             std::pair{&shared.network_join_mutex, &shared.network_watcher}}) {
    std::lock_guard lock(*mutex);
    if (*slot && (*slot)->joinable()) {
      if ((*slot)->get_id() == std::this_thread::get_id()) {
        (*slot)->detach();
      } else {
        (*slot)->join();
      }
    }
    slot->reset();
  }
}

// Returns once the turn in progress has finished its work. Calling it from one of the worker's
// callbacks would block, since that thread already owns the mutex.
void hold_application_updates(ApplicationUpdateHandle& handle) {
  std::lock_guard lock(handle.shared().busy_mutex);
  handle.shared().held = true;
}

void release_application_updates(ApplicationUpdateHandle& handle) {
  {
    // The lock ends before the request is sent. The request is needed because held turns keep
    // moving the next check a full interval away.
    std::lock_guard lock(handle.shared().busy_mutex);
    handle.shared().held = false;
  }
  (void)send_application_update_command(handle, RequestCheckCommand{});
}

ApplicationUpdateProjection snapshot_application_update_state(const ApplicationUpdateHandle& handle) {
  std::lock_guard lock(handle.shared().state_mutex);
  return handle.shared().state;
}

bool send_application_update_command(const ApplicationUpdateHandle& handle, ApplicationUpdateCommand command) {
  if (handle.shared().stop_requested.load()) return false;
  return handle.shared().channel.send(std::move(command));
}

bool application_updates_stopping(const ApplicationUpdateHandle& handle) {
  return handle.shared().stop_requested.load();
}

// Doubles with each failure up to the cap: with a base of 60 and a cap of 3600 seconds, failure 1
// gives 60, failure 3 gives 240, and failure 7 gives 3840, cut to 3600. The exponent stops at 12,
// a factor of 4096, which keeps the shift in range.
milliseconds retry_delay(std::uint32_t failures, seconds base, seconds cap) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 12);
  const auto delay = milliseconds(base) * (std::int64_t{1} << exponent);
  return std::min<milliseconds>(delay, milliseconds(cap));
}

// The remainder spreads checks over the interval up to interval plus jitter, both ends included:
// with a jitter of 2 seconds the divisor is 2001, so a value of 5000 adds 998 milliseconds.
milliseconds check_delay(std::uint64_t jitter_value, seconds interval, seconds jitter) {
  const auto jitter_ms = static_cast<std::uint64_t>(milliseconds(jitter).count());
  const std::uint64_t extra = jitter_ms < 1 ? 0 : jitter_value % (jitter_ms + 1);
  return milliseconds(interval) + milliseconds(static_cast<std::int64_t>(extra));
}

// Reachable means that a TCP connection to port 443 succeeds on one of the first four addresses;
// no data is sent. Failing name lookup counts as unreachable.
bool probe_app_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || found == nullptr) return false;
  bool reachable = false;
  int tried = 0;
  for (addrinfo* address = found; address != nullptr && tried < 4 && !reachable; address = address->ai_next, ++tried) {
    // Non-blocking, so that the poll below bounds the wait to 2 seconds per address.
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      reachable = true;
    } else if (errno == EINPROGRESS) {
      pollfd watched{fd, POLLOUT, 0};
      if (::poll(&watched, 1, 2000) == 1 && (watched.revents & (POLLERR | POLLHUP)) == 0) {
        int error = 0;
        socklen_t size = sizeof(error);
        // A socket also becomes writable when connecting has failed, so the pending error must be
        // read and be 0.
        reachable = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reachable;
}

}  // namespace qm::tray::updates
