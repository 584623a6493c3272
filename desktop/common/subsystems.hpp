// What the tray shell calls in the subsystems that setup, the run events and
// the shutdown sequence reach: one small interface per subsystem, gathered in
// `Subsystems`. The tray's composition root builds the real set; tests record
// the calls with their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/tool_environment.hpp"
#include "core/base/json.hpp"
#include "desktop/common/audit_log.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray {

using shell::Application;

// Diagnostics settings, installed once per process.
struct DiagnosticsSettings {
  std::string outbox_dir;
  std::string state_dir;
  std::string release_name;
  // Tells the page whether diagnostics are on and runs the renderer watchdog.
  std::function<void(bool)> on_diagnostics_state;
};

// The side of the tray a diagnostic event comes from.
enum class SignalComponent : std::uint8_t { native = 0, renderer = 1, cli = 2 };

// Why diagnostics stop: the application exits, or diagnostics are withdrawn
// (no longer eligible, or the application is being uninstalled).
enum class DiagnosticsStopReason : std::uint8_t { application_exit = 1, withdrawn = 2 };

// The words of the tray areas a signal may name as its source label when its
// call site is outside the area's labelled module.
inline constexpr std::string_view kShellSignalArea = "shell";

// One diagnostic event.
struct DiagnosticSignal {
  SignalComponent component = SignalComponent::native;
  int operation = 0;
  int code = 0;
  std::optional<int> exit_code;
  std::optional<std::string> source_label;
  std::optional<std::uint32_t> source_line;
};

// Names the tray area `area` as the source of `signal`, at the caller's line.
inline void set_signal_area(DiagnosticSignal& signal, std::string_view area,
                            std::source_location where = std::source_location::current()) {
  signal.source_label = std::string(area);
  signal.source_line = where.line();
}

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void install_settings(DiagnosticsSettings settings) = 0;
  // Starts the reporter when diagnostics are eligible; a running one stays.
  virtual void start_reporter() {}
  // Idempotent.
  virtual void stop(DiagnosticsStopReason reason) = 0;
  // Sends `signal` to the reporter; returns at once.
  virtual void record_event(const DiagnosticSignal& signal) = 0;
  // Stores `signal` before the process ends of a fatal error; returns within
  // a short bound, stored or not.
  virtual void store_fatal_event(const DiagnosticSignal& signal) { record_event(signal); }
  // The source label of a file path, when it has one.
  [[nodiscard]] virtual std::optional<std::string> source_label(std::string_view file) = 0;
  // The enumerator name of the tray area a source label at `line` maps to
  // ("Shell"), none when it maps to no area.
  [[nodiscard]] virtual std::optional<std::string> source_area(std::string_view /*label*/, std::uint32_t /*line*/) {
    return std::nullopt;
  }
  // True only while the diagnostics reporter exists and runs.
  [[nodiscard]] virtual bool reporter_running() { return false; }
};

class DesktopInstall {
 public:
  virtual ~DesktopInstall() = default;
  // The packaged-toolkit preflight: a failure text, or success with an
  // optional registration failure reason.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> run_preflight(Application& app) = 0;
};

class AuditLog {
 public:
  virtual ~AuditLog() = default;
  virtual void append(const std::optional<std::string>& state_dir, const TrayAuditKind& event) = 0;
};

class AgentRuntimes {
 public:
  virtual ~AgentRuntimes() = default;
  // Registers the detected runtimes in `registry_path`; the kind of the I/O
  // error on failure.
  [[nodiscard]] virtual std::expected<void, std::string> register_detected(const std::string& registry_path,
                                                                           const ToolEnvironment& env) = 0;
  // The directories searched for agent programs.
  [[nodiscard]] virtual std::vector<std::string> search_path(const ToolEnvironment& env) = 0;
};

class WakeMonitor {
 public:
  virtual ~WakeMonitor() = default;
  [[nodiscard]] virtual std::shared_ptr<WakeActivation> start(const std::optional<std::string>& state_dir) = 0;
  // Ends every live wake launch; a second call does nothing.
  virtual void shutdown(WakeActivation* activation) = 0;
};

class TelemetryRelay {
 public:
  virtual ~TelemetryRelay() = default;
  virtual void start(RelayChildSlot& slot) = 0;
  // Ends the child in the slot; an empty slot does nothing.
  virtual void stop(RelayChildSlot& slot) = 0;
};

// The restored attention state; the attention subsystem derives its own.
class AttentionState {
 public:
  virtual ~AttentionState() = default;
};

enum class SupervisorPhase { checking, cli_missing, blocked, check_failed, unreadable, up_to_date, updates_available };

// Why the skills check is blocked.
enum class StatusBlockReason {
  WorkspaceNotConnected,
  SignInRequired,
  WorkspaceSessionExpired,
  SessionExpiredRefreshAvailable,
  SessionRevoked,
  WrongEnvironment,
  Offline,
  SessionRefreshFailed
};

