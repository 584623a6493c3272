// The supervisor's worker loop, command channel and lifecycle.
#include "desktop/supervisor/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "desktop/common/fatal_error.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/job_runner.hpp"

namespace qm::tray::supervisor {

// Runs queued commands and timed work on one thread. `Loop::run` waits on the channel until the
// earliest due time; a command goes to `handle`, a timeout to `timed_work`, and both move the same
// schedules. Other threads see the result through atomics and mutex-guarded cells in
// `SupervisorCore`, through reply promises and through job callbacks. A claim opens the way for
// reads and jobs, a release closes it again. Stopping needs its order: stop flag, cancel flag,
// children, `CmdStop`, reply, join.
void CommandChannel::send(SupervisorCommand command) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(command));
  }
  m_ready.notify_one();
}

CommandChannel::Received CommandChannel::receive_until(Clock::time_point deadline,
                                                       std::optional<SupervisorCommand>& out) {
  std::unique_lock lock(m_mutex);
  // The predicate ends the wait early for a command or for the last sender leaving. A deadline
  // already past still lets a queued command through, because the queue is looked at before the
  // result is chosen.
  m_ready.wait_until(lock, deadline, [&] { return !m_queue.empty() || m_senders == 0; });
  // The queue comes before the closed check, so commands sent before the last sender went away are
  // still delivered.
  if (!m_queue.empty()) {
    out.emplace(std::move(m_queue.front()));
    m_queue.pop_front();
    return Received::command;
  }
  return m_senders == 0 ? Received::closed : Received::timeout;
}

void CommandChannel::add_sender() {
  std::lock_guard lock(m_mutex);
  ++m_senders;
}

void CommandChannel::drop_sender() {
  {
    std::lock_guard lock(m_mutex);
    --m_senders;
  }
  // Wakes the receiver so that it sees a count of zero now and not only at its deadline.
  m_ready.notify_all();
}

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel) : m_channel(std::move(channel)) {
  m_channel->add_sender();
}
// A copy must be counted, since its destructor counts down too; without this the channel would
// report closed while a sender is still alive.
CommandSender::CommandSender(const CommandSender& other) : m_channel(other.m_channel) { m_channel->add_sender(); }
CommandSender::~CommandSender() { m_channel->drop_sender(); }

// The core holds a sender of its own, so the channel does not report closed while `commands` is
// set.
SupervisorCore::SupervisorCore() { commands.emplace(channel); }

SupervisorCore::~SupervisorCore() {
  // Destroying a joinable `std::thread` terminates the process, and a worker that drops the last
  // reference cannot join itself, so the thread is detached.
  if (worker_thread && worker_thread->joinable()) worker_thread->detach();
}

Timing timing_from(const SupervisorTiming& shell_timing) {
  Timing t;
  // An empty function keeps the default source, which gives zero jitter.
  if (shell_timing.jitter_ms) t.jitter_ms = shell_timing.jitter_ms;
  const auto& d = shell_timing.durations;
  // The durations are matched by position alone, so this order must agree with the one the shell
  // fills in.
  t.poll_interval = d[0];
  t.platform_probe_interval = d[1];
  t.read_timeout = d[2];
  t.job_timeout = d[3];
  t.backoff_base = d[4];
  t.backoff_max = d[5];
  t.jitter_max = d[6];
  return t;
}

