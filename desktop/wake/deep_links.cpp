// The deep-link handler.
#include "desktop/wake/deep_links.hpp"

#include <algorithm>

#include "core/telemetry/relay_files.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/wake/desktop_app.hpp"
#include "desktop/wake/lease_tasks.hpp"
#include "desktop/wake/link_url.hpp"
#include "desktop/wake/session_handoff.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::wake {

namespace {

constexpr std::string_view kCategory = "auth_system_blocking";

void notify(Application& app, const std::string& body) {
  if (const auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->attention) {
    subsystems->attention->notify(app, "Quillmesh", body, kCategory, false);
  }
}

constexpr std::chrono::seconds kLeaseJobTimeout{30};

NotifySink notify_sink(Application& app) {
  return [&app](const std::string& title, const std::string& body) {
    if (const auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->attention) {
      subsystems->attention->notify(app, title, body, kCategory, false);
    }
  };
}

// The wake service behind the shell's activation, kept alive by `keep`.
const WakeService* wake_service(const TrayServices& services, std::shared_ptr<tray::WakeActivation>& keep) {
  {
    std::lock_guard lock(services.wake_activation->mutex);
    keep = services.wake_activation->value;
  }
  return dynamic_cast<const WakeService*>(keep.get());
}

class WakeAgentSessions final : public AgentSessions {
 public:
  void handle_deep_link_urls(Application& app, const json::Value& payload) override {
    const auto texts = deep_link_texts(payload);
    if (!texts) return;
    for (const auto& text : *texts) handle_one(app, text);
  }

 private:
  static void handle_one(Application& app, const std::string& text) {
    const auto services = app.state().get<TrayServices>();
    if (services && services->uninstall_in_progress->load()) return;
    const auto handle = app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const bool onboarding = parse_wake_lease_link(text, kOnboardingWakePrefix).has_value();
    if (auto lease = parse_wake_lease_link(text, onboarding ? kOnboardingWakePrefix : kDocumentImportPrefix)) {
      std::shared_ptr<tray::WakeActivation> keep;
      if (!services || !ticks || wake_service(*services, keep) == nullptr) return;
      app.spawn_task([&app, keep, onboarding, link = std::move(*lease)] {
        const auto* service = dynamic_cast<const WakeService*>(keep.get());
        const LeaseTaskSettings settings{kLeaseJobTimeout, launch_in_terminal, notify_sink(app)};
        if (onboarding) {
          run_onboarding_link_agent_task(service->context(), service->onboarding_jobs(), settings, link.workspace_id,
                                         link.wake_id);
        } else {
          run_document_import_agent_task(service->context(), service->import_jobs(), settings, link.workspace_id,
                                         link.wake_id);
        }
      });
      return;
    }
    const auto link = parse_room_session_link(text);
    if (!link || !services || !ticks) return;
    std::shared_ptr<tray::WakeActivation> keep;
    if (wake_service(*services, keep) == nullptr) return;
    const supervisor::JoinedRoomsProjection rooms = supervisor::read_joined_rooms(*ticks);
    const auto room = std::find_if(rooms.entries.begin(), rooms.entries.end(),
                                   [&](const supervisor::JoinedRoomEntry& r) { return r.room_id == link->room_id; });
    if (room == rooms.entries.end()) {
      notify(app, std::string(kNoSessionNotice));
      return;
    }
    std::optional<SessionPresenceSummary> presence = select_session_presence(*room);
    if (link->action == RoomSessionLink::Action::open_desktop_app) {
      const auto app_kind = desktop_app_of(link->target);
      if (!app_kind) return;
      app.spawn_task([&app, keep, room_id = room->room_id, title = room->title, presence, kind = *app_kind] {
        const auto* service = dynamic_cast<const WakeService*>(keep.get());
        open_workspace_in_desktop_app(service->context(), room_id, title, presence, kind, notify_sink(app));
      });
      return;
    }
    RoomSessionRequest request;
    if (link->action == RoomSessionLink::Action::resume) request = {RoomSessionRequest::Kind::resume, link->target};
    if (link->action == RoomSessionLink::Action::start_new) {
      request = {RoomSessionRequest::Kind::start_new, link->target};
    }
    app.spawn_task([&app, keep, room_id = room->room_id, title = room->title, request, presence] {
      const auto* service = dynamic_cast<const WakeService*>(keep.get());
      auto opened = open_room_session_in_terminal(service->context(), room_id, title, request, presence);
      if (!opened) notify(app, terminal_failure_body(terminal_session_error_text(opened.error())));
    });
  }
};

}  // namespace

std::optional<std::vector<std::string>> deep_link_texts(const json::Value& payload) {
  // The event may carry the array itself or its JSON text.
  if (payload.is_string()) {
    auto parsed = json::parse(payload.as_string());
    if (!parsed || parsed->is_string()) return std::nullopt;
    return deep_link_texts(*parsed);
  }
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : payload.as_array()) {
    if (!element.is_string()) return std::nullopt;
    auto url = serialise_absolute_url(element.as_string());
    if (!url) return std::nullopt;
    texts.push_back(std::move(*url));
  }
  return texts;
}

std::optional<SessionPresenceSummary> select_session_presence(const supervisor::JoinedRoomEntry& room) {
  std::optional<SessionPresenceSummary> kept;
  std::string kept_participant;
  for (const auto& presence : room.presence) {
    if (presence.machine_label.empty()) continue;
    if (std::find(room.participant_ids.begin(), room.participant_ids.end(), presence.participant_id) ==
        room.participant_ids.end()) {
      continue;
    }
    const auto updated = parse_rfc3339_seconds(presence.updated_at);
    if (!updated || *updated < 0) continue;
    SessionPresenceSummary summary;
    summary.machine_label = presence.machine_label;
    summary.updated_at = static_cast<std::uint64_t>(*updated);
    summary.last_activity_at = summary.updated_at;
    if (presence.last_turn_at) {
      if (const auto turn = parse_rfc3339_seconds(*presence.last_turn_at); turn && *turn >= 0) {
        summary.last_activity_at = static_cast<std::uint64_t>(*turn);
      }
    }
    const auto present = [](const std::optional<std::string>& v) {
      return v && !v->empty() ? v : std::optional<std::string>();
    };
    summary.repo = present(presence.repo);
    summary.branch = present(presence.branch);
    summary.head_sha = present(presence.head_sha);
    summary.live = presence.live;
    const bool better = !kept || summary.last_activity_at > kept->last_activity_at ||
                        (summary.last_activity_at == kept->last_activity_at &&
                         ((summary.live && !kept->live) ||
                          (summary.live == kept->live && presence.participant_id <= kept_participant)));
    if (better) {
      kept = std::move(summary);
      kept_participant = presence.participant_id;
    }
  }
  return kept;
}

std::string terminal_failure_body(std::string_view message) {
  return "Could not open a terminal session: " + std::string(message) + ".";
}

std::shared_ptr<AgentSessions> make_agent_sessions() { return std::make_shared<WakeAgentSessions>(); }

}  // namespace qm::tray::wake
