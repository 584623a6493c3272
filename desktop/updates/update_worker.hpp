// The application update worker: one thread ("quillmesh-application-updates")
// that asks the command-line program for the update status on a slow
// schedule (every 6 hours plus jitter, failures retried after 60 s doubling
// up to an hour), keeps the answer as the shared update state, stores and
// publishes every new state, raises each update notice at most once, and
// applies a found update at a safe point when automatic updates are on.
// Requests reach it through its command channel; a second thread
// ("quillmesh-update-network") asks for a check when the service's web-app
// host becomes reachable again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "desktop/common/subsystems.hpp"
#include "desktop/updates/update_commands.hpp"
#include "desktop/updates/update_projection.hpp"

namespace qm::tray::updates {

// A reply that carries nothing; a promise dropped unanswered breaks it.
using EmptyReply = std::shared_ptr<std::promise<void>>;
// A reply that carries success (nothing) or a failure message.
using ResultReply = std::shared_ptr<std::promise<std::optional<std::string>>>;

struct CheckCommand {
  EmptyReply reply;
};
struct SetPreferenceCommand {
  bool enabled = false;
  ResultReply reply;
};
struct ApplyCommand {
  ResultReply reply;
};
struct RequestCheckCommand {};
struct StopCommand {
  EmptyReply reply;
};
using ApplicationUpdateCommand =
    std::variant<CheckCommand, SetPreferenceCommand, ApplyCommand, RequestCheckCommand, StopCommand>;

// Positions of the durations in `ApplicationUpdateTiming::durations`.
enum class UpdateDuration : std::size_t {
  check_interval = 0,
  check_jitter = 1,
  command_timeout = 2,
  apply_timeout = 3,
  retry_base = 4,
  retry_cap = 5,
};

// What the worker is given at start.
struct ApplicationUpdateInputs {
  std::string running_version;
  std::string running_build_sha;
  std::shared_ptr<ApplicationUpdateCommands> commands;
  ApplicationUpdateTiming timing;
  // May an automatic apply start now?
  std::function<bool()> safe_point;
  // Called on the worker thread with every new state.
  std::function<void(const ApplicationUpdateProjection&)> publish;
  // Shows one update notice (called at most once per ledger key).
  std::function<void(UpdateNoticeKind, const ApplicationUpdateProjection&)> present_notice;
  // Records the update diagnostic event.
  std::function<void()> record_diagnostic;
  // Holds state.json and the notice ledger; none keeps both in memory.
  std::optional<std::string> state_dir;
  // The monotonic clock of the schedule; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  // The reachability probe of the network watcher; empty: no watcher.
  std::function<bool()> probe_app_host;
  // One of the watcher's thirty sleeps between probes.
  std::chrono::milliseconds watcher_step{1000};
};

// The channel into the worker: any number of senders, one receiver.
class UpdateCommandChannel {
 public:
  // False once the channel is closed.
  bool send(ApplicationUpdateCommand command);
  // The next command, waiting up to `timeout`; none when the time ran out or
  // the channel is closed and empty.
  // Commands travel boxed: GCC 12 at -O2 takes a moved variant of shared
  // pointers inside an optional for uninitialised.
  std::unique_ptr<ApplicationUpdateCommand> receive_for(std::chrono::steady_clock::duration timeout);
  std::unique_ptr<ApplicationUpdateCommand> try_receive();
  // Closes the channel and drops the commands in it, unanswered.
  void close();
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::unique_ptr<ApplicationUpdateCommand>> m_queue;
  bool m_closed = false;
};

// What the worker, the watcher and the senders share.
struct ApplicationUpdateShared {
  UpdateCommandChannel channel;
  mutable std::mutex state_mutex;  // "application update state lock"
  ApplicationUpdateProjection state;
  std::atomic<bool> stop_requested{false};
  UpdateCancelFlag cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::mutex join_mutex;  // "application update join lock"
  std::optional<std::thread> worker;
  std::mutex network_join_mutex;  // "application update network join lock"
  std::optional<std::thread> network_watcher;
  // The worker holds `busy_mutex` while it handles a command or checks; while
  // `held` (under that lock) it runs nothing and writes nothing.
  std::mutex busy_mutex;
  bool held = false;
};

// The handle of a started worker; dropping it stops the worker as
// `stop_application_updates` does.
class ApplicationUpdateHandle {
 public:
  explicit ApplicationUpdateHandle(std::shared_ptr<ApplicationUpdateShared> shared) : m_shared(std::move(shared)) {}
  ~ApplicationUpdateHandle();
  ApplicationUpdateHandle(const ApplicationUpdateHandle&) = delete;
  ApplicationUpdateHandle& operator=(const ApplicationUpdateHandle&) = delete;
  [[nodiscard]] ApplicationUpdateShared& shared() const { return *m_shared; }

 private:
  std::shared_ptr<ApplicationUpdateShared> m_shared;
};

// Loads the last-known state, applies the start settings and starts both
// threads; a thread that cannot start is left out.
[[nodiscard]] std::shared_ptr<ApplicationUpdateHandle> start_application_updates(ApplicationUpdateInputs inputs);
// Stops and joins both threads; only the first call acts.
void stop_application_updates(ApplicationUpdateHandle& handle);
// Waits until a check or command in progress has ended, then holds the
// worker: no check, preference change or apply runs and nothing is written
// into the state directory (an uninstall is removing it) until released.
// Commands sent meanwhile are answered at once, changes refused.
void hold_application_updates(ApplicationUpdateHandle& handle);
// Ends the hold and asks for a check.
void release_application_updates(ApplicationUpdateHandle& handle);
// A copy of the shared state.
[[nodiscard]] ApplicationUpdateProjection snapshot_application_update_state(const ApplicationUpdateHandle& handle);
// Sends `command` unless stopping has begun; false when it was not sent.
bool send_application_update_command(const ApplicationUpdateHandle& handle, ApplicationUpdateCommand command);
[[nodiscard]] bool application_updates_stopping(const ApplicationUpdateHandle& handle);

// The delay after the `failures`-th failed check in a row:
// min(base × 2^min(failures − 1, 12), cap).
[[nodiscard]] std::chrono::milliseconds retry_delay(std::uint32_t failures, std::chrono::seconds base,
                                                    std::chrono::seconds cap);
// The delay after a successful check: `interval` plus (`jitter_value` modulo
// the jitter's milliseconds plus one) milliseconds.
[[nodiscard]] std::chrono::milliseconds check_delay(std::uint64_t jitter_value, std::chrono::seconds interval,
                                                    std::chrono::seconds jitter);

// Whether a TCP connection to port 443 of `host` completes within 2 s for one
// of its first four addresses; nothing is sent.
[[nodiscard]] bool probe_app_host(const std::string& host);

}  // namespace qm::tray::updates
