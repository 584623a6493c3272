// The renderer lease: the window's front end claims the tray (and with it the
// renderer bridge) from the supervisor worker and gives it back; a granted
// claim also answers the application-update restart hand-shake.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/application.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::bridge {

// The supervisor core the bridge talks to, or null before the supervisor is built.
[[nodiscard]] std::shared_ptr<supervisor::SupervisorCore> find_supervisor_core(shell::Application& app);

// Claims the tray for a front end: the new lease number, or the error text.
// Waits for the worker without a time limit (or until it has ended).
[[nodiscard]] std::expected<std::uint64_t, std::string> claim_tray_for_renderer(supervisor::SupervisorCore& core);

// Gives the tray back under `lease`; the error text when it is refused.
[[nodiscard]] std::expected<void, std::string> release_tray_for_renderer(supervisor::SupervisorCore& core,
                                                                         std::uint64_t lease);

// Releases the tray whoever holds it, without waiting for the answer; does
// nothing once the supervisor stops.
void release_tray_unconditionally(supervisor::SupervisorCore& core);

// Whether a renderer read or write may go ahead: some front end holds the
// tray and the supervisor is not stopping.
[[nodiscard]] bool renderer_holds_lease(const supervisor::SupervisorCore& core);

// Writes `application-updates/completed-handshake.json` in `state_dir` when
// its pending record names this `version` and `build_sha`, then removes
// `last-apply.json`. True when the completed record was written.
bool complete_renderer_handshake(const std::optional<std::string>& state_dir, const std::string& version,
                                 const std::string& build_sha);

// Destroys the main window when it exists and is not visible. Main thread only.
void close_hidden_main_window(shell::Application& app);

// The bodies of `tray_renderer_ready` (the lease number) and
// `tray_renderer_closed` (null).
[[nodiscard]] std::expected<json::Value, std::string> renderer_ready(shell::Application& app);
[[nodiscard]] std::expected<json::Value, std::string> renderer_closed(shell::Application& app, std::uint64_t lease);

}  // namespace qm::tray::bridge
