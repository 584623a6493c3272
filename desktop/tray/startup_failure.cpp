#include "desktop/tray/startup_failure.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "desktop/shell/webview_window.hpp"

namespace qm::tray {

namespace {

// Set-up errors whose own words name an internal record: what they mean to
// the person who started the tray.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kUserReasons{{
    {"the Linux package installation owner record is missing",
     "This copy of the Quillmesh tray was not installed by the Quillmesh installer, so it cannot check that its "
     "files belong together."},
}};

// Held while a dialog is on screen: a start made meanwhile fails with its
// line but shows no second dialog over the first. The lock goes with the
// process, however it ends.
class DialogGuard {
 public:
  DialogGuard() {
    const char* runtime = g_get_user_runtime_dir();
    if (runtime == nullptr || *runtime == '\0') return;
    // One dialog per display: the display's name, in file-name characters.
    std::string display;
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
      if (const char* value = g_getenv(name); value != nullptr && *value != '\0') {
        display = value;
        break;
      }
    }
    for (char& c : display) {
      if (!g_ascii_isalnum(c)) c = '_';
    }
    const std::string path = std::string(runtime) + "/quillmesh-tray-startup-failure" + display + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) return;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
    m_taken = true;
  }
  DialogGuard(const DialogGuard&) = delete;
  DialogGuard& operator=(const DialogGuard&) = delete;
  ~DialogGuard() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Another start's dialog is on screen now.
  [[nodiscard]] bool taken() const { return m_taken; }

 private:
  int m_fd = -1;
  bool m_taken = false;
};

}  // namespace

StartupFailureText startup_failure_text(std::string_view error) {
  StartupFailureText text;
  text.title = "Quillmesh tray";
  text.headline = "Quillmesh tray cannot start";
  std::string reason(error);
  const auto first = reason.find_first_not_of(" \t\r\n");
  const auto last = reason.find_last_not_of(" \t\r\n");
  reason = first == std::string::npos ? std::string() : reason.substr(first, last - first + 1);
  if (reason.empty()) reason = "the tray could not finish its start-up";
  for (const auto& [error_text, words] : kUserReasons) {
    if (reason == error_text) reason = words;
  }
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
  const DialogGuard guard;
  if (guard.taken()) return false;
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
