// The worker's timed work on shared records: the status refresh (the skills
// list and what follows from it), the attention poll with its notification
// delivery, and the rooms and presence tick. Every record has its own lock
// and the ticks take one lock at a time. What belongs to other parts of the
// tray (showing a desktop notification, emitting window events, the wake
// watcher and activation passes, the onboarding wake) is reached through the
// interfaces below, whose do-nothing forms keep the ticks running alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/attention/engine.hpp"
#include "desktop/supervisor/room_cursors.hpp"
#include "desktop/supervisor/rooms_view.hpp"
#include "desktop/supervisor/skills_view.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::supervisor {

// The feed failure kind (0 to 10) of a failed command-line result.
[[nodiscard]] std::uint8_t classify_cli_failure(const CliJobOutput& output);
// The phase the tray menu shows for a status.
[[nodiscard]] SupervisorPhase phase_of(const SkillsStatus& status);
// What the tray menu shows of a status: its phase, a copy of it, the account
// problem, the workspace and the number of updates.
[[nodiscard]] SupervisorStatus supervisor_status_of(const SkillsStatus& status);

// A desktop notification asked of the worker.
struct DesktopNotificationRequest {
  std::string title;
  std::string body;
  std::string route;
  bool bypass_preferences = false;
  attention::NotificationDestination destination = attention::NotificationDestination::tray;
  attention::NotificationCategory category = attention::NotificationCategory::human_decision_required;
};

// The desktop's notification service as the worker uses it. The texts it is
// given are plain; the platform escapes a body for a service that reads markup.
class NotificationPlatform {
 public:
  virtual ~NotificationPlatform() = default;
  // 255 shown, 0 not shown (1 denied and 2 shown without actions exist too).
  [[nodiscard]] virtual std::uint8_t submit(const std::string& title, const std::string& body, const std::string& route,
                                            attention::NotificationCategory category) = 0;
  // 0 authorized, 1 provisional, 2 without actions, 3 unavailable.
  [[nodiscard]] virtual std::uint8_t reprobe() = 0;
  // As `reprobe`, and 4 or more for denied.
  [[nodiscard]] virtual std::uint8_t probe_authorization() = 0;
};

// A platform that shows nothing and remembers what it was asked to show.
class RecordingNotificationPlatform final : public NotificationPlatform {
 public:
  struct Shown {
    std::string title;
    std::string body;
    std::string route;
    attention::NotificationCategory category;
  };
  std::uint8_t submit(const std::string& title, const std::string& body, const std::string& route,
                      attention::NotificationCategory category) override;
  std::uint8_t reprobe() override { return reprobe_code; }
  std::uint8_t probe_authorization() override { return authorization; }
  [[nodiscard]] std::vector<Shown> shown() const;

  std::atomic<std::uint8_t> authorization{0};
  std::atomic<std::uint8_t> reprobe_code{0};
  std::atomic<std::uint8_t> submit_status{255};

 private:
  mutable std::mutex m_mutex;
  std::vector<Shown> m_shown;
};

// Escapes the notification markup characters "&", "<" and ">", so that a
// body shows as the plain text it is on a service that reads markup.
[[nodiscard]] std::string escape_notification_text(std::string_view text);

// A notice of the wake activation pass.
struct WakeNotice {
  std::uint8_t kind = 0;
  bool other_party = false;
  std::string room_title;
  std::string room_id;
  std::string runtime_label;
};
// The title and body of a notice.
[[nodiscard]] std::pair<std::string, std::string> wake_notice_texts(const WakeNotice& notice);

// The wake side of the rooms tick, which wake activation provides: a wake
// activation state that also derives from this class is used by the tray's
// supervisor; otherwise these do-nothing forms stand in.
class WakePasses {
 public:
  virtual ~WakePasses() = default;
  // Reads the new events of the followed rooms after their cursors (the
  // caller holds the wake watcher lock), queues wake candidates and records
  // the newer cursors in `pending_cursors`.
  virtual void watcher_pass(WakeWatcherState& /*watcher*/, const JoinedRoomsRefresh& /*rooms*/,
                            std::chrono::milliseconds /*timeout*/, const CancelFlag& /*cancel*/) {}
  // Settles waiting and live wakes whose agent arrived, plans the candidates
  // and returns the notices and whether the advanced cursors may be committed.
  struct Outcome {
    std::vector<WakeNotice> notices;
    bool commit_cursors = false;
  };
  virtual Outcome activation_pass(const std::vector<JoinedRoomEntry>& /*rooms*/) { return {}; }
  // One onboarding wake pass with the worker's flags; `setup_complete` when
  // the window said the user finished setup. Returns the notices (title,
  // body) for desktop notifications.
  struct OnboardingRun {
    bool setup_complete = false;
    bool stop = false;
    bool hold = false;
    CancelFlag cancel;
    std::chrono::milliseconds timeout{0};
  };
  virtual std::vector<std::pair<std::string, std::string>> run_onboarding_wake(const OnboardingRun& /*run*/) {
    return {};
  }
  virtual void tick() {}
};

// What the ticks tell the rest of the tray. The tray's supervisor takes the
// window events (the first three) from a `TickOutlets` and the platform from
// a `NotificationPlatform` in the application state, when installed.
struct TickOutlets {
  std::function<void(const attention::AttentionSnapshot&)> publish_snapshot;
  // Re-emits the attention projection from the current snapshot.
  std::function<void()> reemit_attention;
  std::function<void(const SkillsStatus&, bool attended)> publish_skills;
  std::function<void()> start_diagnostics;
  std::function<void(int reason)> stop_diagnostics;
};

