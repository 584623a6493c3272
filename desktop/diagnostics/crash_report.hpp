// Crash reports: one stored event as an ingest envelope (envelope header,
// item header, payload; every object with its keys in ascending byte
// order), and the reading of the ingest service's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostics/event.hpp"
#include "desktop/diagnostics/reporter.hpp"

namespace qm::diagnostics {

inline constexpr std::uint64_t kMaxDelaySeconds = 604800;

// Nothing when the event is not valid.
[[nodiscard]] std::optional<std::string> build_crash_report_event(const Event& event,
                                                                  const WallClock& now = system_wall_clock);

struct RateLimitEntry {
  bool applies = false;
  std::uint64_t delay = 0;
};
[[nodiscard]] RateLimitEntry parse_rate_limit_entry(std::string_view entry);

// The outcome of an answer: its status and the first values of the
// "x-sentry-rate-limits" and "retry-after" headers, when present.
[[nodiscard]] CrashReportOutcome classify_crash_report_response(int status,
                                                                const std::optional<std::string>& rate_limits,
                                                                const std::optional<std::string>& retry_after);

// The repository-relative path text of a source area (the frame's filename).
[[nodiscard]] std::string source_area_path(DiagnosticSourceFile file);

}  // namespace qm::diagnostics
