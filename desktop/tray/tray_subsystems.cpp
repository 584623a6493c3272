#include "desktop/tray/tray_subsystems.hpp"

#include <glib.h>

#include <set>
#include <utility>

#include "core/agents/agent_discovery.hpp"
#include "core/base/process/env_vars.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/bridge/window_commands.hpp"
#include "desktop/common/fatal_error.hpp"
#include "desktop/common/io_error_kind.hpp"
#include "desktop/diagnostics/telemetry_relay.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/notify/attention_commands.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/presentation/main_window.hpp"
#include "desktop/presentation/tray_host_monitor.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"
#include "desktop/tray/relay_processes.hpp"
#include "desktop/updates/desktop_install.hpp"
#include "desktop/updates/update_tray.hpp"
#include "desktop/views/skills_publication.hpp"
#include "desktop/wake/deep_links.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray {

namespace {

class TrayAuditLog final : public AuditLog {
 public:
  void append(const std::optional<std::string>& state_dir, const TrayAuditKind& event) override {
    append_tray_log(state_dir, event);
  }
};

class CoreAgentRuntimes final : public AgentRuntimes {
 public:
  std::expected<void, std::string> register_detected(const std::string& registry_path,
                                                     const ToolEnvironment& env) override {
    auto registered = register_detected_runtimes(registry_path, env);
    if (!registered) return std::unexpected(std::string(io_error_kind_name(registered.error().code)));
    return {};
  }
  // The tray's own PATH, then the directories command-line children search
  // (where agent programs installed for the command line live), each once.
  std::vector<std::string> search_path(const ToolEnvironment& env) override {
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    for (const auto& dir : env.path_dirs) {
      if (seen.insert(dir).second) dirs.push_back(dir);
    }
    for (auto& dir : split_path_variable(supervisor::resolve_cli_environment(), false)) {
      if (seen.insert(dir).second) dirs.push_back(std::move(dir));
    }
    return dirs;
  }
};

class StatusNotifierHost final : public TrayHost {
 public:
  void watch(Application& app, const TrayServices& services) override { watch_tray_host(app, services); }
};

std::shared_ptr<supervisor::TickContext> ticks_of(Application& app) {
  const auto handle = app.state().get<SupervisorHandle>();
  return handle ? supervisor::supervisor_ticks(*handle) : nullptr;
}

// How often, and for how long, a place asked of a page that is still being
// made is asked again until that page has taken the tray.
constexpr guint kPlaceRetryMs = 100;
constexpr int kPlaceRetries = 600;

struct PlaceRequest {
  Application* app;
  json::Value place;
  int left;
};

gboolean repeat_place_request(gpointer data) {
  auto* request = static_cast<PlaceRequest*>(data);
  const auto core = bridge::find_supervisor_core(*request->app);
  if (core && bridge::renderer_holds_lease(*core)) {
    request->app->emit("show-section", request->place);
    return G_SOURCE_REMOVE;
  }
  return --request->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Opens the window and asks its page to show `section`: a page that lives
// hears it at once; one made for this listens once it has taken the tray, so
// the request is repeated then. From the main thread.
void show_window_place(Application& app, std::string_view section, std::string_view settings, std::string_view topic) {
  kick_supervisor_pending_queue(app);
  json::Value place(json::Object{
      {"section", std::string(section)}, {"settings", std::string(settings)}, {"topic", std::string(topic)}});
  app.emit("show-section", place);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kPlaceRetryMs, repeat_place_request,
                     new PlaceRequest{&app, std::move(place), kPlaceRetries},
                     [](gpointer data) { delete static_cast<PlaceRequest*>(data); });
}

// Whether `url` is the web app's Inbox as a whole ("<origin>/?view=inbox"),
// not one item of it. The notification gate has checked the origin already.
bool is_whole_inbox_link(std::string_view url) {
  const auto query = url.find("/?");
  return query != std::string_view::npos && url.substr(query + 2) == "view=inbox";
}

}  // namespace

