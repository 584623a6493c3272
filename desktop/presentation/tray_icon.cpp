/*
 * Connects the application's managed state to the status-notifier item and routes clicks back into
 * the application. Both build_menu() and refresh() collect their inputs through
 * gather_tray_menu_inputs(); build_menu() replaces just the menu, while refresh() also sets image
 * and tooltip. Menu clicks go through on_tray_menu_event(), and left clicks go straight to
 * kick_supervisor_pending_queue(). Managed state is looked up on each use and may be absent, so
 * most lookups fall back to a default or do nothing.
 */
#include "desktop/presentation/tray_icon.hpp"

#include "desktop/common/home.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/presentation/window_events.hpp"
#include "desktop/presentation/workspace_names.hpp"

namespace qm::tray {

namespace {

// Yields a default-constructed status while the subsystems or the supervisor are not registered
// yet, so a menu can be built early in startup.
SupervisorStatus current_status(Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  const auto supervisor = app.state().get<SupervisorHandle>();
  if (!subsystems || !subsystems->supervisor || !supervisor) return SupervisorStatus{};
  return subsystems->supervisor->read_state(*supervisor);
}

// An absent supervisor handle counts as stopping. Callers that got false here therefore go on to
// use the handle.
bool stopping(Application& app) {
  const auto supervisor = app.state().get<SupervisorHandle>();
  return !supervisor || supervisor->stopping.load() || supervisor->uninstalling.load();
}

// Null when there is no tray icon or when it is another implementation of TrayIcon.
NativeTrayIcon* native_icon(Application& app) {
  const auto subsystems = app.state().get<Subsystems>();
  return subsystems ? dynamic_cast<NativeTrayIcon*>(subsystems->tray_icon.get()) : nullptr;
}

}  // namespace

// Each source that is absent leaves its field at the default, so the menu can be built at any
// stage of startup.
TrayMenuInputs gather_tray_menu_inputs(Application& app, bool window_unavailable, const SupervisorStatus& status) {
  TrayMenuInputs inputs;
  inputs.window_unavailable = window_unavailable;
  inputs.status = status;
  // The workspace by the name the window's list gave it, when one is kept.
  if (const auto data_dir = application_data_dir(ensure_usable_home().home); data_dir) {
    // Only the copy in the inputs gets the looked-up name; the lookup key is the label in the
    // caller's status, which stays unchanged.
    inputs.status.workspace_label = workspace_label(workspace_names_path(*data_dir), status.workspace_label);
  }
  if (const auto supervisor = app.state().get<SupervisorHandle>()) inputs.checking_flag = supervisor->checking->load();
  if (const auto source = app.state().get<AttentionSnapshotSource>(); source && source->read) {
    inputs.attention = attention_view(source->read());
  }
  if (const auto updates = app.state().get<ApplicationUpdateSupervisor>(); updates && updates->snapshot_projection) {
    inputs.update = application_update_view(updates->snapshot_projection());
  }
  if (const auto services = app.state().get<TrayServices>()) {
    // The byte the host monitor stores on each change of state, cast back to the enum.
    inputs.host = static_cast<TrayHostState>(services->tray_host_state->load());
  }
  return inputs;
}

// Does nothing at all during an uninstall. Otherwise the window comes first, so it opens even when
// no supervisor is registered and the refresh is skipped.
void kick_supervisor_pending_queue(Application& app) {
  if (const auto services = app.state().get<TrayServices>(); services && services->uninstall_in_progress->load()) {
    return;
  }
  if (const auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->main_window) {
    subsystems->main_window->create(app, true);
  }
  if (stopping(app)) return;
  if (const auto supervisor = app.state().get<SupervisorHandle>(); supervisor->kick_pending_refresh) {
    supervisor->kick_pending_refresh();
  }
}

void on_tray_menu_event(Application& app, std::string_view id) {
  if (id == "bootstrap-application-update") {
    // The update line leads to where the update is shown and acted on.
    if (const auto opener = app.state().get<WindowPlaceOpener>(); opener && opener->show) {
      opener->show("settings", "advanced", "updates");
    } else {
      kick_supervisor_pending_queue(app);
    }
  } else if (id == "bootstrap-open") {
    kick_supervisor_pending_queue(app);
  } else if (id == "bootstrap-quit") {
    quit_application(app);
  } else if (id.starts_with(kRendererMenuItemPrefix)) {
    // The rest of the id is parsed as JSON and must be an unsigned number: "renderer-item:7" emits
    // "menu-item" with 7, while "renderer-item:x" fails to parse and is dropped.
    const auto handler = json::parse(id.substr(kRendererMenuItemPrefix.size()));
    if (handler && handler->to_u64()) app.emit("menu-item", *handler);
  }
}

std::expected<void, std::string> NativeTrayIcon::build_menu(Application& app, bool window_unavailable,
                                                            const SupervisorStatus& status,
                                                            const std::shared_ptr<AttentionState>& /*attention*/) {
  // The items are kept even without an icon, so a menu built before create_icon() is applied when
  // the icon is made.
  m_items = tray_menu_items(gather_tray_menu_inputs(app, window_unavailable, status));
  if (m_icon) m_icon->set_menu(m_items);
  return {};
}

std::expected<void, std::string> NativeTrayIcon::create_icon(Application& app, const TrayIconSpec& spec) {
  // Both callbacks hold a reference to the application, which must therefore outlive the icon.
  m_icon = std::make_unique<StatusNotifierIcon>(
      spec.id, spec.tooltip, [&app](const std::string& id) { on_tray_menu_event(app, id); },
      [&app] { kick_supervisor_pending_queue(app); });
  // An unreachable bus is only logged: the icon object is kept and the function still reports
  // success.
  if (!m_icon->exported()) {
    std::fputs("[quillmesh-tray] the tray icon could not reach the session bus\n", stderr);
  }
  m_icon->set_image(TrayIconImage::idle);
  m_icon->set_menu(m_items);
  return {};
}

// Replaces the menu alone, with the status read now; image and tooltip stay as they are.
void NativeTrayIcon::rebuild_menu(Application& app, bool window_unavailable) {
  const SupervisorStatus status = current_status(app);
  (void)build_menu(app, window_unavailable, status, nullptr);
}

StatusNotifierIcon* NativeTrayIcon::main_tray_icon() {
  return m_icon && m_icon->id() == "quillmesh-tray" ? m_icon.get() : nullptr;
}

// Leaves everything untouched while the renderer guard answers true or the main icon doesn't
// exist.
void NativeTrayIcon::refresh(Application& app, bool window_unavailable, const std::optional<SupervisorStatus>& status) {
  const SupervisorStatus shown = status ? *status : current_status(app);
  StatusNotifierIcon* icon = main_tray_icon();
  if (icon == nullptr || (m_renderer_guard && m_renderer_guard())) return;
  // Explicit pixels take the place of the state image, so they must be dropped for the image set
  // below to show.
  icon->set_pixels(std::nullopt);
  const TrayMenuInputs inputs = gather_tray_menu_inputs(app, window_unavailable, shown);
  icon->set_image(tray_icon_image(shown.phase, inputs.attention));
  // Takes the status from the inputs rather than `shown`, because that copy has the workspace's
  // kept name.
  icon->set_tooltip(skills_tooltip_text(inputs.status, inputs.attention.needs_you));
  m_items = tray_menu_items(inputs);
  icon->set_menu(m_items);
}

void request_tray_menu_refresh(Application& app) {
  if (stopping(app)) return;
  const auto services = app.state().get<TrayServices>();
  const bool window_unavailable = services && services->window_unavailable->load();
  // The window flag is fixed at the time of the request, but the supervisor status is read when
  // the task runs.
  app.post_to_main([&app, window_unavailable] {
    // Checked again because a shutdown or uninstall may have begun while the task was queued.
    if (stopping(app)) return;
    if (auto* icon = native_icon(app)) icon->refresh(app, window_unavailable, std::nullopt);
  });
}

// Refreshes directly instead of posting, so it has to be called on the main thread. The given
// status is shown as it is, without reading the supervisor again.
void refresh_tray_after_skills_check(Application& app, const SupervisorStatus& status, bool window_unavailable) {
  if (stopping(app)) return;
  if (const auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->tray_icon) {
    subsystems->tray_icon->show_status(app, window_unavailable, status);
  }
}

}  // namespace qm::tray
