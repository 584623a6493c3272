/*
 * Runs the room watcher: flags become options, the connection and session are checked, and the
 * rooms come from the flags or from one discovery call. Each room then gets a watch round in turn,
 * once or in an endless cycle. Messages go out through the passed services while it runs, so the
 * command's result carries just an exit code: 2 for usage, connection, session or fatal errors, 1
 * for a failed listing or failed single round, 0 otherwise.
 */
#include "cli/commands/rooms/rooms_watch.hpp"

#include <sys/stat.h>

#include <expected>

#include "cli/run_flags.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

using rooms::RoomsWatchOptions;
using rooms::RoomsWatchServices;
using rooms::WatchRoundKind;

// Must equal the limit of 50 in the discovery request below; if they differ, the warning about
// unwatched rooms appears at the wrong count.
constexpr std::size_t kDiscoveryCap = 50;

// Returns the code it was given, so a caller can report and leave in one statement.
std::int32_t fail(const RoomsWatchServices& services, std::string_view message, std::int32_t code) {
  services.write_err("error: " + std::string(message) + "\n");
  return code;
}

// Under `json` the text goes to standard error, even when quiet, so that standard output carries
// nothing but JSON lines.
void note(const RoomsWatchServices& services, bool json, std::string_view text) {
  if (json) {
    services.write_err("  " + std::string(text) + "\n");
  } else if (!services.settings.quiet) {
    services.write_out("  " + std::string(text) + "\n");
  }
}

// The options, or the usage message.
std::expected<RoomsWatchOptions, std::string> parse_options(const std::vector<std::string_view>& args) {
  // Rooms add up while the other valued flags keep their last value: `--room a --room b --runtime
  // x --runtime y` watches a and b with runtime y, given that each passes the form check.
  RoomsWatchOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--room") {
      if (!has_value) return std::unexpected("rooms watch: --room needs a room id.");
      // The increment consumes the value, so the loop does not read it again as a flag.
      const std::string_view value = args[++i];
      if (!rooms::is_room_id_form(value))
        return std::unexpected("rooms watch: invalid --room id: " + std::string(value));
      options.rooms.emplace_back(value);
    } else if (arg == "--runtime") {
      if (!has_value) return std::unexpected("rooms watch: --runtime needs a value.");
      const std::string_view value = args[++i];
      if (!rooms::is_room_id_form(value))
        return std::unexpected("rooms watch: invalid --runtime: " + std::string(value));
      options.runtime_filter = value;
    } else if (arg == "--on-event") {
      if (!has_value) return std::unexpected("rooms watch: --on-event needs a command.");
      options.on_event = args[++i];
    } else if (arg == "--event-types") {
      if (!has_value) return std::unexpected("rooms watch: --event-types needs a comma list.");
      options.event_types = args[++i];
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--once") {
      options.once = true;
    } else {
      return std::unexpected("unknown flag for rooms watch: " + std::string(arg));
    }
  }
  return options;
}

bool connected() {
  // Both a regular file (links are followed) and a non-empty `url` are needed; a manifest without
  // one counts as not connected.
  const std::string path = connection_manifest_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !read_json_string(path, "url").empty();
}

}  // namespace

std::int32_t cmd_rooms_watch(const std::vector<std::string_view>& args, const RoomsWatchServices& services) {
  auto parsed = parse_options(args);
  if (!parsed) return fail(services, parsed.error(), 2);
  RoomsWatchOptions options = std::move(*parsed);
  // An empty `--on-event` value counts as no hook. This is checked before any file or service is
  // touched.
  if (options.on_event.empty() && !options.json) {
    return fail(services, "rooms watch: pass --on-event <cmd> and/or --json (nothing to do otherwise).", 2);
  }
  if (!connected())
    return fail(services, "not connected — run 'quillmesh login --server https://<host>/mcp' first.", 2);
  const CredentialResult credential = resolve_session_credential(false, std::nullopt);
  if (!credential) {
    if (credential.error().kind == CredentialState::wrong_environment) {
      return fail(services, wrong_environment_message(credential.error().environment), 2);
    }
    return fail(services, "no OAuth session available for room events — run 'quillmesh login'.", 2);
  }

  std::vector<std::string> room_ids = options.rooms;
  if (room_ids.empty()) {
    const auto listed = services.call_tool("quillmesh_list_my_agent_rooms", "{\"limit\":50}", 60);
    if (!listed) {
      // Failures that the core classes as fatal exit 2 with their own message; the rest fall
      // through to exit 1.
      if (auto fatal = rooms::watch_call_failure(listed.error(), options.once)) return fail(services, *fatal, 2);
      return fail(services, "could not list joined rooms (discovery call failed).", 1);
    }
    for (auto& id : room_ids_from_list(*listed)) {
      if (!id.empty()) room_ids.push_back(std::move(id));
    }
    if (room_ids.empty()) {
      note(services, options.json, "no joined rooms to watch.");
      return 0;
    }
    // A full answer of exactly 50 warns too, since it cannot be told from a list that was cut off.
    if (room_ids.size() >= kDiscoveryCap) {
      services.write_err("  warn room auto-discovery is capped at " + std::to_string(kDiscoveryCap) +
                         " joined rooms; rooms beyond that are NOT watched. Pass explicit --room <id> for those.\n");
    }
  }

  if (options.once) {
    // A failed room does not stop the pass: with three rooms and the second failing, the third
    // still runs and the exit code is 1. A fatal round ends it at once.
    bool any_failed = false;
    for (const auto& room : room_ids) {
      const auto round = rooms::rooms_watch_loop(room, options, services);
      if (round.kind == WatchRoundKind::fatal) return fail(services, round.message, 2);
      if (round.kind == WatchRoundKind::failed) any_failed = true;
    }
    return any_failed ? 1 : 0;
  }
  note(services, options.json,
       "watching " + std::to_string(room_ids.size()) + " room(s) for events (Ctrl-C to stop)\u2026");
  // Only a fatal round leaves this loop; a failed one is passed over and that room gets its next
  // turn in the following cycle.
  for (;;) {
    for (const auto& room : room_ids) {
      const auto round = rooms::rooms_watch_loop(room, options, services);
      if (round.kind == WatchRoundKind::fatal) return fail(services, round.message, 2);
    }
  }
}

std::optional<CommandOutput> handle_rooms_watch(const CommandCall& call) {
  CommandOutput out;
  out.exit_code = cmd_rooms_watch(call.rest(2), rooms::default_rooms_watch_services(is_dry_run()));
  return out;
}

}  // namespace qm::cli
