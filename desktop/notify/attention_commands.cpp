#include "desktop/notify/attention_commands.hpp"

#include <string>

#include "desktop/attention/status_texts.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::notify {

namespace {

using Result = std::expected<json::Value, std::string>;

constexpr const char* kUnavailable = "skills supervisor is unavailable";
constexpr const char* kNotStarted = "native attention check failed to start";

Result projection_of(supervisor::TickContext& ticks) {
  const std::string text = attention::serialize_attention_projection(supervisor::read_attention_snapshot(ticks));
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::string("the attention projection could not be read back"));
  return std::move(*value);
}

}  // namespace

void add_attention_command_bodies(CommandBodies& bodies) {
  bodies.set("tray_attention_snapshot", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kUnavailable));
    return projection_of(*ticks);
  });
  // The poll runs on the worker; this task waits for its answer, without a
  // time limit, and then reads the snapshot that poll left.
  bodies.set("tray_check_attention", [](const CommandCall& call) -> Result {
    const bool attended = call.boolean("attended");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!ticks || !core) return std::unexpected(std::string(kUnavailable));
    if (handle->stopping || core->stop_requested) return std::unexpected(std::string(kNotStarted));
    if (auto done = supervisor::request_attention_check(*core, attended); !done) {
      return std::unexpected(std::string(kNotStarted));
    }
    return projection_of(*ticks);
  });
}

}  // namespace qm::tray::notify
