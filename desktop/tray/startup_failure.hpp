// What a user sees when the tray cannot start: the reason and the command
// that installs or repairs it, in a message dialog for a start the user made,
// and only the standard-error line for a start at login.
#pragma once

#include <string>
#include <string_view>

#include "desktop/common/launch_intent.hpp"

namespace qm::tray {

// The texts of the start-up failure dialog.
struct StartupFailureText {
  std::string title;      // the window title, not the main window's
  std::string headline;   // the dialog's bold first line
  std::string reason;     // `error` as a sentence
  std::string next_step;  // what to run to install or repair the tray
};

// The dialog's texts for the start-up error `error` (a lower-case message
// without a final stop, as set-up returns it).
[[nodiscard]] StartupFailureText startup_failure_text(std::string_view error);

// Whether a start of `intent` shows the failure on screen: every start but
// the unattended one at login, which must not wait for someone to close a
// dialog.
[[nodiscard]] bool shows_startup_failure(LaunchIntent intent);

// Shows `text` in a modal error dialog and waits until it is closed; false
// at once when there is no display to show it on, or when another start's
// dialog is already on screen (so a second start stacks no second dialog).
bool show_startup_failure_dialog(const StartupFailureText& text);

}  // namespace qm::tray
