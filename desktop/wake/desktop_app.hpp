// Continuing a room's work in a desktop application: the local folder that
// holds the room's workspace (a binding of this computer, a checkout of the
// repository the room's presence reports, a runtime's folder), a prompt that
// tells the agent to pick the room up, and the application's link opened
// through the desktop. Only the two Claude applications open on this
// platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "desktop/wake/lease_tasks.hpp"
#include "desktop/wake/session_handoff.hpp"

namespace qm::tray::wake {

enum class DesktopApp : std::uint8_t { chatgpt_desktop, claude_code, claude_cowork };

// The app of a link word ("chatgpt-desktop", "claude-code", "claude-cowork").
[[nodiscard]] std::optional<DesktopApp> desktop_app_of(std::string_view word);
[[nodiscard]] std::string_view desktop_app_name(DesktopApp app);

// At most this many directories are probed for a checkout of one request.
inline constexpr std::size_t kMaxCheckoutProbes = 16;

// The room's bindings on this computer (no machine id, or this computer's)
// whose working directory exists, as (updated_at, directory) in ledger order.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::string>> bound_workspace_folders(
    const std::vector<RoomSessionBinding>& bindings, std::string_view room_id,
    const std::optional<std::string>& machine_id);

// The local checkout of the presence's repository: the directories of this
// computer's bindings (newest first), then the claude-code and codex runtime
// folders, each probed once with git, at most 16; a checkout on the
// presence's branch wins, else the first of the repository. None without a
// repository in the presence.
[[nodiscard]] std::optional<std::string> locate_workspace_checkout(const WakeRuntimeContext& context,
                                                                   const SessionPresenceSummary& presence,
                                                                   const std::vector<RoomSessionBinding>& bindings,
                                                                   const std::optional<std::string>& machine_id,
                                                                   const std::vector<RuntimeEntry>& registry);

// The prompt the desktop agent starts with.
[[nodiscard]] std::string desktop_app_prompt(const std::string& room_id, const std::string& room_title);

// The application's link: "claude://code/new" or "claude://cowork/new" with
// the form-encoded pairs `q` and, with a folder, `folder`.
[[nodiscard]] std::optional<std::string> desktop_app_link(DesktopApp app, const std::string& prompt,
                                                          const std::optional<std::string>& folder);

// Starts `program` with `link` as its only argument without waiting; false
// when it cannot be started.
using LinkOpener = std::function<bool(const std::string& program, const std::string& link)>;
[[nodiscard]] bool open_link_with(const std::string& program, const std::string& link);

// Opens the room's workspace in `app`. Success is silent; a failure is
// logged in the tray log and notified once.
void open_workspace_in_desktop_app(const WakeRuntimeContext& context, const std::string& room_id,
                                   const std::string& room_title, const std::optional<SessionPresenceSummary>& presence,
                                   DesktopApp app, const NotifySink& notify, const LinkOpener& open = open_link_with);

}  // namespace qm::tray::wake
