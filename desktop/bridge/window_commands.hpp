// The window and utility commands of the tray: restoring the setup window,
// the first-run marker, restarting through the verified restart helper, the
// install guides and the support mail, and the repair session with a coding
// agent in a terminal.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray::bridge {

// Whether the installed application waits for a restart; registered with the
// shell by the application-update supervisor.
struct ApplicationUpdateRestartSource {
  std::function<bool()> restart_required;
};

// `tray_restore_setup_window`: reveals the main window, probes it after
// 250 ms and asks for attention when it did not get the focus.
[[nodiscard]] std::expected<json::Value, std::string> restore_setup_window(shell::Application& app);

// The marker's bytes: the sorted members, two-space pretty form, no final line feed.
[[nodiscard]] std::string first_run_marker_text(const std::string& completed_at, const std::string& version,
                                                const std::string& build_sha);
// Writes the marker at `marker_path`; the error text on failure.
[[nodiscard]] std::expected<void, std::string> write_first_run_marker(const std::optional<std::string>& marker_path);
// `tray_first_run_complete`.
[[nodiscard]] std::expected<json::Value, std::string> first_run_complete(shell::Application& app);

// `tray_workspace_name`: keeps the window's name for the workspace `slug`, so
// that the tray's menu and tooltip use it from now on and in later sessions.
[[nodiscard]] std::expected<json::Value, std::string> remember_workspace_name(shell::Application& app,
                                                                              std::string_view slug,
                                                                              std::string_view name);

// `tray_restart_application`: starts `quillmesh update restart` detached and asks to exit with 0.
[[nodiscard]] std::expected<json::Value, std::string> restart_application(shell::Application& app);

// The install guide of `tool` ("codex" or "claude"), or none.
[[nodiscard]] std::optional<std::string> install_guide_url(std::string_view tool);
// Every byte but ASCII letters, digits and "-._~" as %XX with upper-case digits.
[[nodiscard]] std::string percent_encode_mail_component(std::string_view text);
// The support mail URL for `subject`.
[[nodiscard]] std::string support_mail_url(std::string_view subject);
// Hands `url` to /usr/bin/xdg-open without waiting; a failure is ignored.
void xdg_open(const std::string& url);
[[nodiscard]] std::expected<json::Value, std::string> open_install_guide(const std::string& tool);
[[nodiscard]] std::expected<json::Value, std::string> open_support_email(const std::string& subject);

// The repair brief for `diagnosis`: the fixed text, then the diagnosis
// (trimmed, redacted) in a fence longer than any backtick run inside it.
[[nodiscard]] std::string repair_brief_text(std::string_view diagnosis);
// The agent's command words for a runtime key, the prompt excluded; none for
// a runtime that cannot be launched for a repair.
[[nodiscard]] std::optional<std::vector<std::string>> interactive_launch_command(std::string_view runtime_label);
// `tray_open_repair_session`.
[[nodiscard]] std::expected<json::Value, std::string> open_repair_session(const std::string& runtime_label,
                                                                          const std::string& diagnosis);

}  // namespace qm::tray::bridge
