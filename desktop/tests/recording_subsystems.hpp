// Subsystems that record every call the shell makes, in order, and can be set
// to fail where the shell must react to a failure.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/common/subsystems.hpp"

namespace qm::tray::testing {

// One object stands behind every interface, so calls to different subsystems land in a single list
// and their order across subsystems can be compared. The start and stop overloads are told apart
// by parameter types alone, which is why each writes its own prefix into the list. Calls may come
// from several threads; the list and the stream flag have a mutex each.
class Recorder final : public Diagnostics,
                       public DesktopInstall,
                       public AuditLog,
                       public AgentRuntimes,
                       public WakeMonitor,
                       public TelemetryRelay,
                       public Attention,
                       public TrayIcon,
                       public Supervisor,
                       public ApplicationUpdates,
                       public MainWindow,
                       public TrayHost,
                       public AgentSessions,
                       public SkillsView {
 public:
  // The calls so far, each a short name with its telling argument.
  std::vector<std::string> calls() {
    // The list is copied out under the lock, so a test can walk its copy while other threads go on
    // recording.
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void record(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }

  // Failures to answer with.
  std::optional<std::string> preflight_failure;
  // Preflight has two ways to report trouble: preflight_failure comes back as the error, while
  // this one is the value of a preflight that otherwise succeeded.
  std::optional<std::string> registration_failure;
  std::optional<std::string> menu_failure;
  std::optional<std::string> runtime_failure;
  // Copied into the handle by build, so it must be set before the supervisor is built.
  // event_stream_throws is read later, when the stream runs.
  bool event_stream = true;
  bool event_stream_throws = false;
  // Atomic because a worker may be started from a thread other than the one that reads the count.
  std::atomic<int> worker_starts{0};

  void install_settings(DiagnosticsSettings settings) override {
    record("diagnostics.settings " + settings.outbox_dir);
  }
  void stop(DiagnosticsStopReason reason) override {
    // The reason is written as its enum number, so reordering the enum changes the text that tests
    // compare with.
    record("diagnostics.stop " + std::to_string(static_cast<int>(reason)));
  }
  void record_event(const DiagnosticSignal& signal) override {
    record("diagnostics.event " + std::to_string(signal.code));
  }
  std::optional<std::string> source_label(std::string_view /*file*/) override { return std::nullopt; }

  std::expected<std::optional<std::string>, std::string> run_preflight(Application& /*app*/) override {
    record("preflight");
    // A preflight failure wins over a registration failure when both are set.
    if (preflight_failure) return std::unexpected(*preflight_failure);
    return registration_failure;
  }

  void append(const std::optional<std::string>& /*state_dir*/, const TrayAuditKind& event) override {
    // get_if gives null when the payload holds something other than a string; the detail is then
    // left empty and the record ends after the space.
    const auto* detail = std::get_if<std::string>(&event.payload);
    record(event.kind == TrayAuditKind::Kind::TrayReady ? "audit.ready"
                                                        : "audit.runtime_failed " + (detail ? *detail : std::string()));
  }

  std::expected<void, std::string> register_detected(const std::string& registry_path,
                                                     const ToolEnvironment& /*env*/) override {
    // Recorded before the failure is returned, so a failed registration shows in the list too.
    record("runtimes " + registry_path);
    if (runtime_failure) return std::unexpected(*runtime_failure);
    return {};
  }
  std::vector<std::string> search_path(const ToolEnvironment& env) override { return env.path_dirs; }

  std::shared_ptr<WakeActivation> start(const std::optional<std::string>& state_dir) override {
    record(std::string("wake.start ") + (state_dir ? "dir" : "none"));
    return std::make_shared<WakeActivation>();
  }
  void shutdown(WakeActivation* /*activation*/) override { record("wake.shutdown"); }

  void start(RelayChildSlot& /*slot*/) override { record("relay.start"); }
  void stop(RelayChildSlot& /*slot*/) override { record("relay.stop"); }

  std::shared_ptr<AttentionState> restore(const std::optional<std::string>& path) override {
    record(std::string("attention.restore ") + (path ? "file" : "none"));
    return std::make_shared<AttentionState>();
  }
  void notify(Application& /*app*/, const std::string& title, const std::string& /*body*/, std::string_view category,
              bool final_flag) override {
    record("notify " + title + " " + std::string(category) + (final_flag ? " final" : ""));
  }

  std::expected<void, std::string> build_menu(Application& /*app*/, bool /*window_unavailable*/,
                                              const SupervisorStatus& status,
                                              const std::shared_ptr<AttentionState>& /*attention*/) override {
    // Only the checking phase is told apart; the remaining phases read as "other".
    record(std::string("menu ") + (status.phase == SupervisorPhase::checking ? "checking" : "other"));
    if (menu_failure) return std::unexpected(*menu_failure);
    return {};
  }
  std::expected<void, std::string> create_icon(Application& /*app*/, const TrayIconSpec& spec) override {
    record("icon " + spec.id + " " + spec.tooltip);
    return {};
  }
  void rebuild_menu(Application& /*app*/, bool /*window_unavailable*/) override { record("menu.rebuild"); }

  std::shared_ptr<SupervisorHandle> build(Application& /*app*/, SupervisorInputs inputs) override {
    record("supervisor.build " + inputs.cli_program);
    auto handle = std::make_shared<SupervisorHandle>();
    // The lambda holds a plain pointer to the recorder, so the recorder must outlive any call of
    // worker_start. The thread it returns has an empty body but stays joinable, and someone must
    // join it: destroying a joinable std::thread ends the program.
    handle->worker_start = [this] {
      ++worker_starts;
      record("supervisor.worker");
      return std::thread([] {});
    };
    handle->has_event_stream = event_stream;
    return handle;
  }
  void run_event_stream(std::shared_ptr<SupervisorHandle> /*handle*/) override {
    {
      // The flag is set before the possible throw, so stream_ran is true for a failing stream as
      // well. The run is not put in the call list, where its place would depend on thread timing.
      std::lock_guard lock(m_stream_mutex);
      m_stream_ran = true;
    }
    // Thrown on the thread that runs the stream. An exception that leaves a std::thread's function
    // ends the program, so the caller has to catch it there.
    if (event_stream_throws) throw std::runtime_error("the stream's connection broke");
  }
  void stop(SupervisorHandle& handle) override {
    record("supervisor.stop");
    // Empty slots are skipped and used ones are joined, then reset. A second stop therefore finds
    // both slots empty, joins nothing and only adds another record.
    for (auto* slot : {&handle.worker_thread, &handle.event_stream_thread}) {
      if (*slot && (*slot)->joinable()) (*slot)->join();
      slot->reset();
    }
  }
  SupervisorStatus read_state(SupervisorHandle& /*handle*/) override {
    record("supervisor.state");
    return SupervisorStatus{};
  }

  std::shared_ptr<ApplicationUpdateSupervisor> start(Application& /*app*/, const std::string& version,
                                                     const std::string& /*build_sha*/, ApplicationUpdateTiming timing,
                                                     std::shared_ptr<SupervisorHandle> /*supervisor*/) override {
    // Only the first duration is written, as a bare count in its own unit.
    record("updates.start " + version + " " + std::to_string(timing.durations[0].count()));
    auto updates = std::make_shared<ApplicationUpdateSupervisor>();
    // Like worker_start, this captures the recorder by plain pointer. It reports success for any
    // command; a test that needs a failed send replaces it.
    updates->send = [this](int command) {
      record("updates.send " + std::to_string(command));
      return true;
    };
    return updates;
  }
  void stop(ApplicationUpdateSupervisor& updates) override {
    record("updates.stop");
    // Later code can see the stop through this flag, as the resume event does when it decides
    // whether to send.
    updates.stopped = true;
  }

  void create(Application& /*app*/, bool show) override { record(show ? "window.show" : "window.hidden"); }

  void watch(Application& /*app*/, const TrayServices& /*services*/) override { record("host.watch"); }

  void handle_deep_link_urls(Application& /*app*/, const json::Value& payload) override {
    // The payload is written as compact JSON, so a test compares the exact text passed on.
    record("links " + json::write_compact(payload));
  }

  void publish_check_result(Application& /*app*/, const TrayServices& /*services*/, const SupervisorStatus& /*status*/,
                            bool attended) override {
    record(std::string("skills.publish ") + (attended ? "attended" : "startup"));
  }

  // The event stream's body ran.
  bool stream_ran() {
    std::lock_guard lock(m_stream_mutex);
    return m_stream_ran;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::mutex m_stream_mutex;
  bool m_stream_ran = false;
};

// `Subsystems` that all lead to `recorder`.
inline Subsystems recording_subsystems(const std::shared_ptr<Recorder>& recorder) {
  // The fields share ownership of the same recorder, each through a different base class. The
  // caller's own pointer stays valid for reading the calls and for setting failures after the
  // subsystems are installed.
  Subsystems s;
  s.diagnostics = recorder;
  s.desktop_install = recorder;
  s.audit_log = recorder;
  s.agent_runtimes = recorder;
  s.wake_monitor = recorder;
  s.telemetry_relay = recorder;
  s.attention = recorder;
  s.tray_icon = recorder;
  s.supervisor = recorder;
  s.application_updates = recorder;
  s.main_window = recorder;
  s.tray_host = recorder;
  s.agent_sessions = recorder;
  s.skills_view = recorder;
  return s;
}

}  // namespace qm::tray::testing
