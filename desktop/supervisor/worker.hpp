// The tray's job supervisor: one worker thread that takes commands from an
// unbounded channel, runs the window's reads and jobs while a renderer holds
// the lease, and does the timed work (status refresh, rooms tick, attention
// poll) at the earliest due time. Other threads reach it only through the
// channel and the shared flags of `SupervisorCore`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/base/json.hpp"
#include "desktop/attention/state.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/supervisor/catalogue.hpp"
#include "desktop/supervisor/job_runner.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/runners.hpp"
#include "desktop/supervisor/skills_view.hpp"

namespace qm::tray::supervisor {

// A one-message reply; a reply nobody waits for any more is dropped.
template <class T>
using Reply = std::shared_ptr<std::promise<T>>;
using JobCallback = std::function<void(CliJobOutput)>;

struct ClaimReply {
  bool claimed = false;
  std::uint64_t claim_id = 0;
};

struct CmdRefreshNow {};
struct CmdStartOnboardingWake {};
struct CmdEventStreamActivity {};
struct CmdCheckSkills {
  bool attended = false;
  Reply<void> reply;
};
struct CmdCheckAttention {
  bool attended = false;
  Reply<void> reply;
};
struct CmdReportRuntimes {
  SkillsDocument skills;
};
struct CmdRendererRead {
  RendererReadKind kind = RendererReadKind::Version;
  bool attended = false;
  JobCallback done;
};
struct CmdRunJob {
  CliJob job;
  JobCallback done;
};
struct CmdClaimTray {
  std::uint64_t generation = 0;
  Reply<ClaimReply> reply;
};
struct CmdReleaseTray {
  std::optional<std::uint64_t> claim_id;
  Reply<bool> reply;
};
struct CmdStop {
  Reply<void> reply;
};
struct CmdSetAttentionNotifications {
  bool enabled = true;
  Reply<bool> reply;
};
struct CmdSetNotificationPreferences {
  attention::NotificationPreferences preferences;
  Reply<bool> reply;
};
struct CmdClearNotificationHistory {
  Reply<bool> reply;
};
struct DesktopNotificationRequest;
struct CmdDeliverNotification {
  std::shared_ptr<const DesktopNotificationRequest> request;
  // The delivery state it ended in.
  Reply<std::uint8_t> reply;
};
struct CmdSendTestNotification {
  Reply<std::uint8_t> reply;
};
using SupervisorCommand =
    std::variant<CmdRefreshNow, CmdStartOnboardingWake, CmdEventStreamActivity, CmdCheckSkills, CmdCheckAttention,
                 CmdReportRuntimes, CmdRendererRead, CmdRunJob, CmdClaimTray, CmdReleaseTray, CmdStop,
                 CmdSetAttentionNotifications, CmdSetNotificationPreferences, CmdClearNotificationHistory,
                 CmdDeliverNotification, CmdSendTestNotification>;

// An unbounded multi-producer channel with a receive that has a deadline.
// The receiver learns when every `CommandSender` is gone.
class CommandChannel {
 public:
  enum class Received { command, timeout, closed };
  void send(SupervisorCommand command);
  Received receive_until(Clock::time_point deadline, std::optional<SupervisorCommand>& out);
  void add_sender();
  void drop_sender();

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<SupervisorCommand> m_queue;
  int m_senders = 0;
};

// A sending end; copies count as senders too.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandChannel> channel);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();
  void send(SupervisorCommand command) const { m_channel->send(std::move(command)); }

 private:
  std::shared_ptr<CommandChannel> m_channel;
};