using SkillsListRunner = std::function<CliJobOutput(bool attended, std::chrono::milliseconds, const CancelFlag&)>;
using RuntimeReportRunner =
    std::function<CliJobOutput(const std::string& api_base, std::chrono::milliseconds, const CancelFlag&)>;

// The shared records of the ticks and their runners.
struct TickContext {
  explicit TickContext(attention::AttentionEngine restored);

  std::mutex state_mutex;  // supervisor state lock
  SkillsStatus supervisor_state;
  std::mutex ledger_mutex;  // runtime report ledger lock
  RuntimeReportLedger ledger;
  std::mutex source_mutex;  // attention source lock
  std::optional<std::string> attention_source;
  std::mutex engine_mutex;  // attention engine lock
  attention::AttentionEngine engine;
  std::mutex snapshot_mutex;  // attention snapshot lock
  attention::AttentionSnapshot snapshot;
  JoinedRoomsView joined_rooms;
  std::mutex watcher_mutex;  // wake watcher lock
  WakeWatcherState watcher;
  std::mutex presence_mutex;  // presence publish lock
  std::optional<Clock::time_point> last_presence_publish;
  std::atomic<std::uint64_t> last_skills_refresh_at{0};
  // The number of skill updates the window last said it is applying.
  std::atomic<std::uint64_t> in_flight_update_count{0};

  // The web-app base of the production service; a list naming another base
  // stops the diagnostics reporter.
  std::string production_api_base;
  SkillsListRunner skills_list;
  RuntimeReportRunner runtime_report;
  std::function<void()> publish_presence;
  std::shared_ptr<NotificationPlatform> platform = std::make_shared<RecordingNotificationPlatform>();
  // Whether the main window is on screen (set on the main thread as it maps
  // and unmaps): a notice that repeats what the window shows waits while it is.
  std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);
  // Whether the first attention poll has asked the platform if a notification
  // service runs at all (worker thread only).
  bool notification_service_probed = false;
  std::shared_ptr<WakePasses> wake = std::make_shared<WakePasses>();
  TickOutlets outlets;
  // The wall clock in whole Unix seconds; tests move it.
  std::function<std::uint64_t()> unix_now;
};

// `skills list --json` as a child: unattended with no-refresh and the tray
// as refresh owner, attended without either variable.
[[nodiscard]] CliJobOutput run_skills_list(bool attended, std::chrono::milliseconds timeout, const CancelFlag& cancel);

[[nodiscard]] std::optional<std::string> read_attention_source(TickContext& context);
void set_attention_source(TickContext& context, const std::string& source);
// The projection's changes, each followed by the projection-changed hook
// (the attention re-emit) once the lock is released.
void note_joined_rooms_api_base(TickContext& context, const std::string& api_base);
void mark_joined_rooms_unavailable(TickContext& context);
void publish_joined_rooms_refresh(TickContext& context, const std::string& api_base,
                                  std::vector<JoinedRoomEntry> entries);
[[nodiscard]] SkillsStatus read_supervisor_state(TickContext& context);
[[nodiscard]] attention::AttentionSnapshot read_attention_snapshot(TickContext& context);
[[nodiscard]] JoinedRoomsProjection read_joined_rooms(TickContext& context);

// The worker's hooks on a tick context.
class TickHooks final : public WorkerHooks {
 public:
  TickHooks(std::shared_ptr<TickContext> context, ReadRunner read) : m_context(std::move(context)), m_read(read) {}
  void tick_wake_activation() override;
  std::pair<Clock::time_point, std::uint32_t> refresh_status(bool attended, std::uint32_t failures) override;
  void rooms_tick(RoomsSchedule& schedule) override;
  void poll_attention(AttentionSchedule& schedule, bool attended) override;
  void publish_skills_check_result(bool attended) override;
  void run_onboarding_wake(bool setup_complete) override;
  void report_runtimes(const SkillsDocument& skills) override;
  void stop_diagnostics(int reason) override;
  int classify_cli_failure(const JobExited& exited) override;
  std::uint8_t deliver_notification(const DesktopNotificationRequest& request) override;
  std::uint8_t send_test_notification() override;
  bool set_attention_notifications(bool enabled) override;
  bool set_notification_preferences(const attention::NotificationPreferences& preferences) override;
  bool clear_notification_history() override;

  // One runtime report of `document`; `force` (a report the publication
  // queued already) skips the ledger check.
  void report_runtimes_of(const SkillsDocument& document, bool force);
  // A read of the worker: none when stopped, paused or canceled.
  [[nodiscard]] std::optional<CliJobOutput> run_worker_read(RendererReadKind kind, bool attended);
  [[nodiscard]] TickContext& context() { return *m_context; }

 private:
  void publish_update(attention::AttentionUpdate update);
  void publish_snapshot_copy(const attention::AttentionSnapshot& snapshot);
  void signed_out_path(AttentionSchedule& schedule, bool inbox_due, bool room_due, Clock::time_point now);

  std::shared_ptr<TickContext> m_context;
  ReadRunner m_read;
};

}  // namespace qm::tray::supervisor
