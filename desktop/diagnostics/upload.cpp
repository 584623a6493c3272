#include "desktop/diagnostics/upload.hpp"

#include <utility>

#include "core/http/upload.hpp"
#include "desktop/diagnostics/crash_report.hpp"
#include "desktop/diagnostics/eligibility.hpp"

namespace qm::diagnostics {

CrashReportTarget default_crash_report_target() {
  return CrashReportTarget{QM_CRASH_REPORT_ENDPOINT, QM_CRASH_REPORT_PUBLIC_KEY};
}

std::string crash_report_auth_header(std::string_view public_key) {
  std::string value = "Sentry sentry_version=7,sentry_key=";
  value += public_key;
  value += ",sentry_client=";
  value += kCrashReportClient;
  return value;
}

CrashReportOutcome send_crash_report(const CrashReportTarget& target, const std::string& state_dir, const Event& event,
                                     const std::atomic<std::uint8_t>& stop_reason, const WallClock& now) {
  UploadRequest request;
  request.url = target.endpoint;
  request.headers = {{"content-type", "application/x-sentry-envelope"},
                     {"x-sentry-auth", crash_report_auth_header(target.public_key)}};
  auto envelope = build_crash_report_event(event, now);
  if (!envelope) return {CrashReportOutcomeKind::Discarded};
  if (!is_usable_upload(request)) return {CrashReportOutcomeKind::Discarded};
  request.body = std::move(*envelope);

  const auto cancelled = [&] {
    return stop_reason.load(std::memory_order_acquire) != 0 || !diagnostics_eligible(state_dir);
  };
  auto response = http_upload(request, cancelled);
  if (!response) {
    switch (response.error()) {
      case UploadError::cancelled:
        return {CrashReportOutcomeKind::Cancelled};
      case UploadError::unusable:
        return {CrashReportOutcomeKind::Discarded};
      case UploadError::transport:
        return {CrashReportOutcomeKind::RetryLater};
    }
    return {CrashReportOutcomeKind::RetryLater};
  }
  return classify_crash_report_response(static_cast<int>(response->status), response->header("x-sentry-rate-limits"),
                                        response->header("retry-after"));
}

CrashReportSender crash_report_sender(CrashReportTarget target, std::string state_dir) {
  return [target = std::move(target), state_dir = std::move(state_dir)](const Event& event,
                                                                        const std::atomic<std::uint8_t>& stop_reason) {
    return send_crash_report(target, state_dir, event, stop_reason);
  };
}

}  // namespace qm::diagnostics
