// The webview shell's module commands ("plugin:<module>|<command>") as the
// page in the window "main" calls them: each call is judged against the
// resolved command tables first, then runs the few bodies the tray's page
// needs (window, application, events, process exit, launch at login, the home
// directory and the named command-line commands). Allowed commands without a
// body answer that they are not available.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/bridge/permissions.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/shell/application.hpp"
#include "desktop/shell/invocation.hpp"

namespace qm::tray::bridge {

// The DOM event on `window` that carries a message of a streamed command's
// channel; its `detail` holds `id` (the page's `onEvent` number) and
// `message` ({event, payload}).
inline constexpr std::string_view kChannelEventName = "quillmesh-channel";

// Delivers `message` on the page's channel `id`; callable from any thread.
using ChannelSend = std::function<void(std::uint64_t id, json::Value message)>;

struct ModuleCommandContext {
  std::shared_ptr<const ResolvedCommandTables> tables;
  ChannelSend send;
  // The tray's product name, version and identifier for the app module.
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The key's module command, when `command` is one ("plugin:window|show").
[[nodiscard]] bool is_module_command(std::string_view command);

// Handles the module command of `invocation` (judged for `origin`), answering
// its reply once, now or from a task.
void dispatch_module_command(shell::Application& app, const ModuleCommandContext& context,
                             shell::Invocation& invocation, const CallOrigin& origin);

// The application's invoke handler: module commands are judged against the
// tables, the tray's own commands answer only the page of the window "main"
// on the embedded origin; false for a name that is neither.
bool route_invocation(shell::Application& app, const CommandBodies& bodies, const ModuleCommandContext& context,
                      shell::Invocation& invocation);

// The script that delivers `message` on channel `id`; JSON-escaped.
[[nodiscard]] std::string channel_script(std::uint64_t id, const json::Value& message);

}  // namespace qm::tray::bridge
