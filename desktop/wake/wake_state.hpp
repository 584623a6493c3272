// The process-wide wake activation state and the context that carries it:
// the in-memory wake run ledger and what was last written of it, the wakes
// that wait for the user or behind a running launch, the launches running
// now, and the operations through which wake activation reaches outside the
// tray (agent starts, receipts, the clock, process and session probes, the
// tray log and diagnostics). Every step works on the state under the
// "wake activation lock" of `WakeActivationCell`.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/runtime_launch.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/wake/wake_child.hpp"

namespace qm::tray::wake {

// One room event that may wake an agent of one runtime.
struct WakeCandidate {
  std::string workspace_id;
  std::string room_id;
  std::string room_title;
  std::string event_id;
  std::string event_type;
  std::string target_runtime;
  std::string target_participant_id;
  std::uint64_t observed_at = 0;
  bool ambient = false;
  // The wake comes from another owner's agent.
  bool cross_owner = false;
  // The agent must join the room before it acts.
  bool join_first = false;
  friend bool operator==(const WakeCandidate&, const WakeCandidate&) = default;
};

// (`workspace_id`, `room_id`, `target_runtime`), ordered byte-wise in that order.
struct WakeLaunchKey {
  std::string workspace_id;
  std::string room_id;
  std::string target_runtime;
  friend auto operator<=>(const WakeLaunchKey&, const WakeLaunchKey&) = default;
};

[[nodiscard]] WakeLaunchKey launch_key(const WakeCandidate& candidate);
// Whether two candidates name the same run (workspace, room, event, runtime).
[[nodiscard]] bool same_run(const WakeCandidate& a, const WakeCandidate& b);

// A further wake typed into a running launch's session.
struct QueuedWakeRun {
  WakeCandidate candidate;
  std::uint64_t started_at = 0;
  std::uint64_t turn_baseline = 0;
  bool running_reported = false;
  bool completed_seen = false;
  WakeTrigger trigger = WakeTrigger::detected;
};

// Identifies a forked session's fork record until its session id is known.
struct ForkBinding {
  std::string parent_session_id;
  std::string correlation_token;
};

// A running agent launch and the runs it carries.
struct LiveWakeLaunch {
  WakeCandidate candidate;
  std::vector<QueuedWakeRun> queued_runs;
  std::optional<std::string> participant;
  std::optional<std::string> agent_session;
  std::optional<ForkBinding> fork_binding;
  // The runtime's launch template, split again for the one fallback launch
  // after an early resume failure; a fallback launch carries none.
  std::optional<std::string> launch_template;
  std::string working_directory;
  std::optional<std::string> onboarding_note;
  std::unique_ptr<WakeChild> child;
  std::uint64_t started_at = 0;
  std::uint64_t timeout = 0;
  std::uint64_t last_activity_at = 0;
  std::uint64_t turn_baseline = 1;
  bool turn_tracked = false;
  bool running_reported = true;
  bool completed_seen = false;
  bool room_outcome_seen = false;
  WakeTrigger trigger = WakeTrigger::detected;
};

// A launch whose child ended without a confirmed turn, held back up to 120 s.
struct PendingWakeSettlement {
  LiveWakeLaunch launch;
  std::string detail;
  std::uint64_t since = 0;
  WakeFailureReason reason = WakeFailureReason::turn_unconfirmed;
};

struct OnboardingSettlementNote {
  std::string workspace_id;
  std::string event_id;
  std::string note;
};

struct DeferredWake {
  WakeCandidate candidate;
  std::uint64_t deadline = 0;
  WakeTrigger trigger = WakeTrigger::auto_wake;
};

enum class WakeNoticeKind : std::uint8_t { ApprovalNeeded, OpenSessionWoken, SessionTakenOver, DeferralExpired };

// A notice for the rooms tick, which shows it as a desktop notification.
struct WakeNotice {
  std::string workspace_id;
  std::string room_id;
  std::string event_type;
  std::string target_runtime;
  bool cross_owner = false;
  WakeNoticeKind kind = WakeNoticeKind::ApprovalNeeded;
  friend bool operator==(const WakeNotice&, const WakeNotice&) = default;
};

[[nodiscard]] WakeNotice make_notice(const WakeCandidate& candidate, WakeNoticeKind kind);

// The state, one per process.
struct WakeActivationState {
  WakeRunLedger ledger;
  WakeRunLedger written;
  std::vector<PendingWakeSettlement> pending_settlements;
  std::vector<OnboardingSettlementNote> onboarding_notes;
  std::optional<std::string> ledger_path;
  std::map<WakeLaunchKey, std::vector<WakeCandidate>> pending_approvals;
  std::map<WakeLaunchKey, LiveWakeLaunch> live_launches;
  std::map<WakeLaunchKey, std::vector<DeferredWake>> deferred_wakes;
};

// The state behind "wake activation lock". A holder that leaves by an
// exception poisons it; no later step works on a poisoned state.
class WakeActivationCell {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    WakeActivationState& operator*() const { return *m_state; }
    WakeActivationState* operator->() const { return m_state; }

