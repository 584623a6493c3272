/*
 * Registers the window's rooms and skills commands by name. Each body looks the supervisor up in
 * the application state on every call, so registration does not depend on a running supervisor.
 * The skills answers go through one helper that builds the snapshot from a status and the current
 * counters, while the check command first blocks on the supervisor worker.
 */
#include "desktop/views/views_commands.hpp"

#include <string>

#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"
#include "desktop/views/skills_publication.hpp"

namespace qm::tray::views {

namespace {

using Result = std::expected<json::Value, std::string>;

// Answered when the supervisor's parts cannot be found; kNotStarted below covers a supervisor that
// is stopping or a check request that failed.
constexpr const char* kUnavailable = "skills supervisor is unavailable";
constexpr const char* kNotStarted = "native Skills check failed to start";

// Uses the same writer and parser as the projection event, so the window reads one shape from
// both. An error from either step becomes the command's error.
Result snapshot_answer(const supervisor::TickContext& ticks, const supervisor::SupervisorCore& core,
                       const supervisor::SkillsStatus& status) {
  auto text = supervisor::serialize_skills_snapshot(snapshot_with_counters(status, ticks, core));
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

}  // namespace

void add_views_command_bodies(CommandBodies& bodies) {
  bodies.set("tray_joined_rooms_snapshot", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    // Rooms need only the tick context, so this command does not ask for the core.
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kUnavailable));
    return supervisor::joined_rooms_window_answer(supervisor::read_joined_rooms(*ticks));
  });
  bodies.set("tray_skills_snapshot", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!ticks || !core) return std::unexpected(std::string(kUnavailable));
    return snapshot_answer(*ticks, *core, supervisor::read_supervisor_state(*ticks));
  });
  // The body runs as a task of its own; it waits for the worker's answer
  // without a time limit, then reads the status that check left.
  bodies.set("tray_check_skills", [](const CommandCall& call) -> Result {
    const bool attended = call.boolean("attended");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!ticks || !core) return std::unexpected(std::string(kUnavailable));
    // Refused before the request is made, since the call below waits for the worker.
    if (handle->stopping || core->stop_requested) return std::unexpected(std::string(kNotStarted));
    if (auto done = supervisor::request_skills_check(*core, attended); !done) {
      return std::unexpected(std::string(kNotStarted));
    }
    return snapshot_answer(*ticks, *core, supervisor::read_supervisor_state(*ticks));
  });
  bodies.set("tray_report_skills_update", [](const CommandCall& call) -> Result {
    const std::uint64_t count = call.unsigned_value("count");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    // Without a supervisor the count is dropped, yet the command still succeeds with an empty
    // value.
    if (!ticks || !core) return Result(std::in_place);
    // Stored before the snapshot is built, because snapshot_with_counters reads this field back: a
    // reported count of 3 has to be in place for the event to carry 3.
    ticks->in_flight_update_count = count;
    // When the window does not hold the tray the count is only stored, and the next snapshot picks
    // it up.
    if (core->renderer_claimed) {
      (void)emit_skills_projection(call.app,
                                   snapshot_with_counters(supervisor::read_supervisor_state(*ticks), *ticks, *core));
    }
    return Result(std::in_place);
  });
}

}  // namespace qm::tray::views
