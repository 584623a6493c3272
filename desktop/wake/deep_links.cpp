// The deep-link handler.
#include "desktop/wake/deep_links.hpp"

#include <algorithm>
#include <cctype>

#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/wake/session_handoff.hpp"
#include "desktop/wake/wake_monitor.hpp"

namespace qm::tray::wake {

namespace {

constexpr std::string_view kCategory = "auth_system_blocking";

// The URL `text` with its scheme in lower case, or none when it has no
// scheme, holds white space or control characters, or has nothing after "://".
std::optional<std::string> absolute_url(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 || colon + 3 >= text.size()) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string url;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (i < colon) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
      url += static_cast<char>(std::tolower(c));
    } else {
      url += static_cast<char>(c);
    }
  }
  return url;
}

void notify(Application& app, const std::string& body) {
  if (const auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->attention) {
    subsystems->attention->notify(app, "Quillmesh", body, kCategory, false);
  }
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
    const auto link = parse_room_session_link(text);
    // Wake-lease links and desktop-application links have no handler in
    // this tray yet; they are dropped like links of no known kind.
    if (!link || link->action == RoomSessionLink::Action::open_desktop_app) return;
    const auto handle = app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!services || !ticks) return;
    std::shared_ptr<tray::WakeActivation> activation;
    {
      std::lock_guard lock(services->wake_activation->mutex);
      activation = services->wake_activation->value;
    }
    if (wake_context_of(activation.get()) == nullptr) return;
    const supervisor::JoinedRoomsProjection rooms = supervisor::read_joined_rooms(*ticks);
    const auto room = std::find_if(rooms.entries.begin(), rooms.entries.end(),
                                   [&](const supervisor::JoinedRoomEntry& r) { return r.room_id == link->room_id; });
    if (room == rooms.entries.end()) {
      notify(app, std::string(kNoSessionNotice));
      return;
    }
    RoomSessionRequest request;
    if (link->action == RoomSessionLink::Action::resume) request = {RoomSessionRequest::Kind::resume, link->target};
    if (link->action == RoomSessionLink::Action::start_new) {
      request = {RoomSessionRequest::Kind::start_new, link->target};
    }
    app.spawn_task([&app, activation, room_id = room->room_id, title = room->title, request] {
      const WakeRuntimeContext* context = wake_context_of(activation.get());
      if (context == nullptr) return;
      auto opened = open_room_session_in_terminal(*context, room_id, title, request, std::nullopt);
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
    auto url = absolute_url(element.as_string());
    if (!url) return std::nullopt;
    texts.push_back(std::move(*url));
  }
  return texts;
}

std::string terminal_failure_body(std::string_view message) {
  return "Could not open a terminal session: " + std::string(message) + ".";
}

std::shared_ptr<AgentSessions> make_agent_sessions() { return std::make_shared<WakeAgentSessions>(); }

}  // namespace qm::tray::wake
