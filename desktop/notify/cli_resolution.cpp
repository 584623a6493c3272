/*
 * Answers the window's query about the command-line program by collecting the facts into a plain
 * report and turning that into JSON. The command body fetches the shared convergence slot on each
 * call and passes it down as a raw pointer, which the report does not keep. The lookups run anew
 * each time.
 */
#include "desktop/notify/cli_resolution.hpp"

#include <exception>
#include <utility>

#include "core/updates/cli_release_feed.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::notify {

CliResolutionReport cli_resolution_report(const std::optional<std::string>& sibling, bool available,
                                          CliConvergence* convergence) {
  CliResolutionReport report;
  // Without a sibling the test stops at false, so the path is dereferenced only when present.
  report.bundled = sibling && supervisor::is_native_executable(*sibling);
  report.cli_available = available;
  if (convergence != nullptr) {
    // The error is copied under the lock, since the converging command may be replacing it
    // meanwhile.
    std::lock_guard lock(convergence->mutex);
    report.converge_error = convergence->error;
  }
  return report;
}

CliResolutionReport locate_cli_task(CliConvergence* convergence) {
  auto report = cli_resolution_report(supervisor::sibling_cli_path(), supervisor::resolve_cli_executable().has_value(),
                                      convergence);
  // Filled in here because cli_resolution_report leaves it false.
  report.install_key_pinned = !cli_signing_keys().empty();
  return report;
}

json::Value cli_resolution_json(const CliResolutionReport& report) {
  json::Object out;
  out.push_back("bundled", report.bundled);
  out.push_back("cli_available", report.cli_available);
  // No error becomes an explicit null, so the key is present in every answer.
  out.push_back("converge_error", report.converge_error ? json::Value(*report.converge_error) : json::Value(nullptr));
  out.push_back("install_key_pinned", report.install_key_pinned);
  return json::Value(std::move(out));
}

void add_cli_resolution_body(CommandBodies& bodies) {
  bodies.set("tray_cli_resolution", [](const CommandCall& call) -> std::expected<json::Value, std::string> {
    // The convergence slot is part of the tray's state: without it the tray
    // cannot say what it found, and says so rather than answer "no error".
    const auto convergence = call.app.state().get<CliConvergence>();
    if (!convergence) return std::unexpected(std::string("tray state is unavailable"));
    try {
      return cli_resolution_json(locate_cli_task(convergence.get()));
    } catch (const std::exception&) {
      // A failing lookup fails this call only, not the tray.
      return std::unexpected(std::string("the CLI resolution task failed"));
    }
  });
}

}  // namespace qm::tray::notify
