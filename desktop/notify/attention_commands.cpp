/*
 * Registers three attention commands: one returns the current snapshot, one runs a check first,
 * and one opens a row's link. Each handler finds the supervisor through the app state when it is
 * called, and answers with an error text if that is unavailable. The first two build their answer
 * with the same helper, so both return the same projection.
 */
#include "desktop/notify/attention_commands.hpp"

#include <optional>
#include <string>

#include "desktop/attention/status_texts.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/notify/desktop_notifier.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::notify {

namespace {

using Result = std::expected<json::Value, std::string>;

constexpr const char* kUnavailable = "skills supervisor is unavailable";
constexpr const char* kNotStarted = "native attention check failed to start";

}  // namespace

// The projection is serialized and parsed again, so the returned value has the serializer's exact
// form and no second mapping has to be maintained.
Result attention_projection_value(supervisor::TickContext& ticks) {
  const std::string text = attention::serialize_attention_projection(supervisor::read_attention_snapshot(ticks));
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::string("the attention projection could not be read back"));
  return std::move(*value);
}

void add_attention_command_bodies(CommandBodies& bodies, std::function<void(const std::string&)> open) {
  bodies.set("tray_attention_snapshot", [](const CommandCall& call) -> Result {
    const auto handle = call.app.state().get<SupervisorHandle>();
    // The null handle is tested before it is dereferenced, so a missing handle and missing ticks
    // lead to the same error.
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kUnavailable));
    return attention_projection_value(*ticks);
  });
  // The poll runs on the worker; this task waits for its answer, without a
  // time limit, and then reads the snapshot that poll left.
  bodies.set("tray_check_attention", [](const CommandCall& call) -> Result {
    const bool attended = call.boolean("attended");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    const auto core = handle ? supervisor::supervisor_core(*handle) : nullptr;
    if (!ticks || !core) return std::unexpected(std::string(kUnavailable));
    // Checked before the request, so that no unlimited wait begins once a stop is already visible.
    if (handle->stopping || core->stop_requested) return std::unexpected(std::string(kNotStarted));
    if (auto done = supervisor::request_attention_check(*core, attended); !done) {
      return std::unexpected(std::string(kNotStarted));
    }
    return attention_projection_value(*ticks);
  });
  // Opening a row neither marks it seen nor removes it; a link outside the
  // server origin is dropped and the call still answers null.
  bodies.set("tray_open_attention", [open = std::move(open)](const CommandCall& call) -> Result {
    const std::string key = call.text("key");
    const auto handle = call.app.state().get<SupervisorHandle>();
    const auto ticks = handle ? supervisor::supervisor_ticks(*handle) : nullptr;
    if (!ticks) return std::unexpected(std::string(kUnavailable));
    // Row, inbox route and origin are taken from this one snapshot, so they belong to the same
    // reading.
    const auto snapshot = supervisor::read_attention_snapshot(*ticks);
    std::optional<std::string> route;
    // "__inbox" is a reserved key: it selects the inbox route and is never looked up among the
    // entries.
    if (key == "__inbox") {
      route = snapshot.inbox_route;
    } else {
      for (const auto& entry : snapshot.entries) {
        // The first entry with the key wins if there are duplicates.
        if (entry.key == key) {
          route = entry.route;
          break;
        }
      }
    }
    // An unmatched key is an error for the caller, unlike a dropped link.
    if (!route) return std::unexpected(std::string("unknown attention row"));
    // A snapshot without a base address falls back to the one in the supervisor's state.
    const std::string origin =
        snapshot.api_base.empty() ? supervisor::read_supervisor_state(*ticks).api_base() : snapshot.api_base;
    (void)open_attention_url(origin, *route, open);
    // Constructs the success side in place with a default JSON value.
    return Result(std::in_place);
  });
}

}  // namespace qm::tray::notify
