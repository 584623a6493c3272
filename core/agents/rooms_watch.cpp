#include "core/agents/rooms_watch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/base/utf8_check.hpp"
#include "core/mcp/connection.hpp"
#include "core/service/api_request.hpp"

namespace qm::rooms {
namespace {

using std::chrono::milliseconds;

// Time spans beyond these are clamped: a day for the re-arm pause, ten years
// for a hook or a wait, which no watcher outlives.
constexpr double kMaxRearmSleepSeconds = 86400;
constexpr std::uint64_t kMaxLimitSeconds = 10ULL * 365 * 86400;

bool write_all(int fd, std::string_view bytes) { return write_all_to_fd(fd, bytes); }

// Waits for `pid`; the status as the hook's status (exit code, or 128 plus the signal).
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Polls `pid` every 20 ms until it ends or `limit` passes; the status, or nothing.
std::optional<int> poll_until(pid_t pid, std::chrono::steady_clock::time_point limit) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 1;
    }
    if (got < 0 && errno != EINTR) return 1;
    if (std::chrono::steady_clock::now() >= limit) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

void note(const RoomsWatchServices& services, bool json, std::string_view text) {
  if (json) {
    services.write_err("  " + std::string(text) + "\n");
  } else if (!services.settings.quiet) {
    services.write_out("  " + std::string(text) + "\n");
  }
}

void save_cursor(const RoomsWatchServices& services, std::string_view room_id, const std::string& event_id) {
  const std::string dir = join_path(join_path(services.workspace_state_dir, "rooms"), "watch");
  AtomicWriteOptions options;
  options.create_parent = true;
  options.parent_mode = 0700;
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  ::chmod(dir.c_str(), 0700);
  (void)write_file_atomic(room_watch_cursor_path(services.workspace_state_dir, room_id), event_id + "\n", options);
}

}  // namespace

double decimal_setting(const std::optional<std::string>& text, double fallback) {
  if (!text || text->empty() || utf8_error_text(*text).has_value()) return fallback;
  const std::string& value = *text;
  // Decimal only: no leading space and no hexadecimal form.
  if (std::isspace(static_cast<unsigned char>(value.front())) != 0) return fallback;
  if (value.find_first_of("xX") != std::string::npos) return fallback;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size()) return fallback;
  // Infinity and not-a-number have no one-decimal JSON form: the default holds.
  if (!std::isfinite(parsed)) return fallback;
  return parsed;
}

std::uint64_t hook_timeout_setting(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 30;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 30;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return 30;
    }
  }
  return value;
}

RoomsWatchSettings rooms_watch_settings(bool dry_run) {
  RoomsWatchSettings settings;
  settings.wait_timeout_s = decimal_setting(env_var("QM_ROOMS_WAIT_TIMEOUT"), 20);
  settings.hook_timeout_s = hook_timeout_setting(env_var("QM_ROOMS_HOOK_TIMEOUT"));
  settings.rearm_sleep_s = std::clamp(decimal_setting(env_var("QM_ROOMS_REARM_SLEEP"), 2), 0.0, kMaxRearmSleepSeconds);
  settings.quiet = env_var("QM_QUIET") == "1";
  settings.dry_run = dry_run || env_var("QM_DRY_RUN") == "1";
  return settings;
}

RoomsWatchServices default_rooms_watch_services(bool dry_run) {
  RoomsWatchServices services;
  services.call_tool = [](std::string_view tool, std::string_view arguments, std::uint64_t limit) {
    return mcp::resolve_mcp_connection(tool, arguments, limit, false);
  };
  services.sleep = [](milliseconds span) { std::this_thread::sleep_for(span); };
  services.write_out = [](std::string_view text) { (void)write_all(STDOUT_FILENO, text); };
  services.write_err = [](std::string_view text) { (void)write_all(STDERR_FILENO, text); };
  services.workspace_state_dir = service::current_workspace_state_dir();
  services.settings = rooms_watch_settings(dry_run);
  return services;
}

