// Fatal internal errors of the tray: one process-wide hook, installed first,
// that writes the "code=" line to standard error and records one diagnostic
// event for every fatal error on any thread, after which the fault goes on as
// it would (the process aborts).
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace qm::tray {

class Diagnostics;

// Installs the hook (std::terminate and the fault signals); later calls do nothing.
void install_fatal_error_hook();
// Hands the hook the diagnostics that receive its event (none: no event).
void set_fatal_error_diagnostics(std::shared_ptr<Diagnostics> diagnostics);

// Ends the process with a fatal internal error whose message is `message`,
// reported at `where`.
[[noreturn]] void fatal_internal_error(std::string_view message,
                                       std::source_location where = std::source_location::current());

// The hook line for a fault in a tray area, given by its enumerator name
// ("Shell") and line (none: "None").
[[nodiscard]] std::string fatal_error_line(const std::optional<std::pair<std::string, unsigned>>& source);

// How many times the hook has been installed (1 after any number of calls).
[[nodiscard]] int fatal_error_hook_installations();

}  // namespace qm::tray
