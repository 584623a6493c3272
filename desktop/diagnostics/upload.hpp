// The upload of one stored event to the crash-report ingest service, and
// the reading of its answer into an outcome for the reporter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/diagnostics/event.hpp"
#include "desktop/diagnostics/reporter.hpp"

namespace qm::diagnostics {

// Where reports go: the ingest endpoint ("/api/<project>/envelope/") and
// the project's public key (32 lower-case hex digits).
struct CrashReportTarget {
  std::string endpoint;
  std::string public_key;
};

// A test run's ingest: the endpoint and key named by these variables, used
// only when the endpoint is plain http to this machine, so that no setting
// of the environment can send a build's reports anywhere else.
inline constexpr std::string_view kTestEndpointVariable = "QM_CRASH_REPORT_TEST_ENDPOINT";
inline constexpr std::string_view kTestPublicKeyVariable = "QM_CRASH_REPORT_TEST_PUBLIC_KEY";

// The target of a test run from those two values; nothing unless both are
// given and the endpoint's host is a loopback one.
[[nodiscard]] std::optional<CrashReportTarget> loopback_crash_report_target(const char* endpoint,
                                                                            const char* public_key);

// The tray build's ingest endpoint and key, or a test run's loopback ingest.
[[nodiscard]] CrashReportTarget default_crash_report_target();

inline constexpr std::string_view kCrashReportClient = "quillmesh-tray/1";

// "Sentry sentry_version=7,sentry_key=<key>,sentry_client=quillmesh-tray/1".
[[nodiscard]] std::string crash_report_auth_header(std::string_view public_key);

// Posts `event` once and classifies the answer. The upload is abandoned
// (Cancelled) when `stop_reason` leaves 0 or `state_dir` stops being
// eligible, checked every 25 ms; any transport failure is RetryLater; an
// invalid event or an unusable request is Discarded without being sent.
[[nodiscard]] CrashReportOutcome send_crash_report(const CrashReportTarget& target, const std::string& state_dir,
                                                   const Event& event, const std::atomic<std::uint8_t>& stop_reason,
                                                   const WallClock& now = system_wall_clock);

// The reporter's sender for `target` and `state_dir`.
[[nodiscard]] CrashReportSender crash_report_sender(CrashReportTarget target, std::string state_dir);

}  // namespace qm::diagnostics
