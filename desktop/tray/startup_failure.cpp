#include "desktop/tray/startup_failure.hpp"

#include <gtk/gtk.h>

#include "desktop/shell/webview_window.hpp"

namespace qm::tray {

StartupFailureText startup_failure_text(std::string_view error) {
  StartupFailureText text;
  text.title = "Quillmesh tray";
  text.headline = "Quillmesh tray cannot start";
  std::string reason(error);
  const auto first = reason.find_first_not_of(" \t\r\n");
  const auto last = reason.find_last_not_of(" \t\r\n");
  reason = first == std::string::npos ? std::string() : reason.substr(first, last - first + 1);
  if (reason.empty()) reason = "the tray could not finish its start-up";
  if (reason.front() >= 'a' && reason.front() <= 'z') reason.front() = static_cast<char>(reason.front() - 'a' + 'A');
  if (const char end = reason.back(); end != '.' && end != '!' && end != '?') reason.push_back('.');
  text.reason = std::move(reason);
  // A tray installed by the command-line program carries a `quillmesh` of its
  // own build and the owner record; installing again over a copied or broken
  // tray replaces both. A system package is mended by its package manager.
  text.next_step =
      "To install or repair the tray, run in a terminal:\n\n    quillmesh tray install\n\n"
      "If Quillmesh came from a system package, reinstall that package instead.";
  return text;
}

bool shows_startup_failure(LaunchIntent intent) { return intent != LaunchIntent::unattended; }

bool show_startup_failure_dialog(const StartupFailureText& text) {
  if (!shell::ensure_display()) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.headline.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The texts come from the packaged program's answers: shown as plain text, never as markup.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", text.reason.c_str(),
                                           text.next_step.c_str());
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace qm::tray
