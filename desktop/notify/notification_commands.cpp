/*
 * Turns the window's notification commands into calls on the clipboard, the supervisor's worker
 * and the desktop, each answering with a value or an error text. Commands that change the worker's
 * state share one path: find the supervisor, block on the worker's answer, refresh the menu,
 * return the projection. Preferences are parsed in full before that path is entered, so a wrong
 * key never reaches the worker. Clipboard operations cross to the main thread through a promise,
 * so the main loop has to be free to run tasks while the caller waits.
 */
#include "desktop/notify/notification_commands.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/process/process.hpp"
#include "desktop/attention/status_texts.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/notify/attention_commands.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"

namespace qm::tray::notify {

namespace {

using Result = std::expected<json::Value, std::string>;
using attention::NotificationPreferences;
using attention::QuietHours;

constexpr const char* kUnavailable = "skills supervisor is unavailable";

// The texts of one worker-command family.
struct FamilyTexts {
  const char* not_done;
  const char* task_failed;
};

// Hands one command to the worker, waits for its answer without a time
// limit, and answers the projection as the worker left it.
template <class T>
Result ask_worker(const CommandCall& call, FamilyTexts texts,
                  const std::function<std::expected<T, std::string>(supervisor::SupervisorCore&)>& ask) {
  // The ticks and the core are looked up only through a handle that exists, and a gap in any of
  // the three answers with the unavailable text before the worker is asked anything.
  const auto handle = call.app.state().get<SupervisorHandle>();
  const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
  const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
  if (!ticks || !core) return std::unexpected(std::string(kUnavailable));
  try {
    // Either stop flag ends the command here, before a request is made. A stop that begins after
    // this check shows only through the answer of `ask`.
    if (handle->stopping.load() || core->stop_requested.load()) return std::unexpected(std::string(texts.not_done));
    // The worker's own error text is dropped for the family's text. Only the presence of an answer
    // is tested, not its value: an answer of false or 0 still leads to the projection.
    if (auto answered = ask(*core); !answered) return std::unexpected(std::string(texts.not_done));
    request_tray_menu_refresh(call.app);
    return attention_projection_value(*ticks);
  } catch (const std::exception&) {
    // The try block also covers the menu refresh and the projection, so this text can be returned
    // after the worker has already carried out the command.
    return std::unexpected(std::string(texts.task_failed));
  }
}

std::string type_problem(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

std::expected<bool, std::string> read_flag(const json::Value& value, std::string_view key) {
  if (!value.is_bool()) return std::unexpected(type_problem(key, "a boolean"));
  return value.as_bool();
}

// The bound is that of the 16-bit field and not of a day: 65535 and 1500 pass, 65536 is refused,
// and the cast below therefore cannot truncate.
std::expected<std::uint16_t, std::string> read_minute(const json::Value& value, std::string_view key) {
  const auto number = value.to_u64();
  if (!number || *number > 65535) return std::unexpected(type_problem(key, "an integer from 0 to 65535"));
  return static_cast<std::uint16_t>(*number);
}

// Reads the known keys of a record object; an absent key is skipped, so its
// field keeps the default, and other keys are ignored.
template <std::size_t N, class Read>
std::expected<void, std::string> read_record(const json::Value& value, const std::string_view (&keys)[N],
                                             std::string_view name, Read read) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(type_problem(name, "an object"));
  // Keys are visited in the order of the table, not of the object, so with several wrong values
  // the error names the first one in the table. `read` gets the index, which the callers map to a
  // field.
  for (std::size_t i = 0; i < N; ++i) {
    if (const json::Value* found = object->find(keys[i])) {
      // Stopping here leaves the caller's record partly filled; both callers then return the error
      // and drop the record.
      if (auto done = read(i, *found); !done) return done;
    }
  }
  return {};
}

std::expected<QuietHours, std::string> parse_quiet_hours(const json::Value& value) {
  // The order is tied to the switch below: 0 is the flag, 1 and 2 share the minute case, and 3
  // falls to the default branch. A new key needs its own case, or it would be read as the time
  // zone.
  static constexpr std::string_view kKeys[] = {"enabled", "start_minute", "end_minute", "timezone"};
  QuietHours quiet;
  auto done = read_record(value, kKeys, "quiet_hours", [&](std::size_t i, const json::Value& v) {
    std::expected<void, std::string> ok;
    switch (i) {
      case 0:
        if (auto flag = read_flag(v, kKeys[i]))
          quiet.enabled = *flag;
        else
          ok = std::unexpected(flag.error());
        break;
      case 1:
      case 2:
        if (auto minute = read_minute(v, kKeys[i])) {
          (i == 1 ? quiet.start_minute : quiet.end_minute) = *minute;
        } else {
          ok = std::unexpected(minute.error());
        }
        break;
      default:
        if (v.is_string())
          quiet.timezone = v.as_string();
        else
          ok = std::unexpected(type_problem(kKeys[i], "a string"));
    }
    // Still the success it was constructed as, unless a branch put an error in it. For example, a
    // start_minute of 70000 gives "invalid type for `start_minute`, expected an integer from 0 to
    // 65535".
    return ok;
  });
  if (!done) return std::unexpected(done.error());
  return quiet;
}

// A process that the tray starts and never watches, reaped so that it
// leaves no zombie.
bool start_unwatched(const std::string& program, const std::string& argument) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {argument};
  // The child uses the tray's own streams and nothing is captured, so there is no pipe that
  // someone would have to drain.
  spec.inherit_stdin = true;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.inherit_output = true;
  const auto pid = start_process(spec);
  // False means only that the start failed; how the program ends later is not reported to the
  // caller.
  if (!pid) return false;
  // waitpid blocks until the child ends, which may take as long as the user keeps it open, so it
  // gets a detached thread with its own copy of the pid.
  std::thread([pid = *pid] {
    (void)thread_names::name_this_thread(thread_names::kChildReaper);
    int status = 0;
    // Only an interrupted wait is repeated; any other error ends the thread as well as a reaped
    // child does.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

std::expected<NotificationPreferences, std::string> parse_notification_preferences(const json::Value& value) {
  // The first seven keys pair by position with the pointers in `flags`, and quiet_hours must stay
  // last. A new flag has to go into both tables at the same place, before quiet_hours.
  static constexpr std::string_view kKeys[] = {
      "human_decision_required", "agent_failed",        "watched_agent_completed", "room_activity",
      "auth_system_blocking",    "application_updates", "skills_updates",          "quiet_hours"};
  NotificationPreferences prefs;
  // These point into `prefs`, which must not be moved until the reading is over. It starts from
  // the defaults, not from the settings in force, so a key left out does not keep its present
  // value.
  bool* const flags[] = {&prefs.human_decision_required, &prefs.agent_failed,         &prefs.watched_agent_completed,
                         &prefs.room_activity,           &prefs.auth_system_blocking, &prefs.application_updates,
                         &prefs.skills_updates};
  auto done = read_record(value, kKeys, "preferences", [&](std::size_t i, const json::Value& v) {
    std::expected<void, std::string> ok;
    if (i < std::size(flags)) {
      if (auto flag = read_flag(v, kKeys[i]))
        *flags[i] = *flag;
      else
        ok = std::unexpected(flag.error());
    } else if (auto quiet = parse_quiet_hours(v)) {
      prefs.quiet_hours = std::move(*quiet);
    } else {
      ok = std::unexpected(quiet.error());
    }
    return ok;
  });
  if (!done) return std::unexpected(done.error());
  return prefs;
}

Clipboard main_thread_clipboard(std::shared_ptr<std::atomic<shell::GtkShell*>> shell) {
  Clipboard clipboard;
  // The lambda shares the atomic and loads it at each call, so a Clipboard can be made before the
  // shell exists; until then its operations fail.
  clipboard.write = [shell](const std::string& text) -> std::expected<void, std::string> {
    shell::GtkShell* gtk = shell->load();
    if (gtk == nullptr) return std::unexpected(std::string("the clipboard is not available"));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    gtk->post_to_main([gtk, text, done] {
      // The promise is fulfilled after the text is set, so the waiting caller wakes only when the
      // clipboard has been changed.
      gtk->set_clipboard_text(text);
      done->set_value();
    });
    // Only the posted task holds the promise: when the main loop ends before
    // running it, the wait ends with it.
    done.reset();
    try {
      // If the task is destroyed without having run, its promise breaks and get() throws
      // future_error, which becomes an ordinary error text.
      finished.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the clipboard is not available"));
    }
    return {};
  };
  clipboard.read = [shell]() -> std::expected<std::string, std::string> {
    shell::GtkShell* gtk = shell->load();
    if (gtk == nullptr) return std::unexpected(std::string("the clipboard is not available"));
    // The optional keeps two outcomes apart: an empty value means the task ran and found no text,
    // a broken promise that it never ran.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto finished = done->get_future();
    gtk->post_to_main([gtk, done] { done->set_value(gtk->clipboard_text()); });
    // Dropped for the same reason as in `write`: a copy kept here would leave the wait below
    // without an end.
    done.reset();
    std::optional<std::string> text;
    try {
      text = finished.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the clipboard is not available"));
    }
    if (!text) return std::unexpected(std::string("the clipboard holds no text"));
    return std::move(*text);
  };
  return clipboard;
}

void add_notification_command_bodies(CommandBodies& bodies, Clipboard clipboard) {
  // Answers at once; the worker decides whether the notice is shown and the
  // history records it.
  bodies.set("tray_notify", [](const CommandCall& call) -> Result {
    const auto category = call.optional_text("category");
    show_desktop_notification(call.app, call.text("title"), call.text("body"), notice_category(category.value_or("")),
                              false);
    // A success that carries a default-constructed JSON value, since the command has no data to
    // return.
    return Result(std::in_place);
  });
  // The copy counts only when the clipboard hands the same bytes back.
  bodies.set("tray_copy_text", [clipboard = std::move(clipboard)](const CommandCall& call) -> Result {
    const std::string text = call.text("text");
    // Calling an empty std::function would throw, so a Clipboard without both operations is
    // refused first.
    if (!clipboard.write || !clipboard.read) {
      return std::unexpected(std::string("The clipboard write failed: the clipboard is not available"));
    }
    if (auto written = clipboard.write(text); !written) {
      return std::unexpected("The clipboard write failed: " + written.error());
    }
    auto read = clipboard.read();
    if (!read) return std::unexpected("The clipboard write could not be verified: " + read.error());
    // The comparison is exact: a lost final newline, or another program taking the clipboard
    // between the two calls, fails the command although the write itself succeeded.
    if (*read != text) return std::unexpected(std::string("The clipboard did not keep the report"));
    return Result(std::in_place);
  });
  bodies.set("tray_set_attention_notifications", [](const CommandCall& call) -> Result {
    const bool enabled = call.boolean("enabled");
    return ask_worker<bool>(
        call, {"the notification preference could not be updated", "the notification preference task failed"},
        [enabled](supervisor::SupervisorCore& core) {
          return supervisor::request_attention_notifications(core, enabled);
        });
  });
  bodies.set("tray_set_notification_preferences", [](const CommandCall& call) -> Result {
    auto prefs = parse_notification_preferences(json::Value(call.object("preferences")));
    if (!prefs) return std::unexpected(argument_error(call.command, "preferences", prefs.error()));
    return ask_worker<bool>(
        call, {"the notification preferences could not be updated", "the notification preferences task failed"},
        [&prefs](supervisor::SupervisorCore& core) {
          // Moving out of the captured preferences is sound because ask_worker calls this at most
          // once, and before it returns.
          return supervisor::request_notification_preferences(core, std::move(*prefs));
        });
  });
  bodies.set("tray_send_test_notification", [](const CommandCall& call) -> Result {
    return ask_worker<std::uint8_t>(
        call, {"the native notification worker is unavailable", "the test notification task failed"},
        [](supervisor::SupervisorCore& core) { return supervisor::request_test_notification(core); });
  });
  bodies.set("tray_clear_notification_history", [](const CommandCall& call) -> Result {
    return ask_worker<bool>(
        call, {"the notification history could not be cleared", "the notification history task failed"},
        [](supervisor::SupervisorCore& core) { return supervisor::request_clear_notification_history(core); });
  });
  // Only the start counts: the settings program is never waited for.
  bodies.set("tray_open_notification_settings", [](const CommandCall&) -> Result {
    // The second program is tried only when the first cannot be started; one that starts and exits
    // at once still counts as opened.
    if (start_unwatched("/usr/bin/gnome-control-center", "notifications") ||
        start_unwatched("/usr/bin/xdg-open", "settings://")) {
      return Result(std::in_place);
    }
    return std::unexpected(std::string("Linux notification settings could not be opened"));
  });
}

}  // namespace qm::tray::notify
