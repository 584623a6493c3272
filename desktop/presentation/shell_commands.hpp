// The tray commands that belong to the shell itself: the application's
// identity, the application-update projection, the home directory's health,
// the uninstall recovery record (read and dismiss) and the renderer's side of
// diagnostics (whether reporting runs, the watchdog's pong, failure reports).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/diagnostics/vocabulary.hpp"

namespace qm::tray {

// The diagnostic code words, by code number.
inline constexpr const auto& kDiagnosticCodeWords = diagnostics::kDiagnosticCodeWords;
// The diagnostic operation words, by operation number.
inline constexpr std::array<std::string_view, 11> kDiagnosticOperationWords{
    "startup",      "renderer", "read",   "write",    "serve",  "events",
    "notification", "harness",  "update", "reporter", "unknown"};
inline constexpr SignalComponent kDiagnosticComponentNative = SignalComponent::native;
inline constexpr SignalComponent kDiagnosticComponentRenderer = SignalComponent::renderer;
inline constexpr int kDiagnosticCodeStartupFailed = 0;
inline constexpr int kDiagnosticCodeRendererUnresponsive = 16;
inline constexpr int kDiagnosticOperationRenderer = 1;

// The uninstall recovery record of `state_dir` as the front end sees it (all
// seven keys), or null when it is missing or unreadable in any way.
[[nodiscard]] json::Value read_uninstall_recovery(const std::optional<std::string>& state_dir);
// Removes the record of `state_dir`; a missing file is success.
[[nodiscard]] std::expected<void, std::string> dismiss_uninstall_recovery(const std::optional<std::string>& state_dir);
// Removes `path` when it is a regular file (a symbolic link is not followed).
[[nodiscard]] std::expected<void, std::string> remove_regular_file_if_present(const std::string& path);

// Adds the bodies of these commands to `bodies`.
void add_shell_command_bodies(CommandBodies& bodies);

// The bodies the shell answers itself: the application identity and the
// presentation commands.
[[nodiscard]] CommandBodies shell_command_bodies();

}  // namespace qm::tray
