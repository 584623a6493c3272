/*
 * Sends one stored event to the ingest and turns the result into an outcome the reporter can act
 * on. `crash_report_sender` binds a target and a state directory into a callable that runs
 * `send_crash_report`, which builds the envelope, checks the request, uploads it and classifies
 * the transport error or the response. The default target is fixed at build time, unless test
 * hooks are compiled in and name a loopback ingest.
 */
#include "desktop/diagnostics/upload.hpp"

#include <cstdlib>
#include <utility>

#include "core/base/net_address.hpp"

#include "core/http/upload.hpp"
#include "desktop/diagnostics/crash_report.hpp"
#include "desktop/diagnostics/eligibility.hpp"

namespace qm::diagnostics {

namespace {

// The host of a plain-http URL ("http://<host>[:port]/..."), brackets of an
// IPv6 address kept; nothing for any other URL.
std::optional<std::string_view> plain_http_host(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // Cutting at the end of the authority first keeps an '@' or ':' in the path or query from
  // affecting the host. "localhost:8080/api/1" becomes "localhost:8080" here and "localhost" at
  // the last return.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // With user info the real host follows the '@'. In "localhost:80@other" the colon cut below
  // would wrongly report "localhost", so such URLs give nothing.
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 address contains colons itself, so its host ends at the closing bracket: "[::1]:9000"
  // gives "[::1]".
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::optional<CrashReportTarget> loopback_crash_report_target(const char* endpoint, const char* public_key) {
  // `getenv` returns null for an unset variable, so the null tests must precede any read of the
  // strings. An empty endpoint fails later, on the scheme.
  if (endpoint == nullptr || public_key == nullptr || *public_key == '\0') return std::nullopt;
  const auto host = plain_http_host(endpoint);
  if (!host || !is_loopback_host(*host)) return std::nullopt;
  return CrashReportTarget{endpoint, public_key};
}

CrashReportTarget default_crash_report_target() {
#if defined(QM_TEST_HOOKS)
  if (auto local = loopback_crash_report_target(std::getenv(kTestEndpointVariable.data()),
                                                std::getenv(kTestPublicKeyVariable.data()))) {
    return std::move(*local);
  }
#endif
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
    // The stop flag is read first, so a requested stop skips the eligibility check.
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
    // Reached only for an error value outside the cases above, which is treated like a transport
    // failure.
    return {CrashReportOutcomeKind::RetryLater};
  }
  return classify_crash_report_response(static_cast<int>(response->status), response->header("x-sentry-rate-limits"),
                                        response->header("retry-after"));
}

CrashReportSender crash_report_sender(CrashReportTarget target, std::string state_dir) {
  // The callable owns its target and directory, so it can outlive this call's arguments. It passes
  // no clock, which selects `system_wall_clock`.
  return [target = std::move(target), state_dir = std::move(state_dir)](const Event& event,
                                                                        const std::atomic<std::uint8_t>& stop_reason) {
    return send_crash_report(target, state_dir, event, stop_reason);
  };
}

}  // namespace qm::diagnostics
