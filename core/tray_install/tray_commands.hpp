// The small tray subcommands the tray application runs: the desktop entry
// rewritten from the provenance, the runtime report of the service API base
// in use, and the one-reader hand-over of the last environment switch outcome.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

// Rewrites the managed desktop entry from the provenance and refreshes the
// desktop caches; the exit status (0 or 1), with its lines in `report`.
[[nodiscard]] int refresh_tray_entry(TrayReport& report);

// Whether `api_base` may be written into the environment cache unescaped: an
// http(s) URL with something after the scheme, without quotes, backslashes,
// white space or control characters.
[[nodiscard]] bool is_valid_runtime_api_base(std::string_view api_base);
// Decimal digits only, not empty and not exactly "0".
[[nodiscard]] bool is_valid_runtime_pid(std::string_view pid);

// Replaces `<state>/tray/environment-cache.json` (mode 0600) with the record
// of `api_base` and `pid` observed now; false on any file-system failure.
[[nodiscard]] bool write_runtime_report(std::string_view api_base, std::string_view pid);

// Whether the switch record still describes a running switch at `now`:
// status "in-progress", a positive 32-bit `cli_pid` that is not known to be
// gone, and a `started_at` at most 360 seconds before `now`.
[[nodiscard]] bool switch_outcome_in_progress(const json::Object& record, std::time_t now);

// Claims `<state>/tray/environment-switch.json` by renaming it to a name of
// this process and removes it; the outcome, or nothing when there is none,
// it does not parse, or the switch is still in progress (left in place).
[[nodiscard]] std::optional<json::Object> claim_switch_outcome();

}  // namespace qm
