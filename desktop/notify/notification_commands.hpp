// The window's notification commands: a notice on its behalf, the copy of a
// text to the clipboard with its read-back, the notification switch and
// preferences, the test notification, the clearing of the history, and the
// desktop's notification settings.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/base/json.hpp"
#include "desktop/attention/state.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray::notify {

// The desktop clipboard as the copy command uses it; each operation fails
// with the clipboard's own description.
struct Clipboard {
  std::function<std::expected<void, std::string>(const std::string& text)> write;
  std::function<std::expected<std::string, std::string>()> read;
};

// The GTK clipboard of the shell `shell` points to once it exists; each
// operation runs on the main thread and the caller waits for it.
[[nodiscard]] Clipboard main_thread_clipboard(std::shared_ptr<std::atomic<shell::GtkShell*>> shell);

// The preferences argument: an object with the known keys, matched exactly
// (any other key ignored, an absent one at its default). The error names the
// key whose value is wrong.
[[nodiscard]] std::expected<attention::NotificationPreferences, std::string> parse_notification_preferences(
    const json::Value& value);

void add_notification_command_bodies(CommandBodies& bodies, Clipboard clipboard);

}  // namespace qm::tray::notify