   private:
    friend class WakeActivationCell;
    Guard(WakeActivationCell& cell);
    std::unique_lock<std::mutex> m_lock;
    WakeActivationCell* m_cell;
    WakeActivationState* m_state;
    int m_exceptions;
  };

  explicit WakeActivationCell(WakeActivationState state = {}) : m_state(std::move(state)) {}
  // The locked state; nothing when an earlier holder poisoned it.
  [[nodiscard]] std::optional<Guard> lock();

 private:
  std::mutex m_mutex;
  WakeActivationState m_state;
  bool m_poisoned = false;
};

// A wake receipt for the room: addressed to `participant_id` when given,
// else naming `runtime_label`.
struct WakeReceipt {
  std::string room_id;
  std::optional<std::string> participant_id;
  std::string runtime_label;
  std::string event_id;
  std::string state;
  std::optional<std::string> detail;
  friend bool operator==(const WakeReceipt&, const WakeReceipt&) = default;
};

// The wake lines of the tray log.
enum class WakeAuditKind : std::uint8_t {
  AuditWritten,
  AuditWriteFailed,
  AuditReadFailed,
  ForkLedgerWriteFailed,
  CursorPruneFailed,
  RecruitDetected,
  TargetDetected,
  OwnerMismatch,
  CursorRebasedAfterReadFailure,
  CursorWriteFailed,
  ResumeFailed,
  SettleWaiting,
  SettleFailed,
  OtherOwnerSkipped,
  OtherMachineSkipped,
  CandidateDetected,
};

struct WakeAuditEvent {
  WakeAuditKind kind = WakeAuditKind::AuditWritten;
  // AuditWritten: the outcome of the last changed record.
  std::optional<WakeRunOutcome> outcome;
  // SettleWaiting: the child's exit code.
  std::optional<int> exit_code;
  friend bool operator==(const WakeAuditEvent&, const WakeAuditEvent&) = default;
};

// The message of `event`, beginning with its name.
[[nodiscard]] std::string wake_audit_message(const WakeAuditEvent& event);

// The repository and branch of a git checkout.
struct GitCheckoutInfo {
  std::string repository;
  std::optional<std::string> branch;
  friend bool operator==(const GitCheckoutInfo&, const GitCheckoutInfo&) = default;
};

// The operations through which wake activation acts outside the tray.
struct WakeRuntimeOps {
  std::function<WakeSpawnOutcome(const WakeLaunchSpec&)> spawn;
  // Fire and forget; its own failures never reach the caller.
  std::function<void(const WakeReceipt&)> receipt;
  // Whole Unix seconds, 0 before 1970.
  std::function<std::uint64_t()> clock;
  std::function<bool(std::uint32_t pid)> process_alive;
  // Whether the coding tool keeps a transcript of the session on this computer.
  std::function<bool(std::string_view runtime_label, std::string_view session_id)> session_exists;
  // Appends one wake line to the tray log of `state_dir`.
  std::function<void(const std::optional<std::string>& state_dir, const WakeAuditEvent&)> audit;
  // Records the diagnostic event of a failed wake harness (native, harness, harness_failed).
  std::function<void()> harness_failed;
  // Records the diagnostic event of a service reply the tray cannot use (native, harness, protocol_failed).
  std::function<void()> protocol_failed;
  // A random version-4 UUID, lower-case and hyphenated.
  std::function<std::string()> new_uuid;
  // The checkout facts of a directory; none outside a git checkout.
  std::function<std::optional<GitCheckoutInfo>(const std::string& dir)> git_probe;
};

