/*
 * Provides three tray commands for installations whose updates belong to a package manager: copy
 * the update command, open a terminal for the update, and run the desktop install preflight before
 * locating the command-line program. Each body takes its shared objects from the application state
 * and fails when a required one is absent. Terminal, clipboard and question reach the update
 * commands through `PackageUpdatePlatform`, so their logic does not call GTK directly. Questions
 * are asked on the main thread while the calling thread waits.
 */
#include "desktop/updates/package_commands.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "desktop/common/home.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/shell/webview_window.hpp"
#include "desktop/updates/update_tray.hpp"
#include "desktop/updates/update_worker.hpp"

namespace qm::tray::updates {

namespace {

using Result = std::expected<json::Value, std::string>;

constexpr const char* kUnavailable = "application update supervisor is unavailable";

// Asks the worker for a check and waits for it; the state it left.
std::expected<ApplicationUpdateProjection, std::string> request_package_update_check(
    const ApplicationUpdateHandle& handle) {
  // A value returned here means the request failed; the snapshot is taken only after the call has
  // returned.
  if (request_application_update_check(handle)) {
    return std::unexpected(std::string("the package update check could not start"));
  }
  return snapshot_application_update_state(handle);
}

// One check request a while after the terminal opened, unless updates stopped.
void follow_up_package_update(const std::shared_ptr<ApplicationUpdateHandle>& handle, std::chrono::milliseconds delay) {
  try {
    // The detached thread holds its own reference to the handle, which therefore stays alive
    // through the delay even if the tray state drops it. Whether updates are stopping is asked
    // after the sleep, as that may change meanwhile.
    std::thread([handle, delay] {
      (void)thread_names::name_this_thread(thread_names::kPackageFollowUp);
      std::this_thread::sleep_for(delay);
      if (!application_updates_stopping(*handle)) (void)send_application_update_command(*handle, RequestCheckCommand{});
    }).detach();
  } catch (const std::system_error&) {
    // No follow-up: the next scheduled check picks the result up.
  }
}

// A failed launch is not final: the user may have the command copied instead, and that counts as
// success, without a follow-up check. Declining the copy returns the launch error, and a failed
// clipboard write returns its own.
std::expected<void, std::string> run_package_update_terminal_task(
    shell::Application& app, const std::shared_ptr<ApplicationUpdateHandle>& handle,
    const PackageUpdatePlatform& platform, const wake::TerminalLaunchRequest& request,
    const std::string& command_text) {
  auto launched = platform.launch_terminal(request);
  if (launched) {
    follow_up_package_update(handle, platform.follow_up_delay);
    return {};
  }
  const std::string message =
      "Quillmesh could not open a supported Terminal.\n\nCopy this fixed command instead?\n\n" + command_text;
  if (!platform.confirm(app, "Terminal is unavailable", message, "Copy command", "Cancel")) {
    return std::unexpected("could not open a supported terminal: " + launched.error());
  }
  if (auto written = platform.write_clipboard(command_text); !written) {
    return std::unexpected("the clipboard write failed: " + written.error());
  }
  return {};
}

// Requests a check before asking, so the dialog shows versions from the state that check left.
// Declining is not an error: it returns the same default value as a completed launch.
Result open_package_update_terminal(const CommandCall& call, const PackageUpdatePlatform& platform) {
  const auto handle = call.app.state().get<ApplicationUpdateHandle>();
  if (!handle) return std::unexpected(std::string(kUnavailable));
  std::expected<ApplicationUpdateProjection, std::string> checked;
  try {
    checked = request_package_update_check(*handle);
  } catch (const std::exception&) {
    return std::unexpected(std::string("the package update check task failed"));
  }
  if (!checked) return std::unexpected(checked.error());
  const auto row = package_manager_row(checked->update_action_kind);
  // Both are needed: a kind with a row but no available update, or an update whose kind has no
  // row, ends here before any question is shown.
  if (!row || !checked->update_available) {
    return std::unexpected(std::string("no package-managed application update is available"));
  }
  if (!platform.confirm(call.app, "Update Quillmesh in Terminal", package_update_dialog_message(*row, *checked),
                        "Update in Terminal", "Cancel")) {
    return json::Value();
  }
  const UsableHome& home = ensure_usable_home();
  wake::TerminalLaunchRequest request;
  request.program = "quillmesh";
  request.args = {"update", "package"};
  // Without a usable home the working directory is passed as empty.
  request.working_directory = home.home.value_or("");
  try {
    if (auto ran = run_package_update_terminal_task(call.app, handle, platform, request, row->command_text); !ran) {
      return std::unexpected(ran.error());
    }
  } catch (const std::exception&) {
    return std::unexpected(std::string("package update terminal task failed"));
  }
  return json::Value();
}

// A failed preflight does not fail the command: its error, or the warning of a successful one, is
// stored in `convergence->error` and the program is still located. A preflight with nothing to
// report, or no install subsystem, stores an empty value and so clears an earlier error.
Result converge_package_cli(const CommandCall& call) {
  const auto services = call.app.state().get<TrayServices>();
  const auto convergence = call.app.state().get<notify::CliConvergence>();
  if (!services || !convergence) return std::unexpected(std::string("tray state is unavailable"));
  try {
    std::optional<std::string> outcome;
    if (const auto subsystems = call.app.state().get<Subsystems>(); subsystems && subsystems->desktop_install) {
      auto preflight = subsystems->desktop_install->run_preflight(call.app);
      if (!preflight) {
        outcome = preflight.error();
      } else {
        outcome = *preflight;
      }
    }
    {
      // The braces release the mutex before `locate_cli_task` receives the same object.
      std::lock_guard lock(convergence->mutex);
      convergence->error = outcome;
    }
    return notify::cli_resolution_json(notify::locate_cli_task(convergence.get()));
  } catch (const std::exception&) {
    return std::unexpected(std::string("the packaged toolkit convergence task failed"));
  }
}

// Runs `ask` on the main thread and waits for its answer.
bool on_main_thread(shell::Application& app, std::function<bool()> ask) {
  // Shared ownership lets the posted closure be copied; a std::promise itself can only be moved.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  app.post_to_main([answer, ask = std::move(ask)] { answer->set_value(ask()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// Has to run on the main thread, since GTK widgets belong to it. Without a display the answer is
// no.
bool gtk_question(const std::string& title, const std::string& message, const std::string& confirm_label,
                  const std::string& cancel_label) {
  if (!shell::ensure_display()) return false;
  // The "%s" format keeps a percent sign in the text from being read as a conversion.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the window gives another response code, so only the confirm button counts as yes.
  return answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace

// Maps the update kind to fixed text. An empty result means the kind belongs to no package manager
// listed here, and both update commands refuse on it.
std::optional<PackageManagerRow> package_manager_row(const std::string& update_action_kind) {
  if (update_action_kind == "homebrew-upgrade") {
    return PackageManagerRow{"Homebrew", "brew upgrade --cask halvorn-labs/tap/quillmesh"};
  }
  if (update_action_kind == "apt-upgrade") return PackageManagerRow{"APT", "quillmesh update package"};
  if (update_action_kind == "dnf-upgrade") return PackageManagerRow{"DNF", "quillmesh update package"};
  return std::nullopt;
}

std::string package_update_dialog_message(const PackageManagerRow& row, const ApplicationUpdateProjection& projection) {
  return row.owner_label + " owns updates for this installation.\n\nInstalled: " + projection.installed_version +
         "\nAvailable: " + projection.latest_version + "\n\nQuillmesh will open Terminal and run:\n\n" +
         row.command_text + "\n\n" + row.owner_label + " owns the update and rollback.";
}

PackageUpdatePlatform desktop_package_update_platform(
    std::function<std::expected<void, std::string>(const std::string&)> write_clipboard) {
  // `follow_up_delay` is not set here and keeps the value its type gives it.
  PackageUpdatePlatform platform;
  platform.write_clipboard = std::move(write_clipboard);
  platform.confirm = [](shell::Application& app, const std::string& title, const std::string& message,
                        const std::string& confirm_label, const std::string& cancel_label) {
    return on_main_thread(app, [=] { return gtk_question(title, message, confirm_label, cancel_label); });
  };
  platform.launch_terminal = [](const wake::TerminalLaunchRequest& request) -> std::expected<void, std::string> {
    auto launched = wake::launch_in_terminal(request);
    if (!launched) return std::unexpected(launched.error().message);
    return {};
  };
  return platform;
}

void add_package_update_command_bodies(CommandBodies& bodies, PackageUpdatePlatform platform) {
  // The bodies are kept after this function returns, so the two that need the platform share one
  // constant copy.
  auto shared = std::make_shared<const PackageUpdatePlatform>(std::move(platform));
  bodies.set("tray_converge_package_cli", [](const CommandCall& call) -> Result { return converge_package_cli(call); });
  bodies.set("tray_copy_package_update_command", [shared](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<ApplicationUpdateHandle>();
    if (!handle) return std::unexpected(std::string(kUnavailable));
    // Uses the state as it stands, without requesting a check, and does not require an available
    // update, unlike the terminal command.
    const auto row = package_manager_row(snapshot_application_update_state(*handle).update_action_kind);
    if (!row) return std::unexpected(std::string("this installation has no package-manager command"));
    if (auto written = shared->write_clipboard(row->command_text); !written) {
      return std::unexpected("the clipboard write failed: " + written.error());
    }
    return json::Value();
  });
  bodies.set("tray_open_package_update_terminal",
             [shared](const CommandCall& call) -> Result { return open_package_update_terminal(call, *shared); });
}

}  // namespace qm::tray::updates
