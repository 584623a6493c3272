// The diagnostics reporter: one thread, "tray-diagnostics", that turns the
// sink's signals into stored events (one per diagnostic a minute), keeps a
// session marker so that a tray that died uncleanly is reported by the next
// run, and sends stored events one at a time, paced by the service's answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/diagnostics/event.hpp"
#include "desktop/diagnostics/sink.hpp"

namespace qm::diagnostics {

enum class StopReason : std::uint8_t { None = 0, Exit = 1, Withdraw = 2 };

enum class CrashReportOutcomeKind : std::uint8_t {
  Delivered,
  Discarded,
  DeliveredThrottled,
  RetryLater,
  RetryAfter,
  Cancelled,
};
struct CrashReportOutcome {
  CrashReportOutcomeKind kind = CrashReportOutcomeKind::RetryLater;
  std::uint64_t seconds = 0;  // for DeliveredThrottled and RetryAfter
};

// Sends one stored event; `stop_reason` tells it to give up.
using CrashReportSender =
    std::function<CrashReportOutcome(const Event& event, const std::atomic<std::uint8_t>& stop_reason)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct ReporterOptions {
  // Without a sender, stored events wait for a later run.
  CrashReportSender send;
  WallClock wall = system_wall_clock;
  MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds receive_wait{1000};
};

struct SessionMarker {
  std::uint8_t schema = 1;
  std::string event_id;
  std::string release;
  std::uint64_t started_at = 0;
  DiagnosticPlatform platform = DiagnosticPlatform::Linux;
  DiagnosticArch arch = DiagnosticArch::X86_64;
};

inline constexpr std::string_view kSessionMarkerName = "session-active";

[[nodiscard]] std::string serialize_session_marker(const SessionMarker& marker);
// The object form (other keys skipped) or an array of the six values.
[[nodiscard]] std::optional<SessionMarker> parse_session_marker(std::string_view bytes);

[[nodiscard]] Event build_diagnostic_event(const std::string& release, const DiagnosticSignal& signal,
                                           const WallClock& wall = system_wall_clock);

// Makes `path` a directory of mode 0700, creating one level when missing.
[[nodiscard]] IoResult<void> ensure_private_directory(const std::string& path);
// Reports an unclean previous session, then writes a fresh marker.
[[nodiscard]] IoResult<void> begin_diagnostics_session(const std::string& outbox, const std::string& release,
                                                       const WallClock& wall = system_wall_clock);
void remove_session_marker(const std::string& outbox);

void start_diagnostics_reporter(DiagnosticsConfig* config, ReporterOptions options = {});
void stop_diagnostics(DiagnosticsConfig* config, StopReason reason);

// Stores `signal` as an event straight into the outbox of the open session,
// for a fault that is about to end the process: a signal offered to the
// reporter's channel would be lost with it. Waits at most `bound` for the
// write (a hung file system must not keep a dying process alive); does
// nothing when no session is open, diagnostics are not eligible or the slot
// lock is busy. True when the event was stored within the bound.
bool store_fatal_diagnostic_event(DiagnosticsConfig* config, const DiagnosticSignal& signal,
                                  std::chrono::milliseconds bound) noexcept;

}  // namespace qm::diagnostics