Subsystems tray_subsystems() {
  Subsystems subsystems;
  subsystems.diagnostics = diagnostics::make_tray_diagnostics();
  subsystems.desktop_install = updates::make_desktop_install();
  subsystems.audit_log = std::make_shared<TrayAuditLog>();
  subsystems.agent_runtimes = std::make_shared<CoreAgentRuntimes>();
  subsystems.wake_monitor = wake::make_wake_monitor();
  subsystems.telemetry_relay = diagnostics::make_telemetry_relay(supervisor_relay_processes());
  subsystems.attention = notify::make_desktop_attention();
  subsystems.tray_icon = std::make_shared<NativeTrayIcon>();
  subsystems.supervisor = supervisor::make_job_supervisor();
  subsystems.application_updates = updates::make_tray_application_updates();
  subsystems.main_window = std::make_shared<TrayMainWindow>();
  subsystems.tray_host = std::make_shared<StatusNotifierHost>();
  subsystems.agent_sessions = wake::make_agent_sessions();
  subsystems.skills_view = std::make_shared<views::TraySkillsView>();
  return subsystems;
}

void emit_attention_projection(Application& app) {
  if (const auto handle = app.state().get<SupervisorHandle>(); handle && !handle->stopping.load()) {
    const auto core = supervisor::supervisor_core(*handle);
    const auto ticks = supervisor::supervisor_ticks(*handle);
    if (core && ticks && core->renderer_claimed.load() && !core->stop_requested.load()) {
      if (auto projection = notify::attention_projection_value(*ticks)) app.emit("attention-projection", *projection);
    }
  }
  request_tray_menu_refresh(app);
}

void install_tray_subsystems(Application& app, std::shared_ptr<Subsystems> subsystems) {
  set_fatal_error_diagnostics(subsystems->diagnostics);
  supervisor::set_diagnostic_sink(
      [diagnostics = subsystems->diagnostics](const DiagnosticSignal& signal) { diagnostics->record_event(signal); });

  // Notifications go to the desktop's notification service on the session bus.
  // A notification about the Inbox as a whole (several items, or none in
  // particular) opens the Quillmesh window's Inbox, as its "Open Quillmesh"
  // says; one about a single item opens that item's page in the browser.
  Application* shell = &app;
  auto notifications = std::make_shared<notify::FreedesktopNotificationPlatform>([shell](const std::string& url) {
    if (!is_whole_inbox_link(url)) {
      bridge::xdg_open(url);
      return;
    }
    shell->post_to_main([shell] { show_window_place(*shell, "inbox", "", ""); });
  });
  notifications->set_diagnostic_sink([weak = std::weak_ptr<Subsystems>(subsystems)](const DiagnosticSignal& signal) {
    if (auto held = weak.lock(); held && held->diagnostics) held->diagnostics->record_event(signal);
  });
  app.state().manage(std::move(subsystems));
  app.state().manage(notifications);
  app.state().manage(std::shared_ptr<supervisor::NotificationPlatform>(notifications));
  // One slot for the packaged toolkit's last convergence error: start-up
  // fills it with a registration failure, a later convergence replaces it.
  app.state().manage(std::make_shared<notify::CliConvergence>());

  app.state().manage(std::make_shared<WindowPlaceOpener>(
      WindowPlaceOpener{[shell](std::string_view section, std::string_view settings, std::string_view topic) {
        show_window_place(*shell, section, settings, topic);
      }}));
  // The native menu, tooltip and icon read the supervisor's attention snapshot.
  app.state().manage(std::make_shared<AttentionSnapshotSource>(AttentionSnapshotSource{[shell] {
    const auto ticks = ticks_of(*shell);
    return ticks ? supervisor::read_attention_snapshot(*ticks) : attention::AttentionSnapshot{};
  }}));
  // The ticks' window events: every new snapshot and every rooms change.
  supervisor::TickOutlets outlets;
  outlets.publish_snapshot = [shell](const attention::AttentionSnapshot&) { emit_attention_projection(*shell); };
  outlets.reemit_attention = [shell] { emit_attention_projection(*shell); };
  app.state().manage(std::make_shared<supervisor::TickOutlets>(std::move(outlets)));
  // "Restart now" asks the application updates whether a restart is due.
  app.state().manage(
      std::make_shared<bridge::ApplicationUpdateRestartSource>(bridge::ApplicationUpdateRestartSource{[shell] {
        const auto updates = shell->state().get<ApplicationUpdateSupervisor>();
        if (!updates || !updates->snapshot_projection) return false;
        const json::Value projection = updates->snapshot_projection();
        const auto* required = projection.is_object() ? projection.find("restart_required") : nullptr;
        return required != nullptr && required->is_bool() && required->as_bool();
      }}));
}

}  // namespace qm::tray