bool is_room_id_form(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string room_watch_cursor_path(const std::string& workspace_state_dir, std::string_view room_id) {
  return join_path(join_path(join_path(workspace_state_dir, "rooms"), "watch"), std::string(room_id) + ".cursor");
}

std::string read_room_cursor(const std::string& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return {};
  std::string cursor;
  for (char c : *text) {
    if (c != '\n' && c != '\r') cursor.push_back(c);
  }
  return cursor;
}

std::string wait_arguments(std::string_view room_id, double timeout_s, std::string_view cursor) {
  std::string out = "{\"room_id\": " + json::quote(room_id) + ", \"timeout_s\": " + fmt::format("{:.1f}", timeout_s);
  if (!cursor.empty()) out += ", \"after_event_id\": " + json::quote(cursor);
  out += "}";
  return out;
}

std::uint64_t wait_call_limit(double timeout_s) {
  const double whole = std::floor(std::max(timeout_s, 0.0));
  const auto seconds =
      whole >= static_cast<double>(kMaxLimitSeconds) ? kMaxLimitSeconds : static_cast<std::uint64_t>(whole);
  return std::max<std::uint64_t>(60, seconds + 20);
}

std::set<std::string> answered_references(const json::Array& events) {
  std::set<std::string> answered;
  for (const auto& item : events) {
    const json::Object* event = item.if_object();
    if (event == nullptr) continue;
    const json::Value* type = event->find("type");
    if (type == nullptr || !type->is_string()) continue;
    const json::Value* payload_value = event->find("payload");
    const json::Object* payload = payload_value != nullptr ? payload_value->if_object() : nullptr;
    const json::Value* reference = nullptr;
    if (type->as_string() == "task_result") {
      reference = first_present_value(payload, {"task_ref", "taskRef"});
    } else if (type->as_string() == "answer") {
      reference = first_present_value(payload, {"in_reply_to", "inReplyTo"});
    }
    std::string text = event_token_text(reference);
    if (!text.empty()) answered.insert(std::move(text));
  }
  return answered;
}

std::vector<RoomEventView> pending_viewer_events(const json::Array& events, const std::set<std::string>& answered) {
  std::vector<RoomEventView> pending;
  std::set<std::string> seen;
  for (auto& view : room_event_views(events, answered)) {
    if (!view.addressed_to_viewer || view.resolved) continue;
    if (view.event_type != "question" && view.event_type != "task_delegated") continue;
    if (!seen.insert(view.event_id).second) continue;
    pending.push_back(std::move(view));
  }
  return pending;
}

std::string event_json_line(const RoomEventView& view) {
  return "{\"room_id\":" + json::quote(view.room_id) + ",\"event_id\":" + json::quote(view.event_id) +
         ",\"event_type\":" + json::quote(view.event_type) + ",\"target_runtime\":" + json::quote(view.target_runtime) +
         ",\"workspace_id\":" + json::quote(view.workspace_id) + "}";
}

ProcessSpec run_on_event_hook(std::string_view command, const RoomEventView& view) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::string(command)};
  std::vector<std::string> env;
  const std::pair<std::string_view, const std::string*> added[] = {
      {"QM_ROOM_ID", &view.room_id},           {"QM_EVENT_ID", &view.event_id},
      {"QM_EVENT_TYPE", &view.event_type},     {"QM_TARGET_RUNTIME", &view.target_runtime},
      {"QM_WORKSPACE_ID", &view.workspace_id},
  };
  for (auto& entry : current_environment()) {
    bool replaced = false;
    for (const auto& [name, value] : added) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : added) env.push_back(std::string(name) + "=" + *value);
  spec.env = std::move(env);
  spec.inherit_stdin = true;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.inherit_output = true;
  spec.new_process_group = true;
  return spec;
}