std::chrono::milliseconds next_poll_interval(const Timing& timing, bool stream_connected, bool succeeded,
                                             std::uint32_t failures) {
  using ms = std::chrono::milliseconds;
  if (succeeded) {
    // With the default poll interval of 30,000 ms a connected stream stretches the wait to 300,000
    // ms; a longer configured interval is kept.
    if (stream_connected) return std::max(timing.poll_interval, ms(300'000));
    return timing.poll_interval;
  }
  // Zero and one failure both give k = 0, the plain base. The cap of 16 keeps the factor at 65,536
  // or less, so the shift below cannot overflow.
  const std::uint32_t k = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 16);
  constexpr auto kMax = std::numeric_limits<ms::rep>::max();
  const ms::rep base = timing.backoff_base.count();
  const ms::rep factor = ms::rep{1} << k;
  // Saturates instead of overflowing. With the default base of 5,000 ms, 3 failures give 5,000 * 4
  // = 20,000 ms; 7 failures give 5,000 * 64 = 320,000 ms, which the next line cuts to 300,000.
  const ms::rep product = base > kMax / factor ? kMax : base * factor;
  const ms::rep step = std::min(product, timing.backoff_max.count());
  const auto jitter_raw = timing.jitter_ms ? timing.jitter_ms() : 0;
  // The source is unsigned, so its value is limited before the cast; otherwise a huge one could
  // turn negative. With the default maximum, 10,000 becomes 3,000.
  const ms::rep jitter =
      std::min<ms::rep>(jitter_raw > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<ms::rep>(jitter_raw),
                        timing.jitter_max.count());
  const ms::rep sum = step > kMax - jitter ? kMax : step + jitter;
  // The maximum holds for the sum as well: once the step has reached it, jitter adds nothing.
  return ms(std::min(sum, timing.backoff_max.count()));
}

std::pair<Clock::time_point, std::uint32_t> WorkerHooks::refresh_status(bool /*attended*/, std::uint32_t /*failures*/) {
  return {Clock::now() + timing->poll_interval, 0};
}

void WorkerHooks::rooms_tick(RoomsSchedule& schedule) {
  const auto now = Clock::now();
  // The loop calls this on each timed pass, also when another schedule was the one due, so an
  // early call must leave the schedule alone.
  if (schedule.due > now) return;
  schedule.failures = 0;
  schedule.due = now + next_poll_interval(*timing, core->event_stream_connected.load(), true, 0);
}

void WorkerHooks::poll_attention(AttentionSchedule& schedule, bool /*attended*/) {
  const auto now = Clock::now();
  // Computed once, so two sources that are due together stay due together.
  const auto next = now + next_poll_interval(*timing, core->event_stream_connected.load(), true, 0);
  if (schedule.inbox_due <= now) {
    schedule.inbox_failures = 0;
    schedule.inbox_due = next;
  }
  if (schedule.room_status_due <= now) {
    schedule.room_status_failures = 0;
    schedule.room_status_due = next;
  }
}

CliJobOutput run_job_of_kind(const CliJob& job, std::chrono::milliseconds timeout, const CancelFlag& cancel,
                             const SwitchCounter& in_flight) {
  if (job.kind == CliJobKind::EnvUse) return run_environment_switch_job(job, timeout, cancel, in_flight);
  return run_cli_job(job, timeout, cancel);
}

namespace {

template <class T>
void answer(const Reply<T>& reply) {
  // A null reply means that nobody asked for an answer. A promise takes one value only, so each
  // path through `handle` may answer a command once.
  if (reply) reply->set_value();
}
template <class T, class V>
void answer(const Reply<T>& reply, V value) {
  if (reply) reply->set_value(std::move(value));
}

// The loop's own state: the schedules and the last claim id.
struct Loop {
  SupervisorCore& core;
  WorkerSetup& setup;
  WorkerHooks& hooks;
  // All schedules start at the present time, so the first pass without a queued command does all
  // the timed work at once.
  Clock::time_point refresh_due = Clock::now();
  std::uint32_t refresh_failures = 0;
  AttentionSchedule attention{Clock::now(), Clock::now(), 0, 0};
  RoomsSchedule rooms{Clock::now(), 0};
  // Rises with each granted claim, so the first id is 1 and 0 can stand for no claim in the core.
  std::uint64_t last_claim_id = 0;

  bool stopping() const { return core.stop_requested.load(); }

  void refresh(bool attended) {
    // Must be read before the call, which overwrites the count; only the change from failing to
    // zero counts as a recovery.
    const bool was_failing = refresh_failures > 0;
    std::tie(refresh_due, refresh_failures) = hooks.refresh_status(attended, refresh_failures);
    if (was_failing && refresh_failures == 0) service_answers_again();
  }

  // The status check answers again after failing: the inbox, the room status
  // and the rooms are read at once instead of at their next turn, which after
  // a good read with the event stream connected, or after failed reads, can
  // be minutes away, so that what was given during the outage shows now.
  void service_answers_again() {
    const auto now = Clock::now();
    attention.inbox_due = now;
    attention.inbox_failures = 0;
    attention.room_status_due = now;
    attention.room_status_failures = 0;
    rooms.due = now;
    rooms.failures = 0;
  }

  // Leaves the failure counts as they are, so a source that fails again goes on with its back-off
  // instead of starting over.
  void all_due_now() {
    const auto now = Clock::now();
    attention.inbox_due = now;
    attention.room_status_due = now;
    rooms.due = now;
  }

  void all_attention_due_now() {
    const auto now = Clock::now();
    attention.inbox_due = now;
    attention.room_status_due = now;
  }

  // A source that is backing off keeps its due time, so frequent stream activity or a new claim
  // does not cut its wait short.
  void idle_due_now() {
    const auto now = Clock::now();
    if (attention.inbox_failures == 0) attention.inbox_due = now;
    if (attention.room_status_failures == 0) attention.room_status_due = now;
    if (rooms.failures == 0) rooms.due = now;
  }

  // Takes and clears the request in one locked step, so one request leads to one refresh. Empty
  // means nothing is asked for, true an attended refresh, false an unattended one.
  std::optional<bool> take_pending() {
    std::lock_guard lock(core.pending_mutex);
    std::optional<bool> pending = core.pending_refresh;
    core.pending_refresh.reset();
    return pending;
  }

  void timed_work() {
    if (stopping()) return;
    const std::optional<bool> pending = take_pending();
    // False and empty both fail this test and fall through to the due time.
    if (pending == true) {
      refresh(true);
      all_due_now();
    } else if (refresh_due <= Clock::now()) {
      refresh(false);
    }
    // Comes after the refresh on purpose: if that found the service answering again, rooms and
    // attention have just been made due and are read in this same pass.
    hooks.rooms_tick(rooms);
    hooks.poll_attention(attention, false);
  }

  void note_failure(const CliJobOutput& output, DiagOperation operation) {
    const auto* exited = std::get_if<JobExited>(&output);
    // A child without an exit code, or with zero or a negative one, is not recorded here.
    if (exited && exited->exit_code && *exited->exit_code > 0 && hooks.classify_cli_failure(*exited) == 9) {
      record_diagnostic(DiagComponent::cli, operation, DiagCode::child_exit_failed);
    }
  }

  // Returns false when the loop ends.
  bool handle(SupervisorCommand& command) {
    const bool stop = stopping();
    if (auto* c = std::get_if<CmdStop>(&command)) {
      answer(c->reply);
      return false;
    }
    if (std::holds_alternative<CmdRefreshNow>(command)) {
      if (stop) return true;
      // A timed pass may have taken the request before this command arrived; then there is nothing
      // left to do.
      if (auto pending = take_pending()) {
        refresh(*pending);
        all_due_now();
      }
      return true;
    }
    if (std::holds_alternative<CmdStartOnboardingWake>(command)) {
      if (!stop) hooks.run_onboarding_wake(true);
      return true;
    }
    if (std::holds_alternative<CmdEventStreamActivity>(command)) {
      if (!stop) idle_due_now();
      return true;
    }
    if (auto* c = std::get_if<CmdCheckSkills>(&command)) {
      if (!stop) {
        if (c->attended) {
          // Raised before the hook is called, so the hook already sees the check as running.
          core.skills_check_running = true;
          hooks.publish_skills_check_result(true);
        }
        refresh(c->attended);
        core.skills_check_running = false;
        all_due_now();
      }
      answer(c->reply);
      return true;
    }
    if (auto* c = std::get_if<CmdCheckAttention>(&command)) {
      if (!stop) {
        const auto now = Clock::now();
        // Made due first, because the default poll hook skips a source whose time has not come.
        attention.inbox_due = now;
        attention.room_status_due = now;
        hooks.poll_attention(attention, c->attended);
      }
      answer(c->reply);
      return true;
    }
    if (auto* c = std::get_if<CmdSetAttentionNotifications>(&command)) {
      const bool taken = hooks.set_attention_notifications(c->enabled);
      all_attention_due_now();
      answer(c->reply, taken);
      return true;
    }
    if (auto* c = std::get_if<CmdSetNotificationPreferences>(&command)) {
      const bool taken = hooks.set_notification_preferences(c->preferences);
      all_attention_due_now();
      answer(c->reply, taken);
      return true;
    }
    if (auto* c = std::get_if<CmdClearNotificationHistory>(&command)) {
      answer(c->reply, hooks.clear_notification_history());
      return true;
    }
    if (auto* c = std::get_if<CmdDeliverNotification>(&command)) {
      // A null request is answered with 0 and does not reach the hook.
      answer(c->reply, c->request ? hooks.deliver_notification(*c->request) : std::uint8_t{0});
      return true;
    }
    if (auto* c = std::get_if<CmdSendTestNotification>(&command)) {
      answer(c->reply, hooks.send_test_notification());
      return true;
    }
    if (auto* c = std::get_if<CmdReportRuntimes>(&command)) {
      hooks.report_runtimes(c->skills);
      return true;
    }
    if (auto* c = std::get_if<CmdRendererRead>(&command)) {
      // The starting value is also the answer for a refused read: while stopping, or with no claim
      // held, the callback still runs and receives `JobCanceled`.
      CliJobOutput output = JobCanceled{};
      if (!stop && core.renderer_claimed.load()) {
        const auto deadline = read_deadline(c->kind, setup.timing.read_timeout, setup.timing.job_timeout);
        output = setup.read(c->kind, c->attended, deadline, core.cancel_requested);
        note_failure(output, DiagOperation::read);
      }
      // Runs on the worker thread, so commands and timed work wait until the callback returns.
      if (c->done) c->done(std::move(output));
      return true;
    }
    if (auto* c = std::get_if<CmdRunJob>(&command)) {
      CliJobOutput output = JobCanceled{};
      if (!stop && core.renderer_claimed.load()) {
        if (job_stops_diagnostics(c->job.kind)) hooks.stop_diagnostics(2);
        const auto deadline = job_deadline(c->job.kind, setup.timing.read_timeout, setup.timing.job_timeout);
        output = setup.job(c->job, deadline, core.cancel_requested, core.env_switches_in_flight);
        note_failure(output, DiagOperation::write);
      }
      if (c->done) c->done(std::move(output));
      return true;
    }
    if (auto* c = std::get_if<CmdClaimTray>(&command)) {
      if (stop) {
        answer(c->reply, ClaimReply{false, last_claim_id});
      } else if (c->generation != core.claim_generation.load()) {
        core.paused = false;
        core.cancel_requested->store(false);
        answer(c->reply, ClaimReply{false, last_claim_id});
      } else {
        ++last_claim_id;
        // Stored before the claimed flag, so a thread that sees the flag set also finds the id.
        core.claim_id = last_claim_id;
        core.renderer_claimed = true;
        core.cancel_requested->store(false);
        core.paused = false;
        idle_due_now();
        answer(c->reply, ClaimReply{true, last_claim_id});
      }
      return true;
    }
    if (auto* c = std::get_if<CmdReleaseTray>(&command)) {
      // A release without an id is accepted whoever holds the claim; one with an id must name the
      // current claim, so a late release cannot end a newer one.
      const bool accepted =
          !stop && (!c->claim_id || (core.renderer_claimed.load() && *c->claim_id == core.claim_id.load()));
      if (accepted) {
        // Makes claims that were prepared before this release, and may still be queued, fail their
        // generation check.
        core.claim_generation.fetch_add(1);
        core.claim_id = 0;
        core.renderer_claimed = false;
        core.paused = false;
        core.cancel_requested->store(false);
        {
          std::lock_guard lock(core.pending_mutex);
          // False marks an unattended refresh that the due time set below brings on by itself; a
          // kick before then turns it into an attended one without sending a command.
          core.pending_refresh = false;
        }
        hooks.publish_skills_check_result(false);
        refresh_due = Clock::now();
        all_due_now();
      } else if (!stop) {
        // The requester set the cancel flag before it sent the release; a
        // refused release must not leave later jobs canceled.
        core.cancel_requested->store(false);
      }
      answer(c->reply, accepted);
      return true;
    }
    return true;
  }

  void run() {
    for (;;) {
      hooks.tick_wake_activation();
      Clock::time_point deadline = Clock::now();
      if (!stopping()) {
        // The wait ends at the earliest of the four times. Queued commands still go first, as
        // timed work runs only when the channel reports a timeout.
        deadline = std::min({attention.inbox_due, attention.room_status_due, rooms.due, refresh_due});
      }
      std::optional<SupervisorCommand> command;
      const auto received = core.channel->receive_until(deadline, command);
      if (received == CommandChannel::Received::closed) return;
      if (received == CommandChannel::Received::timeout) {
        timed_work();
        continue;
      }
      if (!handle(*command)) return;
    }
  }
};

void mark_stopped(SupervisorCore& core) {
  {
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(core.stopped_mutex);
    core.stopped = true;
  }
  core.stopped_changed.notify_all();
}

}  // namespace

void run_supervisor_worker(SupervisorCore& core, WorkerSetup& setup) {
  // The default hooks dereference both pointers, so they are set before the loop starts; `setup`
  // and `core` must outlive it.
  setup.hooks->timing = &setup.timing;
  setup.hooks->core = &core;
  Loop loop{core, setup, *setup.hooks};
  loop.run();
  mark_stopped(core);
}

std::shared_ptr<SupervisorCore> build_supervisor_core(WorkerSetup setup) {
  auto core = std::make_shared<SupervisorCore>();
  // The worker owns its setup; the core only through a weak link, so that a
  // dropped supervisor is not kept alive by its own thread.
  auto owned = std::make_shared<WorkerSetup>(std::move(setup));
  std::weak_ptr<SupervisorCore> weak = core;
  core->worker_starter = [weak, owned]() -> std::thread {
    auto strong = weak.lock();
    // An empty thread is not joinable, so the caller can tell that nothing was started.
    if (!strong) return {};
    try {
      // The running thread holds the core strongly, so the core outlives the loop even when its
      // other owners are gone.
      return std::thread([strong, owned] {
        (void)thread_names::name_this_thread(thread_names::kSupervisorWorker);
        run_supervisor_worker(*strong, *owned);
        // The loop ended without a stop request, which is recorded as a failed worker.
        if (!strong->stop_requested.load()) {
          record_diagnostic(DiagComponent::native, DiagOperation::read, DiagCode::worker_failed);
        }
      });
    } catch (const std::system_error&) {
      fatal_internal_error("skills supervisor thread should start");
    }
  };
  return core;
}

void stop_supervisor(SupervisorCore& core) {
  // The exchange lets exactly one caller go on; the others wait for the stopped flag.
  if (core.stop_requested.exchange(true)) {
    std::unique_lock lock(core.stopped_mutex);
    core.stopped_changed.wait(lock, [&] { return core.stopped; });
    return;
  }
  {
    std::unique_lock lock(core.start_mutex);
    if (core.worker_starter) {
      // Never started: nothing runs, so the supervisor is stopped at once.
      core.worker_starter.reset();
      lock.unlock();
      mark_stopped(core);
      return;
    }
  }
  // Set before Stop is sent: a job in flight keeps the worker away from the channel, and canceling
  // it lets the worker get to the command.
  core.cancel_requested->store(true);
  for (auto& stop_child : core.stop_children) stop_child();
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  core.channel->send(CmdStop{reply});
  // Leaves the command as the only holder of the promise. If it is destroyed unanswered, `get`
  // below throws instead of waiting forever.
  reply.reset();
  {
    std::lock_guard lock(core.join_mutex);
    // The worker cannot wait for its own answer or join itself; it returns and takes Stop from the
    // queue later.
    if (core.worker_thread && core.worker_thread->get_id() == std::this_thread::get_id()) return;
  }
  bool replied = true;
  try {
    answered.get();
  } catch (const std::future_error&) {
    replied = false;
  }
  if (!replied) {
    record_diagnostic(DiagComponent::native, DiagOperation::read, DiagCode::worker_failed);
    mark_stopped(core);
    return;
  }
  std::lock_guard lock(core.join_mutex);
  if (core.worker_thread && core.worker_thread->joinable()) core.worker_thread->join();
  core.worker_thread.reset();
  // A worker that answered Stop marks itself stopped; make sure waiters wake
  // even when no worker thread was recorded here.
  mark_stopped(core);
}

void kick_pending_refresh(SupervisorCore& core) {
  if (core.renderer_claimed.load() || core.paused.load() || core.stop_requested.load()) return;
  std::lock_guard lock(core.pending_mutex);
  if (!core.pending_refresh) {
    core.pending_refresh = true;
    // Sent only when no request was pending, so repeated kicks before the worker gets to it lead
    // to a single command.
    core.commands->send(CmdRefreshNow{});
  } else if (*core.pending_refresh == false) {
    core.pending_refresh = true;
  }
}

}  // namespace qm::tray::supervisor