// The last launchability check of the runtime registry.
struct RuntimeChecksCell {
  std::mutex mutex;
  RuntimeRegistryCheck checks;
};

// What the window shows of the first-run onboarding wake, behind
// "onboarding wake projection lock": a status word ("idle" before any pass)
// and the failure code of the last failed step (empty without one).
struct OnboardingWakeProjection {
  std::string status = "idle";
  std::string failure_code;
};
// The onboarding wake's shared state: the projection; the claim failure
// code whose report to the service must be retried, behind "note settlement
// lock" (never held with the projection's); whether a pass or a link task
// is between its claim and its end; and whether the user finished setup and
// a journey is expected.
struct OnboardingWakeCell {
  std::mutex mutex;
  OnboardingWakeProjection projection;
  std::mutex note_mutex;
  std::optional<std::string> note_settlement;
  std::atomic<bool> pass_running{false};
  std::atomic<bool> setup_complete_pending{false};
};

// The shared, immutable context of the wake machinery.
struct WakeRuntimeContext {
  std::optional<std::string> state_dir;
  // Other candidate state directories; absent: the usual ones are asked for.
  std::optional<std::vector<AlternateStateDir>> alternate_state_dirs;
  std::optional<std::string> fork_ledger_path;
  // The home directory: the working directory of a runtime without its own.
  std::optional<std::string> home_dir;
  WakeRuntimeOps ops;
  std::shared_ptr<WakeActivationCell> activation = std::make_shared<WakeActivationCell>();
  // Set by an uninstall run before it ends the live launches; from then on
  // the monitor starts no more work, until an uninstall that failed clears it.
  std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false);
  // The launchability of each registry entry as last checked, behind
  // "wake runtime status lock"; never held together with the activation lock.
  std::shared_ptr<RuntimeChecksCell> runtime_checks = std::make_shared<RuntimeChecksCell>();
  std::shared_ptr<OnboardingWakeCell> onboarding = std::make_shared<OnboardingWakeCell>();
  // Set while one document-import agent is being started.
  std::shared_ptr<std::atomic<bool>> import_launch_running = std::make_shared<std::atomic<bool>>(false);
  // Set while a room session is being opened in a terminal: one at a time.
  std::shared_ptr<std::atomic<bool>> terminal_opening = std::make_shared<std::atomic<bool>>(false);

  void audit(const WakeAuditEvent& event) const {
    if (ops.audit) ops.audit(state_dir, event);
  }
  void receipt(const WakeReceipt& receipt) const {
    if (ops.receipt) ops.receipt(receipt);
  }
  void harness_failed() const {
    if (ops.harness_failed) ops.harness_failed();
  }
  void protocol_failed() const {
    if (ops.protocol_failed) ops.protocol_failed();
  }
  [[nodiscard]] std::uint64_t now() const { return ops.clock ? ops.clock() : 0; }
  [[nodiscard]] bool process_alive(std::uint32_t pid) const { return ops.process_alive && ops.process_alive(pid); }
};

// Sends a receipt for `candidate`'s event when its room id is not empty.
void send_receipt(const WakeRuntimeContext& context, const WakeCandidate& candidate,
                  const std::optional<std::string>& participant, std::string_view state,
                  std::optional<std::string_view> detail = std::nullopt);

// Gives each live launch still waiting for its forked session the
// `fork_session_id` of the first fork record whose correlation token, parent
// session, room and runtime match its fork binding.
void adopt_forked_sessions(WakeActivationState& state, const std::vector<WakeForkRecord>& forks);

// The initial state: the ledger of the active workspace's `wake-runs.json`
// (empty on any load failure) and `written` a copy of it; the runs still
// waiting for the user become pending approvals again and the queued runs
// deferred wakes (due at their deadline, else 900 s after `now`), in file
// order; nothing is live.
[[nodiscard]] WakeActivationState initial_wake_activation_state(const std::optional<std::string>& state_dir,
                                                                std::uint64_t now);

}  // namespace qm::tray::wake