int run_hook(std::string_view command, const RoomEventView& view, std::uint64_t hook_timeout_s) {
  ProcessSpec spec = run_on_event_hook(command, view);
  const std::uint64_t limit = std::min(hook_timeout_s, kMaxLimitSeconds);
  if (limit > 0) {
    std::optional<std::string> timeout = find_program_on_path("timeout");
    if (!timeout) timeout = find_program_on_path("gtimeout");
    if (timeout) {
      std::vector<std::string> args = {std::to_string(hook_timeout_s), spec.program};
      args.insert(args.end(), spec.args.begin(), spec.args.end());
      spec.program = *timeout;
      spec.args = std::move(args);
      const auto pid = start_process(spec);
      return pid ? wait_status(*pid) : 1;
    }
  }
  const auto pid = start_process(spec);
  if (!pid) return 1;
  if (limit == 0) return wait_status(*pid);
  // Our own supervision: the hook leads its process group, so the signals
  // reach everything it started, not only the shell.
  const auto start = std::chrono::steady_clock::now();
  if (auto status = poll_until(*pid, start + std::chrono::seconds(limit))) return *status;
  ::kill(-*pid, SIGTERM);
  if (auto status = poll_until(*pid, std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    return *status == 128 + SIGTERM ? 124 : *status;
  }
  ::kill(-*pid, SIGKILL);
  const int status = wait_status(*pid);
  return status == 128 + SIGTERM ? 124 : status;
}

std::optional<std::string> watch_call_failure(const mcp::McpError& error, bool /*once*/) {
  if (error.credential && error.credential->kind == CredentialState::wrong_environment) {
    return wrong_environment_message(error.credential->environment);
  }
  return std::nullopt;
}

WatchRoundResult rooms_watch_loop(std::string_view room_id, const RoomsWatchOptions& options,
                                  const RoomsWatchServices& services) {
  const RoomsWatchSettings& settings = services.settings;
  std::string cursor = read_room_cursor(room_watch_cursor_path(services.workspace_state_dir, room_id));
  const double wait_s = options.once ? 0.0 : settings.wait_timeout_s;
  for (;;) {
    const auto result = services.call_tool("quillmesh_wait_for_room_events", wait_arguments(room_id, wait_s, cursor),
                                           wait_call_limit(wait_s));
    if (!result) {
      if (auto fatal = watch_call_failure(result.error(), options.once)) {
        return WatchRoundResult{WatchRoundKind::fatal, std::move(*fatal)};
      }
      if (options.once) {
        services.write_err("error: rooms watch --once: wait failed for room " + std::string(room_id) +
                           " (pending events not drained).\n");
        return WatchRoundResult{WatchRoundKind::failed, {}};
      }
      services.write_err("  warn rooms watch: wait failed for room " + std::string(room_id) + "; re-arming.\n");
      services.sleep(milliseconds(static_cast<milliseconds::rep>(settings.rearm_sleep_s * 1000)));
      return WatchRoundResult{};
    }

    json::Array events;
    if (auto parsed = json::parse(*result)) {
      if (const json::Value* list = parsed->find("events"); list != nullptr && list->is_array()) {
        events = list->as_array();
      }
    }
    const std::string cursor_before = cursor;
    std::size_t counted = 0;
    for (const RoomEventView& view : pending_viewer_events(events, answered_references(events))) {
      if (view.event_id.empty()) continue;
      bool act = true;
      if (!options.runtime_filter.empty() && !view.target_runtime.empty() &&
          view.target_runtime != options.runtime_filter) {
        act = false;
      }
      if (act && !options.event_types.empty()) {
        bool listed = false;
        std::string_view rest = options.event_types;
        for (;;) {
          const std::size_t comma = rest.find(',');
          if (rest.substr(0, comma) == view.event_type) listed = true;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        act = listed;
      }
      if (act && options.json) services.write_out(event_json_line(view) + "\n");
      if (act && !options.on_event.empty()) {
        if (settings.dry_run) {
          note(services, options.json,
               "[dry-run] would run --on-event for event " + view.event_id + " (" + view.event_type + ") in room " +
                   view.room_id);
        } else {
          const int status = run_hook(options.on_event, view, settings.hook_timeout_s);
          if (status == 124) {
            services.write_err(
                fmt::format("  warn rooms watch: --on-event timed out (>{}s) for event {} (killed, "
                            "continuing).\n",
                            settings.hook_timeout_s, view.event_id));
          } else if (status != 0) {
            services.write_err(fmt::format("  warn rooms watch: --on-event exited {} for event {} (continuing).\n",
                                           status, view.event_id));
          }
        }
      }
      cursor = view.event_id;
      ++counted;
      if (!settings.dry_run) save_cursor(services, room_id, cursor);
    }
    // A pass that leaves the cursor where it was ends the drain, so that a
    // service repeating an event cannot keep the watcher in this room forever.
    if (!options.once || counted == 0 || cursor == cursor_before) return WatchRoundResult{};
  }
}

}  // namespace qm::rooms
