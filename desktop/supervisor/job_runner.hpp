// Runs one catalogue job as a child and classifies its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "desktop/supervisor/catalogue.hpp"
#include "desktop/supervisor/process.hpp"

namespace qm::tray::supervisor {

using SwitchCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Every kind but the environment switch.
[[nodiscard]] CliJobOutput run_cli_job(const CliJob& job, std::chrono::milliseconds timeout, const CancelFlag& cancel);

// The environment switch: counted in `in_flight` from spawn to reap, ended
// with a 10 s grace, and on cancel left to a watcher thread that reaps it.
[[nodiscard]] CliJobOutput run_environment_switch_job(const CliJob& job, std::chrono::milliseconds timeout,
                                                      const CancelFlag& cancel, const SwitchCounter& in_flight);

// Kinds that print one JSON document: an `Exited` whose standard output is
// not one is replaced by the unreadable-response document.
[[nodiscard]] CliJobOutput check_json_output(CliJobOutput output);

// The unreadable-response document for exit code `code`.
[[nodiscard]] std::string unreadable_response_document(int code);

}  // namespace qm::tray::supervisor
