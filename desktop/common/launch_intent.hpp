// How the tray was started (launch intent), whether its first start opens the
// window, and what the running tray does with a forwarded second start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/application.hpp"

namespace qm::tray {

enum class LaunchIntent : std::uint8_t { open_settings = 0, unattended = 1, link = 2, plain = 3 };
enum class WindowDecision : std::uint8_t { open, closed };

// The intent of an argument list (the program path, when first, matches nothing).
[[nodiscard]] LaunchIntent classify_launch_args(const std::vector<std::string>& args);
// The word of the launch line: "open-panel", "unattended", "routed", "attended".
[[nodiscard]] std::string_view launch_intent_word(LaunchIntent intent);

// `first-run-complete.json` in the application data directory `data_dir`;
// none without one.
[[nodiscard]] std::optional<std::string> first_run_marker_path(const std::optional<std::string>& data_dir);
// True when the marker reads and parses as an object whose `schema` is the integer 1.
[[nodiscard]] bool first_run_completion_recorded(const std::optional<std::string>& marker_path);

// Whether the first start opens its window.
[[nodiscard]] WindowDecision decide_window(LaunchIntent intent, bool first_run_recorded, bool launch_at_login);

// "[quillmesh-tray] launch_intent=... first_run_completion_recorded=... launch_at_login=... window=...\n".
[[nodiscard]] std::string launch_line(LaunchIntent intent, bool first_run_recorded, bool launch_at_login,
                                      WindowDecision decision);

struct LaunchStep {
  WindowDecision decision = WindowDecision::closed;
  std::string line;
};

// The launch step of setup: classifies the process's own arguments, reads the
// marker and the launch-at-login state (an error counts as off) and decides.
[[nodiscard]] LaunchStep run_launch_step(shell::Application& app, const std::optional<std::string>& marker_path);

// The running tray's handling of a forwarded start: an open-settings or plain
// start shows the main window; an unattended or link start does nothing more.
void handle_second_instance(shell::Application& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qm::tray
