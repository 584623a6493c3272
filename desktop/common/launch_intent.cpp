/*
 * Reduces an argument list to one launch intent, then combines it with the first-run marker and
 * the launch-at-login state to decide whether the window opens. Setup receives the decision
 * together with its log line. A forwarded start goes through the same classification but skips the
 * marker and login state and acts on the window directly.
 */
#include "desktop/common/launch_intent.hpp"

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/links.hpp"
#include "desktop/common/subsystems.hpp"

namespace qm::tray {

namespace {

bool is_recognised_link(const std::string& arg) {
  return parse_room_session_link(arg).has_value() || parse_wake_lease_link(arg, kDocumentImportPrefix).has_value() ||
         parse_wake_lease_link(arg, kOnboardingWakePrefix).has_value();
}

std::string_view word(bool value) { return value ? "true" : "false"; }

}  // namespace

LaunchIntent classify_launch_args(const std::vector<std::string>& args) {
  bool open_settings = false;
  bool unattended = false;
  bool link = false;
  for (const auto& arg : args) {
    if (arg == kOpenSettingsArg) open_settings = true;
    if (arg == kUnattendedLaunchArg) unattended = true;
    if (!link && is_recognised_link(arg)) link = true;
  }
  // Precedence is settled after the full scan, so argument order does not matter: a link followed
  // by the unattended flag is unattended, and adding the settings flag anywhere makes it
  // open_settings.
  if (open_settings) return LaunchIntent::open_settings;
  if (unattended) return LaunchIntent::unattended;
  if (link) return LaunchIntent::link;
  return LaunchIntent::plain;
}

std::string_view launch_intent_word(LaunchIntent intent) {
  switch (intent) {
    case LaunchIntent::open_settings:
      return "open-panel";
    case LaunchIntent::unattended:
      return "unattended";
    case LaunchIntent::link:
      return "routed";
    case LaunchIntent::plain:
      break;
  }
  return "attended";
}

std::optional<std::string> first_run_marker_path(const std::optional<std::string>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir + "/first-run-complete.json";
}

// A missing or malformed marker counts as not recorded, so a plain start then opens the window
// unless launch at login is on.
bool first_run_completion_recorded(const std::optional<std::string>& marker_path) {
  if (!marker_path) return false;
  auto text = read_file(*marker_path, 1 << 20);
  if (!text) return false;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* schema = parsed->find("schema");
  return schema != nullptr && schema->is_number() && schema->as_number().text == "1";
}

WindowDecision decide_window(LaunchIntent intent, bool first_run_recorded, bool launch_at_login) {
  switch (intent) {
    case LaunchIntent::open_settings:
      return WindowDecision::open;
    case LaunchIntent::unattended:
    case LaunchIntent::link:
      return WindowDecision::closed;
    case LaunchIntent::plain:
      break;
  }
  // The `||` binds tighter than `?:`, so the window opens only when both flags are false.
  return first_run_recorded || launch_at_login ? WindowDecision::closed : WindowDecision::open;
}

std::string launch_line(LaunchIntent intent, bool first_run_recorded, bool launch_at_login, WindowDecision decision) {
  return "[quillmesh-tray] launch_intent=" + std::string(launch_intent_word(intent)) +
         " first_run_completion_recorded=" + std::string(word(first_run_recorded)) +
         " launch_at_login=" + std::string(word(launch_at_login)) +
         " window=" + (decision == WindowDecision::open ? "open" : "closed") + "\n";
}

LaunchStep run_launch_step(shell::Application& app, const std::optional<std::string>& marker_path) {
  const LaunchIntent intent = classify_launch_args(app.process_args());
  const bool recorded = first_run_completion_recorded(marker_path);
  const auto at_login = app.launch_at_login_enabled();
  // The test for a value comes first because dereferencing a failed result is undefined.
  const bool launch_at_login = at_login.has_value() && *at_login;
  const WindowDecision decision = decide_window(intent, recorded, launch_at_login);
  // The line is built from the same values as the decision, so the two cannot disagree.
  return LaunchStep{decision, launch_line(intent, recorded, launch_at_login, decision)};
}

void handle_second_instance(shell::Application& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  const LaunchIntent intent = classify_launch_args(args);
  // A plain start passes whatever the marker says, unlike in the launch step.
  if (intent != LaunchIntent::open_settings && intent != LaunchIntent::plain) return;
  // Without installed subsystems or a main window, the forwarded start is dropped silently.
  if (auto subsystems = app.state().get<Subsystems>(); subsystems && subsystems->main_window) {
    subsystems->main_window->create(app, true);
  }
}

}  // namespace qm::tray