// The timing record: a jitter source and seven durations (poll interval,
// platform probe interval, read timeout, job timeout, back-off base, back-off
// maximum, jitter maximum).
struct Timing {
  std::function<std::uint64_t()> jitter_ms = [] { return std::uint64_t{0}; };
  std::chrono::milliseconds poll_interval{30'000};
  std::chrono::milliseconds platform_probe_interval{900'000};
  std::chrono::milliseconds read_timeout{15'000};
  std::chrono::milliseconds job_timeout{300'000};
  std::chrono::milliseconds backoff_base{5'000};
  std::chrono::milliseconds backoff_max{300'000};
  std::chrono::milliseconds jitter_max{3'000};
};
[[nodiscard]] Timing timing_from(const SupervisorTiming& shell_timing);

// The shared cells of the supervisor.
struct SupervisorCore {
  SupervisorCore();
  SupervisorCore(const SupervisorCore&) = delete;
  SupervisorCore& operator=(const SupervisorCore&) = delete;
  // A worker never joined (it stopped itself) is let go.
  ~SupervisorCore();
  std::shared_ptr<CommandChannel> channel = std::make_shared<CommandChannel>();
  std::optional<CommandSender> commands;
  std::atomic<bool> renderer_claimed{false};
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> claim_generation{0};
  std::atomic<std::uint64_t> claim_id{0};
  std::atomic<bool> stop_requested{false};
  CancelFlag cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> event_stream_connected{false};
  std::atomic<bool> skills_check_running{false};
  SwitchCounter env_switches_in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A requested status refresh and whether it is attended.
  std::mutex pending_mutex;
  std::optional<bool> pending_refresh = false;
  std::mutex stopped_mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::mutex start_mutex;
  std::optional<std::function<std::thread()>> worker_starter;
  std::mutex join_mutex;
  std::optional<std::thread> worker_thread;
  // Stops the long-lived children (serve child, event stream) before Stop is sent.
  std::vector<std::function<void()>> stop_children;
};

// The schedules of the timed work.
struct AttentionSchedule {
  Clock::time_point inbox_due;
  Clock::time_point room_status_due;
  std::uint32_t inbox_failures = 0;
  std::uint32_t room_status_failures = 0;
};
struct RoomsSchedule {
  Clock::time_point due;
  std::uint32_t failures = 0;
};

// The spacing of the next pass: the poll interval after a success (at least
// 300 s while the event stream is connected), else the capped back-off plus jitter.
[[nodiscard]] std::chrono::milliseconds next_poll_interval(const Timing& timing, bool stream_connected, bool succeeded,
                                                           std::uint32_t failures);

// What the worker calls in the subsystems that land later; the defaults
// only keep the schedules moving.
class WorkerHooks {
 public:
  virtual ~WorkerHooks() = default;
  virtual void tick_wake_activation() {}
  // One status refresh; returns the next due time and failure count.
  virtual std::pair<Clock::time_point, std::uint32_t> refresh_status(bool attended, std::uint32_t failures);
  virtual void rooms_tick(RoomsSchedule& schedule);
  virtual void poll_attention(AttentionSchedule& schedule, bool attended);
  virtual void publish_skills_check_result(bool /*attended*/) {}
  // `setup_complete` for the window's request after the first-run wizard.
  virtual void run_onboarding_wake(bool /*setup_complete*/) {}
  virtual void report_runtimes(const SkillsDocument& /*skills*/) {}
  virtual void stop_diagnostics(int /*reason*/) {}
  // 9 is the class "other" of a failed command.
  [[nodiscard]] virtual int classify_cli_failure(const JobExited& /*exited*/) { return 9; }
  // The notification commands; each answers the delivery state or whether
  // the setting was taken. Without an attention engine nothing is shown.
  [[nodiscard]] virtual std::uint8_t deliver_notification(const DesktopNotificationRequest& /*request*/) { return 0; }
  [[nodiscard]] virtual std::uint8_t send_test_notification() { return 0; }
  [[nodiscard]] virtual bool set_attention_notifications(bool enabled) { return enabled; }
  [[nodiscard]] virtual bool set_notification_preferences(const attention::NotificationPreferences& /*prefs*/) {
    return true;
  }
  [[nodiscard]] virtual bool clear_notification_history() { return true; }

  const Timing* timing = nullptr;
  SupervisorCore* core = nullptr;
};

using ReadRunner =
    std::function<CliJobOutput(RendererReadKind, bool attended, std::chrono::milliseconds, const CancelFlag&)>;
using JobRunner =
    std::function<CliJobOutput(const CliJob&, std::chrono::milliseconds, const CancelFlag&, const SwitchCounter&)>;

// The runner of the window's jobs: the environment switch through its own
// runner, every other kind through the job runner.
[[nodiscard]] CliJobOutput run_job_of_kind(const CliJob& job, std::chrono::milliseconds timeout,
                                           const CancelFlag& cancel, const SwitchCounter& in_flight);

struct WorkerSetup {
  Timing timing;
  std::shared_ptr<WorkerHooks> hooks = std::make_shared<WorkerHooks>();
  ReadRunner read = run_cli_read;
  JobRunner job = run_job_of_kind;
};

// Builds the core with its one-shot starter, which starts the worker thread
// "quillmesh-skills-supervisor".
[[nodiscard]] std::shared_ptr<SupervisorCore> build_supervisor_core(WorkerSetup setup);

// The worker loop; returns after Stop or when every sender is gone, having
// marked the core stopped.
void run_supervisor_worker(SupervisorCore& core, WorkerSetup& setup);

// Stops the supervisor once: elects one stopper, cancels the job in flight,
// stops the children, sends Stop and joins the worker. Later and concurrent
// callers wait until it has stopped; a call on the worker thread does not wait.
void stop_supervisor(SupervisorCore& core);

// Asks for an attended status refresh unless a renderer holds the lease.
void kick_pending_refresh(SupervisorCore& core);

// The tray shell's supervisor on this core.
[[nodiscard]] std::shared_ptr<Supervisor> make_job_supervisor();

}  // namespace qm::tray::supervisor