struct SupervisorStatus {
  SupervisorPhase phase = SupervisorPhase::checking;
  std::shared_ptr<void> details;
  // For `blocked`.
  StatusBlockReason block_reason = StatusBlockReason::WorkspaceNotConnected;
  // For `up_to_date` and `updates_available`: the workspace label (may be
  // empty) and the number of skill updates in both lists.
  std::string workspace_label;
  std::uint64_t update_count = 0;
};

class Attention {
 public:
  virtual ~Attention() = default;
  [[nodiscard]] virtual std::shared_ptr<AttentionState> restore(const std::optional<std::string>& path) = 0;
  // Queues one desktop notification.
  virtual void notify(Application& app, const std::string& title, const std::string& body, std::string_view category,
                      bool final_flag) = 0;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Builds the tray menu; a failure ends setup.
  [[nodiscard]] virtual std::expected<void, std::string> build_menu(
      Application& app, bool window_unavailable, const SupervisorStatus& status,
      const std::shared_ptr<AttentionState>& attention) = 0;
  // Creates the tray icon with the menu just built; a failure ends setup.
  [[nodiscard]] virtual std::expected<void, std::string> create_icon(Application& app, const TrayIconSpec& spec) = 0;
  // Rebuilds the menu on the main thread.
  virtual void rebuild_menu(Application& app, bool window_unavailable) = 0;
  // On the main thread: image, tooltip and menu from `status`.
  virtual void show_status(Application& app, bool window_unavailable, const SupervisorStatus& /*status*/) {
    rebuild_menu(app, window_unavailable);
  }
};

// The supervisor's timing: a jitter source and seven durations.
struct SupervisorTiming {
  std::function<std::uint64_t()> jitter_ms;
  std::array<std::chrono::seconds, 7> durations{};
};

// The application updates' timing: a clock and jitter source and six durations.
struct ApplicationUpdateTiming {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::uint64_t()> jitter_ms;
  std::array<std::chrono::seconds, 6> durations{};
};

struct SupervisorInputs {
  SupervisorTiming timing;
  std::optional<std::string> attention_path;
  std::optional<std::string> state_dir;
  std::shared_ptr<WakeActivation> wake_activation;
  std::string cli_program;
};

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  [[nodiscard]] virtual std::shared_ptr<SupervisorHandle> build(Application& app, SupervisorInputs inputs) = 0;
  // Body of the event-stream thread; runs until the supervisor stops.
  virtual void run_event_stream(std::shared_ptr<SupervisorHandle> handle) = 0;
  // Stops the serve child, the event stream and the worker and joins the
  // worker; a second call does nothing.
  virtual void stop(SupervisorHandle& handle) = 0;
  [[nodiscard]] virtual SupervisorStatus read_state(SupervisorHandle& handle) = 0;
};

class ApplicationUpdates {
 public:
  virtual ~ApplicationUpdates() = default;
  [[nodiscard]] virtual std::shared_ptr<ApplicationUpdateSupervisor> start(
      Application& app, const std::string& version, const std::string& build_sha, ApplicationUpdateTiming timing,
      std::shared_ptr<SupervisorHandle> supervisor) = 0;
  // Stops the update threads once; later calls do nothing.
  virtual void stop(ApplicationUpdateSupervisor& updates) = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Shows the main window (creating it when missing) with `show`, or creates it hidden.
  virtual void create(Application& app, bool show) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Body of the "tray-host-monitor" thread.
  virtual void watch(Application& app, const TrayServices& services) = 0;
};

class AgentSessions {
 public:
  virtual ~AgentSessions() = default;
  // Runs each link of a "deep-link://new-url" payload.
  virtual void handle_deep_link_urls(Application& app, const json::Value& payload) = 0;
};

class SkillsView {
 public:
  virtual ~SkillsView() = default;
  virtual void publish_check_result(Application& app, const TrayServices& services, const SupervisorStatus& status,
                                    bool attended) = 0;
};

// Every subsystem the shell calls; installed as managed state by `run_tray`.
struct Subsystems {
  std::shared_ptr<Diagnostics> diagnostics;
  std::shared_ptr<DesktopInstall> desktop_install;
  std::shared_ptr<AuditLog> audit_log;
  std::shared_ptr<AgentRuntimes> agent_runtimes;
  std::shared_ptr<WakeMonitor> wake_monitor;
  std::shared_ptr<TelemetryRelay> telemetry_relay;
  std::shared_ptr<Attention> attention;
  std::shared_ptr<TrayIcon> tray_icon;
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<ApplicationUpdates> application_updates;
  std::shared_ptr<MainWindow> main_window;
  std::shared_ptr<TrayHost> tray_host;
  std::shared_ptr<AgentSessions> agent_sessions;
  std::shared_ptr<SkillsView> skills_view;
};

}  // namespace qm::tray
